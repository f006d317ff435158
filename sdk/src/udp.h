// UDP socket helpers shared by the peer-to-peer modules: address texts, datagrams with their
// arrival address (packet info) and the status of a failed socket call. Addresses are IPv6 socket
// addresses; IPv4 ones travel as IPv4-mapped.
#pragma once

#include "tovrin.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tovrin
{

// The status of a socket call that failed with err (an errno value): -800000 - err.
constexpr int32_t socket_status(int err)
{
	return TOVRIN_SOCKET - err;
}

// Parses an IPv4 or IPv6 address text; IPv4 becomes IPv4-mapped.
bool udp_parse_address(const char *text, uint16_t port, sockaddr_in6 *address);
// "::ffff:a.b.c.d" for IPv4.
void udp_format_address(const sockaddr_in6 *address, char *text, size_t size);
// Receives one datagram with its arrival address; returns its size or -errno.
int32_t udp_recv(int fd, uint8_t *buffer, uint32_t capacity, sockaddr_in6 *from, in6_pktinfo *arrival);
// Sends from the given local address (null or unspecified: the system's choice); 0 or a socket status.
int32_t udp_send(int fd, const void *data, uint32_t size, const sockaddr_in6 *to, const in6_pktinfo *local);
// Turns on packet-info delivery for both families on a socket.
void udp_enable_pktinfo(int fd);

} // namespace tovrin
