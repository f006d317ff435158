// test-labels: integration threads
// The instance's STUN settings reach its NAT contexts, and the NAT modules log through the SDK log.
#include "instance.h"
#include "log.h"
#include "nat.h"
#include "signal_support.h"
#include "stun_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <tovrin.h>
#include <vector>

using namespace tovrin;

namespace
{

const TovrinConfig kNoUpnp{0, 0, 0};

NatCredentials credentials(const char *ufrag, const char *pwd)
{
	NatCredentials c = {};
	snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "%s", ufrag);
	snprintf(c.ice_pwd, sizeof c.ice_pwd, "%s", pwd);
	return c;
}

struct Candidates {
	std::mutex mutex;
	std::vector<NatCandidate> list;
	static void send(const NatCandidate *candidate, void *opaque)
	{
		auto *self = static_cast<Candidates *>(opaque);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->list.push_back(*candidate);
	}
	static void success(NatAttempt *, Transport *transport, void *) { transport->free(&transport); }
	static void failure(NatAttempt *, int32_t, void *) {}
	bool has_reflexive_v4()
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (const NatCandidate &c : list)
			if (c.from_stun && !strcmp(c.ip, "::ffff:127.0.0.1")) return true;
		return false;
	}
};

struct LogLines {
	std::mutex mutex;
	std::vector<std::string> lines;
	static void callback(char level, const char *text, void *opaque)
	{
		auto *self = static_cast<LogLines *>(opaque);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->lines.push_back(std::string(1, level) + " " + text);
	}
	bool contains(const char *part)
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (const std::string &line : lines)
			if (line.find(part) != std::string::npos) return true;
		return false;
	}
};

TEST(InstanceNat, StunServersFromTheJsonReachTheClientContext)
{
	TovrinStunServer *stun = nullptr;
	ASSERT_EQ(0, stun_server_start("127.0.0.1", "::1", 0, &stun));
	char json[256];
	snprintf(json, sizeof json, "{\"stunHost4\":\"127.0.0.1\",\"stunHost6\":\"::1\",\"stunPort\":%u}",
	         stun_server_port(stun));

	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &tovrin));
	NatContext *nat = tovrin->nat[kRoleClient];
	ASSERT_NE(nullptr, nat);
	ASSERT_NE(nullptr, tovrin->nat[kRoleHost]);

	Candidates candidates;
	NatCallbacks callbacks = {Candidates::send, Candidates::success, Candidates::failure};
	ASSERT_EQ(0, nat_start(nat, &callbacks, &candidates));
	const NatCredentials local = credentials("cUfrag01", "client-ice-password-0123456789ab");
	const NatCredentials remote = credentials("hUfrag01", "host-ice-password-0123456789abcd");
	ASSERT_TRUE(nat_add_attempt(nat, nat_attempt_new("attempt-1", "host-peer", kTransportDru, &local)));
	ASSERT_EQ(0, nat_begin_p2p(nat, "attempt-1", 0, &remote, 0));

	EXPECT_TRUE(signal_test::eventually([&] { return candidates.has_reflexive_v4(); }));
	EXPECT_GT(stun_server_answered(stun), 0u);

	TovrinDestroy(&tovrin);
	EXPECT_EQ(nullptr, tovrin);
	stun_server_stop(&stun);
}

TEST(InstanceNat, TransportErrorsArriveThroughTheSdkLog)
{
	LogLines log;
	TovrinSetLogCallback(LogLines::callback, &log);
	sdk_log_status("dru_thread", 7, TOVRIN_DRU_TIMEOUT);
	TovrinSetLogCallback(nullptr, nullptr);
	sdk_log_status("dru_thread", 8, TOVRIN_DRU_TIMEOUT);
	EXPECT_TRUE(log.contains("i * dru_thread[7] = -12007"));
	EXPECT_FALSE(log.contains("dru_thread[8]"));
}

} // namespace
