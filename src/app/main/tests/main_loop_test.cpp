// test-labels: integration
// test-resource-lock: control-endpoint-5309
// The whole application in this process under Xvfb: wx_main runs the start-up, the loop and the
// shut-down on the test's main thread while another thread asks it, through SDL events as the user
// interface would, to quit, to end at once or to start again.
#include "main/app.h"
#include "main/startup.h"
#include "xvfb_rerun.h"

#include "command.h"
#include "temp_dir.h"
#include "vyr/memory.h"
#include "wait.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Mesa's driver, D-Bus and SDL keep a few small blocks past their shut-down, some from libraries
// unloaded by then, so their leaks cannot even be named for a suppression; this program's own
// allocations are covered by the unit tests that run the same code without a window.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options()
{
	return "detect_leaks=0";
}

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

bool window_exists()
{
	return !tovrin_test::command_output("xdotool search --name '^Tovrin$' 2>/dev/null").empty();
}

TEST(MainLoop, EndsOrRestartsAsTheUserInterfaceAsks)
{
	ASSERT_TRUE(tovrin_test::under_xvfb);
	setenv("SDL_AUDIODRIVER", "dummy", 1);
	struct Case {
		const char *what;
		uint32_t sdl_type;
		int32_t user_code;
		int32_t result;
	};
	const Case cases[] = {
	        {"quit while idle ends", SDL_QUIT, 0, 0},
	        {"terminating ends", SDL_APP_TERMINATING, 0, 0},
	        {"restart asks to start again", SDL_USEREVENT, USER_RESTART, 1},
	};
	for (const Case &c : cases) {
		tovrin_test::TempDir dir;
		chmod(dir.path.c_str(), 0700);
		write_file(dir.file("config.txt"),
		           "network_upnp = 0\napi_host = 127.0.0.1\ncdn_host = 127.0.0.1\n"
		           "ws_host = 127.0.0.1\nclient_vsync = 0\n");
		write_file(dir.file("devkey"), "tovrin developer build\n");
		// Started silently: the window exists but stays hidden, so a restart must stay silent too.
		char args[] = "connection_name=Desk:app_silent=1";
		LaunchRecord launch = {nullptr, args};
		std::atomic<bool> returned{false};
		std::thread user([&] {
			wait_until(window_exists, 30000);
			// Asked again until it acts: start-up may still be taking events off the queue.
			for (int i = 0; i < 30 && !returned.load(); i++) {
				SDL_Event event = {};
				event.type = c.sdl_type;
				event.user.code = c.user_code;
				SDL_PushEvent(&event);
				wait_until([&] { return returned.load(); }, 1000);
			}
		});
		int32_t status = -1;
		int32_t result = wx_main(&status, &launch, dir.path.c_str(), "0123");
		returned = true;
		user.join();
		EXPECT_EQ(0, status) << c.what;
		EXPECT_EQ(c.result, result) << c.what;
		if (c.result == 1) {
			char exe[PATH_MAX] = "";
			ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
			ASSERT_NE(nullptr, launch.restartPath) << c.what;
			EXPECT_STREQ(exe, launch.restartPath) << c.what;
			ASSERT_NE(args, launch.args) << c.what;
			// The window was hidden: the new start is silent as well, with the other settings
			// kept.
			std::string next = launch.args;
			EXPECT_EQ(0u, next.find("connection_name=Desk:")) << next;
			EXPECT_EQ(next.size() - 13, next.find(":app_silent=1")) << next;
			VYR_Free(launch.args);
			VYR_Free(launch.restartPath);
		} else {
			EXPECT_EQ(nullptr, launch.restartPath) << c.what;
			// The silent mark was taken out of the launcher's text at start.
			EXPECT_EQ(std::string::npos, std::string(launch.args).find("app_silent"))
			        << launch.args;
			EXPECT_EQ(0u, std::string(launch.args).find("connection_name=Desk")) << launch.args;
		}
		// The lock is free again.
		int32_t lock = 0;
		EXPECT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &lock)) << c.what;
		instance_unlock(&lock);
	}
}

bool second_screen_exists()
{
	return !tovrin_test::command_output("xdotool search --name '^Tovrin - Second Screen$' 2>/dev/null")
	                .empty();
}

void push_user(int32_t code, intptr_t data1)
{
	SDL_Event event = {};
	event.type = SDL_USEREVENT;
	event.user.code = code;
	event.user.data1 = reinterpret_cast<void *>(data1);
	SDL_PushEvent(&event);
}

// The second screen opens as a window of its own with its own render thread and closes again;
// closing it is not a quit.
TEST(MainLoop, SecondScreenOpensAndClosesWithoutEndingTheApplication)
{
	ASSERT_TRUE(tovrin_test::under_xvfb);
	setenv("SDL_AUDIODRIVER", "dummy", 1);
	tovrin_test::TempDir dir;
	chmod(dir.path.c_str(), 0700);
	write_file(dir.file("config.txt"), "network_upnp = 0\napi_host = 127.0.0.1\ncdn_host = 127.0.0.1\n"
	                                   "ws_host = 127.0.0.1\nclient_vsync = 0\n");
	write_file(dir.file("devkey"), "tovrin developer build\n");
	LaunchRecord launch = {nullptr, nullptr};
	bool opened = false, closed = false;
	std::atomic<bool> returned{false};
	// Each request is pushed again until its effect shows: start-up may still be taking events
	// off the queue when the main window first appears.
	auto until = [](int32_t code, intptr_t data1, const std::function<bool()> &done) {
		for (int i = 0; i < 30 && !done(); i++) {
			push_user(code, data1);
			wait_until(done, 1000);
		}
		return done();
	};
	std::thread user([&] {
		if (wait_until(window_exists, 30000)) {
			opened = until(USER_SECOND_SCREEN, 1, second_screen_exists);
			closed = until(USER_SECOND_SCREEN, 0, [] { return !second_screen_exists(); });
			// Still running: the main window is there until the quit.
			closed = closed && window_exists();
		}
		for (int i = 0; i < 30 && !returned.load(); i++) {
			SDL_Event quit = {};
			quit.type = SDL_QUIT;
			SDL_PushEvent(&quit);
			wait_until([&] { return returned.load(); }, 1000);
		}
	});
	int32_t status = -1;
	EXPECT_EQ(0, wx_main(&status, &launch, dir.path.c_str(), "0123"));
	returned = true;
	user.join();
	EXPECT_TRUE(opened);
	EXPECT_TRUE(closed);
}

// Without a display that can give the window GL, start-up fails at the window: the failure is
// reported and wx_main returns (this test process goes on), with everything it made taken down.
TEST(MainLoop, WindowFailureReturnsThroughTheEntry)
{
	tovrin_test::TempDir dir;
	chmod(dir.path.c_str(), 0700);
	write_file(dir.file("config.txt"), "network_upnp = 0\napi_host = 127.0.0.1\ncdn_host = 127.0.0.1\n"
	                                   "ws_host = 127.0.0.1\n");
	write_file(dir.file("devkey"), "tovrin developer build\n");
	setenv("SDL_VIDEODRIVER", "dummy", 1);
	LaunchRecord launch = {nullptr, nullptr};
	int32_t status = -1;
	EXPECT_EQ(0, wx_main(&status, &launch, dir.path.c_str(), "0123"));
	unsetenv("SDL_VIDEODRIVER");
	EXPECT_EQ(nullptr, launch.restartPath);
	int32_t lock = 0;
	EXPECT_EQ(LOCK_TAKEN, instance_lock(dir.path.c_str(), &lock));
	instance_unlock(&lock);
}

} // namespace
