// test-labels: unit threads
// The views' app-event queues: a full queue drops, log lines from any number of threads cannot
// crowd out the connect and failure events, and events come out in order. The message box's
// printed form.
#include "app_fixture.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovrin::app;

namespace
{

std::vector<uint32_t> drain_types(AppContext *ctx, uint8_t view)
{
	std::vector<uint32_t> types;
	while (const AppEvent *event = app_event_pop(ctx, view)) {
		types.push_back(event->type);
		app_event_release(ctx, view);
	}
	return types;
}

TEST(AppEvents, LogLinesStopShortOfFullSoConnectAndFailureStillFit)
{
	tovrin_test::AppFixture app;
	uint32_t accepted = 0;
	for (int i = 0; i < 1000; i++) {
		char line[64];
		std::snprintf(line, sizeof line, "[D 2026-01-01 00:00:00] line %d", i);
		if (app_event_push_log(app.ctx, line)) accepted++;
	}
	EXPECT_EQ(APP_EVENT_SLOTS - APP_EVENT_RESERVED, accepted);
	EXPECT_TRUE(app_event_push_word(app.ctx, 0, APP_EVENT_CONNECTED, 0));
	EXPECT_TRUE(app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, -7));
	// Other events take the rest; a full queue then drops the new one.
	uint32_t more = 0;
	while (app_event_push_word(app.ctx, 0, APP_EVENT_DETACHED, 0))
		more++;
	EXPECT_EQ(APP_EVENT_RESERVED - 2, more);
	EXPECT_FALSE(app_event_push_word(app.ctx, 0, APP_EVENT_CONNECTED, 0));

	std::vector<uint32_t> types = drain_types(app.ctx, 0);
	ASSERT_EQ(APP_EVENT_SLOTS, types.size());
	EXPECT_EQ(APP_EVENT_LOG, types[0]);
	EXPECT_EQ(APP_EVENT_CONNECTED, types[accepted]);
	EXPECT_EQ(APP_EVENT_ENDED, types[accepted + 1]);
	// Emptied, the queue takes log lines again.
	EXPECT_TRUE(app_event_push_log(app.ctx, "again"));
}

TEST(AppEvents, PayloadsArriveWhole)
{
	tovrin_test::AppFixture app;
	InputEvent input = {};
	input.type = INPUT_HOST;
	input.view = 1;
	input.msg.type = TOVRIN_MSG_MOUSE_WHEEL;
	input.msg.mouseWheel.y = -240;
	ASSERT_TRUE(app_event_push(app.ctx, 1, APP_EVENT_INPUT, &input, sizeof input));
	app_notify(app.ctx, 1, NOTIFY_INFO, 2000, "", "Immersive mode is now %s.", "on");
	ASSERT_TRUE(app_event_push_log(app.ctx, std::string(300, 'x').c_str()));

	const AppEvent *event = app_event_pop(app.ctx, 1);
	ASSERT_NE(nullptr, event);
	EXPECT_EQ(APP_EVENT_INPUT, event->type);
	EXPECT_EQ(0, std::memcmp(&input, &event->input, sizeof input));
	app_event_release(app.ctx, 1);
	event = app_event_pop(app.ctx, 1);
	ASSERT_NE(nullptr, event);
	EXPECT_EQ(APP_EVENT_NOTIFY, event->type);
	EXPECT_EQ(NOTIFY_INFO, event->notify.level);
	EXPECT_EQ(2000u, event->notify.timeout_ms);
	EXPECT_STREQ("Immersive mode is now on.", event->notify.text);
	app_event_release(app.ctx, 1);
	EXPECT_EQ(nullptr, app_event_pop(app.ctx, 1));
	// Log lines go to the main view only, cut to 127 characters.
	event = app_event_pop(app.ctx, 0);
	ASSERT_NE(nullptr, event);
	EXPECT_EQ(APP_EVENT_LOG, event->type);
	EXPECT_EQ(127u, std::strlen(event->line));
	app_event_release(app.ctx, 0);
}

// Two threads flood the console while the render thread drains and the main thread reports a
// connection that comes and goes: every connect and failure event arrives.
TEST(AppEvents, FloodOfLogLinesFromThreadsNeverCostsAConnectionEvent)
{
	tovrin_test::AppFixture app;
	std::atomic<bool> stop{false};
	std::vector<std::thread> loggers;
	for (int t = 0; t < 2; t++)
		loggers.emplace_back([&] {
			while (!stop.load())
				app_event_push_log(app.ctx, "[D 2026-01-01 00:00:00] noise");
		});
	constexpr int kRounds = 50;
	std::atomic<int> connected{0}, ended{0};
	std::atomic<bool> producing{true};
	std::thread render([&] {
		for (;;) {
			bool was_producing = producing.load();
			for (uint32_t type : drain_types(app.ctx, 0)) {
				if (type == APP_EVENT_CONNECTED) connected++;
				if (type == APP_EVENT_ENDED) ended++;
			}
			if (!was_producing) break;
			std::this_thread::yield();
		}
	});
	int refused = 0;
	for (int i = 0; i < kRounds; i++) {
		if (!app_event_push_word(app.ctx, 0, APP_EVENT_CONNECTED, 0)) refused++;
		if (!app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, -3)) refused++;
		// A connection comes and goes at the pace of render turns, not faster.
		if (!tovrin_test::wait_until([&] { return ended.load() >= i + 1 || refused > 0; }, 10000))
			break;
	}
	producing = false;
	render.join();
	stop = true;
	for (std::thread &t : loggers)
		t.join();
	EXPECT_EQ(0, refused);
	EXPECT_EQ(kRounds, connected.load());
	EXPECT_EQ(kRounds, ended.load());
}

TEST(MessageBox, PrintsTitleRuleAndTextToStandardOutput)
{
	struct Case {
		const char *title;
		std::string text;
		std::string printed_text;
	};
	const std::string long_text(6000, 'y');
	const Case cases[] = {
	        {"Window Failure",
	         "Tovrin could not create the main window.\nPlease contact us if this problem persists.",
	         "Tovrin could not create the main window.\nPlease contact us if this problem persists."},
	        {"Can not quit while hosting", "", ""},
	        {"Long", long_text, long_text.substr(0, 4999)},
	};
	for (const Case &c : cases) {
		int pipe_fds[2];
		ASSERT_EQ(0, pipe(pipe_fds));
		std::fflush(stdout);
		int saved = dup(STDOUT_FILENO);
		dup2(pipe_fds[1], STDOUT_FILENO);
		std::thread reader_thread;
		std::string printed;
		reader_thread = std::thread([&] {
			char chunk[4096];
			ssize_t n;
			while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
				printed.append(chunk, static_cast<size_t>(n));
		});
		main_message_box(c.title, "%s", c.text.c_str());
		std::fflush(stdout);
		dup2(saved, STDOUT_FILENO);
		close(saved);
		close(pipe_fds[1]);
		reader_thread.join();
		close(pipe_fds[0]);
		EXPECT_EQ("\n[" + std::string(c.title) + "]\n--------------------\n" + c.printed_text +
		                  "\n\n",
		          printed)
		        << c.title;
	}
}

} // namespace
