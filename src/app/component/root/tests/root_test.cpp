// The root window and the login screen, headless through the harness, against the in-process
// service over TLS on loopback: the login checks, signing in (with and without a two-factor
// code), the session check's sign-out, the sidebar, the back key and the modal.
// test-labels: integration threads
#include "component/root/root.h"
#include "main/config.h"
#include "main/host_config.h"
#include "main/session.h"
#include "main/tests/app_fixture.h"
#include "service.h"
#include "ui/testing/ui_harness.h"
#include "wait.h"
#include "window/hotkey.h"

#include <SDL_scancode.h>
#include <gtest/gtest.h>
#include <vyr/memory.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tovrin::app;
using tovrin_test::InProcessService;

namespace
{

struct PoolDeleter {
	void operator()(tovrin::app::WebPool *pool) const { tovrin::app::web_pool_destroy(&pool); }
};
using PoolPtr = std::unique_ptr<tovrin::app::WebPool, PoolDeleter>;

// The actions the screens requested, in order.
struct Actions {
	std::vector<int32_t> sent;
	std::vector<std::string> outputs; // the main stream's output of each host configuration sent
	static void record(const ViewHandle *view, int32_t action, const void *argument)
	{
		Actions *self = reinterpret_cast<Actions *>(const_cast<ViewHandle *>(view));
		self->sent.push_back(action);
		if (action == ACTION_HOST_CONFIG_SET && argument)
			self->outputs.push_back(
			        static_cast<const TovrinHostConfig *>(argument)->video[0].output);
	}
	int32_t count(int32_t action) const
	{
		return static_cast<int32_t>(std::count(sent.begin(), sent.end(), action));
	}
};

// A client view: the harness, a root, the session record and the web pool trusting the test CA.
struct Client {
	explicit Client(uint16_t port, float width = 1280.0f) : ui(1.0f, width, 720.0f)
	{
		std::ifstream file(tovrin_test::certs().ca);
		std::stringstream ca;
		ca << file.rdbuf();
		const std::string text = ca.str();
		pool.reset(tovrin::app::web_pool_create(0, text.data(), text.size()));
		root = ui_root_create(dir.path.c_str());
		session.view = reinterpret_cast<const ViewHandle *>(&actions);
		session.action = Actions::record;
		session.data_dir = dir.path.c_str();
		session.web = pool.get();
		session.api = {"127.0.0.1", port};
		session.web_site = "https://site.test";
		// A user who has seen the welcome tour.
		session.run_level = 3;
		ui.view.opaque = &opened;
		ui.view.open_url = [](void *opaque, const char *url) {
			static_cast<std::vector<std::string> *>(opaque)->push_back(url);
		};
	}
	~Client() { ui_root_destroy(&root, pool.get()); }

	UiHarness::Root draw()
	{
		return [this] { return ui_frame_body(); };
	}
	bool ui_frame_body() { return ui_root_window(root, &session); }
	// One frame with the root's words and shared record.
	void frame()
	{
		ui.nav = root->nav;
		ui.previous = root->previous;
		ui.frame(draw());
		root->nav = ui.nav;
		root->previous = ui.previous;
	}
	bool click(const char *label)
	{
		ui.nav = root->nav;
		ui.previous = root->previous;
		const bool found = ui.click(label, [this] {
			const bool result = ui_root_window(root, &session);
			return result;
		});
		root->nav = ui.nav;
		root->previous = ui.previous;
		return found;
	}
	// Clicks the last widget drawn with the label (a popup's item over a button of the same name).
	bool click_last(const char *label)
	{
		const UiWidgetRecord *found = nullptr;
		for (const UiWidgetRecord &record : ui_widget_log())
			if (record.label == label) found = &record;
		if (!found) return false;
		ui.move_to((found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2);
		frame();
		ui.view.mouse_down[0] = true;
		frame();
		ui.view.mouse_down[0] = false;
		frame();
		return true;
	}
	// Frames until done() or a bounded number of seconds pass.
	bool frames_until(const std::function<bool()> &done)
	{
		return tovrin_test::wait_until([&] {
			frame();
			return done();
		});
	}
	void press_enter()
	{
		ui.view.keys[SDL_SCANCODE_RETURN] = 1;
		frame();
		ui.view.keys[SDL_SCANCODE_RETURN] = 0;
		frame();
	}
	bool enabled(const char *label) const
	{
		const UiWidgetRecord *record = ui.find(label);
		return record && record->enabled;
	}

	tovrin_test::TempDir dir{"tovrin-root"};
	UiHarness ui;
	PoolPtr pool;
	UiRoot *root = nullptr;
	UiSession session{};
	Actions actions;
	std::vector<std::string> opened;
};

} // namespace

TEST(LoginScreen, ChecksTheFieldsBeforeSending)
{
	Client client(1);
	ASSERT_TRUE(client.ui.fonts_ok);
	struct Case {
		const char *email, *password;
		bool valid;
	} cases[] = {
	        {"ab", "secret1", false},
	        {"a@b", "12345", false},
	        {"a@b", "123456", true},
	        {"a@b", "pass with spaces", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.email) + " / " + c.password);
		snprintf(client.root->login.email, sizeof(client.root->login.email), "%s", c.email);
		snprintf(client.root->login.password, sizeof(client.root->login.password), "%s", c.password);
		client.ui.shared = UiShared{};
		client.frame();
		ASSERT_NE(client.ui.find("Log In"), nullptr);
		EXPECT_EQ(client.enabled("Log In"), c.valid);
		if (!c.valid) {
			ASSERT_TRUE(client.click("16"));
			client.press_enter();
			EXPECT_STREQ(client.ui.shared.message,
			             "Please supply a valid email address and password.");
			EXPECT_EQ(client.ui.shared.kind, UI_NOTICE_ERROR);
			EXPECT_STREQ(client.ui.shared.action_label, "Dismiss");
		}
		EXPECT_STREQ(client.root->login.password, c.password);
	}
	struct Step {
		uint32_t page;
		const char *text;
		bool valid;
	} steps[] = {
	        {UI_LOGIN_CODE, "123456", true},
	        {UI_LOGIN_CODE, "1234567", false},
	        {UI_LOGIN_CODE, "12345678", true},
	        {UI_LOGIN_TEAM, "a", false},
	        {UI_LOGIN_TEAM, "ab", true},
	        {UI_LOGIN_TEAM, "abcdefghijklmnopqrstuvwxyz0", true},
	        {UI_LOGIN_TEAM, "abcdefghijklmnopqrstuvwxyz01", false},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.text);
		client.root->nav = {s.page, UI_MODE_LOGIN};
		client.frame();
		char *field = s.page == UI_LOGIN_CODE ? client.root->login.code : client.root->login.team;
		const size_t size = s.page == UI_LOGIN_CODE ? sizeof(client.root->login.code)
		                                            : sizeof(client.root->login.team);
		// A field being edited keeps its own copy of the text: let go of it first.
		client.ui.with_context([] {
			ImGui::ClearActiveID();
			return 0;
		});
		snprintf(field, size, "%s", s.text);
		client.frame();
		EXPECT_EQ(client.enabled("Log In"), s.valid);
	}
}

TEST(LoginScreen, SignsInAndShowsTheComputersPage)
{
	InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	const uint32_t id = service.add_user("ann", "ann@example.test", "correct horse");
	ASSERT_NE(id, 0u);
	ASSERT_FALSE(service.add_host(id, "Ann's Den").empty());
	Client client(service.port());
	client.frame();
	EXPECT_EQ(client.root->nav.mode, UI_MODE_LOGIN);
	// A wrong password is the service's failure, shown as a notice; the step stays.
	snprintf(client.root->login.email, sizeof(client.root->login.email), "ann@example.test");
	snprintf(client.root->login.password, sizeof(client.root->login.password), "wrong horse");
	client.frame();
	ASSERT_TRUE(client.click("Log In"));
	ASSERT_TRUE(client.frames_until([&] { return client.ui.shared.kind == UI_NOTICE_ERROR; }));
	EXPECT_EQ(client.root->nav.mode, UI_MODE_LOGIN);
	EXPECT_EQ(std::string(client.ui.shared.title).rfind("Error [", 0), 0u);

	snprintf(client.root->login.password, sizeof(client.root->login.password), "correct horse");
	client.frame();
	ASSERT_TRUE(client.click("Log In"));
	ASSERT_TRUE(client.frames_until([&] { return client.root->nav.mode == UI_MODE_MENU; }));
	EXPECT_EQ(client.root->nav.page, UI_PAGE_COMPUTERS);
	// The login state keeps no password once signed in, and the session is stored.
	EXPECT_EQ(client.root->login.password[0], 0);
	EXPECT_TRUE(std::filesystem::exists(client.dir.path + "/user.bin"));
	// The session check fills the top bar.
	const std::string user = "ann#" + std::to_string(id);
	ASSERT_TRUE(client.frames_until([&] { return client.ui.find(user) != nullptr; })) << user;
	EXPECT_NE(client.ui.find("Computers"), nullptr);
	// Its answer's settings are handed on as overrides.
	EXPECT_GE(client.actions.count(UI_ACTION_OVERRIDES), 1);
	// The page lists the user's own computer (its card offers "Share"), fetched with the new session.
	ASSERT_TRUE(client.frames_until([&] { return client.ui.find("Share") != nullptr; }));
	EXPECT_EQ(client.root->lists.computers.count, 1);

	// A new view finds the stored session and starts in the menus.
	UiRoot *again = ui_root_create(client.dir.path.c_str());
	EXPECT_EQ(again->nav.mode, UI_MODE_MENU);
	ui_root_destroy(&again, nullptr);

	// Log Out deletes the stored session and returns to the e-mail step.
	ASSERT_TRUE(client.click("Log Out"));
	client.frame();
	ASSERT_TRUE(client.click_last("Log Out"));
	client.frame();
	EXPECT_EQ(client.root->nav.mode, UI_MODE_LOGIN);
	EXPECT_EQ(client.root->nav.page, UI_LOGIN_EMAIL);
	EXPECT_FALSE(std::filesystem::exists(client.dir.path + "/user.bin"));
}

TEST(LoginScreen, TwoFactorStepAndItsBackButton)
{
	InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	std::string secret;
	ASSERT_NE(service.add_user("bo", "bo@example.test", "password1", true, &secret), 0u);
	Client client(service.port());
	snprintf(client.root->login.email, sizeof(client.root->login.email), "bo@example.test");
	snprintf(client.root->login.password, sizeof(client.root->login.password), "password1");
	client.frame();
	ASSERT_TRUE(client.click("Log In"));
	ASSERT_TRUE(client.frames_until([&] { return client.root->nav.page == UI_LOGIN_CODE; }));
	EXPECT_EQ(client.root->nav.mode, UI_MODE_LOGIN);
	client.frame();
	ASSERT_NE(client.ui.find("Back"), nullptr);
	ASSERT_TRUE(client.click("Back"));
	client.frame();
	EXPECT_EQ(client.root->nav.page, UI_LOGIN_EMAIL);
	EXPECT_EQ(client.root->login.email[0], 0);
	EXPECT_EQ(client.root->login.password[0], 0);
}

TEST(RootWindow, SessionCheckAnswered401SignsOut)
{
	InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	Client client(service.port());
	client.root->nav = {UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU};
	client.root->previous = client.root->nav;
	snprintf(client.root->session.session_id, sizeof(client.root->session.session_id), "not-a-session");
	ASSERT_TRUE(client.frames_until([&] { return client.root->nav.mode == UI_MODE_LOGIN; }));
	EXPECT_EQ(client.root->nav.page, UI_PAGE_COMPUTERS);
	EXPECT_STREQ(client.ui.shared.title, "Error [401]");
	EXPECT_STREQ(client.ui.shared.message,
	             "Failed request to /me. Please try logging out and logging back in.");
}

TEST(RootWindow, SidebarButtonsFollowTheSwitches)
{
	Client client(1);
	client.root->nav = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.root->previous = client.root->nav;
	struct Case {
		bool lumara, friends;
		std::vector<const char *> shown, hidden;
	} cases[] = {
	        {false, false, {"Computers", "Settings", "Help", "Log Out"}, {"Lumara", "Friends"}},
	        {true, true, {"Computers", "Lumara", "Settings", "Friends", "Help", "Log Out"}, {}},
	};
	for (const Case &c : cases) {
		client.session.lumara = c.lumara;
		client.session.friends = c.friends;
		client.frame();
		for (const char *label : c.shown)
			EXPECT_NE(client.ui.find(label), nullptr) << label;
		for (const char *label : c.hidden)
			EXPECT_EQ(client.ui.find(label), nullptr) << label;
		// The buttons sit around the middle: the first starts 140 px (+20 per extra) above it.
		const UiWidgetRecord *first = client.ui.find("Computers");
		ASSERT_NE(first, nullptr);
		const float above = 140.0f + (c.lumara ? 20.0f : 0.0f) + (c.friends ? 20.0f : 0.0f);
		EXPECT_NEAR(first->min.y, 360.0f - above, 1.0f);
		EXPECT_LE(first->max.x, UI_SIDEBAR_WIDTH);
	}
	Settings settings{};
	config_defaults(&settings);
	client.session.settings = &settings;
	ASSERT_TRUE(client.click("Settings"));
	EXPECT_EQ(client.root->nav.page, UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT);
	client.frame();
	for (const char *tab : {"Client", "Network", "Hotkeys", "Gamepad", "Account (Web)"})
		EXPECT_NE(client.ui.find(tab), nullptr) << tab;
	EXPECT_EQ(client.ui.find("Staff"), nullptr);
	// The gamepad page turns gamepad navigation off while it shows, and leaving turns it back on.
	ASSERT_TRUE(client.click("Gamepad"));
	client.frame();
	EXPECT_FALSE(client.ui.view.nav_enabled);
	ASSERT_TRUE(client.click("Client"));
	client.frame();
	EXPECT_TRUE(client.ui.view.nav_enabled);
	ASSERT_TRUE(client.click("Help"));
	client.frame();
	ASSERT_TRUE(client.click("Console"));
	EXPECT_EQ(client.root->nav.page, UI_PAGE_CONSOLE);
	client.frame();
	EXPECT_NE(client.ui.find("Copy to Clipboard"), nullptr);
}

TEST(RootWindow, BackKeyClosesTheModalOrAsksToGoBack)
{
	Client client(1);
	client.root->nav = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.root->previous = client.root->nav;
	client.frame();
	client.ui.view.back = true;
	client.frame();
	EXPECT_EQ(client.actions.count(UI_ACTION_BACK), 1);

	static bool drawn;
	drawn = false;
	client.ui.shared.modal_open = true;
	client.ui.shared.modal_width = 400;
	client.ui.shared.modal_height = 300;
	client.ui.shared.modal_draw = [](UiSession *, void *, UiShared *) { drawn = true; };
	client.frame();
	client.frame();
	EXPECT_TRUE(drawn);
	client.ui.view.back = true;
	client.frame();
	drawn = false;
	client.frame();
	EXPECT_FALSE(drawn);
	EXPECT_EQ(client.actions.count(UI_ACTION_BACK), 1);
}

TEST(RootWindow, NarrowDisplayFillsThePanelAndHasNoQuit)
{
	struct Case {
		float width;
		bool quit;
	} cases[] = {{768.0f, false}, {1280.0f, true}};
	for (const Case &c : cases) {
		Client client(1, c.width);
		client.frame();
		EXPECT_EQ(client.ui.find("Quit") != nullptr, c.quit) << c.width;
		const UiWidgetRecord *field = client.ui.find("15");
		ASSERT_NE(field, nullptr);
		const float panel = c.width <= 768.0f ? c.width : 340.0f;
		EXPECT_NEAR(field->max.x - field->min.x, panel - 40.0f, 1.0f) << c.width;
	}
}

namespace
{

// Posts one of the service's test switches and waits for its answer.
bool post_switch(tovrin::app::WebPool *pool, uint16_t port, const char *path, const std::string &body)
{
	tovrin::app::WebHandle handle{};
	if (tovrin::app::web_start(pool, &handle, "POST", tovrin::app::WebHost{"127.0.0.1", port}, path,
	                           "Content-Type:application/json\n", body.data(),
	                           static_cast<int32_t>(body.size())) != 0)
		return false;
	int32_t state = tovrin::app::WEB_RUNNING;
	tovrin_test::wait_until([&] {
		static constexpr int32_t ok[] = {200, 201, 204};
		state = tovrin::app::web_poll_any(pool, &handle, ok, 3);
		return state != tovrin::app::WEB_RUNNING;
	});
	tovrin::app::web_release(pool, &handle);
	EXPECT_EQ(state, tovrin::app::WEB_SUCCEEDED)
	        << path << ": " << handle.status << " " << handle.message;
	return state == tovrin::app::WEB_SUCCEEDED;
}

} // namespace

TEST(RootWindow, DowntimeNoticeAndSessionCheckFailures)
{
	InProcessService service("", false, false, true);
	ASSERT_EQ(service.status(), 0);
	const uint32_t id = service.add_user("cy", "cy@example.test", "password1");
	const std::string sid = service.session(id);
	ASSERT_FALSE(sid.empty());
	Client client(service.port());
	client.session.cdn = {"127.0.0.1", service.port()};
	snprintf(client.root->session.session_id, sizeof(client.root->session.session_id), "%s", sid.c_str());
	client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	ASSERT_TRUE(post_switch(
	        client.pool.get(), service.port(), "/test/downtime",
	        R"({"display": true, "title": "Maintenance", "message": "Back soon.", "type": "error"})"));
	ASSERT_TRUE(client.frames_until([&] { return client.root->downtime_shown; }));
	EXPECT_STREQ(client.ui.shared.title, "Maintenance");
	EXPECT_STREQ(client.ui.shared.message, "Back soon.");
	EXPECT_EQ(client.ui.shared.kind, UI_NOTICE_ERROR);
	ASSERT_TRUE(client.frames_until([&] { return client.root->checked_once; }));
	EXPECT_STREQ(client.root->user.name, "cy");

	// The document stops asking: the notice goes at the next fetch.
	ASSERT_TRUE(
	        post_switch(client.pool.get(), service.port(), "/test/downtime", R"({"display": false})"));
	client.root->downtime.last_start = 0;
	ASSERT_TRUE(client.frames_until([&] { return !client.root->downtime_shown; }));
	EXPECT_EQ(client.ui.shared.kind, UI_NOTICE_NONE);

	// A failing check after a success keeps the user signed in and retries sooner. (On the Console
	// page no list refresh competes for the forced answer.)
	client.root->nav = client.root->previous = {UI_PAGE_CONSOLE, UI_MODE_MENU};
	client.frame();
	ASSERT_TRUE(post_switch(client.pool.get(), service.port(), "/test/force",
	                        R"({"status": 500, "count": 1})"));
	client.root->me.last_start = 1;
	client.root->me.interval_ms = 0;
	ASSERT_TRUE(client.frames_until([&] { return client.root->me.failing != 0; }));
	EXPECT_STREQ(client.ui.shared.title, "Error [500]");
	EXPECT_STREQ(client.ui.shared.message, "Failed request to /me. Please wait a moment and try again.");
	EXPECT_EQ(client.root->me.interval_ms, 10000u);
	EXPECT_EQ(client.root->nav.mode, UI_MODE_MENU);
	EXPECT_EQ(client.root->nav.page, UI_PAGE_CONSOLE);
}

TEST(RootWindow, SessionModeShowsTheMenuHintOnceAndListsTheDecoders)
{
	Client client(1);
	Settings settings{};
	config_defaults(&settings);
	std::vector<Hotkey> hotkeys(kHotkeyCount);
	hotkeys[kHotkeyMenu].key = SDL_SCANCODE_M;
	hotkeys[kHotkeyMenu].mod = 0;
	client.session.settings = &settings;
	client.session.hotkeys = hotkeys.data();
	client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.session.session_running = true;
	client.frame();
	EXPECT_TRUE(client.ui.last_result);
	EXPECT_NE(client.root->nav.mode & UI_MODE_SESSION, 0u);
	EXPECT_STREQ(client.ui.shared.title, "Press the overlay button to disconnect or for more options.");
	EXPECT_EQ(std::string(client.ui.shared.message).rfind("Access the menu at any time by pressing ", 0),
	          0u);
	EXPECT_EQ(client.ui.shared.alpha, 204);
	// The overlay knows the decoders the SDK lists, as they stand when the session starts.
	TovrinDecoder sdk[OVERLAY_DECODERS + 1] = {};
	const uint32_t offered = TovrinGetDecoders(sdk, OVERLAY_DECODERS + 1);
	ASSERT_GE(offered, 1u);
	EXPECT_EQ(client.root->overlay.decoder_count, std::min(offered, OVERLAY_DECODERS));
	for (uint32_t i = 0; i < client.root->overlay.decoder_count; i++)
		EXPECT_EQ(std::string(client.root->overlay.decoders[i]),
		          std::string(sdk[i].name, strnlen(sdk[i].name, 16)));
	// The menus are not drawn in session.
	EXPECT_EQ(client.ui.find("Log Out"), nullptr);
	// Another notice raised meanwhile is not replaced when the next session starts.
	client.session.session_running = false;
	client.frame();
	EXPECT_FALSE(client.ui.last_result);
	client.frame(); // the words of the ending frame still held the session
	ui_notice(&client.ui.shared, UI_NOTICE_ERROR, 5000, 255, "Kept", "Still here.", nullptr, nullptr,
	          nullptr);
	client.root->overlay.decoder_count = 0;
	snprintf(client.root->overlay.decoders[0], sizeof client.root->overlay.decoders[0], "stale");
	client.session.session_running = true;
	client.frame();
	EXPECT_STREQ(client.ui.shared.title, "Kept");
	// The next session lists them afresh.
	EXPECT_EQ(client.root->overlay.decoder_count, std::min(offered, OVERLAY_DECODERS));
	EXPECT_EQ(std::string(client.root->overlay.decoders[0]),
	          std::string(sdk[0].name, strnlen(sdk[0].name, 16)));
}

// Closing the tour's modal by its cross or the back key ends the tour, on any slide.
TEST(RootWindow, ClosedTourModalEndsTheTour)
{
	enum class Close { Cross, Back };
	const struct {
		Close how;
		int32_t run_level; // 0: the first tour from slide 0, 2: from slide 2
		int32_t next_clicks;
	} cases[] = {{Close::Cross, 0, 0}, {Close::Cross, 0, 1}, {Close::Cross, 2, 1}, {Close::Back, 2, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.how == Close::Cross ? "cross" : "back") << " level "
		                                << c.run_level << " after " << c.next_clicks);
		ui_tour_position = -1;
		Client client(1);
		client.session.web = nullptr;
		Settings settings{};
		config_defaults(&settings);
		client.session.settings = &settings;
		client.session.run_level = c.run_level;
		client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
		client.frame();
		client.frame();
		ASSERT_EQ(ui_tour_position, c.run_level == 2 ? 2 : 0);
		for (int32_t i = 0; i < c.next_clicks; i++) {
			ASSERT_TRUE(client.click("Next"));
			client.frame();
		}
		ASSERT_NE(ui_tour_position, -1);
		if (c.how == Close::Cross) {
			ASSERT_TRUE(client.click(UI_ICON_CLOSE));
		} else {
			client.ui.view.back = true;
			client.frame();
		}
		client.frame();
		EXPECT_EQ(ui_tour_position, -1);
		EXPECT_EQ(client.ui.find("Next"), nullptr);
		EXPECT_EQ(client.actions.count(UI_ACTION_BACK), 0);
	}
	ui_tour_position = -1;
}

// The welcome tour: below run level 2 the first tour, at 2 the tour of what is new, above it none.
// Starting stores run level 3 (once), the buttons walk the slides and the last one closes the modal.
TEST(RootWindow, WelcomeTourShowsItsSlidesOnceForTheRunLevel)
{
	struct Case {
		int32_t run_level;
		std::vector<const char *> titles; // in order; empty: no tour
		std::vector<const char *> buttons;
	};
	const Case cases[] = {
	        {0, {"WELCOME TO TOVRIN!", "THE GLOBAL LUMARA"}, {"Next", "Get Started"}},
	        {1, {"WELCOME TO TOVRIN!", "THE GLOBAL LUMARA"}, {"Next", "Get Started"}},
	        {2,
	         {"WELCOME TO THE NEW TOVRIN!", "LUMARA IS IN, PARTIES ARE OUT", "THE FUTURE IS COMING"},
	         {"Next", "Next", "Let's Play"}},
	        {3, {}, {}},
	        {5, {}, {}},
	};
	static std::vector<int32_t> stored_levels;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.run_level);
		stored_levels.clear();
		ui_tour_position = -1;
		Client client(1);
		client.session.web = nullptr;
		Settings settings{};
		config_defaults(&settings);
		settings.app_run_level = c.run_level;
		client.session.settings = &settings;
		client.session.run_level = c.run_level;
		client.session.action = [](const ViewHandle *, int32_t action, const void *argument) {
			if (action == UI_ACTION_APPLY_SAVE && argument)
				stored_levels.push_back(
				        static_cast<const Settings *>(argument)->app_run_level);
		};
		client.root->nav = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
		client.root->previous = client.root->nav;
		client.frame();
		client.frame();
		if (c.titles.empty()) {
			EXPECT_TRUE(stored_levels.empty());
			EXPECT_EQ(ui_tour_position, -1);
			EXPECT_EQ(client.ui.find("WELCOME TO TOVRIN!"), nullptr);
			continue;
		}
		EXPECT_EQ(stored_levels, std::vector<int32_t>{3});
		for (size_t i = 0; i < c.titles.size(); i++) {
			SCOPED_TRACE(c.titles[i]);
			ASSERT_NE(client.ui.find(c.titles[i]), nullptr);
			// One dot per slide of this tour, the current one marked.
			char current[32];
			snprintf(current, sizeof(current), "dot %zu current", i);
			EXPECT_NE(client.ui.find(current), nullptr);
			char past_end[16];
			snprintf(past_end, sizeof(past_end), "dot %zu", c.titles.size());
			EXPECT_EQ(client.ui.find(past_end), nullptr);
			ASSERT_TRUE(client.click(c.buttons[i]));
			client.frame();
		}
		client.frame();
		EXPECT_EQ(ui_tour_position, -1);
		for (const char *title : c.titles)
			EXPECT_EQ(client.ui.find(title), nullptr) << title;
		// The level the main loop has not yet handed back does not start it again.
		client.frame();
		EXPECT_EQ(stored_levels.size(), 1u);
		EXPECT_EQ(ui_tour_position, -1);
	}
}

// Incoming friend requests show as a count over the Friends button; the badge opens the friends
// popup like the button. The bar under every page holds the join box.
TEST(RootWindow, FriendRequestBadgeOpensTheFriendsPopupAndTheBarHoldsTheJoinBox)
{
	Client client(1);
	client.session.web = nullptr;
	client.session.friends = true;
	client.root->nav = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.root->previous = client.root->nav;
	client.frame();
	EXPECT_EQ(client.ui.find("friend requests badge"), nullptr);
	const UiWidgetRecord *join = nullptr;
	for (const UiWidgetRecord &record : ui_widget_log())
		if (record.full == "##26") join = &record;
	ASSERT_NE(join, nullptr);
	EXPECT_FALSE(join->navigable);
	EXPECT_GT(join->min.x, client.ui.view.window_w / 2);

	client.root->friends.incoming.count = 2;
	client.frame();
	const UiWidgetRecord *badge = client.ui.find("friend requests badge");
	ASSERT_NE(badge, nullptr);
	EXPECT_FALSE(badge->navigable);
	const UiWidgetRecord *button = client.ui.find("Friends");
	ASSERT_NE(button, nullptr);
	EXPECT_LT(badge->min.y, button->max.y);
	EXPECT_GT(badge->max.y, button->min.y);
	// The popup's entries carry an icon before their text.
	auto requests_entry = [] {
		const std::string text = "  View Friend Requests (2)";
		for (const UiWidgetRecord &record : ui_widget_log())
			if (record.label.size() >= text.size() &&
			    record.label.compare(record.label.size() - text.size(), text.size(), text) == 0)
				return true;
		return false;
	};
	EXPECT_FALSE(requests_entry());
	ASSERT_TRUE(client.click("friend requests badge"));
	client.frame();
	EXPECT_TRUE(requests_entry());
}

// Page headers: the Lumara page's title carries the "Beta" mark (kept out of navigation), the
// Settings page's carries the build label at its right edge.
TEST(RootWindow, PageHeadersCarryTheBetaMarkAndTheBuildLabel)
{
	Client client(1);
	client.session.web = nullptr;
	client.session.lumara = true;
	const struct {
		uint32_t page;
		const char *title;
		const char *mark;
		bool out_of_navigation;
	} cases[] = {{UI_PAGE_LUMARA, "Lumara", "Beta", true},
	             {UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, "Settings", "Build 150-47", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		client.root->nav = {c.page, UI_MODE_MENU};
		client.root->previous = client.root->nav;
		client.frame();
		const UiWidgetRecord *title = client.ui.find(c.title);
		const UiWidgetRecord *mark = client.ui.find(c.mark);
		ASSERT_NE(mark, nullptr);
		if (c.out_of_navigation) {
			EXPECT_FALSE(mark->navigable);
		}
		for (const UiWidgetRecord &record : ui_widget_log())
			if (record.label == c.title && record.min.x > UI_SIDEBAR_WIDTH) title = &record;
		ASSERT_NE(title, nullptr);
		EXPECT_GT(mark->min.x, title->max.x);
		EXPECT_NE(client.ui.find(c.page == UI_PAGE_LUMARA ? "Beta" : "Build 150-47"), nullptr);
		EXPECT_EQ(client.ui.find(c.page == UI_PAGE_LUMARA ? "Build 150-47" : "Beta"), nullptr);
	}
	// The build label ends 10 px before the page's right edge.
	const UiWidgetRecord *build = client.ui.find("Build 150-47");
	ASSERT_NE(build, nullptr);
	EXPECT_NEAR(build->max.x, client.ui.view.window_w - 10.0f, 13.0f);
}

// In a session the overlay learns from the view: the host's busy state shows the busy screen, the
// mute flag names the sound entry, and the second screen's view offers "Close Screen". Its button
// takes the mouse although the root window is drawn over the whole display, and a notice's button
// there still does.
TEST(RootWindow, SessionOverlayFollowsTheViewsState)
{
	Client client(1);
	Settings settings{};
	config_defaults(&settings);
	settings.client_overlay = 1;
	auto state = std::make_unique<ViewState>();
	memset(state.get(), 0, sizeof(ViewState));
	client.session.settings = &settings;
	client.session.view_state = state.get();
	client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.session.session_running = true;
	client.frame();
	EXPECT_EQ(client.ui.find("The host is doing something else right now."), nullptr);
	state->host_state = 1;
	client.frame();
	EXPECT_NE(client.ui.find("The host is doing something else right now."), nullptr);
	state->host_state = 0;
	client.frame();
	EXPECT_EQ(client.ui.find("The host is doing something else right now."), nullptr);

	const struct {
		bool muted;
		int32_t stream;
		const char *sound;
		const char *leave;
	} cases[] = {{false, 0, "Sound ON", "Disconnect"}, {true, 1, "Sound OFF", "Close Screen"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sound);
		client.session.muted = c.muted;
		client.session.stream = c.stream;
		client.frame();
		ASSERT_TRUE(client.click("overlay_button"));
		client.frame();
		EXPECT_NE(client.ui.find(c.sound), nullptr);
		EXPECT_NE(client.ui.find(c.leave), nullptr);
		client.ui.view.keys[SDL_SCANCODE_ESCAPE] = 1;
		client.frame();
		client.ui.view.keys[SDL_SCANCODE_ESCAPE] = 0;
		client.frame();
	}
	ui_notice(&client.ui.shared, UI_NOTICE_WARNING, 60000, 255, "Title", "Message", "Dismiss", nullptr,
	          nullptr);
	client.frame();
	ASSERT_TRUE(client.click("Dismiss"));
	EXPECT_EQ(client.ui.shared.kind, UI_NOTICE_NONE);
}

namespace
{

// The view's notices come from the session controller's own handling of the app events.
void push_host_guest_state(AppContext *ctx, const char *name, uint32_t user_id, int32_t code)
{
	AppEvent event{};
	event.type = APP_EVENT_HOST;
	event.host.type = TOVRIN_HOST_EVENT_GUEST_STATE;
	event.host.value = code;
	event.host.guest.userID = user_id;
	snprintf(event.host.guest.name, sizeof(event.host.guest.name), "%s", name);
	ASSERT_TRUE(app_event_push(ctx, 0, APP_EVENT_HOST, &event.host, sizeof(event.host)));
}

// A guest whose connection failed is named in the notice (a guest who left is not a failure), and a
// client connection that ended in error shows its code.
TEST(RootWindow, ViewNoticesOfGuestAndConnectionFailures)
{
	struct Case {
		const char *what;
		int32_t guest_code; // 0: the connection ends instead
		int32_t ended;
		int32_t kind;
		const char *title;
		const char *message;
	} cases[] = {
	        {"guest failed", -13015, 0, UI_NOTICE_ERROR,
	         "gina#42 had a problem with their connection [-13015]", "Guest connection failure."},
	        {"guest left", -13014, 0, UI_NOTICE_NONE, "", ""},
	        {"connection failed", 0, -6023, UI_NOTICE_ERROR, "Error [-6023]",
	         "Client connection failure."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		tovrin_test::AppFixture app;
		ViewHandle handle = app.view();
		Client client(1);
		client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
		if (c.guest_code)
			push_host_guest_state(app.ctx, "gina", 42, c.guest_code);
		else
			ASSERT_TRUE(app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, c.ended));
		view_drain_events(&handle);
		client.session.view_state = app.ctx->views[0].state;
		client.frame();
		EXPECT_EQ(client.ui.shared.kind, c.kind);
		EXPECT_STREQ(client.ui.shared.title, c.title);
		EXPECT_STREQ(client.ui.shared.message, c.message);
		// Raised once: a notice dismissed or replaced later does not come back from the same event.
		ui_notice(&client.ui.shared, UI_NOTICE_NONE, 0, 0, nullptr, nullptr, nullptr, nullptr,
		          nullptr);
		client.frame();
		EXPECT_EQ(client.ui.shared.kind, UI_NOTICE_NONE);
	}
}

// An unconfirmed account's connection asks for the e-mail; "Re-send" sends the request to the
// service with the session, and its answer is reported.
TEST(RootWindow, ConfirmationNoticeResendsTheEmail)
{
	InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	const uint32_t id = service.add_user("cai", "cai@example.test", "password-123");
	ASSERT_NE(id, 0u);
	const std::string session = service.session(id);
	ASSERT_FALSE(session.empty());
	tovrin_test::AppFixture app;
	ViewHandle handle = app.view();
	Client client(service.port());
	// A page without lists and no friends: no other request of the root reports a failure.
	client.root->nav = client.root->previous = {UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU};
	client.session.friends = false;
	snprintf(client.root->session.session_id, sizeof(client.root->session.session_id), "%s",
	         session.c_str());
	ASSERT_TRUE(app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, CONNECT_UNCONFIRMED));
	view_drain_events(&handle);
	client.session.view_state = app.ctx->views[0].state;
	client.frame();
	EXPECT_STREQ(client.ui.shared.title,
	             "You must confirm your email address before making a connection.");
	EXPECT_STREQ(client.ui.shared.action_label, "Re-send");
	ASSERT_TRUE(client.click("Re-send"));
	ASSERT_TRUE(client.frames_until([&] { return client.ui.shared.kind == UI_NOTICE_SUCCESS; }));
	EXPECT_STREQ(client.ui.shared.message, "Confirmation email has be re-sent, please check your inbox.");
	EXPECT_STREQ(client.ui.shared.action_label, "Dismiss");

	// The service gone: the request's failure is reported with its path.
	service.stop();
	ASSERT_TRUE(app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, CONNECT_UNCONFIRMED));
	view_drain_events(&handle);
	client.frame();
	EXPECT_STREQ(client.ui.shared.action_label, "Re-send");
	ASSERT_TRUE(client.click("Re-send"));
	ASSERT_TRUE(client.frames_until([&] {
		return strstr(client.ui.shared.message, "Failed request to /me/send-confirmation-email.") !=
		       nullptr;
	})) << client.ui.shared.message;
	EXPECT_STREQ(client.ui.shared.title, "Error [-800]");
}

} // namespace

namespace
{

void push_user_data(AppContext *ctx, uint32_t id, const char *text)
{
	ClientEventPayload payload = {};
	payload.event.type = TOVRIN_EVENT_USER_DATA;
	payload.event.words[0] = id;
	snprintf(payload.text, sizeof payload.text, "%s", text);
	ASSERT_TRUE(app_event_push(ctx, 0, APP_EVENT_CLIENT, &payload, sizeof payload));
}

// The overlay knows the host's outputs only once the view has heard them: before that the display
// hotkey does nothing, after it the hotkey sends the configuration with the next output.
TEST(RootWindow, HostOutputsFromTheViewReachTheOverlay)
{
	Client client(1);
	Settings settings{};
	config_defaults(&settings);
	settings.client_overlay = 1;
	tovrin_test::AppFixture app;
	ViewHandle handle = app.view();
	view_drain_events(&handle);
	ViewState *state = app.ctx->views[0].state;
	ASSERT_NE(state, nullptr);
	client.session.settings = &settings;
	client.session.view_state = state;
	client.root->nav = client.root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
	client.session.session_running = true;
	auto press_display = [&] {
		ui_session_host(&client.session, app.ctx->views[0]);
		state->hotkey_pressed[kHotkeyDisplay] = 1;
		client.frame();
		state->hotkey_pressed[kHotkeyDisplay] = 0;
		client.frame();
	};
	press_display();
	EXPECT_EQ(client.session.outputs, nullptr);
	EXPECT_EQ(client.actions.count(ACTION_HOST_CONFIG_SET), 0);

	TovrinHostConfig host{};
	config_host_defaults(&host);
	char *json = host_config_to_json(&host);
	ASSERT_NE(json, nullptr);
	push_user_data(app.ctx, 11, json);
	VYR_Free(json);
	push_user_data(app.ctx, 12,
	               R"([{"name":"Left","adapterName":"GPU 0","id":"DP-1"},)"
	               R"({"name":"Right","adapterName":"GPU 0","id":"DP-2"}])");
	view_drain_events(&handle);
	press_display();
	ASSERT_EQ(client.session.outputs, app.ctx->views[0].outputs);
	EXPECT_EQ(client.session.output_count, 2u);
	ASSERT_EQ(client.actions.count(ACTION_HOST_CONFIG_SET), 1);
	EXPECT_EQ(client.actions.outputs, std::vector<std::string>{"DP-1"});
}

} // namespace
