// test-labels: unit threads
// Log lines: their format and cut, the report hook, and the three destinations (standard output,
// log.txt through the worker pool, and a view's app-event queue) from several threads at once.
#include "log.h"

#include "temp_dir.h"
#include "wait.h"

#include <vyr/containers.h>
#include <vyr/memory.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;

// A missing file opens as a failed stream and gives an empty vector, so callers can poll it before
// the file exists.
std::vector<std::string> file_lines(const std::string &path)
{
	std::vector<std::string> lines;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Gives the same local-time text the log prefix uses, so the test can compare it with the line's
// timestamp.
std::string local_time(time_t when)
{
	struct tm local;
	localtime_r(&when, &local);
	char text[32];
	strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
	return text;
}

// A view's app-event queue fed the way the application feeds it: type 5, then the line.
struct ConsoleQueue {
	// Up to 200 lines can wait in the queue; beyond that push finds no slot and drops the line.
	static constexpr uint32_t kSlots = 200;
	static constexpr uint32_t kSlotBytes = 2084;
	VYR_Queue *queue = VYR_QueueCreate(kSlots, kSlotBytes);
	~ConsoleQueue() { VYR_QueueDestroy(&queue); }

	// Matches the LogSink console callback: a line and the opaque pointer set in Sink. snprintf
	// cuts the line to kLogLineBytes. The push is always 4 + kLogLineBytes long, whatever the
	// line's length.
	static void push(const char *line, void *opaque)
	{
		VYR_Queue *queue = static_cast<ConsoleQueue *>(opaque)->queue;
		uint8_t *slot = static_cast<uint8_t *>(VYR_QueueAcquireBuffer(queue));
		if (!slot) return;
		int32_t type = 5;
		memcpy(slot, &type, sizeof type);
		snprintf(reinterpret_cast<char *>(slot + 4), kLogLineBytes, "%s", line);
		VYR_QueuePush(queue, 4 + kLogLineBytes);
	}

	// A zero timeout makes the pop return false at once on an empty queue, so drain never blocks.
	// Entries of any type but 5 are skipped, and each buffer is released before the next pop.
	std::vector<std::string> drain()
	{
		std::vector<std::string> lines;
		void *buffer = nullptr;
		uint32_t size = 0;
		while (VYR_QueuePop(queue, 0, &buffer, &size)) {
			int32_t type = 0;
			memcpy(&type, buffer, sizeof type);
			if (type == 5) lines.emplace_back(static_cast<const char *>(buffer) + 4);
			VYR_QueueReleaseBuffer(queue);
		}
		return lines;
	}
};

// Members are built in declaration order, so dir and console exist before the sink points at them.
// A null pool leaves the sink with standard output and the console only.
struct Sink {
	TempDir dir;
	ConsoleQueue console;
	LogSink sink = {};
	explicit Sink(VYR_ThreadPool *pool)
	{
		snprintf(sink.data_dir, sizeof sink.data_dir, "%s", dir.path.c_str());
		sink.pool = pool;
		sink.console = ConsoleQueue::push;
		sink.console_opaque = &console;
	}
};

// Level letters are upper-cased ('i' to 'I', 'z' to 'Z') and others kept ('!' stays '!'). The time
// is read before and after the call so a second tick in between still matches. The '%' case shows
// the message is not used as a format string.
TEST(LogLine, FormatLevelTimeAndCut)
{
	struct Case {
		std::string message;
		char level;
		char letter;
	} cases[] = {
	        {"connected", 'i', 'I'}, {"detail", 'd', 'D'},    {"for the user", 'e', 'E'},
	        {"runtime", 'D', 'D'},   {"unchanged", '!', '!'}, {std::string(200, 'x'), 'e', 'E'},
	        {"", 'i', 'I'},          {"a % sign", 'z', 'Z'},
	};
	const std::regex shape(R"(^\[(.) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] (.*)$)");
	for (const Case &c : cases) {
		time_t before = time(nullptr);
		char line[kLogLineBytes];
		size_t length = log_format_line(c.level, c.message.c_str(), line);
		time_t after = time(nullptr);
		EXPECT_EQ(length, strlen(line));

		std::smatch parts;
		std::string text(line);
		ASSERT_TRUE(std::regex_match(text, parts, shape)) << text;
		EXPECT_EQ(parts[1].str()[0], c.letter);
		EXPECT_TRUE(parts[2] == local_time(before) || parts[2] == local_time(after)) << text;
		// The prefix is 24 characters. Under the 127-character limit the 200-character message
		// keeps its first 103 characters and fills the line exactly, while the empty message
		// leaves only the prefix.
		const size_t prefix = strlen("[X yyyy-mm-dd hh:mm:ss] ");
		// At most 127 characters: longer messages are cut, shorter ones kept whole.
		EXPECT_EQ(parts[3].str(), c.message.substr(0, kLogLineBytes - 1 - prefix));
		EXPECT_LE(text.size(), kLogLineBytes - 1);
		if (c.message.size() == 200) {
			EXPECT_EQ(text.size(), kLogLineBytes - 1);
		}
	}
}

// Newline, escape, tab, carriage return and DEL each become '?'. Bytes above 0x7f, such as UTF-8
// text, pass through unchanged. Only the end of each line is compared.
TEST(LogLine, ControlCharactersCannotForgeLinesOrDriveTheTerminal)
{
	struct Case {
		const char *message;
		const char *shown;
	} cases[] = {
	        {"a\nb", "a?b"},     {"\x1b[31mred", "?[31mred"}, {"tab\there", "tab?here"},
	        {"cr\rlf", "cr?lf"}, {"del\x7f", "del?"},         {"caf\xc3\xa9 #1", "caf\xc3\xa9 #1"},
	};
	for (const Case &c : cases) {
		char line[kLogLineBytes];
		log_format_line('i', c.message, line);
		std::string text(line);
		std::string end = std::string("] ") + c.shown;
		ASSERT_GE(text.size(), end.size());
		EXPECT_EQ(text.substr(text.size() - end.size()), end) << c.shown;
	}

	// A message that tries to add a line of its own stays one line of log.txt.
	VYR_ThreadPool *pool = log_pool_create();
	Sink sink(pool);
	log_sdk_line('i', "host name\n[E 2026-01-01 00:00:00] forged", &sink.sink);
	log_pool_destroy(&pool);
	std::vector<std::string> lines = file_lines(sink.dir.file(kLogFileName));
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("] host name?[E 2026-01-01 00:00:00] forged"), std::string::npos);
}

// Hook lines are always level D, whatever the flags. A nonzero code gives "call=code", and code 0
// gives the call text alone.
TEST(LogLine, ReportHookFormsAndRuntimeLines)
{
	VYR_ThreadPool *pool = nullptr; // console only
	Sink sink(pool);
	struct Case {
		const char *call;
		int32_t code;
		int32_t flags;
		std::string letter_and_end;
	} cases[] = {
	        {"SDL_Init", -1, 12, "D SDL_Init=-1"},
	        {"SDL_GameControllerAddMappingsFromRW", -1, 9, "D SDL_GameControllerAddMappingsFromRW=-1"},
	        {"tarsk_listen", -50002, 12, "D tarsk_listen=-50002"},
	        {"Error opening joystick pad: busy", 0, 1, "D Error opening joystick pad: busy"},
	};
	for (const Case &c : cases) {
		log_report("../src/app/window", "window_init", 365, c.call, c.code, c.flags, &sink.sink);
		std::vector<std::string> lines = sink.console.drain();
		ASSERT_EQ(lines.size(), 1u) << c.call;
		const std::string &line = lines[0];
		EXPECT_EQ(line.substr(0, 2), "[" + c.letter_and_end.substr(0, 1));
		std::string end = c.letter_and_end.substr(2);
		EXPECT_EQ(line.substr(line.size() - end.size()), end);
		// The source place stays out of the line.
		EXPECT_EQ(line.find("window_init"), std::string::npos);
		EXPECT_EQ(line.find("365"), std::string::npos);
	}

	// report() goes through the hook only while its function is set.
	report_hook.context.store(&sink.sink);
	report("../src/app/daemon", "daemon_init", 169, "tarsk_listen", -3, 12);
	EXPECT_TRUE(sink.console.drain().empty());
	report_hook.func.store(log_report);
	report("../src/app/daemon", "daemon_init", 169, "tarsk_listen", -3, 12);
	std::vector<std::string> lines = sink.console.drain();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("] tarsk_listen=-3"), std::string::npos);
	report_hook.func.store(nullptr);
	report_hook.context.store(nullptr);

	// The runtime's lines arrive at level D.
	VYR_SetLogCallback(log_runtime_line, &sink.sink);
	VYR_Log("vyr_fopen", "'fopen' failed to open '%s' with errno %d", "x.txt", 2);
	VYR_SetLogCallback(nullptr, nullptr);
	lines = sink.console.drain();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].substr(0, 3), "[D ");
	EXPECT_NE(lines[0].find("] vyr_fopen: 'fopen' failed to open 'x.txt' with errno 2"),
	          std::string::npos);

	// Without a sink a line reaches standard output only.
	testing::internal::CaptureStdout();
	// With a null sink the line goes to standard output only, ending in a newline.
	log_sdk_line('e', "stdout only", nullptr);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\[E [-0-9: ]+\] stdout only\n$)"))) << out;
}

// Odd-numbered threads log at level i and even ones through the runtime path at level D. That
// gives 12 lines, and each must appear exactly once, in the file and in the console alike.
TEST(LogFile, LinesFromManyThreadsReachTheFileOnceEach)
{
	VYR_ThreadPool *pool = log_pool_create();
	Sink sink(pool);
	const std::string path = sink.dir.file(kLogFileName);

	// Fewer lines than pool slots at any moment, so none is dropped.
	constexpr int kThreads = 4;
	constexpr int kLinesEach = 3;
	std::vector<std::thread> threads;
	threads.reserve(kThreads);
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kLinesEach; i++) {
				std::string message =
				        "thread " + std::to_string(t) + " line " + std::to_string(i);
				if (t % 2)
					log_sdk_line('i', message.c_str(), &sink.sink);
				else
					log_runtime_line(message.c_str(), &sink.sink);
			}
		});
	for (std::thread &thread : threads)
		thread.join();

	// The pool is destroyed only after the file holds every line; destroying it sooner could drop
	// writes still queued.
	EXPECT_TRUE(
	        tovrin_test::wait_until([&] { return file_lines(path).size() >= kThreads * kLinesEach; }));
	log_pool_destroy(&pool);
	// Destroying the pool also nulls the caller's pointer.
	EXPECT_EQ(pool, nullptr);

	std::vector<std::string> lines = file_lines(path);
	std::vector<std::string> console = sink.console.drain();
	ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
	std::vector<std::string> sorted_file = lines, sorted_console = console;
	std::sort(sorted_file.begin(), sorted_file.end());
	std::sort(sorted_console.begin(), sorted_console.end());
	EXPECT_EQ(sorted_file, sorted_console);
	for (int t = 0; t < kThreads; t++)
		for (int i = 0; i < kLinesEach; i++) {
			std::string end = "] thread " + std::to_string(t) + " line " + std::to_string(i);
			char letter = t % 2 ? 'I' : 'D';
			EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
			                        [&](const std::string &l) {
				                        return l[1] == letter && l.size() > end.size() &&
				                               l.compare(l.size() - end.size(), end.size(),
				                                         end) == 0;
			                        }),
			          1)
			        << end;
		}

	struct stat st = {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// log.txt is created readable and writable by its owner only.
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// Deleting at start leaves no file; deleting a missing file is quiet.
	log_delete_file(sink.dir.path.c_str());
	EXPECT_NE(stat(path.c_str(), &st), 0);
	log_delete_file(sink.dir.path.c_str());
}

// Seventeen lines arrive while the file writes are held, one more than there are pool slots.
// Standard output and the console still get all 17.
TEST(LogFile, SeventeenLinesWhileWritesWaitLeaveOneOutOfTheFile)
{
	VYR_ThreadPool *pool = log_pool_create();
	Sink sink(pool);
	const std::string path = sink.dir.file(kLogFileName);

	// Captures standard output so its lines can be counted; it also keeps the burst off the
	// terminal.
	testing::internal::CaptureStdout();
	log_hold_file_writes(true);
	for (int i = 0; i < 17; i++)
		log_sdk_line('i', ("burst " + std::to_string(i)).c_str(), &sink.sink);
	log_hold_file_writes(false);
	std::string out = testing::internal::GetCapturedStdout();
	// Released first, so the held writes can run before the pool waits for them.
	log_pool_destroy(&pool); // waits for every write

	std::vector<std::string> lines = file_lines(path);
	EXPECT_EQ(lines.size(), static_cast<size_t>(kLogPoolSlots));
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 17);
	EXPECT_EQ(sink.console.drain().size(), 17u);
	// The line that found no slot is the last one.
	for (const std::string &line : lines)
		EXPECT_EQ(line.find("burst 16"), std::string::npos) << line;
}

} // namespace
