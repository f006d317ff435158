// Connection set-up, client and host instances through the in-process service on loopback:
//   1. TovrinClientConnect until the status is 0 (offer, answer, path search, transport, threads);
//   2. the reference: a signalling round trip (offer relayed to the host, answer relayed back,
//      between two bare signalling contexts) plus a bare NAT pair (two NAT contexts that trade
//      candidates directly and search a path until both hold a transport).
// Prints the figures and the ratio of 1 to the sum of 2; never fails on them.
#include "instance.h"
#include "nat.h"
#include "probe.h"
#include "service.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tovrin.h>
#include <vector>
#include <vyr/memory.h>

using namespace tovrin;
using Clock = std::chrono::steady_clock;
using tovrin_test::wait_until;

namespace
{

constexpr int kRuns = 10;

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

double ms_since(Clock::time_point start)
{
	// Elapsed time as fractional milliseconds on the steady clock.
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
	std::vector<double> ms;
	double median() const
	{
		// Figures stays empty when a phase fails before its first run. Median, min and max then
		// all read 0, and main skips the ratio.
		if (ms.empty()) return 0;
		std::vector<double> s = ms;
		std::sort(s.begin(), s.end());
		// This is the upper median of a sorted copy: for 10 runs it takes index 5, the sixth
		// smallest.
		return s[s.size() / 2];
	}
	double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
	double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
	void print(const char *name) const
	{
		printf("%-34s runs %2zu  median %8.2f ms  min %8.2f  max %8.2f\n", name, ms.size(), median(),
		       min(), max());
	}
};

// A flag a callback raises and the measuring thread waits on.
struct Signal {
	std::mutex mutex;
	std::condition_variable changed;
	// The count is never reset, so waiters pass a running target: the nth event satisfies
	// wait_for(n, ...).
	int count = 0;
	void raise()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			count++;
		}
		// The notify comes after the lock is released, so a woken waiter does not block on the
		// mutex at once.
		changed.notify_all();
	}
	bool wait_for(int target, int limit_ms)
	{
		std::unique_lock<std::mutex> lock(mutex);
		// Because the wait uses a predicate, a raise that came before the wait still counts, and
		// spurious wakeups are ignored. The call returns false only if the limit passes with count
		// below the target.
		return changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
		                        [&] { return count >= target; });
	}
};

Figures sdk_connect(const std::string &json, TovrinService *service)
{
	Figures f;
	// Host and client are two instances built from the same instance JSON, and so they use the
	// same service.
	const TovrinConfig config{0, 0, 0};
	Tovrin *host = nullptr, *client = nullptr;
	// If either instance fails to start, the returned Figures is empty and nothing is measured.
	if (TovrinInit(TovrinVersion(), &config, json.c_str(), &host) != TOVRIN_OK ||
	    TovrinInit(TovrinVersion(), &config, json.c_str(), &client) != TOVRIN_OK)
		return f;
	TovrinHostConfig cfg;
	memset(&cfg, 0, sizeof cfg);
	cfg.maxGuests = 4;
	// The host registers under the seeded session "sess-alice", and the client below connects as
	// "sess-bob" to peer "alice-host".
	TovrinHostStart(host, TOVRIN_HOST_MODE_GAME, &cfg, "sess-alice");
	// Runs start only once the service lists the host, so the first connect does not find it
	// missing.
	wait_until([&] { return tovrin_service_hosts(service) == 1; });
	for (int i = 0; i < kRuns; i++) {
		const auto start = Clock::now();
		if (TovrinClientConnect(client, nullptr, "sess-bob", "alice-host") != TOVRIN_OK) break;
		int32_t status = TOVRIN_CONNECTING;
		// Polls every 50 us, for at most 20 s per connect. Any status other than TOVRIN_OK
		// afterwards, a timeout that leaves TOVRIN_CONNECTING included, is printed and ends the
		// series.
		while (status == TOVRIN_CONNECTING && ms_since(start) < 20000) {
			std::this_thread::sleep_for(std::chrono::microseconds(50));
			status = TovrinClientGetStatus(client, nullptr);
		}
		if (status != TOVRIN_OK) {
			printf("connect ended with %s\n",
			       TovrinStatusName(static_cast<TovrinStatus>(status)));
			break;
		}
		// The figure includes the last poll's sleep, so it can read up to about 50 us high.
		f.ms.push_back(ms_since(start));
		TovrinClientDisconnect(client);
		// The host lets the guest go before the next one comes.
		wait_until([&] { return TovrinHostGetGuests(host, TOVRIN_GUEST_CONNECTED, nullptr) == 0; });
		// Queued host events are drained with a zero timeout so they do not pile up across runs.
		TovrinHostEvent event;
		while (TovrinHostPollEvents(host, 0, &event)) {
		}
	}
	TovrinHostStop(host);
	TovrinDestroy(&client);
	TovrinDestroy(&host);
	return f;
}

// Two bare signalling contexts: the host answers every offer at once on its own thread.
Figures signalling_round_trip(uint16_t port)
{
	Figures f;
	ServiceSettings settings{};
	snprintf(settings.host, sizeof settings.host, "127.0.0.1");
	settings.port = port;
	settings.insecure = 1;
	struct Side {
		SignalContext *ctx = nullptr;
		Signal connected, answered;
	} host, client;
	// Each Side bundles a context with the signals its callbacks raise. opaque points at the Side
	// because the callbacks are captureless lambdas, which convert to plain function pointers.
	host.ctx = signal_create(kRoleHost, &settings);
	client.ctx = signal_create(kRoleClient, &settings);
	const PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
	const PeerCredentials creds{"u", "p", "f"};

	SignalCallbacks host_cb{};
	host_cb.connected = [](void *o) {
		auto *side = static_cast<Side *>(o);
		// The host announces itself with a conn_update right after connecting. That update may
		// reach the service after an early offer, hence the extra first run below.
		SignalConnUpdate update{2, "pc", "", "", "", 4, 0, false, nullptr, 0};
		char *text = signal_build_conn_update(&update);
		signal_send(side->ctx, text);
		VYR_Free(text);
		side->connected.raise();
	};
	host_cb.offer = [](const SignalOffer *offer, void *o) {
		auto *side = static_cast<Side *>(o);
		const PeerCredentials answer_creds{"hu", "hp", "hf"};
		// Every offer is accepted with fixed credentials. The answer echoes the offer's sender,
		// attempt id and versions.
		char *text = signal_build_answer(offer->from, offer->attempt_id, true, &offer->versions,
		                                 &answer_creds);
		signal_send(side->ctx, text);
		VYR_Free(text);
	};
	host_cb.opaque = &host;
	SignalCallbacks client_cb{};
	client_cb.connected = [](void *o) { static_cast<Side *>(o)->connected.raise(); };
	// Only answers are counted on the client: offer i waits until i + 1 answers have arrived.
	client_cb.answer = [](const SignalAnswer *, void *o) { static_cast<Side *>(o)->answered.raise(); };
	client_cb.opaque = &client;
	signal_start(host.ctx, "sess-alice", &host_cb);
	signal_start(client.ctx, "sess-bob", &client_cb);
	if (host.connected.wait_for(1, 10000) && client.connected.wait_for(1, 10000)) {
		// The host is reachable once the service has its conn_update: the first offer may find it
		// missing, so runs start after one answered offer.
		for (int i = 0; i <= kRuns; i++) {
			// The loop runs kRuns + 1 times and run 0 is never recorded, so a full series holds
			// kRuns samples.
			char attempt[kAttemptIDBytes];
			// Each run uses its own attempt id, "bench-0" to "bench-10".
			snprintf(attempt, sizeof attempt, "bench-%d", i);
			const auto start = Clock::now();
			char *offer = signal_build_offer("alice-host", attempt, "", &versions, &creds,
			                                 kTransportDru);
			signal_send(client.ctx, offer);
			VYR_Free(offer);
			if (!client.answered.wait_for(i + 1, 5000)) {
				printf("signalling: no answer to offer %d\n", i);
				break;
			}
			if (i > 0) f.ms.push_back(ms_since(start));
			// The answered offer is cancelled before the next one is sent.
			char *cancel = signal_build_offer_cancel("alice-host", attempt);
			signal_send(client.ctx, cancel);
			VYR_Free(cancel);
		}
	}
	signal_destroy(&client.ctx);
	signal_destroy(&host.ctx);
	return f;
}

// Two NAT contexts that hand each other their candidates directly (no signalling) and search a
// path with the service's STUN server, until both hold a transport.
Figures nat_pair(uint16_t stun_port)
{
	Figures f;
	NatConfig config{};
	snprintf(config.stun_ipv4, sizeof config.stun_ipv4, "127.0.0.1");
	snprintf(config.stun_ipv6, sizeof config.stun_ipv6, "::1");
	config.stun_port = stun_port;
	struct Side {
		NatContext *ctx = nullptr;
		// other joins the two sides, so a side's candidate callback can hand its candidates
		// straight to the peer context.
		Side *other = nullptr;
		const char *name = "";
		Signal done;
		std::mutex mutex;
		Transport *transport = nullptr;
	} host, client;
	host.ctx = nat_create(kNatKindHost, &config);
	client.ctx = nat_create(kNatKindClient, &config);
	host.other = &client;
	client.other = &host;
	host.name = "alice-host";
	client.name = "bob-laptop";
	// The callbacks are, in order, for a candidate found, a transport made and a failure. A
	// candidate is copied and stamped with this side's name as its sender before it is passed on.
	// The failure callback only prints, so a failed attempt shows up below as a wait timeout.
	NatCallbacks callbacks = {[](const PeerCandidate *c, void *o) {
		                          auto *side = static_cast<Side *>(o);
		                          PeerCandidate copy = *c;
		                          snprintf(copy.from, sizeof copy.from, "%s", side->name);
		                          nat_candidate_received(side->other->ctx, &copy);
	                          },
	                          [](NatAttempt *, Transport *t, void *o) {
		                          auto *side = static_cast<Side *>(o);
		                          {
			                          // This lock pairs with the one taken when the transport is
			                          // freed after each run.
			                          std::lock_guard<std::mutex> lock(side->mutex);
			                          side->transport = t;
		                          }
		                          side->done.raise();
	                          },
	                          [](NatAttempt *, int32_t status, void *o) {
		                          printf("nat pair: %s failed with %d\n",
		                                 static_cast<Side *>(o)->name, status);
	                          }};
	nat_start(host.ctx, &callbacks, &host);
	nat_start(client.ctx, &callbacks, &client);
	PeerCredentials host_creds{}, client_creds{};
	// Both sides use the same fingerprint. Each side's attempt carries its own credentials, and
	// nat_begin_p2p is given the peer's.
	snprintf(host_creds.ice_ufrag, sizeof host_creds.ice_ufrag, "hUfrag01");
	snprintf(host_creds.ice_pwd, sizeof host_creds.ice_pwd, "host-ice-password-0123456789abcd");
	snprintf(host_creds.fingerprint, sizeof host_creds.fingerprint, "%s",
	         "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
	snprintf(client_creds.ice_ufrag, sizeof client_creds.ice_ufrag, "cUfrag01");
	snprintf(client_creds.ice_pwd, sizeof client_creds.ice_pwd, "client-ice-password-0123456789ab");
	snprintf(client_creds.fingerprint, sizeof client_creds.fingerprint, "%s", host_creds.fingerprint);
	for (int i = 0; i < kRuns; i++) {
		char attempt[kAttemptIDBytes];
		snprintf(attempt, sizeof attempt, "nat-%d", i);
		const auto start = Clock::now();
		// The attempt is added at both contexts under one id, each naming the other side, and only
		// then started. The time covers both sides until both transports are held.
		nat_add_attempt(host.ctx, nat_attempt_new(attempt, client.name, kTransportDru, &host_creds));
		nat_add_attempt(client.ctx,
		                nat_attempt_new(attempt, host.name, kTransportDru, &client_creds));
		nat_begin_p2p(host.ctx, attempt, 0, &client_creds, 0);
		nat_begin_p2p(client.ctx, attempt, 0, &host_creds, 0);
		// The done counts are cumulative, so run i waits for i + 1. If either side misses the 20 s
		// limit, the series ends there.
		if (!host.done.wait_for(i + 1, 20000) || !client.done.wait_for(i + 1, 20000)) break;
		f.ms.push_back(ms_since(start));
		for (Side *side : {&host, &client}) {
			std::lock_guard<std::mutex> lock(side->mutex);
			// Both transports are freed after each run, so each run builds its path from scratch.
			side->transport->free(&side->transport);
		}
	}
	// Both contexts are stopped and joined before either is destroyed.
	nat_stop_and_join(client.ctx);
	nat_stop_and_join(host.ctx);
	nat_destroy(&client.ctx);
	nat_destroy(&host.ctx);
	return f;
}

} // namespace

int main()
{
	// The in-process service is seeded with the two users the phases log in as, accepts insecure
	// connections and runs STUN.
	tovrin_test::InProcessService service{kSeed, /*insecure=*/true, /*stun=*/true};
	if (service.status() != 0) {
		printf("the in-process service did not start (%d)\n", service.status());
		return 1;
	}
	tovrin_probe::ServiceAddress address;
	address.port = service.port();
	address.insecure = true;
	address.stun_port = service.stun_port();
	// The instance JSON carries the service's ports, so the SDK instances reach this process's
	// service.
	const std::string json = tovrin_probe::instance_json(address);

	printf("Connection set-up on loopback, %d runs each\n", kRuns);
	// The phases run one after another, so their timings do not compete for the loopback path.
	const Figures connect = sdk_connect(json, service.get());
	const Figures signalling = signalling_round_trip(service.port());
	const Figures nat = nat_pair(service.stun_port());
	connect.print("TovrinClientConnect -> status 0");
	signalling.print("signalling round trip");
	nat.print("bare NAT pair (path + transport)");
	// The reference is the sum of the two medians. For example, 3 ms plus 12 ms gives 15 ms, and
	// an 18 ms connect then prints a ratio of 1.20 with 3 ms overhead.
	const double reference = signalling.median() + nat.median();
	printf("%-34s median %8.2f ms\n", "reference (round trip + NAT pair)", reference);
	if (reference > 0)
		printf("connect / reference: %.2f (overhead %.2f ms)\n", connect.median() / reference,
		       connect.median() - reference);
	return 0;
}
