// test-labels: unit threads
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "test_support.h"
#include "vyr/thread.h"

using vyr_test::LogCapture;
using vyr_test::wait_until;

namespace
{

// One job's opaque record: the job waits for its gate, then reports.
struct Job {
	// The test sets gate to let gated_job finish. The job sets done after writing result. released
	// counts calls of release_job, so a second release of the same argument shows up as 2.
	std::atomic<bool> gate{false};
	std::atomic<bool> done{false};
	std::atomic<int> released{0};
	int result = 0;
};

// Polls gate once per millisecond, so the job stays in its slot as running until the test flips
// gate. It then writes result 7, sets done and returns 0.
int32_t gated_job(void *opaque)
{
	auto *job = static_cast<Job *>(opaque);
	while (!job->gate.load())
		VYR_Sleep(1);
	job->result = 7;
	job->done = true;
	return 0;
}

void release_job(void *opaque)
{
	static_cast<Job *>(opaque)->released++;
}

// Callers that do not need the job argument can omit the last parameter. A local dummy is passed
// instead, so VYR_ThreadPoolState always gets a non-null out-pointer.
int32_t state_of(VYR_ThreadPool *pool, uint32_t index, void **opaque = nullptr)
{
	void *ignored = nullptr;
	return VYR_ThreadPoolState(pool, index, opaque ? opaque : &ignored);
}

class Pool : public ::testing::Test
{
      protected:
	static constexpr uint32_t kSize = 16;
	void SetUp() override { pool = VYR_ThreadPoolCreate(kSize); }
	// Every gate is opened before destroying so no gated job spins forever and blocks the destroy.
	// The null check covers tests that already destroyed the pool, which sets pool to nullptr.
	void TearDown() override
	{
		for (auto &job : jobs)
			job.gate = true;
		if (pool) VYR_ThreadPoolDestroy(&pool, nullptr);
	}
	// Returns false if wait_until's bounded wait runs out before the slot reports
	// VYR_POOL_FINISHED.
	bool finished(uint32_t index)
	{
		return wait_until([&] { return state_of(pool, index) == VYR_POOL_FINISHED; });
	}

	VYR_ThreadPool *pool = nullptr;
	// One record per slot plus one for the seventeenth start, which is expected to be refused.
	Job jobs[kSize + 1];
};

TEST_F(Pool, SeventeenthStartIsRefusedAndAReleasedSlotIsReused)
{
	LogCapture log;
	std::set<uint32_t> indices;
	for (uint32_t i = 0; i < kSize; i++) {
		// Valid indices are 1..kSize. Index 0 is the refusal value, as the seventeenth start below
		// shows.
		uint32_t index = VYR_ThreadPoolStart(pool, gated_job, &jobs[i]);
		EXPECT_GE(index, 1u);
		EXPECT_LE(index, kSize);
		indices.insert(index);
		void *opaque = nullptr;
		EXPECT_EQ(state_of(pool, index, &opaque), VYR_POOL_RUNNING);
		EXPECT_EQ(opaque, &jobs[i]);
	}
	EXPECT_EQ(indices.size(), kSize);
	EXPECT_EQ(log.count(), 0u);

	EXPECT_EQ(VYR_ThreadPoolStart(pool, gated_job, &jobs[kSize]), 0u);
	EXPECT_EQ(log.lines(),
	          std::vector<std::string>{"VYR_ThreadPoolStart: Could not find available index"});

	// Slots 1..16 were handed out in order; finish the job in slot 5.
	uint32_t index = 5;
	// jobs[index - 1] relies on slots being handed out 1..16 in start order, so slot 5 holds
	// jobs[4].
	jobs[index - 1].gate = true;
	ASSERT_TRUE(finished(index));
	void *opaque = nullptr;
	EXPECT_EQ(state_of(pool, index, &opaque), VYR_POOL_FINISHED);
	EXPECT_EQ(opaque, &jobs[index - 1]);
	EXPECT_EQ(jobs[index - 1].result, 7);
	// Finished but not collected: still occupied.
	EXPECT_EQ(VYR_ThreadPoolStart(pool, gated_job, &jobs[kSize]), 0u);

	// The job has already finished, so the release routine runs inside Detach. released is 1 right
	// after the call, and slot 5 becomes the only free slot for the next start.
	VYR_ThreadPoolDetach(pool, index, release_job);
	EXPECT_EQ(jobs[index - 1].released.load(), 1);
	EXPECT_EQ(state_of(pool, index), VYR_POOL_RELEASED);
	EXPECT_EQ(VYR_ThreadPoolStart(pool, gated_job, &jobs[kSize]), index);
	EXPECT_EQ(state_of(pool, index), VYR_POOL_RUNNING);
}

TEST_F(Pool, DetachWhileRunningReleasesWhenTheJobEnds)
{
	uint32_t index = VYR_ThreadPoolStart(pool, gated_job, &jobs[0]);
	ASSERT_EQ(index, 1u);
	// The job is still gated, so the release is deferred: released stays 0 until the job returns,
	// and the slot then turns RELEASED.
	VYR_ThreadPoolDetach(pool, index, release_job);
	EXPECT_EQ(jobs[0].released.load(), 0);
	jobs[0].gate = true;
	ASSERT_TRUE(wait_until([&] { return state_of(pool, index) == VYR_POOL_RELEASED; }));
	EXPECT_EQ(jobs[0].released.load(), 1);
	EXPECT_TRUE(jobs[0].done.load());
}

TEST_F(Pool, DetachWithoutRoutineJustFreesTheSlot)
{
	uint32_t index = VYR_ThreadPoolStart(pool, gated_job, &jobs[0]);
	jobs[0].gate = true;
	ASSERT_TRUE(finished(index));
	// With no routine the slot is freed and the job argument is left untouched, so released stays
	// 0.
	VYR_ThreadPoolDetach(pool, index, nullptr);
	EXPECT_EQ(state_of(pool, index), VYR_POOL_RELEASED);
	EXPECT_EQ(jobs[0].released.load(), 0);
	EXPECT_EQ(VYR_ThreadPoolStart(pool, gated_job, &jobs[1]), index);
}

// Destroy waits for running jobs and hands every uncollected argument to the routine once.
TEST_F(Pool, DestroyWaitsForJobsAndReleasesEachOnce)
{
	uint32_t finished_index = VYR_ThreadPoolStart(pool, gated_job, &jobs[0]);
	uint32_t released_index = VYR_ThreadPoolStart(pool, gated_job, &jobs[1]);
	VYR_ThreadPoolStart(pool, gated_job, &jobs[2]);
	jobs[0].gate = true;
	jobs[1].gate = true;
	ASSERT_TRUE(finished(finished_index));
	ASSERT_TRUE(finished(released_index));
	// At this point jobs[0] is finished but uncollected, jobs[1] is already released, and jobs[2]
	// is still running. Destroy must release jobs[0] and jobs[2] once each and must not release
	// jobs[1] a second time.
	VYR_ThreadPoolDetach(pool, released_index, release_job);

	// Opens jobs[2]'s gate 30 ms later, so Destroy begins while that job is still running and has
	// to wait for it.
	std::thread opener([&] {
		VYR_Sleep(30);
		jobs[2].gate = true;
	});
	VYR_ThreadPoolDestroy(&pool, release_job);
	opener.join();
	EXPECT_EQ(pool, nullptr);
	EXPECT_TRUE(jobs[2].done.load());
	EXPECT_EQ(jobs[0].released.load(), 1);
	EXPECT_EQ(jobs[1].released.load(), 1);
	EXPECT_EQ(jobs[2].released.load(), 1);
}

// Starts from several threads at once take different slots.
TEST_F(Pool, RacingStartsTakeDifferentSlots)
{
	std::vector<std::thread> starters;
	// Zero-initialised, so a slot left at 0 would read as a refused start. The checks demand 16
	// distinct, non-zero indices.
	std::atomic<uint32_t> got[kSize] = {};
	for (uint32_t i = 0; i < kSize; i++)
		starters.emplace_back([&, i] { got[i] = VYR_ThreadPoolStart(pool, gated_job, &jobs[i]); });
	for (auto &t : starters)
		t.join();
	std::set<uint32_t> indices;
	for (auto &g : got)
		indices.insert(g.load());
	EXPECT_EQ(indices.size(), kSize);
	EXPECT_EQ(indices.count(0), 0u);
}

} // namespace
