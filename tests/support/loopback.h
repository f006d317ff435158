/* Small helpers for tests that speak UDP on loopback. */
#ifndef TOVRIN_LOOPBACK_H
#define TOVRIN_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wait.h"

/* A non-blocking dual-stack UDP socket bound to [::1] (or to 127.0.0.1 as an IPv4-mapped address)
 * on a system-chosen port, with packet-info delivery; address receives where it is bound. -1 when
 * no socket could be bound. */
inline int loopback_socket(sockaddr_in6 *address, bool v4 = false)
{
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int off = 0, on = 1;
	setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
	setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
	sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	if (v4)
		inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
	else
		a.sin6_addr = in6addr_loopback;
	if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) {
		if (fd >= 0) close(fd);
		return -1;
	}
	socklen_t length = sizeof *address;
	getsockname(fd, (sockaddr *)address, &length);
	return fd;
}

/* Receives one datagram within timeout_ms; its size, or -1. */
inline int loopback_recv(int fd, void *buffer, size_t size, int timeout_ms, sockaddr_in6 *from = nullptr)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0) return -1;
	sockaddr_in6 source = {};
	socklen_t length = sizeof source;
	ssize_t n = recvfrom(fd, buffer, size, 0, (sockaddr *)&source, &length);
	if (from) *from = source;
	return (int)n;
}

inline bool loopback_send(int fd, const void *data, size_t size, const sockaddr_in6 &to)
{
	return sendto(fd, data, size, 0, (const sockaddr *)&to, sizeof to) == (ssize_t)size;
}

#endif
