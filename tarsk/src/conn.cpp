// The connection record: connecting (directly, through a proxy tunnel, with or without TLS), listening,
// accepting, sending header blocks and reading header blocks and bodies.
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace
{

using namespace tarsk;

tarsk_status read_net(void *t, void *buffer, size_t n, int32_t timeout_ms)
{
	return net_read(static_cast<net_ctx *>(t), buffer, n, timeout_ms);
}
tarsk_status write_net(void *t, const void *data, size_t n)
{
	return net_write(static_cast<net_ctx *>(t), data, n);
}
tarsk_status peek_net(void *t, void *buffer, size_t n, size_t *got, int32_t timeout_ms)
{
	return net_peek(static_cast<net_ctx *>(t), buffer, n, got, timeout_ms);
}
// The socket shows everything a plain connection has.
bool pending_net(void *)
{
	return false;
}
tarsk_status read_tls(void *t, void *buffer, size_t n, int32_t timeout_ms)
{
	return tls_read(static_cast<tls_conn *>(t), buffer, n, timeout_ms);
}
tarsk_status write_tls(void *t, const void *data, size_t n)
{
	return tls_write(static_cast<tls_conn *>(t), data, n);
}
tarsk_status peek_tls(void *t, void *buffer, size_t n, size_t *got, int32_t timeout_ms)
{
	return tls_peek(static_cast<tls_conn *>(t), buffer, n, got, timeout_ms);
}
bool pending_tls(void *t)
{
	return tls_pending(static_cast<tls_conn *>(t));
}

void use_plain(tarsk_conn *c)
{
	c->transport = c->net;
	c->read = read_net;
	c->write = write_net;
	c->peek = peek_net;
	c->pending = pending_net;
	c->net->write_wait_ms = c->tuning->write_wait_ms;
}

void use_tls(tarsk_conn *c)
{
	c->transport = c->tls;
	c->read = read_tls;
	c->write = write_tls;
	c->peek = peek_tls;
	c->pending = pending_tls;
}

void drop_transport(tarsk_conn *c)
{
	tls_close(c->tls);
	net_close(c->net);
	c->tls = nullptr;
	c->net = nullptr;
	c->transport = nullptr;
	c->read = nullptr;
	c->write = nullptr;
	c->peek = nullptr;
	c->pending = nullptr;
}

// Finds CR LF CR LF ending within buffer[from, to); returns the index after it or 0.
size_t find_end(const char *buffer, size_t from, size_t to)
{
	size_t i = from < 3 ? 3 : from;
	for (; i < to; i++)
		if (buffer[i] == '\n' && buffer[i - 1] == '\r' && buffer[i - 2] == '\n' &&
		    buffer[i - 3] == '\r')
			return i + 1;
	return 0;
}

// A large body is written once from front to back; huge pages save most of its page faults.
void prefer_huge_pages(void *p, size_t n)
{
	const uintptr_t huge = uintptr_t(2) << 20;
	if (n < 4 * huge) return;
	uintptr_t begin = (uintptr_t(p) + huge - 1) & ~(huge - 1);
	uintptr_t end = (uintptr_t(p) + n) & ~(huge - 1);
	if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

tarsk_status read_chunked(tarsk_conn *c, uint8_t **body, size_t *total, int32_t timeout_ms, size_t max_length)
{
	const size_t wanted = c->tuning->chunk_line_bytes;
	const size_t line_size = wanted < 256 ? wanted : 256;
	char line[256];
	for (;;) {
		std::memset(line, 0, sizeof line);
		size_t n = 0;
		for (;;) {
			if (n >= line_size - 1) return TARSK_E_CHUNK_LINE;
			tarsk_status st = c->read(c->transport, line + n, 1, timeout_ms);
			if (st != TARSK_OK) return st;
			n++;
			if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
				line[n - 2] = '\0';
				break;
			}
		}
		// Chunk extensions after the digits are ignored; a line without digits is not a chunk.
		uint64_t size = 0;
		int digits = 0;
		for (const char *p = line; hex_value(*p) >= 0; p++, digits++) {
			if (size > (UINT64_MAX >> 4)) return TARSK_E_TOO_LARGE;
			size = size * 16 + uint64_t(hex_value(*p));
		}
		if (digits == 0) return TARSK_E_NOT_A_NUMBER;
		// The buffer holds size + 2 bytes beyond the total; that sum must not wrap.
		const size_t limit = max_length < SIZE_MAX - 2 ? max_length : SIZE_MAX - 2;
		if (size > limit || *total > limit - size) return TARSK_E_TOO_LARGE;
		*body = static_cast<uint8_t *>(xrealloc(*body, *total + size + 2));
		tarsk_status st = c->read(c->transport, *body + *total, size + 2, timeout_ms);
		if (st != TARSK_OK) return st;
		if (size == 0) {
			(*body)[*total] = 0;
			return TARSK_OK;
		}
		*total += size;
	}
}

} // namespace

namespace tarsk
{

void set_tuning(tarsk_conn *conn, const Tuning &tuning)
{
	*conn->tuning = tuning;
	if (conn->net) conn->net->write_wait_ms = tuning.write_wait_ms;
}

} // namespace tarsk

extern "C" {

uint32_t ws_rand(uint32_t *state);

tarsk_conn *tarsk_new_conn(void)
{
	auto *c = static_cast<tarsk_conn *>(xcalloc(1, sizeof(tarsk_conn)));
	c->tuning = static_cast<Tuning *>(xmalloc(sizeof(Tuning)));
	*c->tuning = default_tuning();
	// Seeded from the system's generator rather than the clock, so that connections made within the same
	// second do not share their keys and masks.
	uint32_t seed = 0;
	if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1) seed = 0;
	c->rand_state = seed;
	ws_rand(&c->rand_state);
	return c;
}

tarsk_status tarsk_connect(tarsk_tls_ctx *tls, tarsk_conn *conn, tarsk_scheme scheme, const char *host,
                           uint16_t port, bool verify_host, const char *proxy_host, uint16_t proxy_port,
                           int32_t timeout_ms)
{
	if (!conn || !host) return TARSK_E_INVALID_ARGS;
	// A record carries one connection; connecting again replaces the previous one.
	drop_transport(conn);
	std::free(conn->host);
	conn->host = xstrdup(host);
	conn->port = port;
	bool proxied = proxy_host && *proxy_host && proxy_port != 0;
	char ip[16];
	tarsk_status st = net_getip4(proxied ? proxy_host : host, ip, sizeof ip);
	if (st != TARSK_OK) return st;
	st = net_connect(&conn->net, ip, proxied ? proxy_port : port, timeout_ms);
	if (st != TARSK_OK) return st;
	use_plain(conn);
	if (proxied) {
		char *text = http_connect(host, port, "");
		st = conn->write(conn->transport, text, std::strlen(text));
		std::free(text);
		if (st != TARSK_OK) return st;
		st = tarsk_read_header(conn, timeout_ms);
		if (st != TARSK_OK) return st;
		int32_t code = 0;
		if (http_get_status_code(&conn->in_header, &code) != TARSK_OK || code != 200)
			return TARSK_E_PROXY_REFUSED;
	}
	if (tarsk_scheme_is_secure(scheme)) {
		if (!tls) return TARSK_E_TLS_CONTEXT;
		st = tls_connect(&conn->tls, tls->tlss, conn->net, host, verify_host, timeout_ms);
		if (st != TARSK_OK) return st;
		use_tls(conn);
	}
	return TARSK_OK;
}

tarsk_status tarsk_listen(tarsk_conn *conn, const char *bind_ip4, uint16_t port)
{
	if (!conn) return TARSK_E_INVALID_ARGS;
	conn->port = port;
	net_close(conn->net);
	conn->net = nullptr;
	tarsk_status st = net_listen(&conn->net, bind_ip4, port);
	if (st != TARSK_OK) return st;
	use_plain(conn);
	// With port 0 the system picks one; keep the real port so that the owner can tell clients.
	if (port == 0) {
		sockaddr_in sa{};
		socklen_t len = sizeof sa;
		if (getsockname(conn->net->fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
			conn->port = ntohs(sa.sin_port);
	}
	return TARSK_OK;
}

tarsk_status tarsk_accept_plain(tarsk_conn *listener, tarsk_conn **out, int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	if (!listener || !listener->net) return TARSK_E_INVALID_ARGS;
	// The record is made only for a connection that came: a listener polled with a time-out
	// allocates nothing while nobody connects.
	net_ctx *net = nullptr;
	tarsk_status st = net_accept(listener->net, &net, timeout_ms);
	if (st != TARSK_OK) return st;
	tarsk_conn *c = tarsk_new_conn();
	c->net = net;
	use_plain(c);
	*out = c;
	return TARSK_OK;
}

tarsk_status tarsk_start_tls(tarsk_tls_ctx *tls, tarsk_conn *conn, int32_t timeout_ms)
{
	if (!conn || !conn->net || conn->tls) return TARSK_E_INVALID_ARGS;
	if (!tls) return TARSK_E_TLS_CONTEXT;
	tarsk_status st = tls_accept(&conn->tls, tls->tlss, conn->net, timeout_ms);
	if (st != TARSK_OK) return st;
	use_tls(conn);
	return TARSK_OK;
}

tarsk_status tarsk_accept(tarsk_tls_ctx *tls, tarsk_conn *listener, tarsk_conn **out, tarsk_scheme scheme,
                          int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	if (!listener || !listener->net) return TARSK_E_INVALID_ARGS;
	// Checked before accepting, so that a waiting client is not taken and dropped.
	bool secure = tarsk_scheme_is_secure(scheme);
	if (secure && !tls) return TARSK_E_TLS_CONTEXT;
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	tarsk_conn *c = nullptr;
	tarsk_status st = tarsk_accept_plain(listener, &c, timeout_ms);
	if (st == TARSK_OK && secure) st = tarsk_start_tls(tls, c, remaining_ms(deadline));
	if (st != TARSK_OK) {
		tarsk_close(c);
		return st;
	}
	*out = c;
	return TARSK_OK;
}

tarsk_status tarsk_poll(tarsk_conn *conn, int32_t timeout_ms)
{
	if (!conn) return TARSK_E_POLL;
	if (conn->pending && conn->pending(conn->transport)) return TARSK_OK;
	if (!conn->net) return TARSK_E_POLL;
	return net_poll(conn->net, 0, timeout_ms);
}
tarsk_status tarsk_get_socket(const tarsk_conn *conn, int32_t *out_fd)
{
	if (!out_fd) return TARSK_E_INVALID_ARGS;
	return net_get_socket(conn ? conn->net : nullptr, out_fd);
}

void tarsk_close(tarsk_conn *conn)
{
	if (!conn) return;
	drop_transport(conn);
	std::free(conn->tuning);
	std::free(conn->host);
	http_free_header(&conn->in_header);
	std::free(conn->out_header);
	std::free(conn->frame_buffer);
	std::free(conn);
}

void tarsk_set_header_str(tarsk_conn *conn, const char *name, const char *value)
{
	if (conn) conn->out_header = http_set_header(conn->out_header, name, value);
}

void tarsk_set_header_int(tarsk_conn *conn, const char *name, int32_t value)
{
	char text[16];
	std::snprintf(text, sizeof text, "%d", int(value));
	tarsk_set_header_str(conn, name, text);
}

void tarsk_free_header(tarsk_conn *conn)
{
	if (!conn) return;
	std::free(conn->out_header);
	conn->out_header = nullptr;
}

tarsk_status tarsk_write_header(tarsk_conn *conn, const char *first, const char *second, int32_t kind)
{
	if (!conn || !conn->write || (kind != 0 && kind != 1)) return TARSK_E_INVALID_ARGS;
	char *text = kind == 0 ? http_request(first, second, conn->host, conn->out_header)
	                       : http_response(first, second, conn->out_header);
	tarsk_status st = conn->write(conn->transport, text, std::strlen(text));
	std::free(text);
	return st;
}

tarsk_status tarsk_write_body(tarsk_conn *conn, const void *data, size_t length)
{
	if (length == 0) return TARSK_OK;
	if (!conn || !conn->write || !data) return TARSK_E_INVALID_ARGS;
	return conn->write(conn->transport, data, length);
}

tarsk_status tarsk_read_header(tarsk_conn *conn, int32_t timeout_ms)
{
	if (!conn || !conn->read) return TARSK_E_INVALID_ARGS;
	http_free_header(&conn->in_header);
	// The buffer starts small and doubles up to the cap: most blocks are short, and many requests may
	// run at once.
	const size_t cap = conn->tuning->header_buffer_bytes;
	const size_t limit = cap - 1;
	size_t size = conn->tuning->header_start_bytes < cap ? conn->tuning->header_start_bytes : cap;
	char *buffer = static_cast<char *>(xmalloc(size));
	// The whole block must arrive within the time-out, so that a peer sending a byte at a time cannot
	// hold the connection for the time-out once per byte. Bytes are peeked first and only those up to
	// the end of the block are consumed, so the body stays in the stream for the body reader.
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	size_t used = 0;
	tarsk_status st = TARSK_OK;
	for (;;) {
		if (used >= limit) {
			st = TARSK_E_HEADER_TOO_LARGE;
			break;
		}
		// One byte stays free for the terminator.
		if (used + 1 >= size) {
			size = size > cap / 2 ? cap : size * 2;
			buffer = static_cast<char *>(xrealloc(buffer, size));
		}
		const size_t room = size - 1 - used;
		// A transport that cannot peek is read a byte at a time.
		size_t got = 1;
		if (conn->peek)
			st = conn->peek(conn->transport, buffer + used, room, &got, remaining_ms(deadline));
		else
			st = conn->read(conn->transport, buffer + used, 1, remaining_ms(deadline));
		if (st != TARSK_OK) break;
		size_t end = find_end(buffer, used, used + got);
		size_t take = end ? end - used : got;
		if (conn->peek) {
			st = conn->read(conn->transport, buffer + used, take, remaining_ms(deadline));
			if (st != TARSK_OK) break;
		}
		used += take;
		if (end) {
			buffer[used] = '\0';
			st = http_parse_header(buffer, &conn->in_header);
			break;
		}
	}
	std::free(buffer);
	return st;
}

tarsk_status tarsk_get_status_code(tarsk_conn *conn, int32_t *out)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = 0;
	if (!conn) return TARSK_E_INVALID_ARGS;
	return http_get_status_code(&conn->in_header, out);
}

tarsk_status tarsk_get_header(tarsk_conn *conn, const char *name, int64_t *out_number, const char **out_text)
{
	if (!conn) return TARSK_E_INVALID_ARGS;
	return http_get_header(&conn->in_header, name, out_number, out_text);
}

bool tarsk_check_header(tarsk_conn *conn, const char *name, const char *fragment)
{
	const char *value = nullptr;
	if (!conn || !fragment || tarsk_get_header(conn, name, nullptr, &value) != TARSK_OK) return false;
	http_lc(const_cast<char *>(value));
	return std::strstr(value, fragment) != nullptr;
}

tarsk_status tarsk_read_body(tarsk_conn *conn, uint8_t **out_body, size_t *out_length, int32_t timeout_ms,
                             size_t max_length)
{
	if (!out_body || !out_length) return TARSK_E_INVALID_ARGS;
	*out_body = nullptr;
	*out_length = 0;
	if (!conn || !conn->read) return TARSK_E_INVALID_ARGS;
	uint8_t *body = nullptr;
	size_t total = 0;
	tarsk_status st;
	if (tarsk_check_header(conn, "Transfer-Encoding", "chunked")) {
		st = read_chunked(conn, &body, &total, timeout_ms, max_length);
	} else {
		int64_t length = 0;
		st = tarsk_get_header(conn, "Content-Length", &length, nullptr);
		if (st == TARSK_OK && length < 0)
			st = TARSK_E_NOT_A_NUMBER;
		else if (st == TARSK_OK && length == 0)
			st = TARSK_E_NO_BODY;
		else if (st == TARSK_OK && uint64_t(length) > max_length)
			st = TARSK_E_TOO_LARGE;
		if (st == TARSK_OK) {
			total = size_t(length);
			body = static_cast<uint8_t *>(xmalloc(total + 1));
			prefer_huge_pages(body, total + 1);
			body[total] = 0;
			st = conn->read(conn->transport, body, total, timeout_ms);
		}
	}
	if (st != TARSK_OK) {
		std::free(body);
		return st;
	}
	*out_body = body;
	*out_length = total;
	return TARSK_OK;
}

tarsk_status tarsk_parse_url(const char *text, tarsk_url *out)
{
	return http_parse_url(text, out);
}

void tarsk_free_url(tarsk_url *url)
{
	if (!url) return;
	std::free(url->host);
	std::free(url->path);
	url->host = nullptr;
	url->path = nullptr;
}

} // extern "C"
