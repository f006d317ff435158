// STUN binding answers and the per-source budget that keeps the server from being used as an
// amplifier; shared by the stand-alone STUN thread and the service's event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unordered_map>

namespace tovrin
{

// Writes the success response for a well-formed binding request (type 1, magic cookie, a length
// field that matches the datagram, attributes in whole 4-byte units) into out (at least 64 bytes).
// Returns its size, or 0 when the datagram is not one to answer.
size_t stun_binding_answer(const uint8_t *in, size_t length, const sockaddr_storage &from, uint8_t *out);

// A token bucket per source address: `rate` answers a second with bursts of `burst`. The table is
// bounded; when it is full, sources that have refilled are forgotten first, then everyone.
class StunBudget
{
      public:
	StunBudget(uint32_t rate, uint32_t burst, size_t max_sources = 4096)
	    : rate_(rate), burst_(burst), max_sources_(max_sources)
	{
	}
	bool take(const sockaddr_storage &from, uint64_t now_ms);

      private:
	struct Bucket {
		double tokens;
		uint64_t at_ms;
	};
	uint32_t rate_, burst_;
	size_t max_sources_;
	std::unordered_map<std::string, Bucket> buckets_;
};

// The address part of a socket address as bytes (the port left out): one key per source host.
std::string stun_source_key(const sockaddr_storage &from);

} // namespace tovrin

namespace tovrin
{

// Binds non-blocking UDP sockets on ipv4 and ipv6 (null or empty leaves a family out) on one
// port; port 0 picks one free on both. fds gets {IPv4, IPv6}, -1 for a family left out. Returns
// 0 or -errno of the failing call.
int32_t stun_open_sockets(const char *ipv4, const char *ipv6, uint16_t port, int fds[2], uint16_t *bound);

} // namespace tovrin
