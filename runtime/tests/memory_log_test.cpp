// test-labels: unit threads
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_support.h"
#include "vyr/memory.h"

// The fatal-allocation tests need the sanitizers' allocators to fail like the C library does. The
// sanitizer runtimes look these up dynamically, so they must stay visible under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
	return "allocator_may_return_null=1";
}

using vyr_test::LogCapture;
using vyr_test::run_in_child;

namespace
{

TEST(Log, DeliversTagColonMessage)
{
	LogCapture log;
	VYR_Log("VYR_MutexLock", "'pthread_mutex_lock' failed with error %d", 22);
	VYR_Log("VYR_ThreadPoolStart", "Could not find available index");
	VYR_Log("VYR_ReadFile", "'fread' failed with ferror %d", 1);
	EXPECT_EQ(log.lines(), (std::vector<std::string>{
	                               "VYR_MutexLock: 'pthread_mutex_lock' failed with error 22",
	                               "VYR_ThreadPoolStart: Could not find available index",
	                               "VYR_ReadFile: 'fread' failed with ferror 1",
	                       }));
}

TEST(Log, CutsOverlongMessagesAndTagsTo255Characters)
{
	LogCapture log;
	std::string long_text(400, 'x');
	VYR_Log("tag", "%s", long_text.c_str());
	std::string long_tag(300, 't');
	VYR_Log(long_tag.c_str(), "%s", "never seen");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "tag: " + std::string(250, 'x'));
	EXPECT_EQ(lines[1], std::string(255, 't'));
}

TEST(Log, MuteDropsLinesUntilCleared)
{
	LogCapture log;
	VYR_SetLogMuted(1);
	VYR_Log("a", "one");
	// The flag is process-wide: another thread's line is dropped too.
	std::thread([] { VYR_Log("b", "two"); }).join();
	VYR_SetLogMuted(0);
	VYR_Log("c", "three");
	EXPECT_EQ(log.lines(), std::vector<std::string>{"c: three"});
}

TEST(Log, NullCallbackIgnoresLines)
{
	VYR_SetLogCallback(nullptr, nullptr);
	VYR_Log("tag", "nobody listens %d", 1);
	LogCapture log;
	VYR_Log("tag", "heard");
	EXPECT_EQ(log.lines(), std::vector<std::string>{"tag: heard"});
}

struct Reentrant {
	std::vector<std::string> lines;
	int calls = 0;
};

TEST(Log, CallbackThatLogsAgainDoesNotRecurse)
{
	Reentrant state;
	VYR_SetLogCallback(
	        [](const char *message, void *opaque) {
		        auto *s = static_cast<Reentrant *>(opaque);
		        s->calls++;
		        s->lines.emplace_back(message);
		        // A failure inside the callback, on the same thread: dropped.
		        VYR_Log("nested", "from inside the callback");
	        },
	        &state);
	VYR_Log("outer", "first");
	VYR_Log("outer", "second"); // the guard was cleared after the first line
	VYR_SetLogCallback(nullptr, nullptr);
	EXPECT_EQ(state.calls, 2);
	EXPECT_EQ(state.lines, (std::vector<std::string>{"outer: first", "outer: second"}));
}

struct Blocking {
	std::atomic<int> inside{0};
	std::atomic<bool> release{false};
	std::atomic<int> delivered{0};
	const char *first_message = nullptr;
	std::string first_copy;
};

// The guard and the message buffer belong to the thread: while one thread sits in the callback,
// another thread's line is still delivered, and the first thread's message stays intact.
TEST(Log, GuardAndMessageBufferArePerThread)
{
	Blocking state;
	VYR_SetLogCallback(
	        [](const char *message, void *opaque) {
		        auto *s = static_cast<Blocking *>(opaque);
		        s->delivered++;
		        if (std::string(message) == "first: blocks") {
			        s->first_message = message;
			        s->first_copy = message;
			        s->inside = 1;
			        while (!s->release)
				        std::this_thread::yield();
		        }
	        },
	        &state);
	std::thread blocked([] { VYR_Log("first", "blocks"); });
	ASSERT_TRUE(vyr_test::wait_until([&] { return state.inside.load() == 1; }));
	std::thread other([] { VYR_Log("second", "%s", "gets through"); });
	other.join();
	EXPECT_EQ(state.delivered.load(), 2);
	EXPECT_EQ(std::string(state.first_message), state.first_copy);
	state.release = true;
	blocked.join();
	VYR_SetLogCallback(nullptr, nullptr);
}

TEST(LogFatal, DeliversTheLineAndExitsWithStatus1)
{
	auto child = run_in_child([](int fd) {
		static int atexit_fd;
		atexit_fd = fd;
		atexit([] { (void)!write(atexit_fd, "atexit ran\n", 11); });
		// Buffered standard I/O must not be flushed on the way out.
		FILE *out = fdopen(dup(fd), "w");
		setvbuf(out, nullptr, _IOFBF, 4096);
		fputs("buffered\n", out);
		VYR_LogFatal("VYR_Alloc", "'calloc' failed with errno %d", 12);
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "VYR_Alloc: 'calloc' failed with errno 12\n");
}

TEST(LogFatal, MutedStillExitsWith1ButDeliversNothing)
{
	auto child = run_in_child([](int) {
		VYR_SetLogMuted(1);
		VYR_LogFatal("VYR_MutexLock", "'pthread_mutex_lock' failed with error %d", 22);
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "");
}

// A fatal failure on any thread ends the whole process at once.
TEST(LogFatal, FromAnotherThreadEndsTheProcess)
{
	auto child = run_in_child([](int) {
		std::thread([] {
			VYR_LogFatal("thread_create", "'pthread_create' failed with error %d", 11);
		}).detach();
		for (;;)
			pause();
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "thread_create: 'pthread_create' failed with error 11\n");
}

TEST(Alloc, IsZeroFilledAndStrdupCopies)
{
	auto *block = static_cast<unsigned char *>(VYR_Alloc(33, 7));
	ASSERT_NE(block, nullptr);
	for (size_t i = 0; i < 33 * 7; i++)
		ASSERT_EQ(block[i], 0) << i;
	VYR_Free(block);
	VYR_Free(nullptr);

	const char *text = "copy me";
	char *copy = VYR_Strdup(text);
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, text);
	EXPECT_STREQ(copy, text);
	VYR_Free(copy);
	char *empty = VYR_Strdup("");
	ASSERT_NE(empty, nullptr);
	EXPECT_STREQ(empty, "");
	VYR_Free(empty);
}

TEST(Alloc, FailureIsFatalWithCallocMessage)
{
	auto child = run_in_child([](int) { VYR_Alloc(SIZE_MAX / 2, 4); });
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "VYR_Alloc: 'calloc' failed with errno 12\n");
}

TEST(Realloc, GrowsAndKeepsContents)
{
	auto *block = static_cast<uint32_t *>(VYR_Realloc(nullptr, 4, sizeof(uint32_t)));
	ASSERT_NE(block, nullptr);
	for (uint32_t i = 0; i < 4; i++)
		block[i] = i * 7;
	block = static_cast<uint32_t *>(VYR_Realloc(block, 1000, sizeof(uint32_t)));
	ASSERT_NE(block, nullptr);
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_EQ(block[i], i * 7);
	block[999] = 1; // the whole new size is usable
	VYR_Free(block);
}

TEST(Realloc, SizeZeroIsNotFatal)
{
	LogCapture log;
	for (auto [count, size] : {std::pair<uint32_t, uint32_t>{0, 16}, {16, 0}}) {
		auto child = run_in_child([count = count, size = size](int) {
			void *block = VYR_Realloc(VYR_Alloc(1, 64), count, size);
			VYR_Free(block); // whatever the C library returned
			_exit(0);
		});
		EXPECT_TRUE(child.exited);
		EXPECT_EQ(child.status, 0) << count << " x " << size;
		EXPECT_EQ(child.output, "");
	}
}

// Compared in 64 bits: where size_t has 32, no block holds more than 4 GiB.
bool holds(uint64_t usable, uint64_t wanted)
{
	return usable >= wanted;
}

// A product that does not fit 32 bits must never come back as a smaller block than asked for.
TEST(Realloc, OverflowingProductNeverReturnsAShortBlock)
{
	auto child = run_in_child([](int) {
		void *block = VYR_Realloc(nullptr, 0x10000, 0x10001);
		if (block && !holds(malloc_usable_size(block), 0x100010000ull)) _exit(2);
		_exit(0);
	});
	EXPECT_TRUE(child.exited);
	EXPECT_TRUE(child.status == 0 || child.status == 1)
	        << "status " << child.status << ": " << child.output;
}

TEST(Realloc, FailureIsFatalWithReallocMessage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers reserve more address space than the limit below allows";
#else
	auto child = run_in_child([](int) {
		// Make the 4 GiB request fail on any machine.
		rlim_t cap = rlim_t(2) << 30;
		struct rlimit limit = {cap, cap};
		setrlimit(RLIMIT_AS, &limit);
		VYR_Realloc(nullptr, 0xFFFFFFFFu, 1);
	});
	EXPECT_TRUE(child.exited);
	EXPECT_EQ(child.status, 1);
	EXPECT_EQ(child.output, "VYR_Realloc: 'realloc' failed with errno 12\n");
#endif
}

} // namespace
