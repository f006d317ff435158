/* IPv4 TCP sockets: non-blocking underneath, offered as blocking operations bounded by a time-out in
 * milliseconds. A time-out bounds each wait for the socket, not a whole read. A negative time-out waits
 * without limit. Every socket has Nagle off, keep-alive on and 64 KiB buffers each way.
 *
 * A net_ctx is used by one thread at a time. Writes, plain and TLS, never raise SIGPIPE: a reset
 * connection gives a status code. */
#ifndef TARSK_NET_H
#define TARSK_NET_H

#include <tarsk/status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_ctx {
	int32_t fd;            /* -1 when no socket */
	int32_t write_wait_ms; /* longest wait for a full send buffer to drain; 30000 unless changed */
} net_ctx;

/* Connects to a dotted IPv4 address (resolve names with net_getip4 first). On failure *out is null and
 * nothing stays open. Refused: -50013; no answer within the time-out: -50019. */
tarsk_status net_connect(net_ctx **out, const char *ip4, uint16_t port, int32_t timeout_ms);
/* Listens with a backlog of 128 on the address (null: all addresses). On failure *out is null. */
tarsk_status net_listen(net_ctx **out, const char *ip4, uint16_t port);
/* Waits up to the time-out for a connection and accepts it; *out is null on failure. */
tarsk_status net_accept(net_ctx *listener, net_ctx **out, int32_t timeout_ms);
/* mode 0: wait until readable; mode 1: until writable. 0 ready, -50019 time-out, -50020 wait failed. */
tarsk_status net_poll(net_ctx *ctx, int32_t mode, int32_t timeout_ms);
/* Reads exactly n bytes (n = 0 returns 0 at once). Peer closed: -50016. */
tarsk_status net_read(net_ctx *ctx, void *buffer, size_t n, int32_t timeout_ms);
/* Copies up to n bytes that have arrived without consuming them, waiting up to the time-out for the
 * first; *got receives the count. Peer closed: -50016. */
tarsk_status net_peek(net_ctx *ctx, void *buffer, size_t n, size_t *got, int32_t timeout_ms);
/* Writes all n bytes. A full send buffer is waited for (bounded, ctx->write_wait_ms per wait) instead of
 * failing, so that large bodies can be sent; a socket that stays full gives -50019. */
tarsk_status net_write(net_ctx *ctx, const void *data, size_t n);
/* Resolves a host name (or address text) to dotted IPv4 text; callers give a buffer of 16 bytes. */
tarsk_status net_getip4(const char *host, char *out, size_t out_size);
/* The descriptor, or -1. */
tarsk_status net_get_socket(const net_ctx *ctx, int32_t *out_fd);
/* Shuts down and closes the socket and frees the record. Null is allowed. */
void net_close(net_ctx *ctx);

/* The last socket error number (errno) and the platform's numbers for try-again, in-progress and
 * bad-descriptor. */
int net_error(void);
int net_would_block(void);
int net_in_progress(void);
int net_bad_fd(void);

#ifdef __cplusplus
}
#endif

#endif
