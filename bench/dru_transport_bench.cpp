// DRU against ENet (reliable channel), both on loopback, through the same seeded lossy relay:
//   1. goodput of one channel on a clean path, and process CPU time per delivered megabyte;
//   2. a video-like stream at 60 messages per second through 1% loss and a 20 ms round trip:
//      message latency p50/p99;
//   3. KCP's published loss model (10% loss, round trip 60-125 ms, an 8-byte message every 20 ms,
//      1000 messages echoed): average and maximum round trip;
//   4. allocations per packet on DRU's hot paths, counted by a malloc hook while data flows.
// Prints figures and ratios; never fails on them.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <enet/enet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dru.h"
#include "loopback.h"
#include "udp_relay.h"

using namespace tovrin;

// ---- allocation counting: every malloc-family call while g_counting is set ----
static std::atomic<bool> g_counting{false};
// The count grows only while g_counting is set. free, posix_memalign and aligned_alloc are not
// wrapped in this file.
static std::atomic<uint64_t> g_allocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n)
{
	if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
	if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
	if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, n);
}

namespace
{

using Clock = std::chrono::steady_clock;
const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
// Every receive buffer is this size, 256 KiB, which fits the largest message sent (104167 bytes).
constexpr uint32_t kMaxMessage = 256 * 1024;

// Microseconds on the steady clock. Sender and receiver run in one process, so a stamp taken at
// send compares directly with one taken at receipt.
uint64_t now_us()
{
	return static_cast<uint64_t>(
	        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
	                .count());
}

// User plus system time of the whole process: the relay, the ENet service threads and the reader
// and writer threads all count.
double cpu_seconds()
{
	rusage r;
	getrusage(RUSAGE_SELF, &r);
	return static_cast<double>(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6 +
	       static_cast<double>(r.ru_stime.tv_sec) + r.ru_stime.tv_usec / 1e6;
}

// Two ends, side 0 and side 1, carrying whole messages reliably and in order.
struct Link {
	virtual ~Link() = default;
	// blocks until the message is accepted
	virtual void send(int side, const uint8_t *data, uint32_t size) = 0;
	// Returns false when nothing arrives within timeout_ms. Goodput and stream runs send on side 0
	// and receive on side 1, while echo runs use both directions.
	virtual bool recv(int side, uint8_t *buffer, uint32_t capacity, uint32_t *size, int timeout_ms) = 0;
	virtual uint64_t packets() = 0;
	// ENet keeps the default, so its retransmitted share always reads 0.
	virtual uint64_t retransmits() { return 0; }
};

// A loopback socket with buffers large enough that the kernel does not drop at full rate.
int udp_socket(bool v4, sockaddr_in6 *bound)
{
	int fd = loopback_socket(bound, v4);
	// 5242880 bytes (5 MiB), for both the receive and the send buffer.
	int size = 5242880;
	if (fd >= 0) {
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	}
	return fd;
}

struct DruLink : Link {
	DruContext *ends[2] = {};
	UdpRelay *relay = nullptr;
	// Side 0's bound address. measure_replay sends to it directly, from a socket the relay does
	// not know.
	sockaddr_in6 a_address;

	explicit DruLink(const RelayConfig *config, const DruTuning &tuning)
	{
		sockaddr_in6 a, b;
		int fa = udp_socket(false, &a), fb = udp_socket(false, &b);
		a_address = a;
		sockaddr_in6 to_b = b, to_a = a;
		if (config) {
			relay = relay_start(&a, &b, config);
			to_b = relay_address_for_a(relay);
			to_a = relay_address_for_b(relay);
		}
		// Both ends take the same tuning, and all traffic goes on channel 0.
		dru_create(fa, &to_b, nullptr, kKey, "pw", &tuning, &ends[0]);
		dru_create(fb, &to_a, nullptr, kKey, "pw", &tuning, &ends[1]);
	}
	~DruLink() override
	{
		dru_free(&ends[0]);
		dru_free(&ends[1]);
		relay_stop(&relay);
	}
	void send(int side, const uint8_t *data, uint32_t size) override
	{
		// a full window for 2 s drops the message, so that a run that falls behind still ends
		dru_write(ends[side], 0, nullptr, 0, data, size, 2000);
	}
	bool recv(int side, uint8_t *buffer, uint32_t capacity, uint32_t *size, int timeout_ms) override
	{
		// dru_read returns 0 on success. Anything else, a timeout included, reads as no message.
		return dru_read(ends[side], 0, buffer, capacity, size, timeout_ms) == 0;
	}
	uint64_t packets() override
	{
		uint64_t n = 0;
		for (DruContext *ctx : ends) {
			DruCounters c;
			dru_get_counters(ctx, 0, &c);
			// The sum counts first sends plus fast and slow retransmissions on channel 0 of both
			// ends.
			n += c.packets_sent + c.fast_retransmits + c.slow_retransmits;
		}
		return n;
	}
	uint64_t retransmits() override
	{
		uint64_t n = 0;
		for (DruContext *ctx : ends) {
			DruCounters c;
			dru_get_counters(ctx, 0, &c);
			n += c.fast_retransmits + c.slow_retransmits;
		}
		return n;
	}
};

// ENet is single-threaded: each host runs in its own service thread, fed through queues.
struct EnetEnd {
	// outgoing is filled by send on the caller's thread and emptied by the service thread.
	// incoming goes the other way, from the service thread to recv. mutex guards both queues, and
	// arrived wakes recv.
	ENetHost *host = nullptr;
	ENetPeer *peer = nullptr;
	std::mutex mutex;
	std::condition_variable arrived;
	std::deque<std::vector<uint8_t>> outgoing, incoming;
	std::atomic<bool> connected{false};
};

struct EnetLink : Link {
	EnetEnd ends[2];
	UdpRelay *relay = nullptr;
	std::atomic<bool> stop{false};
	std::thread threads[2];
	// outstanding counts bytes queued by send but not yet taken by recv.
	std::atomic<uint64_t> outstanding{0}; // ENet has no send window: hold its sender to 4 MB

	explicit EnetLink(const RelayConfig *config)
	{
		ENetAddress any;
		enet_address_set_host_ip(&any, "127.0.0.1");
		any.port = 0;
		// The arguments are one peer, one channel, and zero (unlimited) incoming and outgoing
		// bandwidth. ends[1] only listens, and ends[0] connects to it.
		ends[1].host = enet_host_create(&any, 1, 1, 0, 0);
		ends[0].host = enet_host_create(&any, 1, 1, 0, 0);
		ENetAddress server, client;
		enet_socket_get_address(ends[1].host->socket, &server);
		enet_socket_get_address(ends[0].host->socket, &client);
		ENetAddress target = server;
		// With a relay, both ENet ports are given as IPv4-mapped IPv6 addresses, and the client
		// connects to the relay's port for it, so all traffic crosses the relay.
		if (config) {
			sockaddr_in6 a = {}, b = {};
			inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
			b = a;
			a.sin6_family = b.sin6_family = AF_INET6;
			a.sin6_port = htons(client.port);
			b.sin6_port = htons(server.port);
			relay = relay_start(&a, &b, config);
			target.port = ntohs(relay_address_for_a(relay).sin6_port);
		}
		ends[0].peer = enet_host_connect(ends[0].host, &target, 1, 0);
		for (int side = 0; side < 2; side++)
			threads[side] = std::thread([this, side] { service(side); });
		// The constructor blocks until both service threads have seen a CONNECT event, with no
		// time limit.
		while (!ends[0].connected.load() || !ends[1].connected.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	~EnetLink() override
	{
		// The service threads are joined before the hosts are destroyed, because those threads use
		// the hosts.
		stop.store(true);
		for (std::thread &t : threads)
			t.join();
		for (EnetEnd &e : ends)
			enet_host_destroy(e.host);
		relay_stop(&relay);
	}
	void service(int side)
	{
		EnetEnd &e = ends[side];
		while (!stop.load()) {
			{
				std::lock_guard<std::mutex> lock(e.mutex);
				// Queued messages are handed to ENet as reliable packets on channel 0, but only
				// once a peer is known. On side 1 that happens when its CONNECT event arrives.
				while (e.peer && !e.outgoing.empty()) {
					std::vector<uint8_t> &m = e.outgoing.front();
					enet_peer_send(e.peer, 0,
					               enet_packet_create(m.data(), m.size(),
					                                  ENET_PACKET_FLAG_RELIABLE));
					e.outgoing.pop_front();
				}
			}
			ENetEvent event;
			// Both no event within 1 ms and an error restart the loop, so outgoing is flushed
			// roughly every millisecond.
			if (enet_host_service(e.host, &event, 1) <= 0) continue;
			do {
				if (event.type == ENET_EVENT_TYPE_CONNECT) {
					e.peer = event.peer;
					e.connected.store(true);
				} else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
					std::lock_guard<std::mutex> lock(e.mutex);
					// The payload is copied into the queue before the packet is destroyed.
					// Received ENet packets belong to the application.
					e.incoming.emplace_back(event.packet->data,
					                        event.packet->data +
					                                event.packet->dataLength);
					enet_packet_destroy(event.packet);
					e.arrived.notify_one();
				}
			} while (enet_host_check_events(e.host, &event) > 0);
		}
	}
	void send(int side, const uint8_t *data, uint32_t size) override
	{
		// ... but never for more than 2 s, so that a run that falls behind still ends
		auto give_up = Clock::now() + std::chrono::seconds(2);
		// For example, with 40 KB messages about 100 can be outstanding before send starts to
		// wait. After 2 s it queues the message anyway.
		while (outstanding.load() > (4u << 20) && Clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		outstanding.fetch_add(size);
		std::lock_guard<std::mutex> lock(ends[side].mutex);
		ends[side].outgoing.emplace_back(data, data + size);
	}
	bool recv(int side, uint8_t *buffer, uint32_t capacity, uint32_t *size, int timeout_ms) override
	{
		EnetEnd &e = ends[side];
		std::unique_lock<std::mutex> lock(e.mutex);
		if (!e.arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
		                        [&] { return !e.incoming.empty(); }))
			return false;
		std::vector<uint8_t> &m = e.incoming.front();
		*size = static_cast<uint32_t>(std::min<size_t>(m.size(), capacity));
		memcpy(buffer, m.data(), *size);
		// The full message size is subtracted even when the copy was cut to capacity, so
		// outstanding stays matched to what send added.
		outstanding.fetch_sub(m.size());
		e.incoming.pop_front();
		return true;
	}
	uint64_t packets() override
	{
		// These totals count every datagram each host sent, its protocol traffic included.
		return ends[0].host->totalSentPackets + ends[1].host->totalSentPackets;
	}
};

struct Goodput {
	double mbit_s;
	double cpu_ms_per_mb;
	double allocations_per_packet;
	double retransmitted_share;
};

Goodput measure_goodput(Link &link, bool count_allocations)
{
	constexpr uint32_t kSize = 40 * 1024;
	constexpr auto kRun = std::chrono::milliseconds(3000);
	constexpr auto kWarm = std::chrono::milliseconds(500);
	// The buffers are static to keep 256 KiB off the thread stacks, so only one measurement may
	// run at a time.
	static uint8_t message[kSize], buffer[kMaxMessage];
	std::atomic<bool> done{false};
	std::atomic<uint64_t> received{0};
	std::thread reader([&] {
		uint32_t size;
		while (!done.load())
			if (link.recv(1, buffer, sizeof buffer, &size, 100)) received.fetch_add(size);
	});
	auto start = Clock::now();
	std::thread writer([&] {
		while (!done.load())
			link.send(0, message, kSize);
	});
	// The first 500 ms are skipped. Bytes, packets, retransmissions and CPU time are sampled at
	// that point and again at 3000 ms, a 2.5 s window.
	std::this_thread::sleep_until(start + kWarm);
	uint64_t bytes0 = received.load(), packets0 = link.packets(), retransmits0 = link.retransmits();
	double cpu0 = cpu_seconds();
	auto t0 = Clock::now();
	// Allocations are counted only inside the window and only when asked. Every thread counts, the
	// reader and the relay included.
	if (count_allocations) {
		g_allocations.store(0);
		g_counting.store(true);
	}
	std::this_thread::sleep_until(start + kRun);
	g_counting.store(false);
	uint64_t allocations = g_allocations.load();
	uint64_t bytes = received.load() - bytes0, packets = link.packets() - packets0;
	uint64_t retransmits = link.retransmits() - retransmits0;
	double cpu = cpu_seconds() - cpu0;
	double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
	// done is set only after the second sample, and the writer may still be blocked in send for up
	// to 2 s before it sees it.
	done.store(true);
	writer.join();
	reader.join();
	double mb = static_cast<double>(bytes) / 1e6;
	// For example, 250 MB in 2.5 s gives 800 Mbit/s, and 0.5 s of CPU over those 250 MB gives 2 ms
	// per MB.
	return {bytes * 8.0 / seconds / 1e6, mb > 0 ? cpu * 1000.0 / mb : 0,
	        packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0,
	        packets ? static_cast<double>(retransmits) / static_cast<double>(packets) : 0};
}

struct Latency {
	double p50_ms, p99_ms, max_ms;
	uint32_t delivered, sent;
};

// message_size bytes at 60 per second for `seconds`; each message carries its send time.
Latency measure_stream(Link &link, uint32_t message_size, int seconds)
{
	static uint8_t message[kMaxMessage], buffer[kMaxMessage];
	// Eight seconds give 480 messages. message_size must be at least 8, the size of the stamp.
	const uint32_t total = static_cast<uint32_t>(60 * seconds);
	std::vector<double> latencies;
	latencies.reserve(total);
	std::thread reader([&] {
		uint32_t size;
		// The reader stops after all messages or 5 s past the nominal run, whichever comes first.
		auto end = Clock::now() + std::chrono::seconds(seconds + 5);
		while (latencies.size() < total && Clock::now() < end) {
			if (!link.recv(1, buffer, sizeof buffer, &size, 100)) continue;
			uint64_t sent;
			// The first 8 bytes of each message are the sender's now_us stamp.
			memcpy(&sent, buffer, 8);
			latencies.push_back(static_cast<double>(now_us() - sent) / 1000.0);
		}
	});
	auto start = Clock::now();
	for (uint32_t i = 0; i < total; i++) {
		// a transport that cannot keep up is not waited for beyond the reader's patience
		if (Clock::now() > start + std::chrono::seconds(seconds + 4)) break;
		// Message i is due i / 60 s after the start: message 60 at 1 s. Absolute deadlines keep a
		// slow send from pushing the later ones back.
		std::this_thread::sleep_until(
		        start + std::chrono::microseconds(static_cast<uint64_t>(i) * 1000000 / 60));
		uint64_t t = now_us();
		memcpy(message, &t, 8);
		link.send(0, message, message_size);
	}
	reader.join();
	std::vector<double> sorted = latencies;
	std::sort(sorted.begin(), sorted.end());
	auto pct = [&](double p) {
		// Same rank rule as percentile: 480 samples put p99 at index 475.
		return sorted.empty()
		               ? 0
		               : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
	};
	return {pct(0.50), pct(0.99), sorted.empty() ? 0 : sorted.back(),
	        static_cast<uint32_t>(sorted.size()), total};
}

struct Echo {
	double average_ms, max_ms;
	uint32_t answered;
};

// KCP's model: an 8-byte message every 20 ms, echoed by the far end.
Echo measure_echo(Link &link, uint32_t count)
{
	std::atomic<bool> done{false};
	std::vector<double> rtts;
	rtts.reserve(count);
	// The echo thread returns every message on side 1, so the time includes both directions and
	// the echo's own turnaround.
	std::thread echo([&] {
		uint8_t b[64];
		uint32_t size;
		while (!done.load())
			if (link.recv(1, b, sizeof b, &size, 50)) link.send(1, b, size);
	});
	std::thread reader([&] {
		uint8_t b[64];
		uint32_t size;
		// 1000 messages give the reader 30 s: 20 s of sending plus 10 s of slack.
		auto end = Clock::now() + std::chrono::milliseconds(20 * count + 10000);
		while (rtts.size() < count && Clock::now() < end) {
			if (!link.recv(0, b, sizeof b, &size, 50)) continue;
			uint64_t sent;
			memcpy(&sent, b, 8);
			rtts.push_back(static_cast<double>(now_us() - sent) / 1000.0);
		}
	});
	auto start = Clock::now();
	for (uint32_t i = 0; i < count; i++) {
		std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
		uint64_t t = now_us();
		link.send(0, reinterpret_cast<const uint8_t *>(&t), 8);
	}
	reader.join();
	// done is set only after the reader has finished, so the echo keeps answering until the last
	// reply or the deadline.
	done.store(true);
	echo.join();
	double sum = 0, max = 0;
	for (double r : rtts) {
		sum += r;
		max = std::max(max, r);
	}
	return {rtts.empty() ? 0 : sum / static_cast<double>(rtts.size()), max,
	        static_cast<uint32_t>(rtts.size())};
}

double ratio(double a, double b)
{
	// A missing figure (b of 0) prints a ratio of 0 rather than infinity.
	return b > 0 ? a / b : 0;
}

// Both tuning sets are built once, at static initialisation, and are shared by every section.
const DruTuning kAdaptive = dru_tuning_adaptive();
const DruTuning kClassic = dru_tuning_classic();

struct Estimate {
	double rtt_ms;
	double needless_share;
};

// Small messages through the path for `seconds`, both ways, all read: the sender's RTT estimate and
// the share of its packets that were retransmissions.
Estimate measure_estimate(const RelayConfig &path, const DruTuning &tuning, int seconds)
{
	DruLink link(&path, tuning);
	std::atomic<bool> done{false};
	std::thread reader([&] {
		// Side 1 drains everything, so side 0's window never stalls the sender.
		uint8_t b[kMaxMessage];
		uint32_t size;
		while (!done.load())
			link.recv(1, b, sizeof b, &size, 50);
	});
	static uint8_t message[4000];
	auto start = Clock::now();
	for (int i = 0; Clock::now() < start + std::chrono::seconds(seconds); i++) {
		// Sizes run from 1 to 3000 bytes, one message every 2 ms: i = 1 gives 978 and i = 4 gives
		// 909.
		link.send(0, message, 1 + (i * 977) % 3000);
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// The estimate and the counters are read from side 0, the sender, before the reader stops.
	double rtt = dru_rtt_us(link.ends[0]) / 1000.0;
	DruCounters c;
	dru_get_counters(link.ends[0], 0, &c);
	done.store(true);
	reader.join();
	uint64_t all = c.packets_sent + c.fast_retransmits + c.slow_retransmits;
	// Under section 5's path, which drops nothing, every retransmission counted here is needless.
	return {rtt, all ? static_cast<double>(c.fast_retransmits + c.slow_retransmits) / all : 0};
}

struct Closing {
	double worst_ms;
	uint32_t over_1s, runs;
};

// Lossy runs that end with the receiver closing first: how long the sender's close then lingers
// although everything it sent was delivered.
Closing measure_close(const DruTuning &tuning, uint32_t runs)
{
	Closing r = {0, 0, runs};
	for (uint32_t run = 0; run < runs; run++) {
		RelayConfig path;
		path.loss = 0.3;
		path.delay_us = 2000;
		// Each run gets its own seed, 100 to 119.
		path.seed = 100 + run;
		DruLink link(&path, tuning);
		static uint8_t message[20000], buffer[kMaxMessage];
		uint32_t size;
		// Five 20000-byte messages are sent, and all five are read on side 1, each read allowed up
		// to 5 s.
		for (int i = 0; i < 5; i++)
			link.send(0, message, sizeof message);
		for (int i = 0; i < 5; i++)
			link.recv(1, buffer, sizeof buffer, &size, 5000);
		// The receiver closes first. Only side 0's close is timed, and any run taking over 1000 ms
		// is counted.
		dru_close(&link.ends[1]);
		auto start = Clock::now();
		dru_close(&link.ends[0]);
		double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		r.worst_ms = std::max(r.worst_ms, ms);
		if (ms > 1000) r.over_1s++;
	}
	return r;
}

struct Replay {
	double past_limit_ms; // how long it stayed alive past its silence limit
	bool still_alive;     // ... and it was still alive when the run gave up
	uint32_t replayed;    // captured datagrams replayed each round
};

// A transport whose peer went silent while captured datagrams of that peer are replayed to it every
// 100 ms from another address: how long it stays alive past its silence limit (the run gives up 5 s
// past it). Silence counts from the last datagram the peer really sent.
Replay measure_replay(const DruTuning &base)
{
	DruTuning tuning = base;
	// A silence limit of 1 s keeps the run short: it gives up at 6 s of silence.
	tuning.silence_ms = 1000;
	RelayConfig path;
	DruLink link(&path, tuning);
	static uint8_t message[3000], buffer[kMaxMessage];
	uint32_t size;
	// Twenty send-and-receive rounds give the relay traffic from side 1 to capture.
	for (int i = 0; i < 20; i++) {
		link.send(0, message, sizeof message);
		link.recv(1, buffer, sizeof buffer, &size, 1000);
	}
	// A quiet receiver may not have answered yet (classic acknowledgements wait 10 ms, its status
	// packets 30 ms): without a full capture nothing would be replayed at all.
	constexpr uint32_t kReplayed = 14;
	// Polling every 5 ms, for up to 2 s, until 14 of side 1's datagrams are captured. n may end up
	// lower.
	uint8_t captured[kReplayed][RELAY_CAPTURE_BYTES];
	uint32_t sizes[kReplayed];
	uint32_t n = 0;
	for (auto give_up = Clock::now() + std::chrono::seconds(2);
	     (n = relay_captured(link.relay, 1, captured, sizes, kReplayed)) < kReplayed &&
	     Clock::now() < give_up;)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// From here the relay passes nothing, so side 0 hears only the replays below.
	path.blackhole = true;
	relay_set_config(link.relay, &path);
	// the transport of side 0 listens where the relay forwards B's datagrams
	sockaddr_in6 own;
	// A fresh loopback socket, so the replays come from an address side 0 has never talked to.
	int fd = udp_socket(false, &own);
	sockaddr_in6 a_address = link.a_address;
	// what was already in flight lands first
	for (auto give_up = Clock::now() + std::chrono::seconds(2);
	     dru_ms_since_receive(link.ends[0]) < 100 && Clock::now() < give_up;)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// Once side 0 has heard nothing for 100 ms, the start of its silence is dated back by that
	// gap.
	auto silent_since = Clock::now() - std::chrono::milliseconds(dru_ms_since_receive(link.ends[0]));
	auto give_up = silent_since + std::chrono::milliseconds(tuning.silence_ms + 5000);
	// Every round sends all n captured datagrams straight to side 0's real address, then sleeps
	// 100 ms. It stops when the status leaves 0 or 5 s past the silence limit.
	while (dru_status(link.ends[0]) == 0 && Clock::now() < give_up) {
		for (uint32_t i = 0; i < n; i++)
			sendto(fd, captured[i], sizes[i], 0, reinterpret_cast<const sockaddr *>(&a_address),
			       sizeof a_address);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	close(fd);
	// If side 0 fails 1200 ms into its silence, 200 ms past the limit is reported. If it is still
	// alive, the figure reads about 5000 ms.
	double alive = std::chrono::duration<double, std::milli>(Clock::now() - silent_since).count();
	return {std::max(0.0, alive - tuning.silence_ms), dru_status(link.ends[0]) == 0, n};
}

} // namespace

int main(int argc, char **argv)
{
	// optional argument: the sections to run, e.g. "13"
	const char *only = argc > 1 ? argv[1] : "1234567";
	// A section runs if its digit appears anywhere in the argument. Section 8 is left out of the
	// default list.
	auto wanted = [&](char section) { return strchr(only, section) != nullptr; };
	enet_initialize();
	printf("DRU (adaptive policy, the default; classic: the reference timing rules) against ENet "
	       "1.3\n"
	       "(reliable channel), same process, same relay, same run. Figures vary with the machine's "
	       "load.\n\n");

	if (wanted('1')) {
		Goodput dru_g, classic_g, enet_g;
		{
			// Each link lives in its own block, so its destructor tears it down before the next
			// link starts.
			DruLink link(nullptr, kAdaptive);
			// Only the adaptive DRU run counts allocations.
			dru_g = measure_goodput(link, true);
		}
		{
			DruLink link(nullptr, kClassic);
			classic_g = measure_goodput(link, false);
		}
		{
			EnetLink link(nullptr);
			enet_g = measure_goodput(link, false);
		}
		printf("1. goodput, one channel, 40 KB messages, clean loopback (target: >= 0.5x ENet, CPU "
		       "per MB <= ENet)\n");
		printf("   DRU     %8.1f Mbit/s  CPU %.2f ms per MB\n", dru_g.mbit_s, dru_g.cpu_ms_per_mb);
		printf("   classic %8.1f Mbit/s  CPU %.2f ms per MB\n", classic_g.mbit_s,
		       classic_g.cpu_ms_per_mb);
		printf("   ENet    %8.1f Mbit/s  CPU %.2f ms per MB\n", enet_g.mbit_s, enet_g.cpu_ms_per_mb);
		printf("   ratio DRU/ENet goodput %.2f, CPU per MB %.2f; classic/ENet goodput %.2f\n",
		       ratio(dru_g.mbit_s, enet_g.mbit_s), ratio(dru_g.cpu_ms_per_mb, enet_g.cpu_ms_per_mb),
		       ratio(classic_g.mbit_s, enet_g.mbit_s));
		printf("   DRU allocations per packet while streaming: %.4f; packets retransmitted: "
		       "%.2f%%\n\n",
		       dru_g.allocations_per_packet, dru_g.retransmitted_share * 100);
	}

	if (wanted('2')) {
		struct Stream {
			uint32_t size;
			double loss;
		} streams[] = {{40u * 1024u, 0.01}, {104167u, 0.01}, {104167u, 0.05}};
		for (const Stream &st : streams) {
			RelayConfig path;
			path.loss = st.loss;
			// The 10 ms delay is printed as a 20 ms round trip. All three links use the same seed,
			// 2024.
			path.delay_us = 10000;
			path.seed = 2024;
			Latency d, c, e;
			{
				DruLink link(&path, kAdaptive);
				d = measure_stream(link, st.size, 8);
			}
			{
				DruLink link(&path, kClassic);
				c = measure_stream(link, st.size, 8);
			}
			{
				EnetLink link(&path);
				e = measure_stream(link, st.size, 8);
			}
			printf("2. stream of %u-byte messages at 60/s (%.1f Mbit/s), %.0f%% loss, 20 ms "
			       "round trip "
			       "(target: p99 <= 80 ms)\n",
			       st.size, st.size * 60 * 8 / 1e6, st.loss * 100);
			printf("   DRU     p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  delivered %u/%u\n",
			       d.p50_ms, d.p99_ms, d.max_ms, d.delivered, d.sent);
			printf("   classic p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  delivered %u/%u\n",
			       c.p50_ms, c.p99_ms, c.max_ms, c.delivered, c.sent);
			printf("   ENet    p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  delivered %u/%u\n",
			       e.p50_ms, e.p99_ms, e.max_ms, e.delivered, e.sent);
			printf("   ratio DRU/ENet p50 %.2f  p99 %.2f\n\n", ratio(d.p50_ms, e.p50_ms),
			       ratio(d.p99_ms, e.p99_ms));
		}
	}

	if (wanted('3')) {
		// KCP's simulator states its loss per round trip and drops half of it in each direction; the
		// first model applies the whole rate to every datagram, harsher than the published one
		for (double per_direction : {0.10, 0.05}) {
			RelayConfig kcp;
			kcp.loss = per_direction;
			// A 30 ms delay with 32 ms of jitter is printed as a 60 to 125 ms round trip.
			kcp.delay_us = 30000;
			kcp.jitter_us = 32000;
			kcp.seed = 7;
			Echo de, ce, ee;
			{
				DruLink link(&kcp, kAdaptive);
				de = measure_echo(link, 1000);
			}
			{
				DruLink link(&kcp, kClassic);
				ce = measure_echo(link, 1000);
			}
			{
				EnetLink link(&kcp);
				ee = measure_echo(link, 1000);
			}
			printf("3. KCP loss model: %.0f%% loss each way, round trip 60-125 ms, 8 bytes every "
			       "20 ms, 1000 "
			       "echoed (target: average <= 138 ms, max <= 392 ms)\n",
			       per_direction * 100);
			printf("   DRU     average %7.1f ms  max %7.1f ms  (%u answered)\n", de.average_ms,
			       de.max_ms, de.answered);
			printf("   classic average %7.1f ms  max %7.1f ms  (%u answered)\n", ce.average_ms,
			       ce.max_ms, ce.answered);
			printf("   ENet    average %7.1f ms  max %7.1f ms  (%u answered)\n", ee.average_ms,
			       ee.max_ms, ee.answered);
			printf("   KCP fast mode, as published: average 138 ms, max 392 ms\n");
			// The DRU/KCP ratios divide by the published 138 ms average and 392 ms maximum.
			printf("   ratio DRU/ENet average %.2f  max %.2f; DRU/KCP average %.2f  max %.2f\n\n",
			       ratio(de.average_ms, ee.average_ms), ratio(de.max_ms, ee.max_ms),
			       de.average_ms / 138.0, de.max_ms / 392.0);
		}
	}

	if (wanted('4')) {
		RelayConfig lossy;
		lossy.loss = 0.30;
		lossy.delay_us = 10000;
		lossy.seed = 30;
		// Each tuning gets a fresh link through the same 30% loss path, for 4 s.
		Estimate d = measure_estimate(lossy, kAdaptive, 4), c = measure_estimate(lossy, kClassic, 4);
		printf("4. RTT estimate under 30%% loss, true round trip 20 ms (ENet: not exposed)\n");
		printf("   DRU %.1f ms, classic %.1f ms\n\n", d.rtt_ms, c.rtt_ms);
	}

	if (wanted('5')) {
		RelayConfig reorder;
		// Only reordering, with no loss, so the retransmitted share measures needless sends.
		reorder.reorder = 0.25;
		reorder.delay_us = 1000;
		reorder.seed = 25;
		Estimate d = measure_estimate(reorder, kAdaptive, 4),
		         c = measure_estimate(reorder, kClassic, 4);
		printf("5. 25%% reordering (5 ms), no loss: needless retransmissions (target: <= 5%%)\n");
		printf("   DRU %.2f%% of packets, classic %.2f%%\n\n", d.needless_share * 100,
		       c.needless_share * 100);
	}

	if (wanted('6')) {
		// Twenty lossy runs for each tuning, each run seeded differently.
		Closing d = measure_close(kAdaptive, 20), c = measure_close(kClassic, 20);
		printf("6. closing after everything was delivered through 30%% loss, peer closed first (20 "
		       "runs)\n");
		printf("   DRU worst %.0f ms, %u runs over 1 s; classic worst %.0f ms, %u runs over 1 s\n\n",
		       d.worst_ms, d.over_1s, c.worst_ms, c.over_1s);
	}

	if (wanted('7')) {
		Replay d = measure_replay(kAdaptive), c = measure_replay(kClassic);
		// show copies its static buffer into a new string, so both calls inside one printf yield
		// separate texts.
		auto show = [](const Replay &r) {
			static char text[64];
			snprintf(text, sizeof text,
			         r.still_alive ? "%.0f ms (still alive: replays keep it up)" : "%.0f ms",
			         r.past_limit_ms);
			return std::string(text);
		};
		printf("7. %u captured datagrams replayed every 100 ms from another address to a silent "
		       "transport\n"
		       "   (silence limit 1 s; the run gives up 5 s past it):\n",
		       d.replayed);
		printf("   alive past its silence limit: DRU %s, classic %s\n", show(d).c_str(),
		       show(c).c_str());
	}
	if (strchr(only, '8')) {
		// not in the default run: one stream (DRU_SIZE bytes, DRU_LOSS) for quick comparisons of the
		// policies
		RelayConfig path;
		// DRU_LOSS is a fraction (default 0.01). DRU_SIZE is in bytes (default 40960). DRU_DOUBLE
		// sets only the adaptive tuning's double_resend_share.
		path.loss = getenv("DRU_LOSS") ? atof(getenv("DRU_LOSS")) : 0.01;
		path.delay_us = 10000;
		path.seed = 2024;
		DruTuning adaptive = kAdaptive;
		if (getenv("DRU_DOUBLE"))
			adaptive.double_resend_share = static_cast<uint32_t>(atoi(getenv("DRU_DOUBLE")));
		// The label is chosen by comparing the pointer with the local adaptive copy.
		for (const DruTuning *tuning : {static_cast<const DruTuning *>(&adaptive), &kClassic}) {
			DruLink link(&path, *tuning);
			uint32_t size =
			        getenv("DRU_SIZE") ? static_cast<uint32_t>(atoi(getenv("DRU_SIZE"))) : 40960;
			Latency l = measure_stream(link, size, 8);
			printf("8. %u bytes at 60/s, %.1f%% loss: %s p50 %.1f ms p99 %.1f ms max %.1f ms, "
			       "%llu resent of %llu\n",
			       size, path.loss * 100, tuning == &adaptive ? "DRU    " : "classic", l.p50_ms,
			       l.p99_ms, l.max_ms, static_cast<unsigned long long>(link.retransmits()),
			       static_cast<unsigned long long>(link.packets()));
		}
	}
	enet_deinitialize();
	return 0;
}
