// WebSocket wire functions: keys, frame headers, masking.
// test-labels: unit
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tarsk/tarsk.h>
#include <vector>

namespace
{

TEST(WsKeys, AcceptKeyOfTheRfcExample)
{
	// The RFC 6455 example key and its published accept value; the result is released with free,
	// so it comes from the C allocator.
	char *accept = ws_create_accept_key("dGhlIHNhbXBsZSBub25jZQ==");
	EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	EXPECT_TRUE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", accept));
	// The accept value without its final '=' must fail, so the comparison covers the whole string
	// and not a prefix.
	EXPECT_FALSE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo"));
	EXPECT_FALSE(ws_validate_key("dGhlIHNhbXBsZSBub25jZQ==", nullptr));
	free(accept);
}

TEST(WsKeys, ClientKeyIs24Base64CharactersOf16Bytes)
{
	// A fixed seed keeps the test repeatable; both calls advance the same state, so the second key
	// differs from the first.
	uint32_t state = 12345;
	char *a = ws_create_key(&state);
	char *b = ws_create_key(&state);
	// Sixteen bytes are five groups of three plus one leftover byte, so base64 gives 6 × 4 = 24
	// characters ending in two '=' of padding.
	ASSERT_EQ(strlen(a), 24u);
	EXPECT_EQ(std::string(a).substr(22), "==");
	EXPECT_STRNE(a, b);
	free(a);
	free(b);
}

TEST(WsRand, XorshiftStepAndClockSeed)
{
	uint32_t state = 1;
	// Reference xorshift32 step: from 1 it gives 0x2001, stays 0x2001 after the right shift by 17,
	// then 0x2001 ^ 0x40020 = 0x42021.
	uint32_t x = 1;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	EXPECT_EQ(ws_rand(&state), x);
	EXPECT_EQ(state, x);
	uint32_t zero = 0;
	// Zero is a fixed point of plain xorshift, so a nonzero result shows ws_rand replaces a zero
	// state with another seed before stepping.
	EXPECT_NE(ws_rand(&zero), 0u);
}

// Header sizes at the boundaries of the length encodings, with and without masking, and a round trip
// through the parser.
TEST(WsFrame, HeaderSizesAndRoundTrip)
{
	// Up to 125 fits in the second octet (2-byte header), 126 to 65535 adds a 16-bit length (4
	// bytes), larger adds a 64-bit length (10 bytes); the pairs straddle each boundary.
	struct Case {
		uint64_t length;
		size_t header;
	} cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
	for (const Case &c : cases) {
		for (uint8_t mask = 0; mask <= 1; mask++) {
			std::vector<uint8_t> payload(c.length);
			// Bytes vary with position (i * 7 wrapped to a byte), so a shifted or still-masked
			// body cannot pass as the original.
			for (size_t i = 0; i < payload.size(); i++)
				payload[i] = uint8_t(i * 7);
			std::vector<uint8_t> out(c.length + TARSK_WS_MAX_HEADER);
			ws_header h{};
			h.fin = 1;
			h.opcode = TARSK_WS_BINARY;
			h.mask = mask;
			h.payload_length = c.length;
			uint32_t state = 99;
			uint64_t total = 0;
			ws_serialize(&h, &state, payload.data(), out.data(), &total);
			// A masked frame adds a 4-byte key after the length, e.g. 70000 masked: 10 + 4 = 14
			// header bytes, 70014 in total.
			size_t header = c.header + (mask ? 4 : 0);
			EXPECT_EQ(total, header + c.length) << c.length << " mask " << int(mask);
			if (c.length == 126 || c.length == 65535) {
				EXPECT_EQ(out[1] & 0x7f, 126);
			}

			ws_header back;
			// Only the first two octets are read here; additional counts the header bytes after
			// them, which ws_parse_header1 then consumes.
			ws_parse_header0(&back, out.data());
			EXPECT_EQ(back.fin, 1);
			EXPECT_EQ(back.opcode, TARSK_WS_BINARY);
			EXPECT_EQ(back.mask, mask);
			EXPECT_EQ(size_t(back.additional), header - 2);
			ws_parse_header1(&back, out.data() + 2);
			EXPECT_EQ(back.payload_length, c.length);
			std::vector<uint8_t> body(out.begin() + long(header), out.begin() + long(total));
			if (mask) {
				EXPECT_EQ(back.masking_key, h.masking_key);
				// Masking is XOR with the repeating key, so masking again with the same key
				// restores the payload in place.
				ws_mask(body.data(), body.data(), body.size(), back.masking_key);
			}
			EXPECT_EQ(body, payload) << c.length;
		}
	}
}

TEST(WsFrame, FirstOctetCarriesFinRsvAndOpcode)
{
	ws_header h{};
	h.fin = 0;
	h.rsv1 = 1;
	h.rsv3 = 1;
	// Fin 0, rsv1 1, rsv2 0, rsv3 1 and opcode 0xa give 0101 1010 = 0x5a; no mask and length 0
	// leave the second octet 0, and the null payload goes with that length of 0.
	h.opcode = 0x0a;
	uint8_t out[16];
	uint64_t total = 0;
	uint32_t state = 1;
	ws_serialize(&h, &state, nullptr, out, &total);
	EXPECT_EQ(total, 2u);
	EXPECT_EQ(out[0], 0x5a);
	EXPECT_EQ(out[1], 0x00);
	ws_header back;
	ws_parse_header0(&back, out);
	EXPECT_EQ(back.fin, 0);
	EXPECT_EQ(back.rsv1, 1);
	EXPECT_EQ(back.rsv2, 0);
	EXPECT_EQ(back.rsv3, 1);
	EXPECT_EQ(back.opcode, 0x0a);
}

TEST(WsFrame, SixtyFourBitLengthIsReadWhole)
{
	// 0xff is the mask bit with 127, so eight length octets (here 0x8000000000000001) and four key
	// octets follow: additional is 8 + 4 = 12.
	const uint8_t bytes[] = {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
	ws_header h;
	ws_parse_header0(&h, bytes);
	EXPECT_EQ(h.additional, 12);
	ws_parse_header1(&h, bytes + 2);
	EXPECT_EQ(h.payload_length, 0x8000000000000001ull);
	const uint8_t key[4] = {1, 2, 3, 4};
	EXPECT_EQ(memcmp(&h.masking_key, key, 4), 0);
}

TEST(WsMask, MatchesTheBytewiseDefinitionAtEveryOffset)
{
	uint8_t key_bytes[4] = {0x12, 0x34, 0x56, 0x78};
	uint32_t key;
	// Copying the bytes makes the key's memory order match the wire order whatever the host byte
	// order, as the check against key_bytes[i % 4] needs.
	memcpy(&key, key_bytes, 4);
	// Lengths that do and do not end on a multiple of four, plus the empty buffer.
	for (size_t n : {0, 1, 3, 7, 8, 9, 31}) {
		std::vector<uint8_t> in(n), out(n);
		for (size_t i = 0; i < n; i++)
			in[i] = uint8_t(0xa0 + i);
		ws_mask(out.data(), in.data(), n, key);
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(out[i], in[i] ^ key_bytes[i % 4]) << n << " " << i;
	}
}

// Masking keys of sent frames come from the system's generator: a thousand frames carry keys that are
// not all alike, that the connection's xorshift state would not have produced, and that unmask each
// payload correctly.
struct Capture {
	std::vector<std::string> frames;
	// Stores each write call as one frame; the count check below holds only if tarsk_ws_write
	// sends each frame in a single write.
	static tarsk_status write(void *t, const void *data, size_t n)
	{
		static_cast<Capture *>(t)->frames.emplace_back(static_cast<const char *>(data), n);
		return TARSK_OK;
	}
	static tarsk_status read(void *, void *, size_t, int32_t) { return TARSK_E_PEER_CLOSED; }
};

TEST(WsMask, KeysOfSentFramesAreRandom)
{
	Capture capture;
	tarsk_conn *c = tarsk_new_conn();
	c->transport = &capture;
	c->read = Capture::read;
	c->write = Capture::write;
	c->mask = 1; // the client side, as after tarsk_ws_connect
	// The connection's own xorshift state, copied and run 1000 steps, lists the keys that state
	// would have produced.
	uint32_t state = c->rand_state;
	std::set<uint32_t> old_sequence;
	for (int i = 0; i < 1000; i++)
		old_sequence.insert(ws_rand(&state));
	const std::string payload = "payload!";
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(tarsk_ws_write(c, payload.data(), payload.size(), TARSK_WS_TEXT), TARSK_OK);
	ASSERT_EQ(capture.frames.size(), 1000u);
	std::set<uint32_t> keys;
	int from_old = 0;
	for (const std::string &frame : capture.frames) {
		ASSERT_EQ(frame.size(), 2 + 4 + payload.size());
		// 0x80 is the mask bit; a length of 8 fits in seven bits, so there is no extended length.
		ASSERT_EQ(uint8_t(frame[1]), 0x80 | payload.size());
		uint32_t key;
		std::memcpy(&key, frame.data() + 2, 4);
		keys.insert(key);
		from_old += old_sequence.count(key) ? 1 : 0;
		std::string unmasked(payload.size(), '\0');
		ws_mask(reinterpret_cast<uint8_t *>(unmasked.data()),
		        reinterpret_cast<const uint8_t *>(frame.data() + 6), payload.size(), key);
		EXPECT_EQ(unmasked, payload);
	}
	// 32-bit keys: a repeat among a thousand is rare (about 1 in 8600), two are rarer still.
	EXPECT_GE(keys.size(), 998u);
	// At most one key may match the xorshift sequence, by the same chance as a repeat.
	EXPECT_LE(from_old, 1);
	tarsk_close(c);
}

// The server side sends unmasked frames, whether it answered the upgrade through tarsk or by itself.
TEST(WsMask, ServerSideSendsUnmaskedFrames)
{
	Capture capture;
	tarsk_conn *c = tarsk_new_conn();
	c->transport = &capture;
	c->read = Capture::read;
	c->write = Capture::write;
	c->mask = 1;
	// Server side turns masking off even though mask was set to 1 above; 0x81 0x03 below is fin,
	// text and length 3 with no mask bit or key.
	tarsk_ws_set_server_side(c);
	ASSERT_EQ(tarsk_ws_write(c, "abc", 3, TARSK_WS_TEXT), TARSK_OK);
	ASSERT_EQ(capture.frames.size(), 1u);
	EXPECT_EQ(capture.frames[0], std::string("\x81\x03"
	                                         "abc"));
	tarsk_ws_set_server_side(nullptr);
	tarsk_close(c);
}

} // namespace
