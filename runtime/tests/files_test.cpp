/*
 * Exercises the file and path helpers, mostly inside a fresh temporary directory per fixture test.
 * It covers reading, writing and appending files, moving and deleting them, creating directory
 * trees, listing directories, and looking up standard directories. Advisory lock files are checked
 * from a second process. Failures are asserted through the log line they produce, which names only
 * the last path component and the errno. Byte-order helpers are checked at the end.
 */
#include <gtest/gtest.h>
#include <libgen.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vyr/files.h"
#include "vyr/memory.h"

using vyr_test::LogCapture;
using vyr_test::run_in_child;

namespace
{

// For messages whose tag the caller does not fix: one line, "tag: message".
void expect_one_line_ending(const LogCapture &log, const std::string &tail)
{
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_GE(lines[0].size(), tail.size());
	// The min keeps substr in range when the line is shorter than the tail; the EXPECT_GE above
	// has already recorded that failure.
	EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), tail.size())), tail)
	        << lines[0];
}

class Files : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// mkdtemp replaces the X's in place with a unique name and creates the directory with
		// owner-only access, so each test starts empty.
		char pattern[] = "/tmp/vyr-files-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir = pattern;
	}
	void TearDown() override
	{
		// Removes the whole tree, so tests may leave files, subdirectories and lock files behind.
		std::string command = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(command.c_str()), 0);
	}
	std::string path(const std::string &name) const { return dir + "/" + name; }
	void write(const std::string &name, const std::string &content) const
	{
		// The temporary stream is flushed and closed at the end of the statement, so the file is
		// complete before the next line reads it.
		std::ofstream(path(name), std::ios::binary) << content;
	}
	std::string read(const std::string &name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
	bool is_dir(const std::string &name) const
	{
		struct stat st;
		return stat(path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	}

	std::string dir;
};

TEST_F(Files, ReadFileMissingEmptyAndSmall)
{
	LogCapture log;
	size_t size = 123;
	EXPECT_EQ(VYR_ReadFile(path("missing").c_str(), &size), nullptr);
	EXPECT_EQ(VYR_ReadFile(path("missing").c_str(), nullptr), nullptr);
	write("empty", "");
	size = 123;
	// An empty file also gives null, yet still sets the size to 0.
	EXPECT_EQ(VYR_ReadFile(path("empty").c_str(), &size), nullptr);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(log.count(), 0u); // neither is an error

	write("three", "abc");
	auto *data = static_cast<char *>(VYR_ReadFile(path("three").c_str(), &size));
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(size, 3u);
	EXPECT_EQ(memcmp(data, "abc", 4), 0); // terminated: 4 bytes
	VYR_Free(data);
}

TEST_F(Files, ReadFileLogsOnlyTheFileName)
{
	LogCapture log;
	write("plain", "x");
	size_t size = 5;
	// A path through a regular file: stat fails with ENOTDIR.
	EXPECT_EQ(VYR_ReadFile(path("plain/inner.txt").c_str(), &size), nullptr);
	// Only the last component appears in the message, not the temporary directory, and the failure
	// is reported under the name of the size helper.
	EXPECT_EQ(log.lines(), std::vector<std::string>{
	                               "vyr_file_size: 'stat' failed to query 'inner.txt' with errno 20"});
}

TEST_F(Files, WriteAndReadBack)
{
	// The explicit length keeps the leading NUL, where the C-string constructor would stop at it.
	std::string content("\x00\x01binary\xff", 9);
	EXPECT_TRUE(VYR_WriteFile(path("bin").c_str(), content.data(), content.size()));
	EXPECT_EQ(read("bin"), content);
	EXPECT_TRUE(VYR_WriteFile(path("bin").c_str(), "ab", 2)); // truncates
	EXPECT_EQ(read("bin"), "ab");
	size_t size = 0;
	void *data = VYR_ReadFile(path("bin").c_str(), &size);
	EXPECT_EQ(size, 2u);
	VYR_Free(data);
}

TEST_F(Files, WriteIntoMissingDirectoryFails)
{
	LogCapture log;
	EXPECT_FALSE(VYR_WriteFile(path("no/such/x.bin").c_str(), "a", 1));
	EXPECT_FALSE(VYR_WriteTextFile(path("no/such/t.txt").c_str(), "%d", 1));
	EXPECT_FALSE(VYR_AppendTextFile(path("no/such/t.txt").c_str(), "%d", 1));
	// Each failure logs one line from the shared open helper, with the base name and errno 2
	// (ENOENT).
	EXPECT_EQ(log.lines(), (std::vector<std::string>{
	                               "vyr_fopen: 'fopen' failed to open 'x.bin' with errno 2",
	                               "vyr_fopen: 'fopen' failed to open 't.txt' with errno 2",
	                               "vyr_fopen: 'fopen' failed to open 't.txt' with errno 2",
	                       }));
}

TEST_F(Files, TextFilesWriteAndAppend)
{
	// A format that produces no characters still creates the file.
	EXPECT_TRUE(VYR_WriteTextFile(path("empty.txt").c_str(), "%s", ""));
	EXPECT_TRUE(VYR_FileExists(path("empty.txt").c_str()));
	EXPECT_EQ(read("empty.txt"), "");
	EXPECT_TRUE(VYR_WriteTextFile(path("c.txt").c_str(), "%s = %s\n", "width", "1920"));
	EXPECT_TRUE(VYR_AppendTextFile(path("c.txt").c_str(), "%s = %d\n", "height", 1080));
	EXPECT_EQ(read("c.txt"), "width = 1920\nheight = 1080\n");
	EXPECT_TRUE(VYR_WriteTextFile(path("c.txt").c_str(), "new"));
	EXPECT_EQ(read("c.txt"), "new");
	EXPECT_TRUE(VYR_AppendTextFile(path("fresh.txt").c_str(), "x")); // append creates
	EXPECT_EQ(read("fresh.txt"), "x");
}

// Bytes that never reach the disk are a failed write, even when they were only buffered.
TEST(FilesFull, WritesToAFullDeviceFail)
{
	if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
	LogCapture log;
	// /dev/full accepts the open but fails every write with ENOSPC, so each call must return false
	// and log one line.
	EXPECT_FALSE(VYR_WriteFile("/dev/full", "abc", 3));
	EXPECT_FALSE(VYR_WriteTextFile("/dev/full", "%s = %s\n", "key", "value"));
	EXPECT_FALSE(VYR_AppendTextFile("/dev/full", "%d\n", 42));
	EXPECT_EQ(log.count(), 3u);
}

TEST_F(Files, DeleteMoveExists)
{
	LogCapture log;
	write("a", "1");
	EXPECT_TRUE(VYR_FileExists(path("a").c_str()));
	EXPECT_TRUE(VYR_MoveFile(path("a").c_str(), path("b").c_str()));
	EXPECT_FALSE(VYR_FileExists(path("a").c_str()));
	EXPECT_EQ(read("b"), "1");
	EXPECT_TRUE(VYR_DeleteFile(path("b").c_str()));
	EXPECT_FALSE(VYR_FileExists(path("b").c_str()));
	EXPECT_EQ(log.count(), 0u);

	// A second delete and a move of the missing file both fail with errno 2. The delete's log tag
	// is not fixed by this test, so only its tail is matched.
	EXPECT_FALSE(VYR_DeleteFile(path("b").c_str()));
	EXPECT_FALSE(VYR_MoveFile(path("b").c_str(), path("c").c_str()));
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_TRUE(lines[0].ends_with(": 'remove' failed with errno 2")) << lines[0];
	EXPECT_EQ(lines[1], "VYR_MoveFile: 'rename' failed with errno 2");
	EXPECT_TRUE(VYR_FileExists(dir.c_str())); // directories exist too
}

TEST_F(Files, MkdirCreatesParentsAndIgnoresExisting)
{
	LogCapture log;
	EXPECT_TRUE(VYR_Mkdir(path("a/b/c/").c_str()));
	EXPECT_TRUE(is_dir("a"));
	EXPECT_TRUE(is_dir("a/b"));
	EXPECT_TRUE(is_dir("a/b/c"));
	struct stat st;
	ASSERT_EQ(stat(path("a/b/c").c_str(), &st), 0);
	// Masking with 0777 drops the file-type bits; the directories are created owner-only.
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	EXPECT_TRUE(VYR_Mkdir(path("a/b/c/").c_str()));
	// Repeated and trailing slashes are skipped rather than producing empty components.
	EXPECT_TRUE(VYR_Mkdir(path("a/b//d///").c_str()));
	EXPECT_TRUE(is_dir("a/b/d"));
	EXPECT_EQ(log.count(), 0u);

	write("file", "x"); // a file in the way is logged, and the call still says true
	EXPECT_TRUE(VYR_Mkdir(path("file/sub").c_str()));
	EXPECT_FALSE(is_dir("file/sub"));
	// The errno is 20 (ENOTDIR) because the path runs through a regular file.
	expect_one_line_ending(log, ": 'mkdir' failed with errno 20");
}

std::vector<std::string> names(const VYR_FileList *list)
{
	std::vector<std::string> out;
	for (int32_t i = 0; i < list->count; i++)
		out.emplace_back(list->entries[i].name);
	return out;
}

TEST_F(Files, FileListSortsDirectoriesFirstThenNamesIgnoringCase)
{
	for (const char *name : {"b", "A", "a"})
		write(name, "x");
	ASSERT_EQ(mkdir(path("z").c_str(), 0700), 0);
	VYR_FileList *list = VYR_GetFileList(dir.c_str(), nullptr);
	ASSERT_NE(list, nullptr);
	// The order is ".", "..", then directories, then files compared ignoring case. "a" and "A"
	// compare equal that way, and this order puts "a" first although "A" was written earlier.
	EXPECT_EQ(names(list), (std::vector<std::string>{".", "..", "z", "a", "A", "b"}));
	for (int32_t i = 0; i < list->count; i++) {
		// Each entry's path is the listed directory, a slash and the name; dir is set only for the
		// first three entries.
		EXPECT_EQ(std::string(list->entries[i].path), dir + "/" + list->entries[i].name);
		EXPECT_EQ(list->entries[i].dir, i < 3 ? 1 : 0) << list->entries[i].name;
	}
	VYR_FreeFileList(&list);
	// Freeing through the pointer's address also sets the pointer to null.
	EXPECT_EQ(list, nullptr);

	// The filter is a case-sensitive substring test applied to files only. ".", ".." and the
	// directory z are kept even when they do not match, and an empty filter keeps everything.
	struct Case {
		const char *filter;
		std::vector<std::string> expected;
	} cases[] = {
	        {"x", {".", "..", "z"}},
	        {"a", {".", "..", "z", "a"}}, // case-sensitive substring
	        {"", {".", "..", "z", "a", "A", "b"}},
	};
	for (const auto &c : cases) {
		list = VYR_GetFileList(dir.c_str(), c.filter);
		EXPECT_EQ(names(list), c.expected) << "filter " << c.filter;
		VYR_FreeFileList(&list);
	}
}

TEST_F(Files, FileListOfMissingDirectoryIsEmpty)
{
	VYR_FileList *list = VYR_GetFileList(path("missing").c_str(), nullptr);
	ASSERT_NE(list, nullptr);
	// A missing directory gives an empty list, not null.
	EXPECT_EQ(list->count, 0);
	VYR_FreeFileList(&list);
}

TEST(Paths, GetFileName)
{
	// Only the last extension is dropped, and a dot in a directory name is not treated as one. A
	// path ending in a slash has an empty name.
	struct Case {
		const char *path;
		bool keep_extension;
		const char *expected;
	} cases[] = {
	        {"/x/y/file.tar.gz", false, "file.tar"},
	        {"/x/y/file.tar.gz", true, "file.tar.gz"},
	        {"plain", false, "plain"},
	        {"plain.txt", true, "plain.txt"},
	        {"dir/", true, ""},
	        {"/x.y/noext", false, "noext"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(VYR_GetFileName(c.path, c.keep_extension), c.expected) << c.path;
}

TEST(Paths, JoinPathAcceptsItsOwnResults)
{
	const char *home = VYR_GetDir(VYR_DIR_HOME);
	std::string expected = std::string(home) + "/.tovrin";
	EXPECT_STREQ(VYR_JoinPath(home, ".tovrin"), expected.c_str());
	const char *joined = VYR_JoinPath("a", "b");
	// A previous result passed back as either argument still joins correctly.
	EXPECT_STREQ(VYR_JoinPath(joined, "c"), "a/b/c");
	joined = VYR_JoinPath("x", "y");
	EXPECT_STREQ(VYR_JoinPath("w", joined), "w/x/y");
	// Text beyond 1279 bytes is cut.
	std::string part(1000, 'p');
	// Two 1000-byte parts plus the slash make 2001 bytes, which are cut to 1279.
	EXPECT_EQ(strlen(VYR_JoinPath(part.c_str(), part.c_str())), 1279u);
}

TEST(Paths, StandardDirectories)
{
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	EXPECT_STREQ(VYR_GetDir(VYR_DIR_CWD), cwd);
	EXPECT_STREQ(VYR_GetDir(VYR_DIR_HOME), getpwuid(getuid())->pw_dir);
	char exe[4096] = {};
	// readlink does not terminate its output, hence the zeroed buffer and the byte held back.
	ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
	EXPECT_STREQ(vyr_proc_name(), exe);
	// dirname may modify exe in place, so the full executable path must be compared first.
	EXPECT_STREQ(VYR_GetDir(VYR_DIR_EXECUTABLE), dirname(exe));
	EXPECT_STREQ(VYR_GetDir(VYR_DIR_PROGRAMS), "/usr/bin");
	EXPECT_STREQ(VYR_GetDir(0), ".");
	EXPECT_STREQ(VYR_GetDir(99), ".");
	// One buffer per kind: an earlier result survives a call for another kind.
	const char *programs = VYR_GetDir(VYR_DIR_PROGRAMS);
	VYR_GetDir(VYR_DIR_CWD);
	EXPECT_STREQ(programs, "/usr/bin");
	char host[256] = {};
	// gethostname may leave a truncated name unterminated; the zeroed buffer and the byte held
	// back cover that case.
	ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
	EXPECT_STREQ(VYR_Hostname(), host);
}

TEST_F(Files, ExclusiveLockIsRefusedToAnotherProcess)
{
	std::string lock_path = path("lock");
	// Success returns a descriptor above 0, and exclusive mode creates the file.
	int32_t fd = VYR_LockFileCreate(lock_path.c_str(), VYR_LOCK_EXCLUSIVE);
	ASSERT_GT(fd, 0);
	EXPECT_TRUE(VYR_FileExists(lock_path.c_str()));

	auto try_in_child = [&](int32_t mode) {
		// The child reports through its exit status: 0 when it got the lock, 3 when it was
		// refused.
		return run_in_child(
		        [&](int) { _exit(VYR_LockFileCreate(lock_path.c_str(), mode) > 0 ? 0 : 3); });
	};
	for (int32_t mode : {VYR_LOCK_EXCLUSIVE, VYR_LOCK_SHARED}) {
		auto child = try_in_child(mode);
		EXPECT_EQ(child.status, 3) << "mode " << mode;
		// errno 11 is EWOULDBLOCK on Linux, so the child's attempt is refused at once instead of
		// waiting for the parent's lock.
		EXPECT_NE(child.output.find("'flock' failed with errno 11\n"), std::string::npos)
		        << child.output;
	}

	VYR_LockFileDestroy(&fd);
	// Destroy releases the lock, zeroes the descriptor and leaves the file in place. After that, a
	// zeroed or null handle is ignored.
	EXPECT_EQ(fd, 0);
	VYR_LockFileDestroy(&fd);
	VYR_LockFileDestroy(nullptr);
	EXPECT_TRUE(VYR_FileExists(lock_path.c_str())); // the file stays
	auto child = try_in_child(VYR_LOCK_EXCLUSIVE);
	EXPECT_EQ(child.status, 0) << child.output;

	// Shared locks coexist across processes.
	fd = VYR_LockFileCreate(lock_path.c_str(), VYR_LOCK_SHARED);
	ASSERT_GT(fd, 0);
	EXPECT_EQ(try_in_child(VYR_LOCK_SHARED).status, 0);
	// An exclusive request still fails while any shared lock is held.
	EXPECT_EQ(try_in_child(VYR_LOCK_EXCLUSIVE).status, 3);
	VYR_LockFileDestroy(&fd);
}

TEST_F(Files, SharedLockNeedsAnExistingFile)
{
	LogCapture log;
	// Shared mode does not create the file: it returns 0 and logs the failed open.
	EXPECT_EQ(VYR_LockFileCreate(path("nope").c_str(), VYR_LOCK_SHARED), 0);
	EXPECT_FALSE(VYR_FileExists(path("nope").c_str()));
	expect_one_line_ending(log, ": 'open' failed with errno 2");
}

TEST(ByteOrder, AllFamiliesReverseOnThisMachine)
{
	// The expected values are the byte-reversed inputs, so this test requires a little-endian
	// host.
	EXPECT_EQ(VYR_Swap16(0x1234), 0x3412);
	EXPECT_EQ(VYR_Swap32(0x12345678u), 0x78563412u);
	EXPECT_EQ(VYR_Swap64(0x0102030405060708ull), 0x0807060504030201ull);
	uint32_t be = VYR_HostToBE32(0x01020304u);
	const unsigned char expected[4] = {1, 2, 3, 4};
	EXPECT_EQ(memcmp(&be, expected, 4), 0);
	uint16_t be16 = VYR_HostToBE16(0x0102);
	EXPECT_EQ(memcmp(&be16, expected, 2), 0);
	uint64_t be64 = VYR_HostToBE64(0x0102030405060708ull);
	const unsigned char expected64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	EXPECT_EQ(memcmp(&be64, expected64, 8), 0);
	EXPECT_EQ(VYR_BEToHost16(be16), 0x0102);
	EXPECT_EQ(VYR_BEToHost32(be), 0x01020304u);
	EXPECT_EQ(VYR_BEToHost64(be64), 0x0102030405060708ull);
}

} // namespace
