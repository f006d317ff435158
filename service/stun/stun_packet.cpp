/*
 * Builds STUN binding success responses, rate-limits them per source host and binds the UDP
 * sockets they are served on. stun_binding_answer checks a request and writes the sender's
 * XOR-masked address back, and a caller then asks StunBudget::take, keyed by stun_source_key,
 * before sending. stun_open_sockets gets one port for both families through open_bound, retrying
 * with a new port when the second family cannot take the first one's. The functions share no
 * state, and each StunBudget owns its table with no lock of its own.
 */
#include "stun_packet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include "vyr/bytes.h"

namespace tovrin
{
namespace
{

constexpr uint32_t kMagic = 0x2112A442;
constexpr size_t kHeader = 20;

} // namespace

size_t stun_binding_answer(const uint8_t *in, size_t length, const sockaddr_storage &from, uint8_t *out)
{
	// The two top bits of a STUN message are zero; the length counts the attributes only.
	if (length < kHeader || in[0] != 0 || in[1] != 1 || vyr::get_be32(in + 4) != kMagic) return 0;
	size_t declared = vyr::get_be16(in + 2);
	// A bare 20-byte request declares 0 and passes; a 30-byte datagram declaring 10 matches its
	// length but fails the 4-byte rule.
	if (declared != length - kHeader || declared % 4 != 0) return 0;
	// Zeroing first leaves the message length and the attribute's reserved byte at 0 until they
	// are written.
	memset(out, 0, 64);
	vyr::put_be16(out, 0x0101);
	memcpy(out + 4, in + 4, 16); // magic cookie and transaction id
	uint8_t *attr = out + kHeader;
	vyr::put_be16(attr, 0x0020);
	size_t size = 0;
	if (from.ss_family == AF_INET) {
		const auto *s = reinterpret_cast<const sockaddr_in *>(&from);
		vyr::put_be16(attr + 2, 8);
		attr[5] = 1;
		// Port 5000 (0x1388) is sent as 0x1388 ^ 0x2112 = 0x329A.
		vyr::put_be16(attr + 6, static_cast<uint16_t>(ntohs(s->sin_port) ^ (kMagic >> 16)));
		vyr::put_be32(attr + 8, ntohl(s->sin_addr.s_addr) ^ kMagic);
		size = 32;
	} else if (from.ss_family == AF_INET6) {
		const auto *s = reinterpret_cast<const sockaddr_in6 *>(&from);
		vyr::put_be16(attr + 2, 20);
		attr[5] = 2;
		vyr::put_be16(attr + 6, static_cast<uint16_t>(ntohs(s->sin6_port) ^ (kMagic >> 16)));
		for (int i = 0; i < 16; i++)
			attr[8 + i] = s->sin6_addr.s6_addr[i] ^ out[4 + i];
		size = 44;
	} else {
		return 0;
	}
	// Counts the attribute only: 32 - 20 = 12 for IPv4, 44 - 20 = 24 for IPv6.
	vyr::put_be16(out + 2, static_cast<uint16_t>(size - kHeader));
	return size;
}

std::string stun_source_key(const sockaddr_storage &from)
{
	if (from.ss_family == AF_INET) {
		const auto *s = reinterpret_cast<const sockaddr_in *>(&from);
		// The port is left out, so every port of one host draws on the same bucket.
		return std::string(reinterpret_cast<const char *>(&s->sin_addr), 4);
	}
	if (from.ss_family == AF_INET6) {
		const auto *s = reinterpret_cast<const sockaddr_in6 *>(&from);
		return std::string(reinterpret_cast<const char *>(&s->sin6_addr), 16);
	}
	return std::string();
}

bool StunBudget::take(const sockaddr_storage &from, uint64_t now_ms)
{
	std::string key = stun_source_key(from);
	auto it = buckets_.find(key);
	if (it == buckets_.end()) {
		if (buckets_.size() >= max_sources_) {
			for (auto old = buckets_.begin(); old != buckets_.end();) {
				double refilled =
				        old->second.tokens +
				        static_cast<double>(now_ms - old->second.at_ms) * rate_ / 1000.0;
				// A bucket that would be back at burst is no different from a fresh one, so
				// dropping it loses no limit.
				old = refilled >= burst_ ? buckets_.erase(old) : std::next(old);
			}
			// Still full means every source is draining; all are forgotten and restart with a full
			// burst.
			if (buckets_.size() >= max_sources_) buckets_.clear();
		}
		it = buckets_.emplace(key, Bucket{static_cast<double>(burst_), now_ms}).first;
	}
	Bucket &b = it->second;
	b.tokens =
	        std::min<double>(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) * rate_ / 1000.0);
	b.at_ms = now_ms;
	// A refusal takes no token, so only the refill rate brings the source back.
	if (b.tokens < 1.0) return false;
	b.tokens -= 1.0;
	return true;
}

} // namespace tovrin

namespace tovrin
{
namespace
{

constexpr int kPortTries = 64;

int open_bound(int family, const char *address, uint16_t port, uint16_t *bound_port)
{
	sockaddr_storage storage = {};
	socklen_t length;
	if (family == AF_INET) {
		auto *s = reinterpret_cast<sockaddr_in *>(&storage);
		s->sin_family = AF_INET;
		s->sin_port = htons(port);
		if (inet_pton(AF_INET, address, &s->sin_addr) != 1) return -EINVAL;
		length = sizeof *s;
	} else {
		auto *s = reinterpret_cast<sockaddr_in6 *>(&storage);
		s->sin6_family = AF_INET6;
		s->sin6_port = htons(port);
		if (inet_pton(AF_INET6, address, &s->sin6_addr) != 1) return -EINVAL;
		length = sizeof *s;
	}
	int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) return -errno;
	int on = 1;
	// IPv6-only keeps this socket off the IPv4 side of the port, so both families can bind the
	// same number.
	if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
	if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
		int err = errno;
		close(fd);
		return -err;
	}
	length = sizeof storage;
	getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
	*bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
	                                      : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
	return fd;
}

} // namespace

int32_t stun_open_sockets(const char *ipv4, const char *ipv6, uint16_t port, int fds[2], uint16_t *bound)
{
	fds[0] = fds[1] = -1;
	bool want4 = ipv4 && *ipv4, want6 = ipv6 && *ipv6;
	if (!want4 && !want6) return -EINVAL;
	int32_t status = 0;
	// With port 0, up to 64 attempts: the IPv4 bind picks a free port and the IPv6 bind must take
	// the same one; a fixed port gets one attempt.
	for (int attempt = 0; attempt < (port ? 1 : kPortTries); attempt++) {
		*bound = port;
		status = 0;
		if (want4) {
			fds[0] = open_bound(AF_INET, ipv4, *bound, bound);
			status = fds[0] < 0 ? fds[0] : 0;
		}
		if (status == 0 && want6) {
			fds[1] = open_bound(AF_INET6, ipv6, *bound, bound);
			status = fds[1] < 0 ? fds[1] : 0;
		}
		if (status == 0) return 0;
		// A half-bound pair is closed before the next attempt, so a failure leaves both entries at
		// -1.
		for (int i = 0; i < 2; i++) {
			if (fds[i] >= 0) close(fds[i]);
			fds[i] = -1;
		}
	}
	return status;
}

} // namespace tovrin
