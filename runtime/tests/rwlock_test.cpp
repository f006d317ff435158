// test-labels: unit threads
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vyr/thread.h"

using vyr_test::run_in_child;
using vyr_test::wait_until;

namespace
{

using namespace std::chrono_literals;

// How long a check waits before concluding that a blocked thread stays blocked.
constexpr auto kStillBlocked = 60ms;

// True while the thread sleeps in the kernel (for these tests: blocked on a lock).
bool thread_blocked(pid_t tid)
{
	// The state letter sits two characters after the last ')' in the stat line. rfind is used
	// because the command name between the parentheses may itself contain ')'. 'S' or 'D' means
	// the thread is sleeping in the kernel.
	std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	auto paren = text.rfind(')');
	return paren != std::string::npos && paren + 2 < text.size() &&
	       (text[paren + 2] == 'S' || text[paren + 2] == 'D');
}

// Blocked for several polls in a row, so a passing sleep elsewhere does not count.
bool wait_until_blocked(std::atomic<pid_t> &tid)
{
	// in_a_row resets to 0 whenever the tid is not yet published or the thread is not sleeping.
	// Five consecutive blocked polls, 2 ms apart, are needed.
	int in_a_row = 0;
	return wait_until([&] {
		pid_t t = tid.load();
		in_a_row = (t && thread_blocked(t)) ? in_a_row + 1 : 0;
		if (in_a_row < 5) std::this_thread::sleep_for(2ms);
		return in_a_row >= 5;
	});
}

// Takes the lock on its own thread in the chosen mode and holds it until finish(). It can record
// its acquisition position through a shared counter.
struct Taker {
	VYR_RWLock *lock;
	bool write;
	std::atomic<pid_t> tid{0};
	std::atomic<bool> acquired{false};
	std::atomic<bool> release{false};
	std::atomic<int> *sequence = nullptr;
	int order = -1;
	std::thread thread;

	Taker(VYR_RWLock *l, bool w, std::atomic<int> *seq = nullptr) : lock(l), write(w), sequence(seq) {}
	void start()
	{
		thread = std::thread([this] {
			// The tid is published before the lock call, so wait_until_blocked can watch the
			// thread while it waits inside it.
			tid = gettid();
			if (write)
				vyr_rwlock_writer(lock);
			else
				vyr_rwlock_reader(lock);
			// fetch_add returns the previous count, so the first Taker to acquire gets order 0.
			if (sequence) order = sequence->fetch_add(1);
			acquired = true;
			while (!release)
				std::this_thread::sleep_for(1ms);
			vyr_rwlock_unlock(lock);
		});
	}
	// Must run before the lock is destroyed. The thread unlocks once release is set, and join
	// waits for that.
	void finish()
	{
		release = true;
		thread.join();
	}
};

TEST(RWLock, ReadReadWriteHoldsThreeAndThreeUnlocksRelease)
{
	VYR_RWLock *lock = vyr_rwlock_create();
	ASSERT_NE(lock, nullptr);
	vyr_rwlock_reader(lock);
	vyr_rwlock_reader(lock);
	// holds counts every take by this thread in either mode. Two reads give 2, and the write taken
	// on top of them makes 3 without deadlocking.
	EXPECT_EQ(vyr_rwlock_holds(lock), 2u);
	vyr_rwlock_writer(lock);
	EXPECT_EQ(vyr_rwlock_holds(lock), 3u);

	// Held for writing now: another thread's reader waits for the last unlock.
	Taker reader(lock, false);
	reader.start();
	ASSERT_TRUE(wait_until_blocked(reader.tid));
	// left runs 2 then 1. After each unlock the reader must stay blocked for kStillBlocked,
	// because holds are still left.
	for (uint32_t left = 2; left > 0; left--) {
		vyr_rwlock_unlock(lock);
		EXPECT_EQ(vyr_rwlock_holds(lock), left);
		std::this_thread::sleep_for(kStillBlocked);
		EXPECT_FALSE(reader.acquired.load()) << "released with " << left << " holds left";
	}
	vyr_rwlock_unlock(lock);
	EXPECT_EQ(vyr_rwlock_holds(lock), 0u);
	EXPECT_TRUE(wait_until([&] { return reader.acquired.load(); }));
	reader.finish();
	vyr_rwlock_destroy(&lock);
	EXPECT_EQ(lock, nullptr);
}

TEST(RWLock, WriterNestsBothModesWithoutDeadlock)
{
	VYR_RWLock *lock = vyr_rwlock_create();
	vyr_rwlock_writer(lock);
	// Inside its write hold the same thread may take the lock again in both modes.
	vyr_rwlock_reader(lock);
	vyr_rwlock_writer(lock);
	EXPECT_EQ(vyr_rwlock_holds(lock), 3u);
	Taker other(lock, false);
	other.start();
	ASSERT_TRUE(wait_until_blocked(other.tid));
	vyr_rwlock_unlock(lock);
	vyr_rwlock_unlock(lock);
	std::this_thread::sleep_for(kStillBlocked);
	EXPECT_FALSE(other.acquired.load());
	vyr_rwlock_unlock(lock);
	EXPECT_TRUE(wait_until([&] { return other.acquired.load(); }));
	other.finish();
	vyr_rwlock_destroy(&lock);
}

TEST(RWLock, ReadersShareTheLock)
{
	VYR_RWLock *lock = vyr_rwlock_create();
	vyr_rwlock_reader(lock);
	Taker other(lock, false);
	other.start();
	EXPECT_TRUE(wait_until([&] { return other.acquired.load(); }));
	other.finish();
	vyr_rwlock_unlock(lock);
	vyr_rwlock_destroy(&lock);
}

// While a writer waits, a new reader on another thread waits too (and gets in after the writer),
// but the thread that already reads may take the lock again.
TEST(RWLock, WaitingWriterBlocksNewReadersButNotNestedOnes)
{
	VYR_RWLock *lock = vyr_rwlock_create();
	std::atomic<int> sequence{0};
	vyr_rwlock_reader(lock);

	Taker writer(lock, true, &sequence);
	writer.start();
	ASSERT_TRUE(wait_until_blocked(writer.tid));

	Taker reader(lock, false, &sequence);
	reader.start();
	std::this_thread::sleep_for(kStillBlocked);
	EXPECT_FALSE(reader.acquired.load()) << "a new reader overtook the waiting writer";

	// This thread already reads, so its nested take succeeds even with the writer queued, and
	// holds becomes 2.
	vyr_rwlock_reader(lock); // nested: must not wait behind the writer
	EXPECT_EQ(vyr_rwlock_holds(lock), 2u);
	vyr_rwlock_unlock(lock);
	// One hold is still left after this unlock, so the writer cannot have the lock yet.
	EXPECT_FALSE(writer.acquired.load());
	vyr_rwlock_unlock(lock);

	ASSERT_TRUE(wait_until([&] { return writer.acquired.load(); }));
	std::this_thread::sleep_for(kStillBlocked);
	EXPECT_FALSE(reader.acquired.load());
	writer.finish();
	ASSERT_TRUE(wait_until([&] { return reader.acquired.load(); }));
	reader.finish();
	// The shared sequence shows that the writer got the lock before the reader, although the
	// reader was waiting too.
	EXPECT_EQ(writer.order, 0);
	EXPECT_EQ(reader.order, 1);
	vyr_rwlock_destroy(&lock);
}

struct Shared {
	VYR_RWLock *lock;
	std::atomic<int> readers{0};
	std::atomic<int> writers{0};
	std::atomic<int> violations{0};
	int64_t value = 0; // written only under the write hold
};

TEST(RWLock, WritersExcludeEveryoneUnderLoad)
{
	Shared s;
	s.lock = vyr_rwlock_create();
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&s, t] {
			for (int i = 0; i < 2000; i++) {
				// (i + t) % 4 == 0 picks every fourth iteration. That gives 500 writes out of 2000
				// per thread and 4 × 500 increments of value in all.
				bool write = (i + t) % 4 == 0;
				if (write) {
					vyr_rwlock_writer(s.lock);
					// fetch_add returns the previous writer count. A non-zero count, or any active
					// reader, means the write hold was not exclusive.
					if (s.writers.fetch_add(1) != 0 || s.readers.load() != 0)
						s.violations++;
					s.value++;
					// writers is lowered while both holds are still taken. The two unlocks that
					// follow undo the writer and the nested reader.
					vyr_rwlock_reader(s.lock); // nested take inside the write hold
					s.writers.fetch_sub(1);
					vyr_rwlock_unlock(s.lock);
					vyr_rwlock_unlock(s.lock);
				} else {
					vyr_rwlock_reader(s.lock);
					s.readers.fetch_add(1);
					if (s.writers.load() != 0) s.violations++;
					// The volatile read keeps the load of value inside the read hold.
					volatile int64_t seen = s.value;
					(void)seen;
					s.readers.fetch_sub(1);
					vyr_rwlock_unlock(s.lock);
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(s.violations.load(), 0);
	EXPECT_EQ(s.value, 4 * 500);
	vyr_rwlock_destroy(&s.lock);
}

TEST(RWLock, AllSlotsUsableAndFreedByDestroy)
{
	// The second round creates the full VYR_RWLOCK_SLOTS locks again, which only works if destroy
	// returned every slot.
	for (int round = 0; round < 2; round++) {
		std::vector<VYR_RWLock *> locks;
		for (unsigned i = 0; i < VYR_RWLOCK_SLOTS; i++)
			locks.push_back(vyr_rwlock_create());
		for (auto *l : locks) {
			ASSERT_NE(l, nullptr);
			vyr_rwlock_writer(l);
			vyr_rwlock_unlock(l);
		}
		for (auto &l : locks)
			vyr_rwlock_destroy(&l);
	}
}

TEST(RWLock, The256thLockIsFatal)
{
	// Creates one lock more than VYR_RWLOCK_SLOTS in a child process, since the failure ends the
	// process. A body that returned normally would exit with 99, not 1.
	auto child = run_in_child([](int) {
		for (unsigned i = 0; i <= VYR_RWLOCK_SLOTS; i++)
			vyr_rwlock_create();
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "rwlock_index: Could not find a free rwlock slot, maximum is 255\n");
}

} // namespace
