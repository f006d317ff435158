// test-labels: integration threads
// The instance's STUN settings reach its NAT contexts, and the NAT modules log through the SDK log.
#include "instance.h"
#include "log.h"
#include "log_capture.h"
#include "nat.h"
#include "service.h"
#include "signal_support.h"
#include "signalling.h"
#include "stun_server.h"
#include "tovrin_service.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <tovrin.h>
#include <vector>
#include <vyr/memory.h>

using namespace tovrin;
using tovrin_test::wait_until;
using namespace std::chrono_literals;

namespace
{

// Runs real instances against loopback STUN and signalling services. The first test gives an
// instance only STUN keys and starts an attempt on its client NAT context. It checks that a
// STUN-derived IPv4 candidate appears and that the server answered. Wiring connects one role's
// signalling and NAT callbacks as a session does, so the second test can route an offer and a
// stream of candidates from bob to alice and destroy alice midway. The last test checks that
// status lines reach the log only while a callback is set.
const TovrinConfig kNoUpnp{0, 0, 0};

// Copies ufrag and password into zeroed credentials; snprintf cuts them to the field sizes.
PeerCredentials credentials(const char *ufrag, const char *pwd)
{
	PeerCredentials c = {};
	snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "%s", ufrag);
	snprintf(c.ice_pwd, sizeof c.ice_pwd, "%s", pwd);
	return c;
}

struct Candidates {
	// Guards list, which the NAT thread appends to while the test thread scans it.
	std::mutex mutex;
	std::vector<PeerCandidate> list;
	static void send(const PeerCandidate *candidate, void *opaque)
	{
		auto *self = static_cast<Candidates *>(opaque);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->list.push_back(*candidate);
	}
	// A transport found here is freed at once; this test only inspects gathered candidates.
	static void success(NatAttempt *, Transport *transport, void *) { transport->free(&transport); }
	static void failure(NatAttempt *, int32_t, void *) {}
	bool has_reflexive_v4()
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (const PeerCandidate &c : list)
			if (c.from_stun && !strcmp(c.ip, "::ffff:127.0.0.1")) return true;
		return false;
	}
};

using tovrin_test::LogLines;

TEST(InstanceNat, StunServersFromTheJsonReachTheClientContext)
{
	TovrinStunServer *stun = nullptr;
	// Port 0 lets the server choose a free port, which stun_server_port reads back for the JSON.
	ASSERT_EQ(0, stun_server_start("127.0.0.1", "::1", 0, &stun));
	char json[256];
	snprintf(json, sizeof json, "{\"stunHost4\":\"127.0.0.1\",\"stunHost6\":\"::1\",\"stunPort\":%u}",
	         stun_server_port(stun));

	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &tovrin));
	NatContext *nat = tovrin->nat[kRoleClient];
	ASSERT_NE(nullptr, nat);
	// Init creates a NAT context for each role, host and client.
	ASSERT_NE(nullptr, tovrin->nat[kRoleHost]);

	Candidates candidates;
	NatCallbacks callbacks = {Candidates::send, Candidates::success, Candidates::failure};
	ASSERT_EQ(0, nat_start(nat, &callbacks, &candidates));
	const PeerCredentials local = credentials("cUfrag01", "client-ice-password-0123456789ab");
	const PeerCredentials remote = credentials("hUfrag01", "host-ice-password-0123456789abcd");
	ASSERT_TRUE(nat_add_attempt(nat, nat_attempt_new("attempt-1", "host-peer", kTransportDru, &local)));
	// Beginning P2P with remote credentials starts gathering; no remote peer exists, so only local
	// candidates are checked.
	ASSERT_EQ(0, nat_begin_p2p(nat, "attempt-1", 0, &remote, 0));

	EXPECT_TRUE(wait_until([&] { return candidates.has_reflexive_v4(); }));
	EXPECT_GT(stun_server_answered(stun), 0u);

	TovrinDestroy(&tovrin);
	EXPECT_EQ(nullptr, tovrin);
	stun_server_stop(&stun);
}

// One side of an instance wired the way the session modules wire it: candidates from signalling go
// to the NAT context, candidates from NAT traversal go out through signalling.
struct Wiring {
	Tovrin *tovrin = nullptr;
	// Selects which of the instance's per-role contexts is used; it is set after init and before
	// start.
	SignalRole role = kRoleClient;
	PeerCredentials local = credentials("hUfrag01", "host-ice-password-0123456789abcd");
	// Atomic because signalling callbacks bump these counters on signalling threads while the test
	// thread reads them.
	std::atomic<int> offers{0}, answers{0}, candidates{0};

	NatContext *nat() { return tovrin->nat[role]; }
	SignalContext *signal() { return tovrin->signal[role]; }
	void send(char *text)
	{
		signal_send(signal(), text);
		VYR_Free(text);
	}

	// Only the host side sends a connection update when signalling connects; the client side does
	// nothing here.
	static void connected(void *o)
	{
		auto *w = static_cast<Wiring *>(o);
		if (w->role != kRoleHost) return;
		SignalConnUpdate update{2, "pc", "", "", "", 20, 0, false, nullptr, 0};
		w->send(signal_build_conn_update(&update));
	}
	// Registers an attempt under the offer's id with this side's credentials, answers approved
	// with the offerer's versions, then begins P2P with the offerer's credentials.
	static void offer(const SignalOffer *offer, void *o)
	{
		auto *w = static_cast<Wiring *>(o);
		nat_add_attempt(w->nat(),
		                nat_attempt_new(offer->attempt_id, offer->from, kTransportDru, &w->local));
		w->send(signal_build_answer(offer->from, offer->attempt_id, true, &offer->versions,
		                            &w->local));
		nat_begin_p2p(w->nat(), offer->attempt_id, 0, &offer->creds, 0);
		w->offers++;
	}
	static void answer(const SignalAnswer *answer, void *o)
	{
		auto *w = static_cast<Wiring *>(o);
		nat_begin_p2p(w->nat(), answer->attempt_id, 0, &answer->creds, 0);
		w->answers++;
	}
	static void candidate(const PeerCandidate *candidate, void *o)
	{
		auto *w = static_cast<Wiring *>(o);
		nat_candidate_received(w->nat(), candidate);
		w->candidates++;
	}
	static void send_candidate(const PeerCandidate *c, void *o)
	{
		static_cast<Wiring *>(o)->send(signal_build_candex(c->from, c->attempt_id, 1, c->ip, c->port,
		                                                   c->lan, c->from_stun, c->sync));
	}
	static void success(NatAttempt *, Transport *transport, void *) { transport->free(&transport); }
	static void failure(NatAttempt *, int32_t, void *) {}

	// NAT starts before signalling. Both receive this Wiring as opaque, so it must outlive the
	// instance's threads.
	void start(const char *session)
	{
		SignalCallbacks cb{};
		cb.connected = connected;
		cb.offer = offer;
		cb.answer = answer;
		cb.candidate = candidate;
		cb.opaque = this;
		NatCallbacks nat_cb = {send_candidate, success, failure};
		nat_start(nat(), &nat_cb, this);
		signal_start(signal(), session, &cb);
	}
};

// TovrinDestroy stops and joins all four threads before it frees a context: candidates relayed to
// a host that is going away never reach a freed NAT context (the sanitizer builds watch this).
TEST(InstanceNat, DestroyWhileRelaysAreInFlight)
{
	tovrin_test::InProcessService in_process(R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                         /*insecure=*/true, /*stun=*/true);
	ASSERT_EQ(0, in_process.status());
	TovrinService *service = in_process.get();
	char json[256];
	snprintf(json, sizeof json,
	         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0.0.1\","
	         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
	         tovrin_service_port(service), tovrin_service_stun_port(service));

	Wiring alice, bob;
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &alice.tovrin));
	ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &kNoUpnp, json, &bob.tovrin));
	// Alice is the host on "sess-alice"; bob is the client, with credentials distinct from
	// alice's.
	alice.role = kRoleHost;
	bob.role = kRoleClient;
	bob.local = credentials("cUfrag01", "client-ice-password-0123456789ab");
	alice.start("sess-alice");
	// Bob starts only after the service counts alice as a host, so his offer has a host to reach.
	ASSERT_TRUE(wait_until([&] { return tovrin_service_hosts(service) == 1; }));
	bob.start("sess-bob");
	const PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
	ASSERT_TRUE(nat_add_attempt(bob.nat(),
	                            nat_attempt_new("att-1", "alice-host", kTransportDru, &bob.local)));
	bob.send(signal_build_offer("alice-host", "att-1", "", &versions, &bob.local, 1));
	ASSERT_TRUE(wait_until([&] { return alice.offers.load() > 0; }));

	// bob keeps announcing candidates (bounded) while alice goes away
	std::atomic<bool> flooding{true};
	// Sends at most 400 candidates 2 ms apart, on ports 20000 upward so each is distinct; clearing
	// flooding ends the loop early.
	std::thread flood([&] {
		for (int i = 0; i < 400 && flooding; i++) {
			bob.send(signal_build_candex("alice-host", "att-1", 1, "::1", 20000 + i, true, false,
			                             false));
			std::this_thread::sleep_for(2ms);
		}
	});
	// Destroy runs only after at least 20 candidates have reached alice, so relays are under way
	// when it happens.
	ASSERT_TRUE(wait_until([&] { return alice.candidates.load() >= 20; }));
	TovrinDestroy(&alice.tovrin);
	EXPECT_EQ(nullptr, alice.tovrin);
	// The count taken right after destroy is compared at the end; a later increase would mean a
	// callback ran after destroy.
	int taken = alice.candidates.load();
	EXPECT_TRUE(wait_until([&] { return tovrin_service_hosts(service) == 0; }));
	flooding = false;
	flood.join();
	TovrinDestroy(&bob.tovrin);
	EXPECT_EQ(taken, alice.candidates.load()); // nothing reached alice's side after the destroy
}

TEST(InstanceNat, TransportErrorsArriveThroughTheSdkLog)
{
	LogLines log;
	TovrinSetLogCallback(LogLines::on_levelled_line, &log);
	// The callback receives the level letter, name, line number and status number. After the
	// callback is cleared, the next line goes nowhere.
	sdk_log_status("dru_thread", 7, TOVRIN_DRU_TIMEOUT);
	TovrinSetLogCallback(nullptr, nullptr);
	sdk_log_status("dru_thread", 8, TOVRIN_DRU_TIMEOUT);
	EXPECT_TRUE(log.contains("i * dru_thread[7] = -12007"));
	EXPECT_FALSE(log.contains("dru_thread[8]"));
}

} // namespace
