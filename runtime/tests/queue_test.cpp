// test-labels: unit threads
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vyr/containers.h"

using vyr_test::wait_until;

namespace
{

// Pushes one 32-bit value through acquire/push; false when full.
bool push_value(VYR_Queue *queue, uint32_t value, uint32_t size = sizeof(uint32_t))
{
	void *buffer = VYR_QueueAcquireBuffer(queue);
	if (!buffer) return false;
	memcpy(buffer, &value, sizeof value);
	VYR_QueuePush(queue, size);
	return true;
}

// Pops one value with Pop (or PopLast) and releases it; -1 when nothing came.
int64_t pop_value(VYR_Queue *queue, int32_t wait_ms = 0, bool last = false, uint32_t *size_out = nullptr)
{
	void *buffer = nullptr;
	uint32_t size = 0;
	bool ok = last ? VYR_QueuePopLast(queue, wait_ms, &buffer, &size)
	               : VYR_QueuePop(queue, wait_ms, &buffer, &size);
	if (!ok) return -1;
	uint32_t value;
	memcpy(&value, buffer, sizeof value);
	VYR_QueueReleaseBuffer(queue);
	if (size_out) *size_out = size;
	return value;
}

TEST(Queue, FullQueueRefusesAndLeavesTheMutexUnlocked)
{
	VYR_Queue *queue = VYR_QueueCreate(2, 16);
	EXPECT_TRUE(push_value(queue, 1));
	EXPECT_TRUE(push_value(queue, 2));
	EXPECT_EQ(VYR_QueueAcquireBuffer(queue), nullptr);
	// Another producer is not locked out: it sees a full queue at once.
	std::atomic<int> outcome{-1};
	std::thread other([&] {
		int pointee = 0;
		outcome = VYR_QueuePushPtr(queue, &pointee, 4) ? 1 : 0;
	});
	ASSERT_TRUE(wait_until([&] { return outcome.load() != -1; }));
	other.join();
	EXPECT_EQ(outcome.load(), 0);
	// Nothing was overwritten.
	EXPECT_EQ(pop_value(queue), 1);
	EXPECT_TRUE(push_value(queue, 3));
	EXPECT_EQ(pop_value(queue), 2);
	EXPECT_EQ(pop_value(queue), 3);
	EXPECT_EQ(pop_value(queue), -1);
	VYR_QueueDestroy(&queue);
	EXPECT_EQ(queue, nullptr);
	VYR_QueueDestroy(&queue);
	VYR_QueueDestroy(nullptr);
}

TEST(Queue, PushOfSizeZeroQueuesNothingAndUnlocks)
{
	VYR_Queue *queue = VYR_QueueCreate(3, 8);
	void *first = VYR_QueueAcquireBuffer(queue);
	ASSERT_NE(first, nullptr);
	memset(first, 0xAB, 8);
	VYR_QueuePush(queue, 0);
	void *buffer = nullptr;
	EXPECT_FALSE(VYR_QueuePop(queue, 0, &buffer, nullptr));
	// Same slot again, and the mutex was released (a second acquire would deadlock otherwise).
	void *again = VYR_QueueAcquireBuffer(queue);
	EXPECT_EQ(again, first);
	VYR_QueuePush(queue, 8);
	uint32_t size = 0;
	ASSERT_TRUE(VYR_QueuePop(queue, 0, &buffer, &size));
	EXPECT_EQ(buffer, first);
	EXPECT_EQ(size, 8u);
	VYR_QueueReleaseBuffer(queue);
	VYR_QueueDestroy(&queue);
}

TEST(Queue, FifoOrderAndSizesAcrossManyWraps)
{
	VYR_Queue *queue = VYR_QueueCreate(3, 64);
	uint32_t next_in = 0, next_out = 0;
	for (int round = 0; round < 10; round++) {
		while (push_value(queue, next_in, 4 + next_in % 60))
			next_in++;
		EXPECT_EQ(next_in - next_out, 3u); // every slot holds an item when full
		for (int k = 0; k < 2; k++) {
			uint32_t size = 0;
			EXPECT_EQ(pop_value(queue, 0, false, &size), next_out);
			EXPECT_EQ(size, 4 + next_out % 60);
			next_out++;
		}
	}
	VYR_QueueDestroy(&queue);
}

TEST(Queue, PopLastSkipsStaleSlots)
{
	VYR_Queue *queue = VYR_QueueCreate(4, 4);
	// Start away from slot 0 so the skipped run wraps around the ring.
	for (uint32_t v : {100u, 101u})
		ASSERT_TRUE(push_value(queue, v));
	EXPECT_EQ(pop_value(queue), 100);
	EXPECT_EQ(pop_value(queue), 101);
	for (uint32_t v : {1u, 2u, 3u})
		ASSERT_TRUE(push_value(queue, v));
	void *buffer = nullptr;
	uint32_t size = 0;
	ASSERT_TRUE(VYR_QueuePopLast(queue, 0, &buffer, &size));
	uint32_t value;
	memcpy(&value, buffer, 4);
	EXPECT_EQ(value, 3u);
	// The two stale slots are free again already: three pushes fit besides the held slot.
	for (uint32_t v : {4u, 5u, 6u})
		EXPECT_TRUE(push_value(queue, v));
	EXPECT_FALSE(push_value(queue, 7));
	VYR_QueueReleaseBuffer(queue);
	for (uint32_t v : {4u, 5u, 6u})
		EXPECT_EQ(pop_value(queue), v);
	EXPECT_EQ(pop_value(queue), -1);
	// A single filled slot is simply returned.
	ASSERT_TRUE(push_value(queue, 9));
	EXPECT_EQ(pop_value(queue, 0, true), 9);
	EXPECT_EQ(pop_value(queue, 0, true), -1);
	// A completely full ring: the newest item wins and everything is free afterwards.
	for (uint32_t v : {20u, 21u, 22u, 23u})
		ASSERT_TRUE(push_value(queue, v));
	EXPECT_EQ(pop_value(queue, 0, true), 23);
	for (uint32_t v : {30u, 31u, 32u, 33u})
		EXPECT_TRUE(push_value(queue, v));
	VYR_QueueDestroy(&queue);
}

TEST(Queue, PopWaitsAsAsked)
{
	VYR_Queue *queue = VYR_QueueCreate(2, 4);
	uint64_t start = VYR_Timestamp();
	EXPECT_EQ(pop_value(queue, 0), -1);
	EXPECT_LT(VYR_TimeDiff(start, VYR_Timestamp()), 50.0f);
	start = VYR_Timestamp();
	EXPECT_EQ(pop_value(queue, 40), -1);
	EXPECT_GE(VYR_TimeDiff(start, VYR_Timestamp()), 35.0f);

	// A negative wait returns only once an item arrives.
	std::atomic<int64_t> got{-2};
	std::thread consumer([&] { got = pop_value(queue, -1); });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(got.load(), -2);
	ASSERT_TRUE(push_value(queue, 77));
	consumer.join();
	EXPECT_EQ(got.load(), 77);
	VYR_QueueDestroy(&queue);
}

TEST(Queue, PointersRoundTripAndFullIsReported)
{
	VYR_Queue *queue = VYR_QueueCreate(2, 0); // slot bytes become 4... and must hold a pointer
	char a[] = "alpha", b[] = "bravo", c[] = "charlie";
	EXPECT_TRUE(VYR_QueuePushPtr(queue, a, sizeof a));
	EXPECT_TRUE(VYR_QueuePushPtr(queue, b, sizeof b));
	EXPECT_FALSE(VYR_QueuePushPtr(queue, c, sizeof c));
	void *pointer = nullptr;
	uint32_t size = 0;
	ASSERT_TRUE(VYR_QueuePopPtr(queue, 0, &pointer, &size));
	EXPECT_EQ(pointer, a);
	EXPECT_EQ(size, sizeof a);
	EXPECT_TRUE(VYR_QueuePushPtr(queue, c, sizeof c)); // PopPtr released the slot
	ASSERT_TRUE(VYR_QueuePopPtr(queue, 0, &pointer, nullptr));
	EXPECT_EQ(pointer, b);
	ASSERT_TRUE(VYR_QueuePopPtr(queue, 0, &pointer, &size));
	EXPECT_EQ(pointer, c);
	EXPECT_EQ(size, sizeof c);
	EXPECT_FALSE(VYR_QueuePopPtr(queue, 0, &pointer, &size));
	VYR_QueueDestroy(&queue);
}

std::vector<void *> freed;
void record_free(void *p)
{
	freed.push_back(p);
}

TEST(Queue, FlushFreesOnlyPointerSlots)
{
	VYR_Queue *queue = VYR_QueueCreate(4, 16);
	int a = 0, b = 0;
	freed.clear();
	ASSERT_TRUE(VYR_QueuePushPtr(queue, &a, 4));
	ASSERT_TRUE(push_value(queue, 0xDEADBEEF));
	ASSERT_TRUE(VYR_QueuePushPtr(queue, &b, 4));
	VYR_QueueFlush(queue, record_free);
	EXPECT_EQ(freed, (std::vector<void *>{&a, &b}));
	EXPECT_EQ(pop_value(queue), -1);
	// All four slots are free again; slots that held pointers are plain buffers now.
	for (uint32_t v = 0; v < 4; v++)
		ASSERT_TRUE(push_value(queue, v));
	EXPECT_FALSE(push_value(queue, 4));
	freed.clear();
	VYR_QueueFlush(queue, record_free);
	EXPECT_TRUE(freed.empty());
	// Without a free function the pointers are just dropped.
	ASSERT_TRUE(VYR_QueuePushPtr(queue, &a, 4));
	VYR_QueueFlush(queue, nullptr);
	EXPECT_EQ(pop_value(queue), -1);
	VYR_QueueFlush(queue, record_free); // empty queue: nothing to do
	EXPECT_TRUE(freed.empty());
	VYR_QueueDestroy(&queue);
}

// Several producers, one consumer: every item arrives exactly once and each producer's items in
// order, while the small queue keeps running full.
TEST(Queue, SeveralProducersOneConsumerLoseNothing)
{
	constexpr uint32_t kProducers = 4, kItems = 5000;
	for (bool pointers : {false, true}) {
		VYR_Queue *queue = VYR_QueueCreate(8, 8);
		std::vector<uint32_t> items(kProducers * kItems);
		std::vector<std::thread> producers;
		std::atomic<uint32_t> drops{0};
		for (uint32_t p = 0; p < kProducers; p++)
			producers.emplace_back([&, p] {
				for (uint32_t i = 0; i < kItems; i++) {
					uint32_t id = p * kItems + i;
					items[id] = id;
					for (;;) {
						bool ok = pointers ? VYR_QueuePushPtr(queue, &items[id], 4)
						                   : push_value(queue, id);
						if (ok) break;
						drops++;
						std::this_thread::yield();
					}
				}
			});
		std::vector<int> seen(kProducers * kItems, 0);
		std::vector<int64_t> last(kProducers, -1);
		uint32_t received = 0, out_of_order = 0;
		while (received < kProducers * kItems) {
			int64_t id;
			if (pointers) {
				void *pointer = nullptr;
				uint32_t size = 0;
				if (!VYR_QueuePopPtr(queue, 5000, &pointer, &size)) break;
				id = *static_cast<uint32_t *>(pointer);
			} else {
				id = pop_value(queue, 5000);
				if (id < 0) break;
			}
			seen[id]++;
			uint32_t p = uint32_t(id) / kItems;
			if (int64_t(id) <= last[p]) out_of_order++;
			last[p] = id;
			received++;
		}
		for (auto &t : producers)
			t.join();
		EXPECT_EQ(received, kProducers * kItems) << (pointers ? "pointers" : "buffers");
		EXPECT_EQ(out_of_order, 0u);
		uint32_t wrong = 0;
		for (int s : seen)
			wrong += s != 1;
		EXPECT_EQ(wrong, 0u);
		VYR_QueueDestroy(&queue);
	}
}

// A consumer that only wants the newest item sees strictly increasing values.
TEST(Queue, PopLastUnderLoadOnlyMovesForward)
{
	VYR_Queue *queue = VYR_QueueCreate(4, 4);
	constexpr uint32_t kItems = 20000;
	std::thread producer([&] {
		for (uint32_t i = 1; i <= kItems; i++)
			while (!push_value(queue, i))
				std::this_thread::yield();
	});
	int64_t last = 0;
	uint32_t backwards = 0;
	while (last < kItems) {
		int64_t v = pop_value(queue, 5000, true);
		if (v < 0) break;
		if (v <= last) backwards++;
		last = v;
	}
	producer.join();
	EXPECT_EQ(last, kItems);
	EXPECT_EQ(backwards, 0u);
	VYR_QueueDestroy(&queue);
}

TEST(Waitable, TwoSignalsWakeOnce)
{
	VYR_Waitable *w = VYR_WaitableCreate();
	EXPECT_FALSE(VYR_WaitableWait(w, 0));
	VYR_WaitableSignal(w);
	VYR_WaitableSignal(w);
	EXPECT_TRUE(VYR_WaitableWait(w, 0));
	EXPECT_FALSE(VYR_WaitableWait(w, 0));
	uint64_t start = VYR_Timestamp();
	EXPECT_FALSE(VYR_WaitableWait(w, 30));
	EXPECT_GE(VYR_TimeDiff(start, VYR_Timestamp()), 25.0f);
	VYR_WaitableDestroy(&w);
	EXPECT_EQ(w, nullptr);
}

TEST(Waitable, SignalFromAnotherThreadEndsAnUnboundedWait)
{
	VYR_Waitable *w = VYR_WaitableCreate();
	std::atomic<int> result{-1};
	std::thread waiter([&] {
		bool got = false;
		// Spurious wake-ups return false; a real signal is not lost between two waits.
		while (!got)
			got = VYR_WaitableWait(w, -1);
		result = 1;
	});
	VYR_WaitableSignal(w);
	waiter.join();
	EXPECT_EQ(result.load(), 1);
	VYR_WaitableDestroy(&w);
}

} // namespace

// Polling an empty queue without waiting (the main loop does it every turn for the SDK's events)
// must not put the thread to sleep: a wait of 0 ms has expired before it begins.
TEST(Waitable, PollingAnEmptyQueueNeverSleeps)
{
	auto voluntary_switches = [] {
		FILE *status = fopen("/proc/thread-self/status", "r");
		long count = -1;
		char line[256];
		while (status && fgets(line, sizeof line, status))
			if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
		if (status) fclose(status);
		return count;
	};
	VYR_Queue *queue = VYR_QueueCreate(4, 16);
	const long before = voluntary_switches();
	ASSERT_GE(before, 0);
	void *buffer = nullptr;
	int taken = 0;
	for (int i = 0; i < 2000; i++)
		taken += VYR_QueuePop(queue, 0, &buffer, nullptr) ? 1 : 0;
	const long after = voluntary_switches();
	EXPECT_EQ(0, taken);
	// A few switches may come from elsewhere (the scheduler, a page fault); one per poll would be 2000.
	EXPECT_LT(after - before, 50);
	// A push is still seen by the next poll without waiting.
	void *slot = VYR_QueueAcquireBuffer(queue);
	ASSERT_NE(nullptr, slot);
	memcpy(slot, "x", 2);
	VYR_QueuePush(queue, 2);
	ASSERT_TRUE(VYR_QueuePop(queue, 0, &buffer, nullptr));
	EXPECT_STREQ("x", static_cast<char *>(buffer));
	VYR_QueueReleaseBuffer(queue);
	VYR_QueueDestroy(&queue);
}
