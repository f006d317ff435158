// test-labels: unit
// The numbered actions the user interface calls: what each one hands to the main thread as an SDL
// event, and what each one changes in the application's state and files.
#include "app_fixture.h"
#include "window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

using namespace tovrin::app;

namespace
{

class Actions : public ::testing::Test
{
      protected:
	// Events from earlier tests are flushed, so pushed() sees only what the test's own action
	// queued.
	void SetUp() override
	{
		ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_EVENTS));
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
		// Actions write grab, capture, hotkey and gamepad state into the window context, so a real
		// one is created for each test.
		app.ctx->window = window_context_create(0);
		hotkeys_restore_defaults(app.ctx->hotkeys);
		// An empty gamepad map object that the gamepad test fills and that TearDown destroys.
		app.ctx->gpmap = VYR_JSONCreateObject();
	}
	void TearDown() override
	{
		VYR_JSONDestroy(&app.ctx->gpmap);
		window_destroy(&app.ctx->window);
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
		SDL_QuitSubSystem(SDL_INIT_EVENTS);
	}
	// The one event an action pushed, or an empty event.
	SDL_Event pushed()
	{
		SDL_Event events[4] = {};
		// Up to four events are read, so a second event pushed by one action fails EXPECT_LE
		// instead of being hidden.
		int count = SDL_PeepEvents(events, 4, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
		EXPECT_LE(count, 1);
		return count == 1 ? events[0] : SDL_Event{};
	}
	std::string file(const char *name) const
	{
		// A missing file gives an empty string, which the find checks then treat as absent text.
		std::ifstream in(app.dir.file(name));
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}

	tovrin_test::AppFixture app;
	ViewHandle view0 = app.view(0);
	ViewHandle view1 = app.view(1);
};

TEST_F(Actions, EachEventPushingActionHandsTheMainThreadItsEvent)
{
	ViewMetrics windowed{};
	windowed.windowed = 1;
	// View 1 is published as windowed, so its full-screen toggle hands windowed 1 to the main
	// thread with the view index.
	app.ctx->views[1].metrics.publish(windowed);
	// Any non-null argument opens the second screen (data1 1); a null one closes it (data1 0).
	int marker = 0;
	struct Case {
		int32_t action;
		const ViewHandle *view;
		const void *argument;
		uint32_t type;
		int32_t code; // user events
		intptr_t data1;
		intptr_t data2;
	};
	const Case cases[] = {
	        {ACTION_QUIT, &view0, nullptr, SDL_QUIT, 0, 0, 0},
	        {ACTION_TERMINATE, &view0, nullptr, SDL_APP_TERMINATING, 0, 0, 0},
	        {ACTION_RESTART, &view0, nullptr, SDL_USEREVENT, USER_RESTART, 0, 0},
	        {ACTION_TEXT_INPUT_ON, &view0, nullptr, SDL_USEREVENT, USER_TEXT_INPUT, 1, 0},
	        {ACTION_TEXT_INPUT_OFF, &view0, nullptr, SDL_USEREVENT, USER_TEXT_INPUT, 0, 0},
	        {ACTION_SECOND_SCREEN, &view0, &marker, SDL_USEREVENT, USER_SECOND_SCREEN, 1, 0},
	        {ACTION_SECOND_SCREEN, &view0, nullptr, SDL_USEREVENT, USER_SECOND_SCREEN, 0, 0},
	        // Full-screen of view 1, which is windowed: windowed 1 is handed on with the view.
	        {ACTION_FULLSCREEN, &view1, nullptr, SDL_USEREVENT, USER_FULLSCREEN, 1, 1},
	};
	for (const Case &c : cases) {
		// Each action must push exactly one event of the listed type. For user events, the code
		// and both data words are checked too.
		app_action(c.view, c.action, c.argument);
		SDL_Event event = pushed();
		EXPECT_EQ(c.type, event.type) << "action " << c.action;
		if (c.type == SDL_USEREVENT) {
			EXPECT_EQ(c.code, event.user.code) << "action " << c.action;
			EXPECT_EQ(c.data1, reinterpret_cast<intptr_t>(event.user.data1))
			        << "action " << c.action;
			EXPECT_EQ(c.data2, reinterpret_cast<intptr_t>(event.user.data2))
			        << "action " << c.action;
		}
	}
	// Opening or closing the second screen waits for a click before input is captured again.
	EXPECT_EQ(CAPTURE_WAIT_CLICK, app.ctx->window->capture.load());
	// The full-screen toggle is remembered in both records: the opposite of windowed.
	EXPECT_EQ(0, app.ctx->settings->client_windowed);
	// Both the effective and the saved record hold 0 afterwards.
	EXPECT_EQ(0, app.ctx->saved->client_windowed);
}

TEST_F(Actions, ClipboardWritesGoThroughTheMainThread)
{
	// The text reaches the main thread as a heap copy in data1, which the receiver frees with
	// VYR_Free.
	app_action(&view0, ACTION_CLIPBOARD, "copied text");
	SDL_Event event = pushed();
	ASSERT_EQ(SDL_USEREVENT, event.type);
	EXPECT_EQ(USER_CLIPBOARD, event.user.code);
	EXPECT_STREQ("copied text", static_cast<char *>(event.user.data1));
	VYR_Free(event.user.data1);
}

TEST_F(Actions, OnlyWebAddressesAreOpened)
{
	struct Case {
		const char *url;
		bool opened;
	};
	// Only http and https addresses are handed on. File and script schemes, text that could read
	// as an option, and the empty string push no event.
	for (Case c : {Case{"https://tovrin.net/help", true}, Case{"http://127.0.0.1:8080/", true},
	               Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
	               Case{"-h https://tovrin.net", false}, Case{"", false}}) {
		window_open_url(c.url);
		SDL_Event event = pushed();
		EXPECT_EQ(c.opened, event.type == SDL_USEREVENT && event.user.code == USER_OPEN_URL) << c.url;
		if (c.opened) {
			// The main thread hands the copy to xdg-open as one argument and frees it.
			EXPECT_STREQ(c.url, static_cast<char *>(event.user.data1));
			VYR_Free(event.user.data1);
		}
	}
}

TEST_F(Actions, MuteToggles)
{
	// The flag starts at 0, so three toggles read 1, 0, 1.
	for (int32_t expected : {1, 0, 1}) {
		app_action(&view0, ACTION_MUTE, nullptr);
		EXPECT_EQ(expected, flag_get(&app.ctx->audio_muted));
	}
}

TEST_F(Actions, HotkeysAreRebuiltAndSavedAndDefaultsComeBack)
{
	app.ctx->hotkeys[kHotkeyChat].key = SDL_SCANCODE_H;
	// Saving rebuilds the window's key table from ctx->hotkeys and writes hotkey.json, which holds
	// the scancode number (SDL's H is 11).
	app_action(&view0, ACTION_HOTKEYS_SAVE, nullptr);
	EXPECT_EQ(0x41, app.ctx->window->hotkeys.keys[SDL_SCANCODE_H].mask[kHotkeyChat - 1]);
	EXPECT_NE(std::string::npos, file("hotkey.json").find("\"key\":11")) << file("hotkey.json");

	// Defaults put the chat hotkey back on SDL's C (6). The rebuild removes H from the window's
	// table and the file is written again.
	app_action(&view0, ACTION_HOTKEYS_DEFAULT, nullptr);
	EXPECT_EQ(SDL_SCANCODE_C, app.ctx->hotkeys[kHotkeyChat].key);
	EXPECT_EQ(0, app.ctx->window->hotkeys.keys[SDL_SCANCODE_H].present);
	EXPECT_EQ(0x41, app.ctx->window->hotkeys.keys[SDL_SCANCODE_C].mask[kHotkeyChat - 1]);
	EXPECT_NE(std::string::npos, file("hotkey.json").find("\"key\":6"));
}

TEST_F(Actions, GamepadMapIsInstalledAndWritten)
{
	GamepadRemap remap;
	gpmap_identity(&remap);
	remap.button[0] = 2;
	// An entry that remaps button 0 to 2 is put in the map before the action runs.
	gpmap_set_entry(app.ctx->gpmap, "Pad X", &remap);
	app_action(&view0, ACTION_GPMAP_CHANGED, nullptr);
	EXPECT_NE(std::string::npos, file("gpmap.json").find("Pad X"));
	GamepadRemap got;
	// The window's copy of the map must carry the remap, and changed must be set so the window
	// picks it up.
	gpmap_remap_entry(app.ctx->window->gamepad.map, "Pad X", &got);
	EXPECT_EQ(2, got.button[0]);
	EXPECT_EQ(1, app.ctx->window->gamepad.changed);
}

TEST_F(Actions, SettingsApplyWithAndWithoutSavingAndOverrides)
{
	Settings changed = *app.ctx->settings;
	changed.client_poll = 5;
	// A plain apply changes only the effective record; config.txt gets no client_poll line.
	app_action(&view0, ACTION_APPLY, &changed);
	EXPECT_EQ(5, app.ctx->settings->client_poll);
	EXPECT_EQ(std::string::npos, file("config.txt").find("client_poll"));

	changed.client_poll = 7;
	app_action(&view0, ACTION_APPLY_SAVE, &changed);
	EXPECT_EQ(7, app.ctx->settings->client_poll);
	EXPECT_EQ(7, app.ctx->saved->client_poll);
	EXPECT_NE(std::string::npos, file("config.txt").find("client_poll = 7"));
	struct stat st;
	ASSERT_EQ(0, stat(app.dir.file("config.txt").c_str(), &st));
	// Saving writes a non-default client_poll and keeps the file private at 0600.
	EXPECT_EQ(0600u, st.st_mode & 0777);

	// Overrides win over the saved value and are not written.
	app_action(&view0, ACTION_OVERRIDES, "client_poll=3");
	EXPECT_EQ(3, app.ctx->settings->client_poll);
	EXPECT_NE(std::string::npos, std::string(app.ctx->overrides).find("client_poll=3"));
	EXPECT_NE(std::string::npos, file("config.txt").find("client_poll = 7"));
	// An empty override text does not bring back the saved 7; the override's 3 stays.
	app_action(&view0, ACTION_OVERRIDES, "");
	EXPECT_EQ(3, app.ctx->settings->client_poll);
}

TEST_F(Actions, HostConfigurationThatCouldNotBeStoredIsRefused)
{
	struct Case {
		const char *name;
		bool sent;
	};
	for (Case c : {Case{"Living-room", true}, Case{"evil:api_host=x", false}, Case{"a#b", false},
	               Case{"two words", false}}) {
		// Capture is reset for each case, so a refused configuration can be seen leaving it at
		// CAPTURE_ON.
		app.ctx->window->capture = CAPTURE_ON;
		TovrinHostConfig config = {};
		config_host_defaults(&config);
		std::snprintf(config.name, sizeof config.name, "%s", c.name);
		// Names holding ':', '#' or a space are refused and never sent.
		app_action(&view0, ACTION_HOST_CONFIG_SET, &config);
		// A configuration that goes out waits for a click before input is captured again.
		EXPECT_EQ(c.sent ? CAPTURE_WAIT_CLICK : CAPTURE_ON, app.ctx->window->capture.load())
		        << c.name;
	}
}

} // namespace
