/* HTTP/1.1 client and server on one connection record: connecting (directly or through an HTTP proxy
 * tunnel, with or without TLS), listening and accepting, header blocks, Content-Length and chunked bodies,
 * and URLs. One request (or one WebSocket conversation) per record; no keep-alive, redirects or cookies.
 *
 * A client request:
 *     tarsk_conn *c = tarsk_new_conn();
 *     tarsk_connect(tls, c, TARSK_HTTPS, "example.org", 443, true, NULL, 0, 10000);
 *     tarsk_set_header_str(c, "Connection", "close");
 *     tarsk_write_header(c, "GET", "/x", 0);
 *     tarsk_read_header(c, 10000);  tarsk_get_status_code(c, &code);
 *     tarsk_read_body(c, &body, &length, 10000, max);   // free(body); -53000 means an empty body
 *     tarsk_close(c);                                   // on every path, failures included
 *
 * A record is used by one thread at a time; records on different threads may share one tarsk_tls_ctx.
 * Texts and bodies handed out by the library are malloc'ed; the caller frees them with free(). */
#ifndef TARSK_HTTP_H
#define TARSK_HTTP_H

#include <tarsk/tls.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tarsk_scheme;
enum {
	TARSK_HTTP = 1,
	TARSK_HTTPS = 2,
	TARSK_WS = 3,
	TARSK_WSS = 4,
};
/* 2 and 4 run over TLS. */
bool tarsk_scheme_is_secure(tarsk_scheme scheme);

typedef struct http_pair {
	char *name; /* lower-case */
	char *value;
} http_pair;

typedef struct http_header {
	char *first_line; /* request or status line, without its line end */
	http_pair *pairs; /* in arrival order; duplicates stay */
	int32_t count;
} http_header;

typedef struct tarsk_url {
	tarsk_scheme scheme;
	char *host;
	uint16_t port;
	char *path; /* always begins with "/"; the query stays in it */
} tarsk_url;

/* Transport operations: the transport is a net_ctx, a tls_conn or (in tests) anything with a read and a
 * write. peek and pending may be null: without peek the header reader takes a byte at a time, without
 * pending the transport holds nothing beyond what its socket shows. */
typedef tarsk_status (*tarsk_read_fn)(void *transport, void *buffer, size_t n, int32_t timeout_ms);
typedef tarsk_status (*tarsk_write_fn)(void *transport, const void *data, size_t n);
/* Copies up to n bytes that have arrived without consuming them; waits up to the time-out for the first. */
typedef tarsk_status (*tarsk_peek_fn)(void *transport, void *buffer, size_t n, size_t *got,
                                      int32_t timeout_ms);
/* True when the transport holds bytes that polling its socket would not show (read ahead by TLS). */
typedef bool (*tarsk_pending_fn)(void *transport);

/* The connection's sizes and durations, copied from the library's defaults when the record is made. */
struct tarsk_tuning;

typedef struct tarsk_conn {
	char *out_header;      /* outgoing header block, "Name: value\r\n" lines; null when empty */
	http_header in_header; /* last header block read */
	net_ctx *net;          /* owned */
	tls_conn *tls;         /* owned; null on plain connections */
	void *transport;       /* net or tls */
	tarsk_read_fn read;
	tarsk_write_fn write;
	tarsk_peek_fn peek;
	tarsk_pending_fn pending;
	struct tarsk_tuning *tuning; /* owned */
	char *host;                  /* owned copy, set by tarsk_connect */
	uint16_t port;
	uint32_t rand_state;   /* xorshift state for WebSocket client keys */
	uint8_t mask;          /* 1: frames sent from this side are masked (WebSocket client) */
	uint8_t *frame_buffer; /* reused for every frame sent */
	uint64_t frame_capacity;
} tarsk_conn;

/* Connections */
tarsk_conn *tarsk_new_conn(void);
/* Resolves and connects (to the proxy when proxy_host is non-empty and proxy_port non-zero, then tunnels
 * with CONNECT: a status other than 200 gives -53005), then TLS for schemes 2 and 4 (no context: -51000)
 * with host as SNI. On failure the record stays allocated; the caller closes it. */
tarsk_status tarsk_connect(tarsk_tls_ctx *tls, tarsk_conn *conn, tarsk_scheme scheme, const char *host,
                           uint16_t port, bool verify_host, const char *proxy_host, uint16_t proxy_port,
                           int32_t timeout_ms);
/* Listens on the address (null: all). With port 0 the system picks the port, stored in conn->port. */
tarsk_status tarsk_listen(tarsk_conn *conn, const char *bind_ip4, uint16_t port);
/* Accepts one connection; with a secure scheme the TLS handshake runs too (no context: -51000).
 * On failure nothing of the new connection stays and *out is null. The same as tarsk_accept_plain followed
 * by tarsk_start_tls, both bounded by the one time-out. */
tarsk_status tarsk_accept(tarsk_tls_ctx *tls, tarsk_conn *listener, tarsk_conn **out, tarsk_scheme scheme,
                          int32_t timeout_ms);
/* Accepts one connection without any handshake, so that a server can accept at once and run TLS later on
 * a thread of its own (tarsk_start_tls): a slow client then never holds up the next accept.
 * On failure *out is null. */
tarsk_status tarsk_accept_plain(tarsk_conn *listener, tarsk_conn **out, int32_t timeout_ms);
/* Runs the server TLS handshake on a connection from tarsk_accept_plain that has read nothing yet; the
 * whole handshake must finish within the time-out (-50019 otherwise). No context: -51000; a connection
 * that already runs TLS, or has no socket: -50001. On failure the connection is unusable and the caller
 * closes it. */
tarsk_status tarsk_start_tls(tarsk_tls_ctx *tls, tarsk_conn *conn, int32_t timeout_ms);
/* Waits until the connection has something to read. Bytes that the transport already holds (TLS reads
 * ahead) count as readable, so a poll-then-read loop never stalls on them. */
tarsk_status tarsk_poll(tarsk_conn *conn, int32_t timeout_ms);
/* The descriptor, for an event loop. On a TLS connection bytes can wait inside TLS while the descriptor
 * shows nothing: call tarsk_poll(conn, 0) before waiting on the descriptor. */
tarsk_status tarsk_get_socket(const tarsk_conn *conn, int32_t *out_fd);
/* Closes TLS, then the socket, and frees everything. Null is allowed. */
void tarsk_close(tarsk_conn *conn);

/* Headers and bodies */
void tarsk_set_header_str(tarsk_conn *conn, const char *name, const char *value);
void tarsk_set_header_int(tarsk_conn *conn, const char *name, int32_t value);
void tarsk_free_header(tarsk_conn *conn);
/* kind 0: request (first = method, second = path), sent with "Host" first and then the header block;
 * kind 1: response (first = status code text, second = reason). The block is kept afterwards. */
tarsk_status tarsk_write_header(tarsk_conn *conn, const char *first, const char *second, int32_t kind);
tarsk_status tarsk_write_body(tarsk_conn *conn, const void *data, size_t length);
/* Reads one header block ending in an empty line. Larger than 2 MiB - 1: -53003. The whole block must
 * arrive within the time-out. No byte after the block is consumed. */
tarsk_status tarsk_read_header(tarsk_conn *conn, int32_t timeout_ms);
tarsk_status tarsk_get_status_code(tarsk_conn *conn, int32_t *out);
/* With out_number: the value's leading decimal number (-52001 if none). With out_text: the stored value,
 * valid until the next header read or the close. Neither: -50001. Not present: -52004. */
tarsk_status tarsk_get_header(tarsk_conn *conn, const char *name, int64_t *out_number, const char **out_text);
/* True when the header exists and its value, lower-cased (in place), contains the lower-case fragment. */
bool tarsk_check_header(tarsk_conn *conn, const char *name, const char *fragment);
/* Reads a chunked or Content-Length body of at most max_length bytes into a new buffer with a NUL after
 * it. No Content-Length: -52004; Content-Length 0: -53000 (callers treat it as an empty body); larger than
 * the maximum: -53002, before anything is read. On failure *out_body is null and *out_length 0. */
tarsk_status tarsk_read_body(tarsk_conn *conn, uint8_t **out_body, size_t *out_length, int32_t timeout_ms,
                             size_t max_length);

/* URLs: "scheme://host[:port][/path]" with scheme http, https, ws or wss, or "host[:port][/path]" (http).
 * Unknown scheme: -52002; no host, or a port that is not 1..65535: -52003. */
tarsk_status tarsk_parse_url(const char *text, tarsk_url *out);
void tarsk_free_url(tarsk_url *url);

/* Wire format (pure; returned texts are malloc'ed) */
char *http_request(const char *method, const char *path, const char *host, const char *header_block);
char *http_response(const char *code, const char *reason, const char *header_block);
char *http_connect(const char *host, uint16_t port, const char *header_block);
/* Appends "name: value\r\n" to block (which may be null) and returns the grown block. */
char *http_set_header(char *block, const char *name, const char *value);
/* Parses a NUL-terminated header block; *out is freed first by the caller (http_free_header). */
tarsk_status http_parse_header(const char *text, http_header *out);
void http_free_header(http_header *header);
tarsk_status http_get_header(const http_header *header, const char *name, int64_t *out_number,
                             const char **out_text);
tarsk_status http_get_status_code(const http_header *header, int32_t *out);
char *http_lc(char *text);
/* Parses into a zeroed record; on failure the record holds nothing. */
tarsk_status http_parse_url(const char *text, tarsk_url *out);

#ifdef __cplusplus
}
#endif

#endif
