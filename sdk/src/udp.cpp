// UDP socket helpers: address texts, datagrams with their arrival address, socket statuses.
#include "udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tovrin
{

namespace
{

bool is_v4_mapped(const in6_addr &a)
{
	return IN6_IS_ADDR_V4MAPPED(&a);
}

} // namespace

// The result has IPv6 family and the port set even when parsing fails. IPv6 text is tried first,
// then dotted IPv4.
bool udp_parse_address(const char *text, uint16_t port, sockaddr_in6 *address)
{
	memset(address, 0, sizeof *address);
	address->sin6_family = AF_INET6;
	address->sin6_port = htons(port);
	if (!text) return false;
	if (inet_pton(AF_INET6, text, &address->sin6_addr) == 1) return true;
	in_addr v4;
	if (inet_pton(AF_INET, text, &v4) != 1) return false;
	address->sin6_addr.s6_addr[10] = address->sin6_addr.s6_addr[11] = 0xFF;
	memcpy(address->sin6_addr.s6_addr + 12, &v4, 4);
	return true;
}

void udp_format_address(const sockaddr_in6 *address, char *text, size_t size)
{
	char buf[INET6_ADDRSTRLEN] = "";
	if (is_v4_mapped(address->sin6_addr)) {
		inet_ntop(AF_INET, address->sin6_addr.s6_addr + 12, buf, sizeof buf);
		snprintf(text, size, "::ffff:%s", buf);
	} else {
		inet_ntop(AF_INET6, &address->sin6_addr, buf, sizeof buf);
		snprintf(text, size, "%s", buf);
	}
}

void udp_enable_pktinfo(int fd)
{
	int on = 1;
	// Results are not checked. udp_recv simply finds no packet info when an option is not in
	// effect.
	setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
	setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

int32_t udp_recv(int fd, uint8_t *buffer, uint32_t capacity, sockaddr_in6 *from, in6_pktinfo *arrival)
{
	alignas(cmsghdr) uint8_t control[256];
	iovec iov = {buffer, capacity};
	msghdr msg = {};
	sockaddr_storage source = {};
	msg.msg_name = &source;
	msg.msg_namelen = sizeof source;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	// With MSG_DONTWAIT and nothing queued, this returns the negated errno instead of blocking.
	ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
	if (n < 0) return -errno;
	memset(from, 0, sizeof *from);
	from->sin6_family = AF_INET6;
	// IPv4 sources are converted to IPv4-mapped form. For any other family, from stays an IPv6
	// address of zeros with port 0.
	if (source.ss_family == AF_INET6) {
		memcpy(from, &source, sizeof *from);
	} else if (source.ss_family == AF_INET) {
		const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(&source);
		from->sin6_port = s4->sin_port;
		from->sin6_addr.s6_addr[10] = from->sin6_addr.s6_addr[11] = 0xFF;
		memcpy(from->sin6_addr.s6_addr + 12, &s4->sin_addr, 4);
	}
	if (arrival) {
		// arrival is zeroed first, so without packet info it stays unspecified, which udp_send
		// treats as leaving the source to the system.
		memset(arrival, 0, sizeof *arrival);
		for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
				memcpy(arrival, CMSG_DATA(c), sizeof *arrival);
			} else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
				in_pktinfo info;
				memcpy(&info, CMSG_DATA(c), sizeof info);
				arrival->ipi6_ifindex = static_cast<unsigned>(info.ipi_ifindex);
				// An IPv4 arrival is stored IPv4-mapped with its interface index. If both kinds of
				// packet info come, the later one wins.
				arrival->ipi6_addr.s6_addr[10] = arrival->ipi6_addr.s6_addr[11] = 0xFF;
				memcpy(arrival->ipi6_addr.s6_addr + 12, &info.ipi_addr, 4);
			}
		}
	}
	return static_cast<int32_t>(n);
}

int32_t udp_send(int fd, const void *data, uint32_t size, const sockaddr_in6 *to, const in6_pktinfo *local)
{
	alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
	iovec iov = {const_cast<void *>(data), size};
	msghdr msg = {};
	msg.msg_name = const_cast<sockaddr_in6 *>(to);
	msg.msg_namelen = sizeof *to;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// The source is pinned only when a local address is set and has the same family as the
	// destination. Otherwise no control data is sent.
	if (local && !IN6_IS_ADDR_UNSPECIFIED(&local->ipi6_addr) &&
	    is_v4_mapped(local->ipi6_addr) == is_v4_mapped(to->sin6_addr)) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = IPPROTO_IPV6;
		c->cmsg_type = IPV6_PKTINFO;
		c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
		in6_pktinfo info = *local;
		memcpy(CMSG_DATA(c), &info, sizeof info);
	}
	ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (n < 0) return socket_status(errno);
	// A return of 0, which an empty datagram also produces, is reported as TOVRIN_SOCKET.
	if (n == 0) return TOVRIN_SOCKET;
	return 0;
}

} // namespace tovrin
