// Push/pop pairs per second through a VYR_Queue between one producer and one consumer thread,
// against a plain mutex + condition-variable ring measured in the same run.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vyr/containers.h"

namespace
{

// Each run moves 2,000,000 items, and each item carries its own index so that the consumer can
// check the order in which items arrive.
constexpr uint32_t kItems = 2000000;
// This ring capacity is shared by both VYR_Queue runs and by the reference ring, so each producer
// stalls once 100 items are waiting.
constexpr uint32_t kSlots = 100;
constexpr uint32_t kSlotBytes = 32; // one client event record
// main keeps the highest rate each variant reaches over these three rounds.
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_buffers()
{
	// Only the first four bytes of each 32-byte slot hold the index, but each push declares all
	// kSlotBytes, so every pair moves a full record.
	VYR_Queue *queue = VYR_QueueCreate(kSlots, kSlotBytes);
	// The clock starts before the producer thread is created, so thread start-up counts in the
	// elapsed time.
	auto start = Clock::now();
	std::thread producer([queue] {
		for (uint32_t i = 0; i < kItems; i++) {
			void *buffer;
			while (!(buffer = VYR_QueueAcquireBuffer(queue)))
				std::this_thread::yield(); // full: the benchmark keeps the item instead of
				                           // dropping it
			memcpy(buffer, &i, sizeof i);
			VYR_QueuePush(queue, kSlotBytes);
		}
	});
	uint32_t expected = 0;
	while (expected < kItems) {
		void *buffer;
		uint32_t size;
		// If a pop waits 1000 without an item, the loop ends early and expected stays below
		// kItems, so the run reports 0.
		if (!VYR_QueuePop(queue, 1000, &buffer, &size)) break;
		uint32_t value;
		memcpy(&value, buffer, sizeof value);
		// The value is copied out before the buffer goes back to the queue.
		VYR_QueueReleaseBuffer(queue);
		// expected is incremented even on a mismatch, so the message prints expected - 1, which is
		// the index that was being checked.
		if (value != expected++) {
			fprintf(stderr, "queue_bench: item %u arrived as %u\n", expected - 1, value);
			break;
		}
	}
	producer.join();
	double elapsed = seconds_since(start);
	VYR_QueueDestroy(&queue);
	// The result is pairs per second, or 0 for a short run, which main's max discards.
	return expected == kItems ? kItems / elapsed : 0;
}

double run_pointers()
{
	// An item size of 0 makes the queue hold pointers only. The producer passes &items[i], which
	// stays valid because the vector is sized up front and never grows.
	VYR_Queue *queue = VYR_QueueCreate(kSlots, 0);
	std::vector<uint32_t> items(kItems);
	auto start = Clock::now();
	std::thread producer([&] {
		for (uint32_t i = 0; i < kItems; i++) {
			items[i] = i;
			while (!VYR_QueuePushPtr(queue, &items[i], sizeof(uint32_t)))
				std::this_thread::yield();
		}
	});
	uint32_t received = 0;
	while (received < kItems) {
		void *pointer;
		if (!VYR_QueuePopPtr(queue, 1000, &pointer, nullptr)) break;
		received++;
	}
	producer.join();
	double elapsed = seconds_since(start);
	VYR_QueueDestroy(&queue);
	return received == kItems ? kItems / elapsed : 0;
}

// Reference: the obvious bounded ring under one mutex with two condition variables.
double run_reference()
{
	// The oldest item sits at head, and the next write goes to (head + count) % kSlots. For
	// example, with head 98 and count 5, the write lands in slot 3.
	std::vector<std::vector<uint8_t>> slots(kSlots, std::vector<uint8_t>(kSlotBytes));
	uint32_t head = 0, count = 0;
	std::mutex mutex;
	std::condition_variable not_empty, not_full;
	auto start = Clock::now();
	std::thread producer([&] {
		for (uint32_t i = 0; i < kItems; i++) {
			std::unique_lock<std::mutex> lock(mutex);
			// The predicate is checked again after every wake-up, so a spurious wake-up cannot
			// overfill the ring.
			not_full.wait(lock, [&] { return count < kSlots; });
			memcpy(slots[(head + count) % kSlots].data(), &i, sizeof i);
			count++;
			not_empty.notify_one();
		}
	});
	uint32_t expected = 0;
	while (expected < kItems) {
		std::unique_lock<std::mutex> lock(mutex);
		not_empty.wait(lock, [&] { return count > 0; });
		uint32_t value;
		memcpy(&value, slots[head].data(), sizeof value);
		head = (head + 1) % kSlots;
		count--;
		not_full.notify_one();
		if (value != expected++) break;
	}
	producer.join();
	return kItems / seconds_since(start);
}

} // namespace

int main()
{
	double buffers = 0, pointers = 0, reference = 0;
	for (int round = 0; round < kRounds; round++) {
		// Each round runs the three variants one after another, so the best of each is taken from
		// interleaved runs.
		buffers = std::max(buffers, run_buffers());
		pointers = std::max(pointers, run_pointers());
		reference = std::max(reference, run_reference());
	}
	printf("queue_bench: %u items, %u slots of %u bytes, best of %d rounds\n", kItems, kSlots, kSlotBytes,
	       kRounds);
	printf("  VYR_Queue acquire/push + pop/release : %12.0f pairs/s\n", buffers);
	printf("  VYR_Queue push-pointer + pop-pointer : %12.0f pairs/s\n", pointers);
	printf("  mutex + condvar ring (reference)     : %12.0f pairs/s\n", reference);
	// A ratio above 1 means the buffer variant moved more pairs per second than the mutex ring.
	printf("  ratio buffers/reference              : %12.2f\n", reference > 0 ? buffers / reference : 0);
	// Only the two VYR_Queue variants decide the exit status. It is 1 only when one of them
	// returned 0 in every round.
	return buffers > 0 && pointers > 0 ? 0 : 1;
}
