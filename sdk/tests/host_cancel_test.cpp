// test-labels: integration threads
// A guest cancels its offer as soon as its own path works. The host ends an attempt on a cancel
// only while the guest's authenticated check has not reached it; after that the path is the
// host's too, and the cancel is ignored.
#include "nat.h"
#include "stun.h"
#include "udp.h"
#include "wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace tovrin;
using tovrin_test::wait_until;

namespace
{

PeerCredentials creds(const char *ufrag, const char *pwd)
{
	PeerCredentials c{};
	snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "%s", ufrag);
	snprintf(c.ice_pwd, sizeof c.ice_pwd, "%s", pwd);
	return c;
}

uint16_t free_port(int *fd_out)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	int off = 0;
	setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t n = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
	*fd_out = fd;
	return ntohs(a.sin6_port);
}

struct Ended {
	std::atomic<int32_t> status{0};
	static void failure(NatAttempt *, int32_t s, void *o) { static_cast<Ended *>(o)->status = s; }
};

TEST(HostCancel, CancelIsIgnoredOnceThePeersCheckArrived)
{
	NatConfig config;
	nat_config_default(&config);
	config.stun_port = 9; // no STUN server: only the guest's check matters here
	NatContext *nat = nat_create(kNatKindHost, &config);
	NatTuning tuning;
	tuning.gather_lan = false;
	nat_set_tuning(nat, &tuning, nullptr);
	Ended ended;
	NatCallbacks callbacks = {nullptr, nullptr, Ended::failure};
	ASSERT_EQ(0, nat_start(nat, &callbacks, &ended));

	const PeerCredentials host = creds("hU01", "host-ice-password-0123456789abcd");
	const PeerCredentials guest = creds("gU01", "guest-ice-password-0123456789abc");
	ASSERT_TRUE(nat_add_attempt(nat, nat_attempt_new("checked", "guest-peer", kTransportDru, &host)));
	ASSERT_TRUE(nat_add_attempt(nat, nat_attempt_new("unchecked", "guest-peer", kTransportDru, &host)));
	int probe_fd = -1;
	const uint16_t port = free_port(&probe_fd);
	close(probe_fd);
	ASSERT_EQ(0, nat_begin_p2p(nat, "checked", port, &guest, 0));
	ASSERT_EQ(0, nat_begin_p2p(nat, "unchecked", 0, &guest, 0));

	// The guest's authenticated check, from its own socket; the host answers it.
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	sockaddr_in6 to{};
	to.sin6_family = AF_INET6;
	to.sin6_addr = in6addr_loopback;
	to.sin6_port = htons(port);
	uint8_t request[512], answer[512];
	const uint8_t transaction[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	uint32_t n = stun_build_probe(request, sizeof request, transaction, host.ice_ufrag, guest.ice_ufrag,
	                              host.ice_pwd);
	ASSERT_GT(n, 0u);
	timeval wait{0, 100000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
	bool answered = false;
	for (int i = 0; i < 50 && !answered; i++) {
		sendto(fd, request, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
		answered = recv(fd, answer, sizeof answer, 0) > 0;
	}
	close(fd);
	ASSERT_TRUE(answered);

	EXPECT_FALSE(nat_end_attempt(nat, "unchecked", "someone-else", TOVRIN_WRN_CANCELLED, true));
	EXPECT_FALSE(nat_end_attempt(nat, "checked", "guest-peer", TOVRIN_WRN_CANCELLED, true));
	EXPECT_TRUE(nat_has_attempt(nat, "checked"));
	EXPECT_TRUE(nat_end_attempt(nat, "unchecked", "guest-peer", TOVRIN_WRN_CANCELLED, true));
	EXPECT_TRUE(wait_until([&] { return ended.status.load() == TOVRIN_WRN_CANCELLED; }));
	EXPECT_FALSE(nat_has_attempt(nat, "unchecked"));
	// A refusal ends an attempt whatever the peer did.
	EXPECT_TRUE(nat_end_attempt(nat, "checked", nullptr, TOVRIN_WRN_DECLINED, false));
	EXPECT_TRUE(wait_until([&] { return ended.status.load() == TOVRIN_WRN_DECLINED; }));
	nat_destroy(&nat);
}

} // namespace
