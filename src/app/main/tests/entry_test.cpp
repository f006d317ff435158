// test-labels: unit
// What the entry decides before the application runs: which directory is a data directory, when
// the working directory may be trusted, the single-instance lock, and the terminal's key mode.
#include "main/startup.h"

#include "temp_dir.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace tovrin::app;

namespace
{

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the code under test reads it. Binary mode writes the bytes unchanged, and an empty string
// still creates an empty file.
void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha256_hex(const std::string &bytes)
{
	// 65 bytes hold the 64 hex digits of a SHA-256 digest plus the terminator.
	char hex[65] = "";
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, bytes.data(), bytes.size(), nullptr, 0, hex, sizeof hex);
	return hex;
}

std::string upper(std::string text)
{
	// Each char is cast to unsigned char before toupper, because passing a negative char value to
	// toupper is undefined.
	for (char &c : text)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return text;
}

// Each case gets a fresh directory with tovrin-1.so and, unless appdata is empty, an appdata.json.
// Only a lower-case hex digest of exactly the named file's bytes counts as valid. For example,
// "other bytes" writes build + "x", whose digest differs from good.
TEST(DataDirectory, ValidOnlyWhenTheNamedBuildMatchesItsDigest)
{
	// The literal is split so that the hex escape ends after 7f. Otherwise the following 'E' is a
	// hex digit and would be read as part of the escape.
	const std::string build = "\x7f"
	                          "ELF a build's bytes";
	struct Case {
		const char *what;
		std::string appdata; // empty: no appdata.json
		std::string so_bytes;
		bool valid;
	};
	const std::string good = sha256_hex(build);
	const Case cases[] = {
	        {"matching digest", R"({"so_name":"tovrin-1.so","hash":")" + good + R"("})", build, true},
	        {"upper-case digest never matches",
	         R"({"so_name":"tovrin-1.so","hash":")" + upper(good) + R"("})", build, false},
	        {"empty build", R"({"so_name":"tovrin-1.so","hash":")" + sha256_hex("") + R"("})", "", false},
	        {"other bytes", R"({"so_name":"tovrin-1.so","hash":")" + good + R"("})", build + "x", false},
	        {"hash not a string", R"({"so_name":"tovrin-1.so","hash":7})", build, false},
	        {"no so_name", R"({"hash":")" + good + R"("})", build, false},
	        {"not JSON", "so_name=tovrin-1.so", build, false},
	        {"no appdata.json", "", build, false},
	};
	for (const Case &c : cases) {
		tovrin_test::TempDir dir;
		// The .so is always written, even with empty bytes. So in the "empty build" case the
		// digest of "" does match, yet the directory is still expected to be invalid.
		if (!c.appdata.empty()) write_file(dir.file("appdata.json"), c.appdata);
		write_file(dir.file("tovrin-1.so"), c.so_bytes);
		EXPECT_EQ(c.valid, data_dir_valid(dir.path.c_str())) << c.what;
	}
}

TEST(DataDirectory, WorkingDirectoryTrustedOnlyWhenNobodyElseMayWrite)
{
	struct Case {
		mode_t mode;
		bool trusted;
	};
	// Trust depends only on the group-write (020) and other-write (002) bits: 0755 passes, while
	// 0775 and 0757 each set one of them.
	for (Case c :
	     {Case{0700, true}, Case{0755, true}, Case{0775, false}, Case{0757, false}, Case{0777, false}}) {
		tovrin_test::TempDir dir;
		ASSERT_EQ(0, chmod(dir.path.c_str(), c.mode));
		EXPECT_EQ(c.trusted, data_dir_trusted(dir.path.c_str())) << std::oct << c.mode;
	}
	// A path that cannot be examined is never trusted.
	EXPECT_FALSE(data_dir_trusted("/nonexistent-directory"));
}

TEST(DataDirectory, KeptPrivate)
{
	for (mode_t mode : {0700, 0750, 0755, 0711, 0777}) {
		tovrin_test::TempDir dir;
		ASSERT_EQ(0, chmod(dir.path.c_str(), mode));
		// Whatever the starting mode, tightening leaves exactly 0700. This also strips read and
		// execute bits, as from 0755 or 0711.
		data_dir_tighten(dir.path.c_str());
		struct stat st;
		ASSERT_EQ(0, stat(dir.path.c_str(), &st));
		EXPECT_EQ(0700u, st.st_mode & 0777) << std::oct << mode;
	}
}

TEST(DataDirectory, FallbackWhenNoCandidateIsValid)
{
	tovrin_test::TempDir cwd;
	char previous[4096];
	ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
	// The test changes the process-wide working directory and only changes it back at the end.
	ASSERT_EQ(0, chdir(cwd.path.c_str()));
	const char *fallback = "/the/launcher's/own";
	// The result is either the fallback pointer itself or a separate string that must be freed
	// with VYR_Free, so the pointer comparison decides whether to free it.
	const char *chosen = data_dir_choose(fallback);
	// ~/.tovrin may be a real install on this machine; the working directory is not valid here.
	EXPECT_STRNE(cwd.path.c_str(), chosen);
	if (chosen != fallback) VYR_Free(const_cast<char *>(chosen));

	// A valid, private working directory wins.
	const std::string build = "bytes of a build";
	write_file(cwd.file("b.so"), build);
	write_file(cwd.file("appdata.json"), R"({"so_name":"b.so","hash":")" + sha256_hex(build) + R"("})");
	// 0700 makes the directory both valid and trusted.
	ASSERT_EQ(0, chmod(cwd.path.c_str(), 0700));
	chosen = data_dir_choose(fallback);
	char real[4096];
	// The expected value is the resolved path, since the chosen directory is compared in its real,
	// absolute form.
	ASSERT_NE(nullptr, realpath(cwd.path.c_str(), real));
	EXPECT_STREQ(real, chosen);
	if (chosen != fallback) VYR_Free(const_cast<char *>(chosen));

	// The same directory, writable by the group, is passed over.
	ASSERT_EQ(0, chmod(cwd.path.c_str(), 0770));
	chosen = data_dir_choose(fallback);
	EXPECT_STRNE(real, chosen);
	if (chosen != fallback) VYR_Free(const_cast<char *>(chosen));
	ASSERT_EQ(0, chdir(previous));
}

TEST(DataDirectory, HomeCandidateIsTheSessionsAbsoluteHome)
{
	tovrin_test::TempDir home;
	char previous[4096];
	ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
	const char *saved_home = std::getenv("HOME");
	// The value is copied because setenv below may invalidate the pointer that getenv returned.
	const std::string saved = saved_home ? saved_home : "";
	const std::string data = home.path + "/.tovrin";
	ASSERT_EQ(0, mkdir(data.c_str(), 0700));
	const std::string build = "bytes of a build in the home";
	write_file(data + "/h.so", build);
	write_file(data + "/appdata.json", R"({"so_name":"h.so","hash":")" + sha256_hex(build) + R"("})");
	// From the home's parent folder, the home's base name names the same folder relatively.
	const size_t slash = home.path.find_last_of('/');
	// For example, "/tmp/abc" splits into the parent "/tmp" and the base "abc".
	const std::string parent = home.path.substr(0, slash), base = home.path.substr(slash + 1);
	// From the parent, a relative HOME of base really does reach the valid data directory, so
	// rejecting it shows that relative values are refused outright.
	ASSERT_EQ(0, chdir(parent.c_str()));
	const char *fallback = "/the/launcher's/own";
	struct Case {
		const char *name;
		std::string home;
		bool chosen;
	} cases[] = {
	        {"absolute HOME with a valid data directory", home.path, true},
	        {"relative HOME is passed over", base, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, setenv("HOME", c.home.c_str(), 1));
		const char *chosen = data_dir_choose(fallback);
		if (c.chosen)
			EXPECT_STREQ(data.c_str(), chosen);
		else
			EXPECT_EQ(std::string(chosen).find(base), std::string::npos) << chosen;
		if (chosen != fallback) VYR_Free(const_cast<char *>(chosen));
	}
	if (saved_home)
		setenv("HOME", saved.c_str(), 1);
	else
		unsetenv("HOME");
	ASSERT_EQ(0, chdir(previous));
}

TEST(InstanceLock, SecondHolderSeesItHeldAndAnUnopenableFileIsAnError)
{
	tovrin_test::TempDir dir;
	int32_t first = 0, second = 0;
	ASSERT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &first));
	// A taken lock fills in a positive handle. When the lock is held elsewhere, the handle stays
	// 0.
	EXPECT_GT(first, 0);
	EXPECT_EQ(LOCK_HELD_ELSEWHERE, instance_lock(dir.path.c_str(), &second));
	EXPECT_EQ(0, second);
	instance_unlock(&first);
	// Unlocking resets the handle to 0, after which the lock can be taken again.
	EXPECT_EQ(0, first);
	ASSERT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &second));
	instance_unlock(&second);
	struct stat st;
	ASSERT_EQ(0, stat(dir.file("lock").c_str(), &st)); // the file stays
	EXPECT_EQ(0700u, st.st_mode & 0777);

	int32_t none = 0;
	// The parent directories do not exist, so the lock file cannot be created.
	EXPECT_EQ(LOCK_ERROR, instance_lock(dir.file("missing/sub").c_str(), &none));
	// A directory in place of the lock file cannot be opened for writing either.
	tovrin_test::TempDir blocked;
	ASSERT_EQ(0, mkdir(blocked.file("lock").c_str(), 0700));
	EXPECT_EQ(LOCK_ERROR, instance_lock(blocked.path.c_str(), &none));
}

// The terminal on standard input gets raw key mode and then exactly its old attributes back.
TEST(Terminal, RawModeAndBackToTheAttributesItHad)
{
	int master = -1, slave = -1;
	// A pseudo-terminal gives the test a real terminal device without needing an interactive
	// session.
	ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
	struct termios start;
	ASSERT_EQ(0, tcgetattr(slave, &start));
	// A setting raw mode does not touch, and one it changes that the old terminal had off.
	start.c_lflag &= ~static_cast<tcflag_t>(ECHOK);
	start.c_iflag |= IXANY;
	ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &start));

	// The work runs in a child process, so redirecting standard input and any terminal state saved
	// by terminal_raw stay out of the test process.
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		dup2(slave, STDIN_FILENO);
		terminal_raw();
		struct termios raw;
		tcgetattr(STDIN_FILENO, &raw);
		bool raw_ok = !(raw.c_lflag & (ISIG | ECHO | ECHOE | ECHONL)) &&
		              !(raw.c_iflag & (IXON | IXOFF)) && (raw.c_iflag & IGNBRK);
		terminal_restore();
		struct termios after;
		tcgetattr(STDIN_FILENO, &after);
		// start includes the altered ECHOK and IXANY bits, so restoring must bring back those
		// exact values rather than defaults.
		bool same = after.c_lflag == start.c_lflag && after.c_iflag == start.c_iflag;
		_exit(raw_ok && same ? 0 : (raw_ok ? 2 : 1));
	}
	int status = 0;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status)) << "1: raw mode not set, 2: attributes not restored as they were";
	close(master);
	close(slave);
}

TEST(Terminal, NoTerminalIsNotAnError)
{
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// /dev/null is not a terminal. Exit status 0 shows that both calls return normally instead
		// of ending the process.
		int null = open("/dev/null", O_RDONLY);
		dup2(null, STDIN_FILENO);
		terminal_raw();
		terminal_restore();
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
