// test-labels: slow integration threads
// The torture matrix: loss from 1 to 30%, 25% reordering, 5% duplication and blackholes of 2 and
// 5 s, ten seeds each, through the lossy relay on loopback. Every message must arrive once, whole
// and in order. The seeds of a case run in parallel so that the matrix takes well under a minute
// or two of wall time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dru.h"
#include "loopback.h"
#include "udp_relay.h"
#include "vyr/bytes.h"

using namespace tovrin;

namespace
{

const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
constexpr uint32_t kSeeds = 10;
constexpr uint32_t kMessages = 40;
constexpr uint32_t kChannelsUsed = 2;

struct Case {
	const char *name;
	double loss, reorder, duplicate;
	uint32_t blackhole_ms; // once, a little after the start
};

// Sizes run from 1 to 7000 and differ per channel and index, so header plus body always fit the
// 8000-byte body and 8100-byte read buffers; for example, channel 1 index 2 gives 1 + (5426 + 577)
// % 7000 = 6004.
uint32_t size_of(uint32_t channel, uint32_t index)
{
	return 1 + (index * 2713 + channel * 577) % 7000;
}

uint8_t byte_of(uint32_t channel, uint32_t index, uint32_t offset)
{
	// The offset >> 8 term shifts the pattern every 256 bytes, so a misplaced block of 256 bytes
	// does not match by chance.
	return static_cast<uint8_t>(channel * 13 + index * 7 + offset * 31 + (offset >> 8));
}

// One seed of a case: an empty string when everything arrived once, intact and in order.
std::string run(const Case &k, uint64_t seed)
{
	sockaddr_in6 a_addr, b_addr;
	int fa = loopback_socket(&a_addr), fb = loopback_socket(&b_addr);
	RelayConfig path;
	path.loss = k.loss;
	path.reorder = k.reorder;
	path.duplicate = k.duplicate;
	path.delay_us = 1000;
	path.seed = seed;
	UdpRelay *relay = relay_start(&a_addr, &b_addr, &path);
	if (!relay) return "relay";
	sockaddr_in6 to_b = relay_address_for_a(relay), to_a = relay_address_for_b(relay);
	DruTuning tuning = dru_tuning_adaptive();
	tuning.silence_ms = 30000; // longer than any blackhole
	DruContext *a = nullptr, *b = nullptr;
	dru_create(fa, &to_b, nullptr, kKey, "pw", &tuning, &a);
	dru_create(fb, &to_a, nullptr, kKey, "pw", &tuning, &b);
	// Both threads of each channel share failed, so one failure stops every sender early; why is
	// set only after all threads are joined.
	std::atomic<bool> failed{false};
	std::string why;
	std::vector<std::thread> threads;
	// Each channel gets one sender on a and one receiver on b, so a run has four threads and a
	// case has forty.
	for (uint32_t c = 0; c < kChannelsUsed; c++) {
		threads.emplace_back([&, c] {
			std::vector<uint8_t> body(8000);
			for (uint32_t i = 0; i < kMessages && !failed.load(); i++) {
				uint32_t size = size_of(c, i);
				for (uint32_t o = 0; o < size; o++)
					body[o] = byte_of(c, i, o);
				uint8_t header[4];
				// The message index travels big-endian in a 4-byte header, so the receiver can
				// tell a repeated or reordered message from the right one.
				vyr::put_be32(header, i);
				if (dru_write(a, c, header, 4, body.data(), size, 20000) != 0)
					failed.store(true);
			}
		});
		threads.emplace_back([&, c] {
			std::vector<uint8_t> buffer(8100);
			for (uint32_t i = 0; i < kMessages; i++) {
				uint32_t length = 0;
				int32_t status =
				        dru_read(b, c, buffer.data(), static_cast<uint32_t>(buffer.size()),
				                 &length, 30000);
				uint32_t size = size_of(c, i);
				// Exact length, index and every body byte must match in sequence; the first
				// mismatch ends the thread.
				bool intact = status == 0 && length == size + 4 &&
				              vyr::get_be32(buffer.data()) == i;
				for (uint32_t o = 0; intact && o < size; o++)
					intact = buffer[4 + o] == byte_of(c, i, o);
				if (!intact) {
					failed.store(true);
					return;
				}
			}
			// After all 40 messages, a read with zero timeout must find nothing, which catches a
			// duplicate delivered past the end.
			uint32_t length;
			if (dru_read(b, c, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, 0) !=
			    TOVRIN_NO_DATA)
				failed.store(true);
		});
	}
	// The relay goes dark 50 ms in, while traffic is flowing, and then gets back the unchanged
	// lossy config.
	if (k.blackhole_ms) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		RelayConfig dark = path;
		dark.blackhole = true;
		relay_set_config(relay, &dark);
		std::this_thread::sleep_for(std::chrono::milliseconds(k.blackhole_ms));
		relay_set_config(relay, &path);
	}
	// Joining must come before the status read and dru_free, because the threads still use a and
	// b.
	for (std::thread &t : threads)
		t.join();
	if (failed.load())
		why = "lost, damaged, repeated or out of order (status " + std::to_string(dru_status(a)) +
		      "/" + std::to_string(dru_status(b)) + ")";
	dru_free(&a);
	dru_free(&b);
	relay_stop(&relay);
	return why;
}

void run_cases(const std::vector<Case> &cases)
{
	for (const Case &k : cases) {
		// Each seed thread writes only its own slot, so results needs no lock; the seeds are 1000
		// to 1009.
		std::vector<std::string> results(kSeeds);
		std::vector<std::thread> seeds;
		for (uint32_t s = 0; s < kSeeds; s++)
			seeds.emplace_back([&, s] { results[s] = run(k, 1000 + s); });
		for (std::thread &t : seeds)
			t.join();
		for (uint32_t s = 0; s < kSeeds; s++)
			EXPECT_EQ("", results[s]) << k.name << ", seed " << 1000 + s;
	}
}

TEST(DruTorture, LossReorderingAndDuplicationDeliverEverythingOnceInOrder)
{
	// Fields are name, loss, reorder, duplicate and blackhole_ms; the last case combines all three
	// faults.
	run_cases({{"1% loss", 0.01, 0, 0, 0},
	           {"5% loss", 0.05, 0, 0, 0},
	           {"10% loss", 0.10, 0, 0, 0},
	           {"30% loss", 0.30, 0, 0, 0},
	           {"25% reordering", 0, 0.25, 0, 0},
	           {"5% duplication", 0, 0, 0.05, 0},
	           {"everything at once", 0.05, 0.25, 0.05, 0}});
}

TEST(DruTorture, BlackholesOfTwoAndFiveSecondsDeliverEverythingOnceInOrder)
{
	run_cases({{"2 s blackhole", 0.01, 0, 0, 2000}, {"5 s blackhole", 0.01, 0, 0, 5000}});
}

} // namespace
