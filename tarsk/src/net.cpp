// IPv4 TCP sockets: non-blocking descriptors behind blocking calls bounded by a time-out.
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace tarsk;

void close_fd(int fd)
{
	// Shutting down before closing ends both directions of the connection even when another
	// descriptor still refers to the socket.
	shutdown(fd, SHUT_RDWR);
	close(fd);
}

// Every socket gets the same set-up; failures of the options are harmless and ignored.
tarsk_status prepare(int fd)
{
	// F_SETFL replaces the status flags with O_NONBLOCK alone. Every wait in this file then goes
	// through net_poll instead of blocking inside a call.
	if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return TARSK_E_NONBLOCK;
	// Buffer sizes come from the defaults because no connection record exists yet.
	int size = default_tuning().socket_buffer_bytes;
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	return TARSK_OK;
}

tarsk_status new_socket(int *out)
{
	// SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
	if (fd < 0) return TARSK_E_SOCKET;
	tarsk_status st = prepare(fd);
	if (st != TARSK_OK) {
		close(fd);
		return st;
	}
	*out = fd;
	return TARSK_OK;
}

bool make_address(sockaddr_in *sa, const char *ip4, uint16_t port)
{
	std::memset(sa, 0, sizeof *sa);
	sa->sin_family = AF_INET;
	sa->sin_port = htons(port);
	// A null ip4 leaves the all-zero address, which binds every local interface. Text that is not
	// a dotted IPv4 address fails.
	if (!ip4) return true;
	return inet_pton(AF_INET, ip4, &sa->sin_addr) == 1;
}

net_ctx *new_ctx(int fd)
{
	auto *ctx = static_cast<net_ctx *>(xmalloc(sizeof(net_ctx)));
	ctx->fd = fd;
	// Every context starts with the default write wait. set_tuning may replace it later.
	ctx->write_wait_ms = default_tuning().write_wait_ms;
	return ctx;
}

} // namespace

extern "C" {

int net_error(void)
{
	return errno;
}
int net_would_block(void)
{
	return EAGAIN;
}
int net_in_progress(void)
{
	return EINPROGRESS;
}
int net_bad_fd(void)
{
	return EBADF;
}

tarsk_status net_poll(net_ctx *ctx, int32_t mode, int32_t timeout_ms)
{
	if (!ctx || ctx->fd < 0) return TARSK_E_POLL;
	// The deadline is fixed once, so retries after EINTR do not stretch the total wait. A negative
	// time-out waits without limit.
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	for (;;) {
		// Mode 0 waits to read; any other mode waits to write.
		pollfd p{ctx->fd, short(mode == 0 ? POLLIN : POLLOUT), 0};
		int r = poll(&p, 1, remaining_ms(deadline));
		// POLLNVAL means the descriptor is not open. POLLERR and POLLHUP count as ready, so the
		// next recv or send reports the actual error.
		if (r > 0) return (p.revents & POLLNVAL) ? TARSK_E_POLL : TARSK_OK;
		if (r == 0) return TARSK_E_TIMEOUT;
		if (errno != EINTR) return TARSK_E_POLL;
	}
}

tarsk_status net_connect(net_ctx **out, const char *ip4, uint16_t port, int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	sockaddr_in sa;
	if (!make_address(&sa, ip4, port)) return TARSK_E_INVALID_ARGS;
	int fd;
	tarsk_status st = new_socket(&fd);
	if (st != TARSK_OK) return st;
	net_ctx *ctx = new_ctx(fd);
	// A non-blocking connect normally fails with EINPROGRESS. The result is then awaited by
	// polling for writability and reading SO_ERROR.
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		if (net_error() != net_in_progress()) {
			// net_close also closes the descriptor, so no separate close is needed here.
			net_close(ctx);
			return TARSK_E_CONNECT;
		}
		st = net_poll(ctx, 1, timeout_ms);
		if (st != TARSK_OK) {
			net_close(ctx);
			return st;
		}
		int err = 0;
		socklen_t len = sizeof err;
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
			net_close(ctx);
			return TARSK_E_CONNECT_INCOMPLETE;
		}
	}
	*out = ctx;
	return TARSK_OK;
}

tarsk_status net_listen(net_ctx **out, const char *ip4, uint16_t port)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	sockaddr_in sa;
	if (!make_address(&sa, ip4, port)) return TARSK_E_INVALID_ARGS;
	int fd;
	tarsk_status st = new_socket(&fd);
	if (st != TARSK_OK) return st;
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return TARSK_E_BIND;
	}
	if (listen(fd, default_tuning().listen_backlog) != 0) {
		close(fd);
		return TARSK_E_LISTEN;
	}
	*out = new_ctx(fd);
	return TARSK_OK;
}

tarsk_status net_accept(net_ctx *listener, net_ctx **out, int32_t timeout_ms)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = nullptr;
	if (!listener) return TARSK_E_INVALID_ARGS;
	tarsk_status st = net_poll(listener, 0, timeout_ms);
	if (st != TARSK_OK) return st;
	// The accepted socket gets the same options and non-blocking mode as sockets made by
	// new_socket.
	int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) return TARSK_E_ACCEPT;
	st = prepare(fd);
	if (st != TARSK_OK) {
		close_fd(fd);
		return st;
	}
	*out = new_ctx(fd);
	return TARSK_OK;
}

tarsk_status net_read(net_ctx *ctx, void *buffer, size_t n, int32_t timeout_ms)
{
	auto *p = static_cast<uint8_t *>(buffer);
	size_t got = 0;
	while (got < n) {
		// Waits before every receive. The time-out bounds each wait, not the whole read, so n
		// bytes may take longer in total.
		tarsk_status st = net_poll(ctx, 0, timeout_ms);
		if (st != TARSK_OK) return st;
		ssize_t r = recv(ctx->fd, p + got, n - got, 0);
		if (r > 0)
			got += size_t(r);
		else if (r == 0)
			return TARSK_E_PEER_CLOSED;
		else if (net_error() != net_would_block() && net_error() != EINTR)
			return TARSK_E_RECV;
	}
	return TARSK_OK;
}

tarsk_status net_peek(net_ctx *ctx, void *buffer, size_t n, size_t *got, int32_t timeout_ms)
{
	if (!got) return TARSK_E_INVALID_ARGS;
	*got = 0;
	if (!ctx || n == 0) return TARSK_E_INVALID_ARGS;
	// recv is tried before any wait, and one deadline covers all retries. Success returns whatever
	// is available, up to n bytes, and leaves it queued in the socket.
	int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
	for (;;) {
		ssize_t r = recv(ctx->fd, buffer, n, MSG_PEEK);
		if (r > 0) {
			*got = size_t(r);
			return TARSK_OK;
		}
		if (r == 0) return TARSK_E_PEER_CLOSED;
		if (net_error() != net_would_block() && net_error() != EINTR) return TARSK_E_RECV;
		tarsk_status st = net_poll(ctx, 0, remaining_ms(deadline));
		if (st != TARSK_OK) return st;
	}
}

tarsk_status net_write(net_ctx *ctx, const void *data, size_t n)
{
	if (!ctx) return TARSK_E_INVALID_ARGS;
	auto *p = static_cast<const uint8_t *>(data);
	size_t sent = 0;
	while (sent < n) {
		// MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE signal.
		ssize_t r = send(ctx->fd, p + sent, n - sent, MSG_NOSIGNAL);
		if (r > 0) {
			sent += size_t(r);
			continue;
		}
		if (r < 0 && net_error() == EINTR) continue;
		if (r < 0 && net_error() == net_would_block()) {
			// Each wait for a full send buffer is bounded by write_wait_ms, not the write as a
			// whole.
			tarsk_status st = net_poll(ctx, 1, ctx->write_wait_ms);
			if (st != TARSK_OK) return st;
			continue;
		}
		return TARSK_E_SEND;
	}
	return TARSK_OK;
}

tarsk_status net_getip4(const char *host, char *out, size_t out_size)
{
	if (!host || !out || out_size == 0) return TARSK_E_INVALID_ARGS;
	addrinfo hints{};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;
	addrinfo *res = nullptr;
	// Only the first IPv4 result is used.
	if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
		if (res) freeaddrinfo(res);
		return TARSK_E_RESOLVE;
	}
	auto *sa = reinterpret_cast<sockaddr_in *>(res->ai_addr);
	// A buffer smaller than INET_ADDRSTRLEN may fail here, giving TARSK_E_ADDRESS_TEXT.
	const char *ok = inet_ntop(AF_INET, &sa->sin_addr, out, socklen_t(out_size));
	freeaddrinfo(res);
	return ok ? TARSK_OK : TARSK_E_ADDRESS_TEXT;
}

tarsk_status net_get_socket(const net_ctx *ctx, int32_t *out_fd)
{
	if (!out_fd) return TARSK_E_INVALID_ARGS;
	*out_fd = ctx ? ctx->fd : -1;
	return TARSK_OK;
}

void net_close(net_ctx *ctx)
{
	if (!ctx) return;
	if (ctx->fd != -1) close_fd(ctx->fd);
	std::free(ctx);
}

} // extern "C"
