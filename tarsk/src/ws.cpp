// WebSocket framing: handshakes, frame encoding and decoding, masking and the close frame.
#include "internal.h"

#include <climits>
#include <ctime>
#include <openssl/rand.h>

namespace
{

using namespace tarsk;

// Fixed string appended to the client's key before hashing; client and server must use the same
// one, or the accept value never matches.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Encodes n bytes as padded base64 into a new xmalloc'd string that the caller frees. Each 3 input
// bytes become 4 characters, so 16 bytes give 24 characters (five full groups, then one byte
// padded with "==") and 20 bytes give 28 (one "=").
char *base64(const uint8_t *data, size_t n)
{
	static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	// (n + 2) / 3 rounds up to whole groups; the extra byte holds the terminating NUL.
	char *out = static_cast<char *>(xmalloc((n + 2) / 3 * 4 + 1));
	char *o = out;
	for (size_t i = 0; i < n; i += 3) {
		uint32_t v = uint32_t(data[i]) << 16;
		// Missing trailing bytes stay zero; they only feed positions that are written as '='
		// instead.
		if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
		if (i + 2 < n) v |= data[i + 2];
		*o++ = alphabet[(v >> 18) & 63];
		*o++ = alphabet[(v >> 12) & 63];
		*o++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
		*o++ = i + 2 < n ? alphabet[v & 63] : '=';
	}
	*o = '\0';
	return out;
}

bool starts_with(const char *s, const char *prefix)
{
	return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The origin must end with the entry at a name boundary: "example.org" admits "https://example.org" and
// "https://www.example.org" but not "https://badexample.org".
bool origin_matches(const char *origin, const char *entry)
{
	// An empty or null entry admits nothing, so a blank slot in the list can't match every origin.
	if (!entry || !*entry) return false;
	size_t o = std::strlen(origin), e = std::strlen(entry);
	if (e > o || std::strcmp(origin + o - e, entry) != 0) return false;
	// An exact match, or an entry that begins with '.' or '/', already carries its own boundary.
	if (e == o || entry[0] == '.' || entry[0] == '/') return true;
	char before = origin[o - e - 1];
	return before == '.' || before == '/';
}

// Reads and drops n bytes so that the stream stays at a frame boundary.
tarsk_status discard(tarsk_conn *c, uint64_t n, int32_t timeout_ms)
{
	uint8_t block[4096];
	while (n > 0) {
		// Steps are capped at the block size; n = 10000 reads 4096, 4096, then 1808.
		size_t step = n < sizeof block ? size_t(n) : sizeof block;
		tarsk_status st = c->read(c->transport, block, step, timeout_ms);
		if (st != TARSK_OK) return st;
		n -= step;
	}
	return TARSK_OK;
}

// Writes the frame with the given masking key (used only when the header asks for masking).
void serialize(ws_header *header, uint32_t key, const uint8_t *payload, uint8_t *out, uint64_t *out_length)
{
	// out needs room for the payload plus up to 14 header bytes: 2 fixed, 8 for the longest length
	// form and 4 for the key.
	uint64_t n = header->payload_length;
	size_t pos = 0;
	// Each flag is cut to one bit and the opcode to four, so wider values can't spill into
	// neighbouring bits.
	out[pos++] = uint8_t((header->fin & 1) << 7 | (header->rsv1 & 1) << 6 | (header->rsv2 & 1) << 5 |
	                     (header->rsv3 & 1) << 4 | (header->opcode & 0x0f));
	uint8_t mask_bit = header->mask ? 0x80 : 0;
	// Up to 125 fits in the second byte; 126 flags a 16-bit big-endian length and 127 a 64-bit
	// one, so 200 bytes are written as 126, 0x00, 0xC8.
	if (n <= 125) {
		out[pos++] = uint8_t(mask_bit | n);
	} else if (n <= 65535) {
		out[pos++] = mask_bit | 126;
		out[pos++] = uint8_t(n >> 8);
		out[pos++] = uint8_t(n);
	} else {
		out[pos++] = mask_bit | 127;
		for (int i = 7; i >= 0; i--)
			out[pos++] = uint8_t(n >> (8 * i));
	}
	if (header->mask) {
		header->masking_key = key;
		// The key is copied in memory order, and ws_parse_header1 reads it back the same way, so
		// ws_mask sees identical key bytes on both ends.
		std::memcpy(out + pos, &header->masking_key, 4);
		pos += 4;
		ws_mask(out + pos, payload, size_t(n), header->masking_key);
	} else if (n) {
		std::memcpy(out + pos, payload, size_t(n));
	}
	// additional counts the bytes after the first two, as ws_parse_header0 does: a masked 200-byte
	// frame gets 2 + 4 = 6, and out_length becomes 8 + 200 = 208.
	header->additional = int8_t(pos - 2);
	*out_length = pos + n;
}

// Masking keys must not be predictable from earlier frames, so they come from the system's generator;
// should it ever fail, the connection's own generator still keeps frames flowing.
uint32_t masking_key(uint32_t *state)
{
	uint32_t key = 0;
	// RAND_bytes returns 1 on success; any other result falls back to ws_rand on the connection's
	// state.
	if (RAND_bytes(reinterpret_cast<unsigned char *>(&key), sizeof key) != 1) key = ws_rand(state);
	return key;
}

} // namespace

extern "C" {

// One xorshift step on *state. Zero maps to zero under these shifts, so a zero state is first
// seeded from the clock, and the new value is stored back for the next call.
uint32_t ws_rand(uint32_t *state)
{
	uint32_t x = *state;
	if (x == 0) x = uint32_t(std::time(nullptr));
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*state = x;
	return x;
}

// Four ws_rand values make a 16-byte nonce, returned base64-encoded as 24 characters in an
// xmalloc'd string.
char *ws_create_key(uint32_t *state)
{
	uint8_t bytes[16];
	for (int i = 0; i < 4; i++) {
		uint32_t v = ws_rand(state);
		std::memcpy(bytes + 4 * i, &v, 4);
	}
	return base64(bytes, sizeof bytes);
}

// The accept value is key followed by kGuid, hashed into a 20-byte digest and base64-encoded to 28
// characters; a null key counts as empty. The caller frees the result.
char *ws_create_accept_key(const char *key)
{
	size_t n = std::strlen(key ? key : "");
	char *text = static_cast<char *>(xmalloc(n + std::strlen(kGuid) + 1));
	std::memcpy(text, key ? key : "", n);
	std::strcpy(text + n, kGuid);
	uint8_t digest[20];
	tls_sha1(digest, text);
	std::free(text);
	return base64(digest, sizeof digest);
}

bool ws_validate_key(const char *key, const char *accept)
{
	// Either side missing means no match; otherwise the accept value is recomputed and compared
	// exactly.
	if (!key || !accept) return false;
	char *expected = ws_create_accept_key(key);
	bool ok = std::strcmp(expected, accept) == 0;
	std::free(expected);
	return ok;
}

// additional becomes the count of bytes still to read before the payload: 2 or 8 for an extended
// length, plus 4 for a key, so 12 at most. For 0x81 0xFE this gives fin 1, opcode 1, mask 1,
// length marker 126 and additional 6.
void ws_parse_header0(ws_header *out, const uint8_t bytes[2])
{
	*out = ws_header{};
	out->fin = (bytes[0] >> 7) & 1;
	out->rsv1 = (bytes[0] >> 6) & 1;
	out->rsv2 = (bytes[0] >> 5) & 1;
	out->rsv3 = (bytes[0] >> 4) & 1;
	out->opcode = bytes[0] & 0x0f;
	out->mask = (bytes[1] >> 7) & 1;
	out->payload_length = bytes[1] & 0x7f;
	int8_t extra = out->payload_length == 126 ? 2 : out->payload_length == 127 ? 8 : 0;
	out->additional = int8_t(extra + (out->mask ? 4 : 0));
}

// Must follow ws_parse_header0 with the additional bytes it asked for; it replaces the 126 or 127
// marker with the big-endian length and takes the key from after the length bytes.
void ws_parse_header1(ws_header *header, const uint8_t *bytes)
{
	size_t length_bytes = 0;
	if (header->payload_length == 126) {
		header->payload_length = uint64_t(bytes[0]) << 8 | bytes[1];
		length_bytes = 2;
	} else if (header->payload_length == 127) {
		uint64_t v = 0;
		for (int i = 0; i < 8; i++)
			v = v << 8 | bytes[i];
		header->payload_length = v;
		length_bytes = 8;
	}
	if (header->mask) std::memcpy(&header->masking_key, bytes + length_bytes, 4);
}

// XORs bytes with the repeating key; in may equal out, as in tarsk_ws_read, and masking twice with
// the same key restores the input.
void ws_mask(uint8_t *out, const uint8_t *in, size_t length, uint32_t key)
{
	uint8_t k[4];
	std::memcpy(k, &key, 4);
	size_t i = 0;
	// Eight bytes at a time: the key repeats every four, so two copies cover a word.
	uint64_t wide;
	// memcpy avoids alignment demands on in and out.
	std::memcpy(&wide, k, 4);
	std::memcpy(reinterpret_cast<uint8_t *>(&wide) + 4, k, 4);
	for (; i + 8 <= length; i += 8) {
		uint64_t v;
		std::memcpy(&v, in + i, 8);
		v ^= wide;
		std::memcpy(out + i, &v, 8);
	}
	// After the wide loop, i is a multiple of 8, so i % 4 still lines up with the key: 11 bytes
	// take one word, then k[0], k[1] and k[2].
	for (; i < length; i++)
		out[i] = in[i] ^ k[i % 4];
}

void ws_serialize(ws_header *header, uint32_t *state, const uint8_t *payload, uint8_t *out,
                  uint64_t *out_length)
{
	// Same framing as tarsk_ws_write, but the key, when masking is asked for, comes from ws_rand
	// on the given state.
	serialize(header, header->mask ? ws_rand(state) : 0, payload, out, out_length);
}

tarsk_status tarsk_ws_connect(tarsk_conn *conn, const char *path, const char *origin, int32_t timeout_ms,
                              int32_t *out_status)
{
	// Callers see 0 whenever no status line was read.
	if (out_status) *out_status = 0;
	if (!conn || !conn->write) return TARSK_E_INVALID_ARGS;
	char *key = ws_create_key(&conn->rand_state);
	tarsk_set_header_str(conn, "Upgrade", "websocket");
	tarsk_set_header_str(conn, "Connection", "Upgrade");
	tarsk_set_header_str(conn, "Sec-WebSocket-Key", key);
	tarsk_set_header_str(conn, "Sec-WebSocket-Version", "13");
	if (origin) tarsk_set_header_str(conn, "Origin", origin);
	tarsk_status st = tarsk_write_header(conn, "GET", path ? path : "/", 0);
	// Each step runs only while st is still OK, so the first failure is the one returned.
	if (st == TARSK_OK) st = tarsk_read_header(conn, timeout_ms);
	int32_t code = 0;
	if (st == TARSK_OK) st = tarsk_get_status_code(conn, &code);
	if (out_status) *out_status = code;
	if (st == TARSK_OK && code != 101) st = TARSK_E_WS_UPGRADE;
	const char *accept = nullptr;
	if (st == TARSK_OK) st = tarsk_get_header(conn, "Sec-WebSocket-Accept", nullptr, &accept);
	if (st == TARSK_OK && !ws_validate_key(key, accept)) st = TARSK_E_WS_ACCEPT_KEY;
	// Freed on every path once created; the early return above comes before the allocation.
	std::free(key);
	// Only a completed client handshake turns on masking for frames written later on this
	// connection.
	if (st == TARSK_OK) conn->mask = 1;
	return st;
}

tarsk_status tarsk_ws_accept(tarsk_conn *conn, const char *const *allowed_origins, int32_t count,
                             bool secure_only, int32_t timeout_ms)
{
	if (!conn || !conn->read) return TARSK_E_INVALID_ARGS;
	tarsk_status st = tarsk_read_header(conn, timeout_ms);
	if (st != TARSK_OK) return st;
	// Set before the origin checks; a rejected request returns without writing them.
	tarsk_set_header_str(conn, "Upgrade", "websocket");
	tarsk_set_header_str(conn, "Connection", "Upgrade");
	const char *origin = nullptr;
	st = tarsk_get_header(conn, "Origin", nullptr, &origin);
	if (st != TARSK_OK) return st;
	if (secure_only && !starts_with(origin, "https://")) return TARSK_E_WS_ORIGIN;
	bool allowed = false;
	// A null list, or a count of 0 or less, rejects every origin.
	for (int32_t i = 0; allowed_origins && i < count && !allowed; i++)
		allowed = origin_matches(origin, allowed_origins[i]);
	if (!allowed) return TARSK_E_WS_ORIGIN;
	const char *key = nullptr;
	st = tarsk_get_header(conn, "Sec-WebSocket-Key", nullptr, &key);
	if (st != TARSK_OK) return st;
	char *accept = ws_create_accept_key(key);
	tarsk_set_header_str(conn, "Sec-WebSocket-Accept", accept);
	std::free(accept);
	st = tarsk_write_header(conn, "101", "Switching Protocols", 1);
	// Server frames go out unmasked.
	if (st == TARSK_OK) tarsk_ws_set_server_side(conn);
	return st;
}

void tarsk_ws_set_server_side(tarsk_conn *conn)
{
	if (conn) conn->mask = 0;
}

// Sends the whole payload as one final frame; the frame is built in conn->frame_buffer, which only
// grows and is reused across calls.
tarsk_status tarsk_ws_write(tarsk_conn *conn, const void *payload, size_t length, uint8_t opcode)
{
	if (!conn || !conn->write || (!payload && length)) return TARSK_E_INVALID_ARGS;
	ws_header h{};
	h.fin = 1;
	h.opcode = opcode & 0x0f;
	h.mask = conn->mask;
	h.payload_length = length;
	// A 1000-byte payload needs 1000 + TARSK_WS_MAX_HEADER bytes; a smaller buffer is reallocated
	// to exactly that size.
	if (conn->frame_capacity < length + TARSK_WS_MAX_HEADER) {
		conn->frame_capacity = length + TARSK_WS_MAX_HEADER;
		conn->frame_buffer =
		        static_cast<uint8_t *>(xrealloc(conn->frame_buffer, size_t(conn->frame_capacity)));
	}
	uint64_t total = 0;
	serialize(&h, h.mask ? masking_key(&conn->rand_state) : 0, static_cast<const uint8_t *>(payload),
	          conn->frame_buffer, &total);
	return conn->write(conn->transport, conn->frame_buffer, size_t(total));
}

// Returns the payload length of one frame, or a status on failure; the opcode is reported even
// when a later step fails.
int32_t tarsk_ws_read(tarsk_conn *conn, void *buffer, size_t buffer_size, uint8_t *out_opcode,
                      int32_t timeout_ms)
{
	if (!conn || !conn->read || (!buffer && buffer_size)) return TARSK_E_INVALID_ARGS;
	uint8_t head[2];
	tarsk_status st = conn->read(conn->transport, head, 2, timeout_ms);
	if (st != TARSK_OK) return st;
	ws_header h;
	ws_parse_header0(&h, head);
	if (out_opcode) *out_opcode = h.opcode;
	if (h.additional > 0) {
		uint8_t extra[12];
		st = conn->read(conn->transport, extra, size_t(h.additional), timeout_ms);
		if (st != TARSK_OK) return st;
		ws_parse_header1(&h, extra);
	}
	// A longer payload could not be returned as an int32_t.
	if (h.payload_length > uint64_t(INT32_MAX)) return TARSK_E_TOO_LARGE;
	if (h.payload_length > buffer_size) {
		// An oversized frame is read and dropped so the next call starts at a frame header;
		// FRAME_TOO_LARGE is reported unless the drain itself failed.
		st = discard(conn, h.payload_length, timeout_ms);
		return st != TARSK_OK ? st : TARSK_E_FRAME_TOO_LARGE;
	}
	auto *p = static_cast<uint8_t *>(buffer);
	st = conn->read(conn->transport, p, size_t(h.payload_length), timeout_ms);
	if (st != TARSK_OK) return st;
	// Unmasked in place in the caller's buffer.
	if (h.mask) ws_mask(p, p, size_t(h.payload_length), h.masking_key);
	return int32_t(h.payload_length);
}

tarsk_status tarsk_ws_close(tarsk_conn *conn, uint16_t code)
{
	// The code goes out in network byte order: 1000 becomes 0x03 0xE8. Masking follows the
	// connection's side, as for any frame.
	uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
	return tarsk_ws_write(conn, payload, sizeof payload, TARSK_WS_CLOSE);
}

} // extern "C"
