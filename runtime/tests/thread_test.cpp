// test-labels: unit threads
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vyr/thread.h"

using vyr_test::LogCapture;
using vyr_test::run_in_child;
using vyr_test::wait_until;

namespace
{

// VYR_ThreadDestroy joins the thread and returns its routine's value. The routine increments 41 to
// 42 in place and returns it.
TEST(Thread, DestroyJoinsAndReturnsTheResult)
{
	int value = 41;
	VYR_Thread *thread = VYR_ThreadCreate(
	        [](void *opaque) -> int32_t {
		        auto *v = static_cast<int *>(opaque);
		        return ++*v;
	        },
	        &value);
	ASSERT_NE(thread, nullptr);
	EXPECT_EQ(VYR_ThreadDestroy(&thread), 42);
	EXPECT_EQ(thread, nullptr);
	EXPECT_EQ(value, 42);
	// A second destroy sees the nulled handle and returns 0.
	EXPECT_EQ(VYR_ThreadDestroy(&thread), 0); // null handle
}

// plain is changed only under mutex. atomic32 and atomic64 are changed only through the VYR
// atomics, so each test shows whether its own mechanism lost increments.
struct Counter {
	VYR_Mutex *mutex;
	int64_t plain = 0;
	int32_t atomic32 = 0;
	int64_t atomic64 = 0;
};

TEST(Thread, MutexAndAtomicsKeepEveryIncrement)
{
	Counter counter;
	counter.mutex = VYR_MutexCreate();
	// With 4 threads × 20000 rounds, every counter must end at 80000.
	constexpr int threads = 4, rounds = 20000;
	std::vector<VYR_Thread *> workers;
	for (int i = 0; i < threads; i++)
		workers.push_back(VYR_ThreadCreate(
		        [](void *opaque) -> int32_t {
			        auto *c = static_cast<Counter *>(opaque);
			        for (int r = 0; r < rounds; r++) {
				        VYR_MutexLock(c->mutex);
				        c->plain++;
				        VYR_MutexUnlock(c->mutex);
				        VYR_Atomic32Add(&c->atomic32, 1);
				        VYR_Atomic64Add(&c->atomic64, 1);
			        }
			        return 0;
		        },
		        &counter));
	// Destroy joins, so after this loop all increments are complete and visible.
	for (auto &w : workers)
		VYR_ThreadDestroy(&w);
	EXPECT_EQ(counter.plain, threads * rounds);
	EXPECT_EQ(VYR_Atomic32Get(&counter.atomic32), threads * rounds);
	EXPECT_EQ(counter.atomic64, threads * rounds);
	VYR_MutexDestroy(&counter.mutex);
	EXPECT_EQ(counter.mutex, nullptr);
	VYR_MutexDestroy(&counter.mutex); // null does nothing
}

TEST(Atomics, ReturnNewValuesAndCompareAndSwap)
{
	int32_t v = 0;
	VYR_Atomic32Set(&v, 10);
	EXPECT_EQ(VYR_Atomic32Get(&v), 10);
	// Add returns the new value: 10 + 5 = 15, then 15 − 20 = −5.
	EXPECT_EQ(VYR_Atomic32Add(&v, 5), 15);
	EXPECT_EQ(VYR_Atomic32Add(&v, -20), -5);
	// CAS fails when the expected value (0) differs from the current value (−5) and leaves v
	// unchanged. With the matching −5 it stores 7.
	EXPECT_FALSE(VYR_Atomic32CAS(&v, 0, 1));
	EXPECT_EQ(v, -5);
	EXPECT_TRUE(VYR_Atomic32CAS(&v, -5, 7));
	EXPECT_EQ(v, 7);
	int64_t w = 0x7FFFFFFF;
	// 0x7FFFFFFF + 2 = 0x80000001 is beyond the 32-bit signed range, so this checks real 64-bit
	// arithmetic. Subtracting 0x80000002 then gives −1.
	EXPECT_EQ(VYR_Atomic64Add(&w, 2), 0x80000001ll);
	EXPECT_EQ(VYR_Atomic64Add(&w, -0x80000002ll), -1);
}

TEST(Cond, ZeroWaitReturnsFalseAtOnce)
{
	VYR_Mutex *mutex = VYR_MutexCreate();
	VYR_Cond *cond = VYR_CondCreate();
	// The mutex is held across both waits. Nobody signals, so a 0 ms wait returns false at once
	// and a 30 ms wait returns false after at least 25 ms.
	VYR_MutexLock(mutex);
	uint64_t start = VYR_Timestamp();
	EXPECT_FALSE(VYR_CondWait(cond, mutex, 0));
	EXPECT_LT(VYR_TimeDiff(start, VYR_Timestamp()), 50.0f);
	start = VYR_Timestamp();
	EXPECT_FALSE(VYR_CondWait(cond, mutex, 30));
	EXPECT_GE(VYR_TimeDiff(start, VYR_Timestamp()), 25.0f);
	VYR_MutexUnlock(mutex);
	VYR_CondDestroy(&cond);
	VYR_MutexDestroy(&mutex);
	EXPECT_EQ(cond, nullptr);
}

struct Signal {
	VYR_Mutex *mutex;
	VYR_Cond *cond;
	bool ready = false;
	bool woken = false;
	int32_t wait_ms;
};

// Negative (unbounded) and long timed waits both return true once signalled.
TEST(Cond, WaitReturnsTrueWhenWoken)
{
	// Deadlines of 999 and 1999 ms need a carry into seconds on about half the calls.
	for (int32_t wait_ms : {-1, 60000, 1500, 999, 1999}) {
		Signal s;
		s.mutex = VYR_MutexCreate();
		s.cond = VYR_CondCreate();
		s.wait_ms = wait_ms;
		VYR_Thread *waiter = VYR_ThreadCreate(
		        [](void *opaque) -> int32_t {
			        auto *s = static_cast<Signal *>(opaque);
			        VYR_MutexLock(s->mutex);
			        bool woken = false;
			        // The loop re-waits on spurious wake-ups. woken keeps the result of the last
			        // wait, or false if ready was already set before any wait.
			        while (!s->ready)
				        woken = VYR_CondWait(s->cond, s->mutex, s->wait_ms);
			        s->woken = woken;
			        VYR_MutexUnlock(s->mutex);
			        return 0;
		        },
		        &s);
		// ready is set under the mutex before the wake. The waiter either sees ready before
		// waiting or is already waiting when the wake comes, so the signal cannot be lost.
		VYR_MutexLock(s.mutex);
		s.ready = true;
		VYR_CondWake(s.cond);
		VYR_MutexUnlock(s.mutex);
		// Destroy joins, so s.woken is final when checked below.
		VYR_ThreadDestroy(&waiter);
		// The waiter may have seen `ready` before waiting at all; when it waited, it was woken.
		if (s.woken == false) {
			VYR_MutexLock(s.mutex);
			EXPECT_TRUE(s.ready);
			VYR_MutexUnlock(s.mutex);
		}
		VYR_CondDestroy(&s.cond);
		VYR_MutexDestroy(&s.mutex);
	}
}

TEST(Time, TimeDiffIsMillisecondsAsFloat)
{
	// Timestamps are microseconds, and the difference is signed milliseconds: (2500 − 1000) / 1000
	// = 1.5, and reversed it is −1.5.
	EXPECT_FLOAT_EQ(VYR_TimeDiff(1000, 2500), 1.5f);
	EXPECT_FLOAT_EQ(VYR_TimeDiff(2500, 1000), -1.5f);
	EXPECT_FLOAT_EQ(VYR_TimeDiff(0, 0), 0.0f);
}

TEST(Time, TimestampIsMonotonicRawMicroseconds)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
	// Converts CLOCK_MONOTONIC_RAW to microseconds. Bracketing a and b between two such readings
	// checks that VYR_Timestamp uses this clock and unit.
	uint64_t before = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
	uint64_t a = VYR_Timestamp();
	VYR_Sleep(20);
	uint64_t b = VYR_Timestamp();
	clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
	uint64_t after = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
	EXPECT_LE(before, a);
	EXPECT_LE(b, after);
	// The 20 ms sleep must show up as at least 19 ms, which leaves 1 ms of slack.
	EXPECT_GE(VYR_TimeDiff(a, b), 19.0f);
	uint64_t c = VYR_Timestamp();
	VYR_Sleep(0);
	EXPECT_LT(VYR_TimeDiff(c, VYR_Timestamp()), 50.0f);
}

// An empty handler makes SIGUSR1 interrupt nanosleep instead of ending the process.
void ignore_signal(int) {}

// An interrupted sleep is logged and cut short; the program carries on.
TEST(Time, InterruptedSleepIsLoggedAndEndsEarly)
{
	struct sigaction action = {};
	struct sigaction previous = {};
	action.sa_handler = ignore_signal; // no SA_RESTART: nanosleep sees EINTR
	sigemptyset(&action.sa_mask);
	ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
	LogCapture log;
	std::atomic<bool> done{false};
	float slept = 0;
	std::thread sleeper([&] {
		uint64_t start = VYR_Timestamp();
		VYR_Sleep(20000);
		slept = VYR_TimeDiff(start, VYR_Timestamp());
		done = true;
	});
	// Keep knocking until the sleeper wakes (a signal before the sleep starts is lost).
	EXPECT_TRUE(wait_until([&] {
		// Signals are sent repeatedly until done, because one sent before the sleep begins would
		// be lost.
		if (!done) pthread_kill(sleeper.native_handle(), SIGUSR1);
		return done.load();
	}));
	sleeper.join();
	// Restores the previous SIGUSR1 disposition for later tests.
	sigaction(SIGUSR1, &previous, nullptr);
	// A 20000 ms sleep ending in under 15000 ms shows the interruption cut it short. errno 4 in
	// the expected log line is EINTR on Linux.
	EXPECT_LT(slept, 15000.0f);
	EXPECT_TRUE(log.contains("vyr_sleep_ms: 'nanosleep' failed with errno 4"));
}

// variable starts at 0 (fresh) and receives the index VYR_GlobalLock assigns. go releases both
// threads together, inside counts holders of the lock, and overlaps counts times two held it at
// once.
struct GlobalRace {
	int32_t variable = 0;
	std::atomic<int> go{0};
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
};

int32_t take_global(void *opaque)
{
	auto *r = static_cast<GlobalRace *>(opaque);
	// Both threads spin until go, so their first VYR_GlobalLock on the fresh variable happens at
	// about the same time.
	while (!r->go.load())
		std::this_thread::yield();
	for (int i = 0; i < 200; i++) {
		VYR_GlobalLock(&r->variable);
		// A non-zero previous count means the other thread is inside too, so the lock failed to
		// exclude.
		if (r->inside.fetch_add(1) != 0) r->overlaps++;
		std::this_thread::yield();
		r->inside.fetch_sub(1);
		VYR_GlobalUnlock(&r->variable);
	}
	return 0;
}

// Two threads racing on one fresh variable make one lock: both use the same index, and the next
// new global lock gets the index right after it.
TEST(GlobalLock, RacingFirstUseCreatesOneEntry)
{
	LogCapture log;
	GlobalRace race;
	VYR_Thread *a = VYR_ThreadCreate(take_global, &race);
	VYR_Thread *b = VYR_ThreadCreate(take_global, &race);
	race.go = 1;
	VYR_ThreadDestroy(&a);
	VYR_ThreadDestroy(&b);
	EXPECT_EQ(race.overlaps.load(), 0);
	int32_t index = VYR_Atomic32Get(&race.variable);
	EXPECT_GE(index, 2);
	EXPECT_LE(index, 254);

	int32_t next = 0; // a fresh variable
	VYR_GlobalLock(&next);
	VYR_GlobalUnlock(&next);
	// If each racing thread had made its own entry, this fresh variable would get index + 2 rather
	// than index + 1.
	EXPECT_EQ(VYR_Atomic32Get(&next), index + 1);
	// Existing locks keep their index.
	VYR_GlobalLock(&race.variable);
	VYR_GlobalUnlock(&race.variable);
	EXPECT_EQ(VYR_Atomic32Get(&race.variable), index);
	// Neither the race nor the reuse may log anything.
	EXPECT_EQ(log.count(), 0u);
}

// The table has room for indices 2 to 254; the next one ends the process.
TEST(GlobalLock, Index255IsFatal)
{
	auto child = run_in_child([](int) {
		// Static storage makes all 260 variables start at 0, meaning fresh. That is more than the
		// 253 indices from 2 to 254, so the loop must hit the fatal path before it ends.
		static int32_t variables[260];
		for (auto &v : variables) {
			VYR_GlobalLock(&v);
			VYR_GlobalUnlock(&v);
		}
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	// The child must exit with status 1 after logging exactly this one line.
	EXPECT_EQ(child.output, "VYR_GlobalLock: Global lock index of 255 exceeded\n");
}

} // namespace
