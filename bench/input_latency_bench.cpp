// Input latency, one message at a time, client and host instances on loopback:
//   1. TovrinClientSendMessage (a key) until the host's TovrinHostPollInput returns it;
//   2. the reference: dru_write of the same 13-byte control message until dru_read returns it on a
//      bare DRU pair;
//   3. both again through the seeded lossy relay at 1% and 5% loss (the SDK pair's only path runs
//      through the relay: each end's STUN server names the relay as its address).
// Prints p50/p99 and the ratios of 1 to 2; never fails on them.
#include "dru.h"
#include "instance.h"
#include "loopback.h"
#include "nat.h"
#include "probe.h"
#include "service.h"
#include "tovrin_service.h"
#include "udp_relay.h"
#include "wait.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <tovrin.h>
#include <vector>

using namespace tovrin;
using Clock = std::chrono::steady_clock;
using tovrin_test::wait_until;

namespace
{

// The two users the service knows: alice hosts as alice-host and bob connects as sess-bob.
const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";
// The key both DRU contexts are created with.
const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
// The first 50 exchanges of every run are not recorded.
constexpr int kWarmup = 50;

// us holds one sample per recorded exchange. lost counts every exchange whose send failed or whose
// receive timed out, warm-up ones included. at picks a quantile by the same truncate-and-clamp
// rule, so with 2000 samples at(0.99) is index 1980.
struct Latency {
	std::vector<double> us;
	uint32_t lost = 0;
	double at(double q) const
	{
		if (us.empty()) return 0;
		std::vector<double> s = us;
		std::sort(s.begin(), s.end());
		return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
	}
	void print(const char *name) const
	{
		printf("%-40s n %5zu  p50 %9.1f us  p99 %9.1f us  lost %u\n", name, us.size(), at(0.5),
		       at(0.99), lost);
	}
};

double us_since(Clock::time_point start)
{
	return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A client and a host instance connected through the service; with a relay, over it only.
struct SdkPair {
	Tovrin *host = nullptr;
	Tovrin *client = nullptr;
	UdpRelay *relay = nullptr;
	// Two STUN servers that report a mapped address for the lossy path; the client is given
	// stun[0] and the host stun[1].
	tovrin_probe::MappingStun *stun[2] = {nullptr, nullptr};
	bool ok = false;

	// ok becomes true only at the end, once the client is connected and admitted. Any earlier
	// return leaves it false, and the destructor releases whatever was made.
	SdkPair(const tovrin_test::InProcessService &service, const RelayConfig *lossy)
	{
		tovrin_probe::ServiceAddress address;
		address.port = service.port();
		address.insecure = true;
		address.stun_port = service.stun_port();
		TovrinConfig host_config{0, 0, 0}, client_config{0, 0, 0};
		std::string host_json = tovrin_probe::instance_json(address), client_json = host_json;
		NatTuning no_lan;
		// Fixed free ports for both ends let the relay be set up between them before either
		// instance exists. Each end's STUN server reports the relay's opposite side as that end's
		// address, so the pair reaches each other only through the relay.
		if (lossy) {
			const uint16_t client_port = tovrin_probe::free_udp_port(),
			               host_port = tovrin_probe::free_udp_port();
			const sockaddr_in6 client_at = tovrin_probe::loopback_at(client_port),
			                   host_at = tovrin_probe::loopback_at(host_port);
			relay = relay_start(&client_at, &host_at, lossy);
			if (!relay) return;
			stun[0] = new tovrin_probe::MappingStun(relay_address_for_b(relay));
			stun[1] = new tovrin_probe::MappingStun(relay_address_for_a(relay));
			address.stun_port = stun[0]->port();
			client_json = tovrin_probe::instance_json(address);
			address.stun_port = stun[1]->port();
			host_json = tovrin_probe::instance_json(address);
			client_config.clientPort = client_port;
			host_config.hostPort = host_port;
			// LAN gathering is switched off and only one port is tried, so no direct loopback
			// candidate bypasses the relay. Without a relay, the default tuning is applied.
			no_lan.gather_lan = false;
			no_lan.port_tries = 1;
		}
		if (TovrinInit(TovrinVersion(), &host_config, host_json.c_str(), &host) != TOVRIN_OK ||
		    TovrinInit(TovrinVersion(), &client_config, client_json.c_str(), &client) != TOVRIN_OK)
			return;
		nat_set_tuning(host->nat[kRoleHost], &no_lan, nullptr);
		nat_set_tuning(client->nat[kRoleClient], &no_lan, nullptr);
		TovrinHostConfig cfg;
		memset(&cfg, 0, sizeof cfg);
		cfg.maxGuests = 1;
		if (TovrinHostStart(host, TOVRIN_HOST_MODE_GAME, &cfg, "sess-alice") != TOVRIN_OK) return;
		wait_until([&] { return tovrin_service_hosts(service.get()) == 1; });
		if (TovrinClientConnect(client, nullptr, "sess-bob", "alice-host") != TOVRIN_OK) return;
		wait_until([&] { return TovrinClientGetStatus(client, nullptr) != TOVRIN_CONNECTING; },
		           30000);
		ok = TovrinClientGetStatus(client, nullptr) == TOVRIN_OK &&
		     tovrin_probe::wait_admitted(client, 10000);
	}
	// Both instances are destroyed before the STUN servers and the relay they use.
	~SdkPair()
	{
		TovrinDestroy(&client);
		TovrinDestroy(&host);
		delete stun[0];
		delete stun[1];
		relay_stop(&relay);
	}
};

Latency sdk_latency(SdkPair &pair, int count)
{
	Latency l;
	// One message at a time: the next key is sent only after the host has returned input or the
	// 5000 wait has run out. Any input the host returns counts as the arrival.
	for (int i = 0; i < kWarmup + count; i++) {
		TovrinMessage key = tovrin_probe::key_message(i % 1000, true);
		const auto start = Clock::now();
		if (TovrinClientSendMessage(pair.client, &key) != TOVRIN_OK) {
			l.lost++;
			continue;
		}
		TovrinMessage got;
		if (!TovrinHostPollInput(pair.host, 5000, nullptr, &got)) {
			l.lost++;
			continue;
		}
		if (i >= kWarmup) l.us.push_back(us_since(start));
	}
	return l;
}

// Two DRU contexts on loopback sockets, either facing each other or each facing its side of a relay.
Latency dru_latency(const RelayConfig *lossy, int count)
{
	Latency l;
	sockaddr_in6 at[2];
	int fds[2] = {loopback_socket(&at[0]), loopback_socket(&at[1])};
	if (fds[0] < 0 || fds[1] < 0) return l;
	UdpRelay *relay = lossy ? relay_start(&at[0], &at[1], lossy) : nullptr;
	// ctx[0] sends to the relay's side for a and ctx[1] to its side for b. Without a relay, each
	// one sends straight to the other socket.
	const sockaddr_in6 peer[2] = {relay ? relay_address_for_a(relay) : at[1],
	                              relay ? relay_address_for_b(relay) : at[0]};
	DruContext *ctx[2] = {nullptr, nullptr};
	for (int i = 0; i < 2; i++)
		if (dru_create(fds[i], &peer[i], nullptr, kKey, "pwd", nullptr, &ctx[i]) != 0) return l;
	uint8_t header[13] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	uint8_t buffer[256];
	for (int i = 0; i < kWarmup + count; i++) {
		const auto start = Clock::now();
		// ctx[0] only writes and ctx[1] only reads, so each sample is one way, like the SDK
		// figure.
		if (dru_write(ctx[0], 0, header, sizeof header, nullptr, 0, 0) != 0) {
			l.lost++;
			continue;
		}
		uint32_t length = 0;
		if (dru_read(ctx[1], 0, buffer, sizeof buffer, &length, 5000) != 0) {
			l.lost++;
			continue;
		}
		if (i >= kWarmup) l.us.push_back(us_since(start));
	}
	dru_free(&ctx[0]);
	dru_free(&ctx[1]);
	relay_stop(&relay);
	return l;
}

void ratio(const char *name, const Latency &sdk, const Latency &raw)
{
	// Printed only when both reference quantiles are positive, which also avoids dividing by zero.
	if (raw.at(0.5) > 0 && raw.at(0.99) > 0)
		printf("%-40s p50 x%.2f  p99 x%.2f\n", name, sdk.at(0.5) / raw.at(0.5),
		       sdk.at(0.99) / raw.at(0.99));
}

} // namespace

int main()
{
	tovrin_test::InProcessService service{kSeed, /*insecure=*/true, /*stun=*/true};
	if (service.status() != 0) {
		printf("the in-process service did not start (%d)\n", service.status());
		return 1;
	}
	printf("Input latency, one key message at a time, on loopback\n");
	{
		SdkPair pair(service, nullptr);
		if (!pair.ok) {
			printf("the SDK pair did not connect\n");
			return 1;
		}
		// 2000 recorded exchanges each, after the 50 warm-up ones.
		const Latency sdk = sdk_latency(pair, 2000);
		const Latency raw = dru_latency(nullptr, 2000);
		sdk.print("SendMessage -> HostPollInput");
		raw.print("dru_write -> dru_read");
		ratio("SDK / DRU", sdk, raw);
	}
	for (double loss : {0.01, 0.05}) {
		RelayConfig lossy;
		lossy.loss = loss;
		// Both loss rates use the same seed, and the SDK and DRU runs at a given rate share this
		// configuration.
		lossy.seed = 11;
		SdkPair pair(service, &lossy);
		if (!pair.ok) {
			printf("the SDK pair did not connect through the relay at %.0f%% loss\n", loss * 100);
			// A pair that does not connect skips only this loss rate.
			continue;
		}
		char name[64];
		const Latency sdk = sdk_latency(pair, 1000);
		const Latency raw = dru_latency(&lossy, 1000);
		snprintf(name, sizeof name, "relay %.0f%%: SendMessage -> HostPollInput", loss * 100);
		sdk.print(name);
		snprintf(name, sizeof name, "relay %.0f%%: dru_write -> dru_read", loss * 100);
		raw.print(name);
		snprintf(name, sizeof name, "relay %.0f%%: SDK / DRU", loss * 100);
		ratio(name, sdk, raw);
	}
	return 0;
}
