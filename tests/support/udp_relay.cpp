/*
 * Relays datagrams between two loopback sockets on one background thread, with configurable loss,
 * delay, jitter, rate limiting, reordering and duplication. Each readable socket is drained into
 * preallocated packet slots; every kept datagram gets a due time and goes into a min-heap ordered
 * by due time, then arrival order. The loop sends due datagrams out of the opposite socket and
 * returns their slots to a free stack. Config is snapshotted under one mutex each turn, counters
 * are atomics, and forwarded datagrams fill a per-direction ring under a second mutex for
 * relay_captured.
 */
#include "udp_relay.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{

// Bounds datagrams in flight across both directions; once every slot is queued, new arrivals are
// read and counted as queue drops.
constexpr uint32_t kSlots = 8192;
constexpr uint32_t kSlotBytes = 2048;
constexpr uint32_t kDuplicateGapUs = 100;
// Caps each ppoll wait, so stop and config changes are seen within 20 ms even with an empty heap.
constexpr int64_t kIdleWaitUs = 20000;

struct Packet {
	uint8_t data[kSlotBytes];
	uint32_t size;
	int direction; /* 0: from A to B, 1: from B to A */
	uint64_t due;
	// Tiebreak so that datagrams with equal due times leave in arrival order.
	uint64_t order;
};

uint64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int open_socket(const sockaddr_in6 *like, sockaddr_in6 *bound)
{
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int off = 0;
	setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	int size = 8 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	sockaddr_in6 address = {};
	address.sin6_family = AF_INET6;
	if (IN6_IS_ADDR_V4MAPPED(&like->sin6_addr)) {
		address.sin6_addr.s6_addr[10] = address.sin6_addr.s6_addr[11] = 0xFF;
		address.sin6_addr.s6_addr[12] = 127;
		address.sin6_addr.s6_addr[15] = 1;
	} else {
		address.sin6_addr = in6addr_loopback;
	}
	if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof address) != 0) {
		if (fd >= 0) close(fd);
		return -1;
	}
	socklen_t length = sizeof *bound;
	getsockname(fd, (sockaddr *)bound, &length);
	return fd;
}

} // namespace

struct UdpRelay {
	int fds[2]; /* 0 faces A, 1 faces B */
	sockaddr_in6 peers[2];
	sockaddr_in6 bound[2];
	std::mutex config_mutex;
	RelayConfig config;
	bool reseed;
	std::mt19937_64 random;
	std::vector<Packet> pool;
	std::vector<uint32_t> free_slots;
	std::vector<uint32_t> heap;
	uint64_t order;
	uint64_t link_free[2];
	std::mutex capture_mutex;
	uint8_t captured[2][RELAY_CAPTURE_SLOTS][RELAY_CAPTURE_BYTES];
	uint32_t captured_size[2][RELAY_CAPTURE_SLOTS];
	uint64_t captured_count[2];
	std::atomic<bool> stop;
	std::atomic<uint64_t> received, forwarded, dropped, duplicated, reordered, queue_drops;
	std::thread thread;

	// Heap comparator: push_heap with a "later than" test keeps the earliest due, lowest order
	// packet at heap.front().
	bool later(uint32_t x, uint32_t y) const
	{
		const Packet &a = pool[x], &b = pool[y];
		return a.due != b.due ? a.due > b.due : a.order > b.order;
	}

	void schedule(uint32_t slot)
	{
		heap.push_back(slot);
		std::push_heap(heap.begin(), heap.end(),
		               [this](uint32_t a, uint32_t b) { return later(a, b); });
	}

	// Drains the socket until recv fails. The free slot is only peeked, and popped once the
	// datagram is kept, so a dropped datagram's slot is reused on the next read.
	void take(int direction, const RelayConfig &cfg)
	{
		for (;;) {
			if (free_slots.empty()) {
				uint8_t sink[kSlotBytes];
				if (recv(fds[direction], sink, sizeof sink, MSG_DONTWAIT) < 0) return;
				received++;
				queue_drops++;
				continue;
			}
			uint32_t slot = free_slots.back();
			Packet &p = pool[slot];
			ssize_t n = recv(fds[direction], p.data, sizeof p.data, MSG_DONTWAIT);
			if (n < 0) return;
			received++;
			std::uniform_real_distribution<double> unit(0.0, 1.0);
			if (cfg.blackhole || unit(random) < cfg.loss) {
				dropped++;
				continue;
			}
			uint64_t now = now_us();
			uint64_t base = now;
			if (cfg.rate_bps > 0) {
				// link_free is when this direction's link finishes its last datagram; e.g. 1000
				// bytes at rate_bps 1e6 occupy it for 8000 µs, and a start more than queue_us away
				// is a tail drop.
				uint64_t start = std::max(now, link_free[direction]);
				if (start - now > cfg.queue_us) {
					queue_drops++;
					continue;
				}
				link_free[direction] =
				        start + (uint64_t)((double)n * 8.0 * 1e6 / cfg.rate_bps);
				base = link_free[direction];
			}
			uint64_t due = base + cfg.delay_us;
			// Adds 0 to jitter_us inclusive.
			if (cfg.jitter_us) due += random() % (cfg.jitter_us + 1);
			if (cfg.reorder > 0 && unit(random) < cfg.reorder) {
				due += cfg.reorder_us;
				reordered++;
			}
			free_slots.pop_back();
			p.size = (uint32_t)n;
			p.direction = direction;
			p.due = due;
			p.order = order++;
			schedule(slot);
			// A duplicate needs a second free slot; without one the datagram is sent once and not
			// counted.
			if (cfg.duplicate > 0 && unit(random) < cfg.duplicate && !free_slots.empty()) {
				uint32_t copy = free_slots.back();
				free_slots.pop_back();
				Packet &q = pool[copy];
				memcpy(q.data, p.data, p.size);
				q.size = p.size;
				q.direction = direction;
				q.due = due + kDuplicateGapUs;
				q.order = order++;
				schedule(copy);
				duplicated++;
			}
		}
	}

	// Reseeding happens here, on the relay thread, which alone uses the generator.
	void run()
	{
		while (!stop.load()) {
			RelayConfig cfg;
			{
				std::lock_guard<std::mutex> lock(config_mutex);
				cfg = config;
				if (reseed) {
					random.seed(cfg.seed);
					reseed = false;
				}
			}
			int64_t wait = kIdleWaitUs;
			// Sleeps until the earliest due time, e.g. 3000 µs ahead gives a 3 ms timeout, an
			// overdue head gives 0.
			if (!heap.empty())
				wait = std::clamp<int64_t>(
				        (int64_t)pool[heap.front()].due - (int64_t)now_us(), 0, kIdleWaitUs);
			pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
			timespec ts = {(time_t)(wait / 1000000), (long)(wait % 1000000) * 1000};
			if (ppoll(p, 2, &ts, nullptr) > 0) {
				for (int d = 0; d < 2; d++)
					if (p[d].revents & POLLIN) take(d, cfg);
			}
			uint64_t now = now_us();
			while (!heap.empty() && pool[heap.front()].due <= now) {
				std::pop_heap(heap.begin(), heap.end(),
				              [this](uint32_t a, uint32_t b) { return later(a, b); });
				uint32_t slot = heap.back();
				heap.pop_back();
				Packet &pk = pool[slot];
				int out = 1 - pk.direction;
				if (sendto(fds[out], pk.data, pk.size, MSG_NOSIGNAL,
				           (const sockaddr *)&peers[out],
				           sizeof peers[out]) == (ssize_t)pk.size) {
					forwarded++;
					std::lock_guard<std::mutex> lock(capture_mutex);
					// Ring index: the 33rd forward (count 32) overwrites slot 0, the oldest kept.
					uint32_t at = (uint32_t)(captured_count[pk.direction]++ %
					                         RELAY_CAPTURE_SLOTS);
					memcpy(captured[pk.direction][at], pk.data, pk.size);
					captured_size[pk.direction][at] = pk.size;
				} else {
					// A failed or short sendto counts as a drop; the slot is freed either way.
					dropped++;
				}
				free_slots.push_back(slot);
			}
		}
	}
};

UdpRelay *relay_start(const sockaddr_in6 *a, const sockaddr_in6 *b, const RelayConfig *config)
{
	// The () value-initializes, so counters, order, link_free and capture counts start at zero.
	UdpRelay *relay = new UdpRelay();
	relay->peers[0] = *a;
	relay->peers[1] = *b;
	relay->fds[0] = open_socket(a, &relay->bound[0]);
	relay->fds[1] = open_socket(b, &relay->bound[1]);
	if (relay->fds[0] < 0 || relay->fds[1] < 0) {
		for (int fd : relay->fds)
			if (fd >= 0) close(fd);
		delete relay;
		return nullptr;
	}
	relay->config = config ? *config : RelayConfig{};
	relay->random.seed(relay->config.seed);
	relay->pool.resize(kSlots);
	relay->free_slots.reserve(kSlots);
	// Pushed in descending order so the first slot taken is 0.
	for (uint32_t i = kSlots; i > 0; i--)
		relay->free_slots.push_back(i - 1);
	relay->heap.reserve(kSlots);
	// Started last, once every field the thread reads is set.
	relay->thread = std::thread([relay] { relay->run(); });
	return relay;
}

sockaddr_in6 relay_address_for_a(const UdpRelay *relay)
{
	return relay->bound[0];
}
sockaddr_in6 relay_address_for_b(const UdpRelay *relay)
{
	return relay->bound[1];
}

void relay_set_config(UdpRelay *relay, const RelayConfig *config)
{
	std::lock_guard<std::mutex> lock(relay->config_mutex);
	// Only a changed seed restarts the generator; resending the same seed keeps its position.
	relay->reseed = relay->config.seed != config->seed;
	relay->config = *config;
}

RelayStats relay_stats(UdpRelay *relay)
{
	return {relay->received.load(),   relay->forwarded.load(), relay->dropped.load(),
	        relay->duplicated.load(), relay->reordered.load(), relay->queue_drops.load()};
}

void relay_stop(UdpRelay **handle)
{
	UdpRelay *relay = handle ? *handle : nullptr;
	if (!relay) return;
	*handle = nullptr;
	relay->stop.store(true);
	relay->thread.join();
	close(relay->fds[0]);
	close(relay->fds[1]);
	delete relay;
}

uint32_t relay_captured(UdpRelay *relay, int direction, uint8_t (*out)[RELAY_CAPTURE_BYTES], uint32_t *sizes,
                        uint32_t max)
{
	std::lock_guard<std::mutex> lock(relay->capture_mutex);
	uint64_t total = relay->captured_count[direction];
	uint32_t n = (uint32_t)std::min<uint64_t>({total, (uint64_t)RELAY_CAPTURE_SLOTS, (uint64_t)max});
	for (uint32_t i = 0; i < n; i++) {
		// Copies the newest n oldest first: with total 40 and n 32, indices 8 through 39 mod 32,
		// starting at slot 8.
		uint32_t at = (uint32_t)((total - n + i) % RELAY_CAPTURE_SLOTS);
		memcpy(out[i], relay->captured[direction][at], relay->captured_size[direction][at]);
		sizes[i] = relay->captured_size[direction][at];
	}
	return n;
}
