// test-labels: e2e
// test-resource-lock: control-endpoint-5309
// Whole processes: the launcher loads libtovrin.so under Xvfb and the window appears at the size
// rule; SIGTERM ends it in order with the terminal as it was and the lock released; a second start
// hands its link to the running instance, which takes only the keys a link may set and raises its
// window unless the link carries the silent mark; with the lock held and nothing listening, a
// second start ends at once; a restart is a new program image.
#include "main/startup.h"

#include "command.h"
#include "temp_dir.h"
#include "vyr/crypto.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

const std::string kLauncher = std::string(TOVRIN_BINARY_DIR) + "/launcher/tovrin-launcher";

// The programs started here (in sanitizer builds) would report the window system's libraries'
// leftovers at exit (Mesa, D-Bus, SDL: blocks of libraries unloaded by then, which cannot be named
// for a suppression), turning a clean end into a failing exit code. The application's own
// allocations are checked by the unit tests that run the same code in-process.
const bool children_without_leak_check = [] { return setenv("LSAN_OPTIONS", "detect_leaks=0", 1) == 0; }();

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

std::string trim(std::string text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
		text.pop_back();
	return text;
}

// A data directory that keeps the program on loopback: no gateway mapping, service hosts on
// 127.0.0.1, no update checks (developer key), no swap-interval wait.
void prepare_data_dir(const tovrin_test::TempDir &dir)
{
	ASSERT_TRUE(children_without_leak_check);
	chmod(dir.path.c_str(), 0700);
	write_file(dir.file("config.txt"), "network_upnp = 0\napi_host = 127.0.0.1\ncdn_host = 127.0.0.1\n"
	                                   "ws_host = 127.0.0.1\nclient_vsync = 0\n");
	write_file(dir.file("devkey"), "tovrin developer build\n");
}

pid_t spawn_shell(const std::string &script)
{
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		execl("/bin/sh", "sh", script.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	return pid;
}

// Waits for the child with a bound; -1 when it did not end in time.
int wait_exit(pid_t pid, int limit_ms)
{
	int status = 0;
	bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
	if (!ended) {
		kill(-pid, SIGKILL);
		waitpid(pid, &status, 0);
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A display number nobody uses, away from the numbers other programs start from, so that a server
// still shutting down from an earlier test is never in the way.
int free_display()
{
	static int next = 300 + static_cast<int>(getpid() % 400);
	for (;; next++) {
		const std::string n = std::to_string(next);
		if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) != 0 &&
		    access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) != 0)
			return next++;
	}
}

// The first instance: under Xvfb, inside a pseudo-terminal (script), in the foreground of a shell
// that notes the terminal's settings before and after, the launcher's process id and exit code.
class RunningClient
{
      public:
	explicit RunningClient(const tovrin_test::TempDir &dir, const std::string &args = "") : dir_(dir)
	{
		const std::string inner = dir.file("inner.sh");
		write_file(inner, "stty -g > '" + dir.file("stty.before") + "'\n" + "echo \"$DISPLAY\" > '" +
		                          dir.file("display") + "'\n" + "sh -c 'echo $$ > \"" +
		                          dir.file("pid") + "\"; exec \"" + kLauncher + "\" --data \"" +
		                          dir.path + "\" " + args + "'\n" + "echo $? > '" + dir.file("rc") +
		                          "'\n" + "stty -g > '" + dir.file("stty.after") + "'\n");
		const std::string outer = dir.file("outer.sh");
		write_file(outer, "export SDL_AUDIODRIVER=dummy\nexec xvfb-run -n " +
		                          std::to_string(free_display()) + " -f '" + dir.file("xauth") +
		                          "' -s '-screen 0 1920x1080x24' script -qec \"sh '" + inner +
		                          "'\" /dev/null\n");
		outer_ = outer;
		shell_ = spawn_shell(outer_);
	}
	~RunningClient()
	{
		if (shell_ > 0) wait_exit(shell_, 1);
	}

	// The launcher's process id once its window is up. Other programs on this machine may start
	// X servers at the same time; a display number taken under xvfb-run's feet gets one more try.
	bool started()
	{
		for (int attempt = 0; attempt < 2; attempt++) {
			if (attempt > 0) {
				kill(-shell_, SIGKILL);
				wait_exit(shell_, 5000);
				unlink(dir_.file("pid").c_str());
				std::string text = read_file(outer_);
				write_file(outer_,
				           std::regex_replace(text, std::regex("-n [0-9]+"),
				                              "-n " + std::to_string(free_display())));
				shell_ = spawn_shell(outer_);
			}
			if (!wait_until([&] { return !trim(read_file(dir_.file("pid"))).empty(); }, 20000))
				continue;
			pid_ = std::stoi(trim(read_file(dir_.file("pid"))));
			if (wait_until([&] { return !window_geometry().empty(); }, 20000)) return true;
		}
		return false;
	}
	std::string xdotool(const std::string &args) const
	{
		return tovrin_test::command_output("DISPLAY='" + trim(read_file(dir_.file("display"))) +
		                                   "' XAUTHORITY='" + dir_.file("xauth") + "' xdotool " +
		                                   args + " 2>/dev/null");
	}
	std::string window_geometry() const { return xdotool("search --name '^Tovrin$' getwindowgeometry"); }
	// Exit code of the whole chain (xvfb-run, script, the shell), or -1.
	int stop(int signal_number, int limit_ms)
	{
		kill(pid_, signal_number);
		int code = wait_exit(shell_, limit_ms);
		shell_ = 0;
		return code;
	}
	pid_t pid() const { return pid_; }

      private:
	const tovrin_test::TempDir &dir_;
	std::string outer_;
	pid_t shell_ = 0;
	pid_t pid_ = 0;
};

TEST(Launcher, WindowAtTheSizeRuleThenSigtermEndsInOrder)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	RunningClient client(dir);
	ASSERT_TRUE(client.started()) << read_file(dir.file("log.txt"));

	// Xvfb's screen is 1920 x 1080: height min(0.85 x 1080, 780), width min(1.65 x height, 1287).
	const std::string geometry = client.window_geometry();
	EXPECT_NE(std::string::npos, geometry.find("Geometry: 1287x780")) << geometry;
	EXPECT_NE(std::string::npos, geometry.find("Position: 316,150")) << geometry;

	// The lock is held while it runs.
	int32_t lock = 0;
	EXPECT_EQ(LOCK_HELD_ELSEWHERE, instance_lock(dir.path.c_str(), &lock));

	EXPECT_EQ(0, client.stop(SIGTERM, 30000));
	EXPECT_EQ("0", trim(read_file(dir.file("rc"))));
	const std::string before = trim(read_file(dir.file("stty.before")));
	EXPECT_FALSE(before.empty());
	EXPECT_EQ(before, trim(read_file(dir.file("stty.after"))))
	        << "the terminal was not given back as it was";
	ASSERT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &lock));
	instance_unlock(&lock);
	// Nothing is left of the process.
	EXPECT_NE(0, kill(client.pid(), 0));
}

TEST(Launcher, SecondStartHandsItsLinkToTheRunningInstance)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	RunningClient client(dir);
	ASSERT_TRUE(client.started())
	        << "pid " << read_file(dir.file("pid")) << " display " << read_file(dir.file("display"))
	        << " log " << read_file(dir.file("log.txt"));
	const std::string log_before = read_file(dir.file("log.txt"));

	// A link may only name the host to connect to; the service hosts stay as they are. The hand-off
	// gives each step 200 ms and fails silently; on a loaded machine a start may miss, so a few
	// starts are allowed, each ending with 0.
	auto handed_off = [&] {
		return read_file(dir.file("log.txt")).find("link setting 'api_host' ignored") !=
		       std::string::npos;
	};
	for (int attempt = 0; attempt < 5 && !handed_off(); attempt++) {
		int status = 0;
		tovrin_test::command_output(
		        "SDL_VIDEODRIVER=dummy '" + kLauncher + "' --data '" + dir.path +
		                "' 'tovrin://peer_id=abc:api_host=evil.example' >/dev/null 2>&1",
		        &status);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		wait_until(handed_off, 3000);
	}
	EXPECT_TRUE(handed_off()) << read_file(dir.file("log.txt"));
	// The second start did not take the directory over: the first one's log file is still there.
	EXPECT_EQ(0, log_before.compare(0, log_before.size(), read_file(dir.file("log.txt")), 0,
	                                log_before.size()));

	// Every line of the log has the fixed form.
	std::istringstream lines(read_file(dir.file("log.txt")));
	const std::regex form(R"(\[[DIE] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] .+)");
	int count = 0;
	for (std::string line; std::getline(lines, line); count++) {
		EXPECT_TRUE(std::regex_match(line, form)) << line;
		EXPECT_LE(line.size(), 127u) << line;
	}
	EXPECT_GT(count, 0);
	EXPECT_NE(std::string::npos, read_file(dir.file("config.txt")).find("api_host = 127.0.0.1"));
	EXPECT_EQ(0, client.stop(SIGTERM, 30000));
}

// Started silently, the window exists but stays hidden until a hand-off without the silent mark
// raises it; one with the mark leaves it hidden.
TEST(Launcher, SilentStartStaysHiddenUntilAHandOffRaisesIt)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	RunningClient client(dir, "app_silent=1");
	ASSERT_TRUE(client.started());
	auto visible = [&] { return !client.xdotool("search --onlyvisible --name '^Tovrin$'").empty(); };
	EXPECT_FALSE(visible());
	auto hand_off = [&](const char *args) {
		int status = 0;
		tovrin_test::command_output("SDL_VIDEODRIVER=dummy '" + kLauncher + "' --data '" + dir.path +
		                                    "' '" + args + "' >/dev/null 2>&1",
		                            &status);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args;
	};
	// A link with the silent mark connects without raising the window; the ignored key's log line
	// shows that the running instance took it.
	auto taken = [&] {
		return read_file(dir.file("log.txt")).find("link setting 'api_host' ignored") !=
		       std::string::npos;
	};
	for (int attempt = 0; attempt < 5 && !taken(); attempt++) {
		hand_off("tovrin://peer_id=abc:app_silent=1:api_host=evil.example");
		wait_until(taken, 3000);
	}
	ASSERT_TRUE(taken());
	EXPECT_FALSE(visible());
	for (int attempt = 0; attempt < 5 && !visible(); attempt++) {
		hand_off("connection_name=Loud");
		wait_until(visible, 3000);
	}
	EXPECT_TRUE(visible());
	EXPECT_EQ(0, client.stop(SIGTERM, 30000));
}

TEST(Launcher, WithTheLockHeldAndNothingListeningASecondStartEndsAtOnce)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	write_file(dir.file("log.txt"), "[D 2026-01-01 00:00:00] the running instance's line\n");
	int32_t lock = 0;
	ASSERT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &lock));
	pid_t pid = fork();
	if (pid == 0) {
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		execl(kLauncher.c_str(), kLauncher.c_str(), "--data", dir.path.c_str(), "peer_id=abc",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	// Bounded by the hand-off's own 200 ms waits; the limit only guards against a hang.
	EXPECT_EQ(0, wait_exit(pid, 10000));
	EXPECT_EQ("[D 2026-01-01 00:00:00] the running instance's line\n", read_file(dir.file("log.txt")))
	        << "a second start must not touch the running instance's log";
	instance_unlock(&lock);
}

TEST(Launcher, RestartIsANewProcessWithTheArgumentsLeftForIt)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	const std::string build = read_file(TOVRIN_RESTART_PROBE);
	ASSERT_FALSE(build.empty());
	write_file(dir.file("probe.so"), build);
	char hash[65] = "";
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, build.data(), build.size(), nullptr, 0, hash, sizeof hash);
	write_file(dir.file("appdata.json"), std::string(R"({"so_name":"probe.so","hash":")") + hash + "\"}");
	chmod(dir.file("probe.so").c_str(), 0700);

	pid_t pid = fork();
	if (pid == 0) {
		execl(kLauncher.c_str(), kLauncher.c_str(), "--data", dir.path.c_str(), "peer_id=abc",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	EXPECT_EQ(0, wait_exit(pid, 20000));
	std::istringstream runs(read_file(dir.file("runs.txt")));
	std::string first_pid, first_calls, first_hash, first_args, second_pid, second_calls, second_hash,
	        second_args;
	runs >> first_pid >> first_calls >> first_hash >> first_args >> second_pid >> second_calls >>
	        second_hash >> second_args;
	EXPECT_EQ(std::to_string(pid), first_pid) << "the first start runs in the launcher's process";
	EXPECT_EQ(hash, first_hash);
	EXPECT_EQ("peer_id=abc", first_args);
	// The second start is a new program image (the probe's own count starts again) with the
	// arguments the first one left.
	EXPECT_EQ("1", first_calls);
	EXPECT_EQ("1", second_calls);
	EXPECT_EQ(hash, second_hash);
	EXPECT_EQ("peer_id=abc:app_silent=1", second_args);
}

TEST(Launcher, TamperedBuildIsNotLoaded)
{
	tovrin_test::TempDir dir;
	prepare_data_dir(dir);
	const std::string build = read_file(TOVRIN_RESTART_PROBE);
	write_file(dir.file("probe.so"), build);
	char hash[65] = "";
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, build.data(), build.size(), nullptr, 0, hash, sizeof hash);
	write_file(dir.file("appdata.json"), std::string(R"({"so_name":"probe.so","hash":")") + hash + "\"}");
	// One byte changed after the digest was recorded.
	std::string tampered = build;
	tampered[tampered.size() / 2] ^= 1;
	write_file(dir.file("probe.so"), tampered);
	int status = 0;
	// The launcher falls back to the build tree's libtovrin.so, which (no display) ends with a window
	// failure: either way the tampered probe never runs.
	tovrin_test::command_output(
	        "SDL_VIDEODRIVER=dummy '" + kLauncher + "' --data '" + dir.path + "' 2>&1", &status);
	EXPECT_TRUE(read_file(dir.file("runs.txt")).empty());
}

} // namespace
