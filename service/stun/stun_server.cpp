#include "stun_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "vyr/bytes.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

namespace
{

constexpr uint32_t kMagic = 0x2112A442;
constexpr int kPollMs = 50;
constexpr int kPortTries = 64;

int open_bound(int family, const char *address, uint16_t port, uint16_t *bound_port)
{
	sockaddr_storage storage = {};
	socklen_t length;
	if (family == AF_INET) {
		sockaddr_in *s = (sockaddr_in *)&storage;
		s->sin_family = AF_INET;
		s->sin_port = htons(port);
		if (inet_pton(AF_INET, address, &s->sin_addr) != 1) return -EINVAL;
		length = sizeof *s;
	} else {
		sockaddr_in6 *s = (sockaddr_in6 *)&storage;
		s->sin6_family = AF_INET6;
		s->sin6_port = htons(port);
		if (inet_pton(AF_INET6, address, &s->sin6_addr) != 1) return -EINVAL;
		length = sizeof *s;
	}
	int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) return -errno;
	int on = 1;
	if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
	if (bind(fd, (sockaddr *)&storage, length) != 0) {
		int err = errno;
		close(fd);
		return -err;
	}
	length = sizeof storage;
	getsockname(fd, (sockaddr *)&storage, &length);
	*bound_port = ntohs(family == AF_INET ? ((sockaddr_in *)&storage)->sin_port
	                                      : ((sockaddr_in6 *)&storage)->sin6_port);
	return fd;
}

} // namespace

struct TovrinStunServer {
	int fds[2];
	uint16_t port;
	std::atomic<bool> stop;
	std::atomic<uint64_t> answered;
	VYR_Thread *thread;
};

namespace
{

void answer(TovrinStunServer *server, int fd)
{
	uint8_t in[1500];
	sockaddr_storage from = {};
	socklen_t from_length = sizeof from;
	ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
	if (n < 20 || in[0] != 0 || in[1] != 1 || vyr::get_be32(in + 4) != kMagic) return;
	uint8_t out[64] = {};
	vyr::put_be16(out, 0x0101);
	memcpy(out + 4, in + 4, 16); /* magic cookie and transaction id */
	uint8_t *attr = out + 20;
	vyr::put_be16(attr, 0x0020);
	uint32_t size;
	if (from.ss_family == AF_INET) {
		const auto *s = reinterpret_cast<const sockaddr_in *>(&from);
		vyr::put_be16(attr + 2, 8);
		attr[5] = 1;
		vyr::put_be16(attr + 6, static_cast<uint16_t>(ntohs(s->sin_port) ^ (kMagic >> 16)));
		vyr::put_be32(attr + 8, ntohl(s->sin_addr.s_addr) ^ kMagic);
		size = 32;
	} else {
		const auto *s = reinterpret_cast<const sockaddr_in6 *>(&from);
		vyr::put_be16(attr + 2, 20);
		attr[5] = 2;
		vyr::put_be16(attr + 6, static_cast<uint16_t>(ntohs(s->sin6_port) ^ (kMagic >> 16)));
		for (int i = 0; i < 16; i++)
			attr[8 + i] = s->sin6_addr.s6_addr[i] ^ out[4 + i];
		size = 44;
	}
	vyr::put_be16(out + 2, static_cast<uint16_t>(size - 20));
	if (sendto(fd, out, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), from_length) ==
	    static_cast<ssize_t>(size))
		server->answered.fetch_add(1);
}

int32_t serve(void *opaque)
{
	TovrinStunServer *server = (TovrinStunServer *)opaque;
	while (!server->stop.load()) {
		pollfd fds[2];
		nfds_t count = 0;
		for (int fd : server->fds)
			if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
		if (poll(fds, count, kPollMs) <= 0) continue;
		for (nfds_t i = 0; i < count; i++)
			if (fds[i].revents & POLLIN) answer(server, fds[i].fd);
	}
	return 0;
}

} // namespace

int32_t stun_server_start(const char *ipv4, const char *ipv6, uint16_t port, TovrinStunServer **out)
{
	*out = nullptr;
	bool want4 = ipv4 && *ipv4, want6 = ipv6 && *ipv6;
	if (!want4 && !want6) return -EINVAL;
	int fds[2] = {-1, -1};
	uint16_t bound = port;
	int32_t status = 0;
	for (int attempt = 0; attempt < (port ? 1 : kPortTries); attempt++) {
		bound = port;
		status = 0;
		if (want4) {
			fds[0] = open_bound(AF_INET, ipv4, bound, &bound);
			status = fds[0] < 0 ? fds[0] : 0;
		}
		if (status == 0 && want6) {
			fds[1] = open_bound(AF_INET6, ipv6, bound, &bound);
			status = fds[1] < 0 ? fds[1] : 0;
		}
		if (status == 0) break;
		for (int &fd : fds) {
			if (fd >= 0) close(fd);
			fd = -1;
		}
	}
	if (status != 0) return status;
	TovrinStunServer *server = (TovrinStunServer *)VYR_Alloc(1, sizeof(TovrinStunServer));
	server->fds[0] = fds[0];
	server->fds[1] = fds[1];
	server->port = bound;
	server->thread = VYR_ThreadCreate(serve, server);
	*out = server;
	return 0;
}

uint16_t stun_server_port(const TovrinStunServer *server)
{
	return server->port;
}

uint64_t stun_server_answered(const TovrinStunServer *server)
{
	return server->answered.load();
}

void stun_server_stop(TovrinStunServer **handle)
{
	TovrinStunServer *server = handle ? *handle : nullptr;
	if (!server) return;
	*handle = nullptr;
	server->stop.store(true);
	VYR_ThreadDestroy(&server->thread);
	for (int fd : server->fds)
		if (fd >= 0) close(fd);
	VYR_Free(server);
}
