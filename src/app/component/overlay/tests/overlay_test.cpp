// The in-session overlay, headless: scripted client status and view records, clicks by label,
// and the actions the overlay sends.
#include "overlay.h"

#include "main/host_config.h"

#include "main/tests/app_fixture.h"
#include "ui/testing/ui_harness.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <vyr/memory.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

struct Sent {
	int32_t action;
	std::string text;
	TovrinHostConfig config;
};

struct Actions {
	std::vector<Sent> sent;
	static Actions *current;
	static void call(const ViewHandle *, int32_t action, const void *argument)
	{
		Sent s{action, "", {}};
		if ((action == ACTION_CHAT || action == ACTION_CLIPBOARD) && argument)
			s.text = static_cast<const char *>(argument);
		if (action == ACTION_HOST_CONFIG_SET && argument)
			memcpy(&s.config, argument, sizeof(TovrinHostConfig));
		current->sent.push_back(s);
	}
	std::vector<Sent> of(int32_t action) const
	{
		std::vector<Sent> found;
		for (const Sent &s : sent)
			if (s.action == action) found.push_back(s);
		return found;
	}
};
Actions *Actions::current = nullptr;

TovrinClientStatus slow_status(uint32_t queued, bool color444)
{
	TovrinClientStatus status{};
	status.self.id = 7;
	status.self.metrics[0].queuedFrames = queued;
	status.decoder[0].frameWidth = 2560;
	status.decoder[0].frameHeight = 1440;
	status.decoder[0].color444 = color444 ? 1 : 0;
	return status;
}

// 59 slow frames raise nothing, the 60th raises the warning once, one drained frame clears it;
// a notice already showing is not replaced.
TEST(OverlayDecoderWarning, RaisesOnTheSixtiethSlowFrameAndClearsWhenDrained)
{
	const struct {
		bool color444;
		int32_t fps;
		bool other_notice;
		const char *message;
	} cases[] = {
	        {false, 0, false,
	         "The host's resolution (2560x1440) or FPS (60) is too high for your hardware to keep up.Try "
	         "lowering "
	         "these settings  for better perfomance."},
	        {true, 30, false,
	         "The host's resolution (2560x1440) or FPS (30) is too high for your hardware to keep up.Try "
	         "lowering "
	         "these settings or disable 4:4:4 color for better perfomance."},
	        {false, 60, true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fps);
		OverlayState state{};
		UiShared shared{};
		if (c.other_notice)
			ui_notice(&shared, UI_NOTICE_INFO, 5000, 204, "Other", "", "", nullptr, nullptr);
		const TovrinClientStatus slow = slow_status(30, c.color444);
		for (int32_t i = 0; i < OVERLAY_SLOW_FRAMES - 1; i++)
			overlay_decoder_warning(&state, &shared, &slow, 0, c.fps, 0);
		EXPECT_NE(shared.kind, UI_NOTICE_WARNING);
		overlay_decoder_warning(&state, &shared, &slow, 0, c.fps, 0);
		if (!c.message) {
			EXPECT_EQ(shared.kind, UI_NOTICE_INFO);
			EXPECT_STREQ(shared.title, "Other");
			continue;
		}
		EXPECT_EQ(shared.kind, UI_NOTICE_WARNING);
		EXPECT_EQ(shared.duration_ms, 2147483647.0);
		EXPECT_EQ(shared.alpha, 204);
		EXPECT_STREQ(shared.title, "The host's video settings are too high.");
		EXPECT_STREQ(shared.message, c.message);
		// It never expires by time: more slow frames keep it as it is.
		for (int32_t i = 0; i < 100; i++)
			overlay_decoder_warning(&state, &shared, &slow, 0, c.fps, 0);
		EXPECT_EQ(shared.kind, UI_NOTICE_WARNING);
		const TovrinClientStatus drained = slow_status(29, c.color444);
		overlay_decoder_warning(&state, &shared, &drained, 0, c.fps, 0);
		EXPECT_EQ(shared.kind, UI_NOTICE_NONE);
		EXPECT_STREQ(shared.message, "");
	}
}

class Overlay : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(ui.fonts_ok);
		Actions::current = &actions;
		settings = std::make_unique<Settings>();
		memset(settings.get(), 0, sizeof(Settings));
		settings->client_overlay = 1;
		view_state = std::make_unique<ViewState>();
		memset(view_state.get(), 0, sizeof(ViewState));
		snprintf(host.video[0].output, sizeof(host.video[0].output), "%s", "none");
		snprintf(host.video[1].output, sizeof(host.video[1].output), "%s", "DP-2");
		context.status.self.id = 3;
		context.settings = settings.get();
		context.view_state = view_state.get();
		context.host_config = &host;
		context.outputs = outputs;
		context.output_count = 1;
		context.owner = true;
		context.action = Actions::call;
		context.now_ms = 1000000;
		overlay_reset(&state, settings.get());
		root = [this] {
			active = ui_overlay(&state, &context, false, false);
			memset(view_state->hotkey_pressed, 0, sizeof(view_state->hotkey_pressed));
			return active;
		};
	}
	void TearDown() override { Actions::current = nullptr; }
	bool open_menu()
	{
		ui.frame(root);
		return ui.click("overlay_button", root);
	}

	UiHarness ui;
	Actions actions;
	std::unique_ptr<Settings> settings;
	std::unique_ptr<ViewState> view_state;
	TovrinHostConfig host{};
	// Shown by name, named in a host configuration by id.
	HostOutputEntry outputs[2] = {{"Left monitor", "GPU 0", "DP-1"}, {"Right monitor", "GPU 0", "DP-2"}};
	OverlayState state{};
	OverlayContext context{};
	bool active = false;
	UiHarness::Root root;
};

// The busy screen shows while the host is busy or the client is still connecting, and keeps the
// overlay active.
TEST_F(Overlay, BusyScreenWhileHostBusyOrConnecting)
{
	const struct {
		bool busy;
		int32_t status;
		bool shown;
	} cases[] = {{false, STATUS_CONNECTING, true}, {true, 0, true}, {false, 0, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		state.host_busy = c.busy;
		context.client_status = c.status;
		ui.frame(root);
		ui.frame(root);
		EXPECT_EQ(ui.find("The host is doing something else right now.") != nullptr, c.shown);
		EXPECT_EQ(ui.find("Please wait a moment!") != nullptr, c.shown);
		EXPECT_TRUE(active || !c.shown);
	}
}

// A click on a plain chat line while chatting copies what follows the first ": " (or the whole
// line) and writes the confirmation line into the log.
TEST_F(Overlay, ChatLineClickCopiesTheMessage)
{
	const struct {
		const char *line;
		const char *copied;
	} cases[] = {
	        {"alice: hello", "hello"}, {"bob: a: b", "a: b"}, {"no separator here", "no separator here"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		memset(view_state->chat, 0, sizeof(view_state->chat));
		view_state->chat_index = 1;
		view_state->chat[0].plain = 1;
		snprintf(view_state->chat[0].text, sizeof(view_state->chat[0].text), "%s", c.line);
		actions.sent.clear();
		state.chat_active = true;
		state.chat_focus = true;
		ui.frame(root);
		ASSERT_TRUE(ui.click(c.line, root));
		const std::vector<Sent> copies = actions.of(ACTION_CLIPBOARD);
		ASSERT_EQ(copies.size(), 1u);
		EXPECT_EQ(copies[0].text, c.copied);
		EXPECT_STREQ(view_state->chat[1].text, "Line copied to clipboard.");
		EXPECT_EQ(view_state->chat[1].kind, CHAT_AT);
		EXPECT_EQ(view_state->chat_index, 2u);
		EXPECT_TRUE(state.chat_active);
	}
}

// A line received from the host shows the chat box (not being chatted in) for 15 seconds of the
// clock the root window hands the overlay, and no longer.
TEST_F(Overlay, ReceivedChatLineShowsTheBoxForFifteenSeconds)
{
	tovrin_test::AppFixture app;
	ViewHandle handle = app.view();
	ClientEventPayload payload = {};
	payload.event.type = TOVRIN_EVENT_USER_DATA;
	payload.event.words[0] = 0;
	snprintf(payload.text, sizeof payload.text, "%s", "host: hello there");
	ASSERT_TRUE(app_event_push(app.ctx, 0, APP_EVENT_CLIENT, &payload, sizeof payload));
	const uint64_t received_ms = VYR_Timestamp() / 1000;
	view_drain_events(&handle);
	ASSERT_NE(app.ctx->views[0].state, nullptr);
	context.view_state = app.ctx->views[0].state;
	root = [this] { return ui_overlay(&state, &context, false, false); };
	const struct {
		uint64_t after_ms;
		bool shown;
	} cases[] = {{0, true}, {14000, true}, {15100, false}, {60000, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.after_ms);
		context.now_ms = received_ms + c.after_ms;
		ui.frame(root);
		ui.frame(root);
		EXPECT_EQ(ui.find("host: hello there") != nullptr, c.shown);
	}
}

// Enter sends what was typed and keeps chatting; ESC ends the chat.
TEST_F(Overlay, ChatInputSendsOnEnter)
{
	view_state->hotkey_pressed[kHotkeyChat] = 1;
	ui.frame(root);
	ui.frame(root);
	ASSERT_TRUE(state.chat_active);
	ui.type("hi there", root);
	ui.view.keys[SDL_SCANCODE_RETURN] = 1;
	ui.frame(root);
	ui.view.keys[SDL_SCANCODE_RETURN] = 0;
	ui.frame(root);
	const std::vector<Sent> sent = actions.of(ACTION_CHAT);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].text, "hi there");
	EXPECT_STREQ(state.chat_input, "");
	EXPECT_TRUE(state.chat_active);
	EXPECT_TRUE(active);
	// ESC leaves the input, which ends the chat.
	for (int i = 0; i < 5 && !state.chat_input_was_active; i++)
		ui.frame(root);
	ASSERT_TRUE(state.chat_input_was_active);
	ui.view.keys[SDL_SCANCODE_ESCAPE] = 1;
	ui.frame(root);
	ui.view.keys[SDL_SCANCODE_ESCAPE] = 0;
	ui.frame(root);
	EXPECT_FALSE(state.chat_active);
	EXPECT_EQ(actions.of(ACTION_CHAT).size(), 1u);
}

// "Switch Display" needs more than one host output; choosing one sends the host configuration
// with it, and the other stream takes this stream's previous output when it used the chosen one.
TEST_F(Overlay, SwitchDisplayListsOutputsAndSwapsStreams)
{
	context.output_count = 1;
	ASSERT_TRUE(open_menu());
	EXPECT_NE(ui.find("Disconnect"), nullptr);
	EXPECT_EQ(ui.find("Switch Display"), nullptr);
	EXPECT_FALSE(actions.of(ACTION_HOST_CONFIG_GET).empty());

	context.output_count = 2;
	ui.frame(root);
	ASSERT_TRUE(ui.click("Switch Display", root));
	ui.frame(root);
	EXPECT_NE(ui.find("Auto"), nullptr);
	EXPECT_NE(ui.find("Left monitor"), nullptr);
	EXPECT_EQ(ui.find("DP-1"), nullptr);
	ASSERT_TRUE(ui.click("Right monitor", root));
	const std::vector<Sent> set = actions.of(ACTION_HOST_CONFIG_SET);
	ASSERT_EQ(set.size(), 1u);
	EXPECT_STREQ(set[0].config.video[0].output, "DP-2");
	EXPECT_STREQ(set[0].config.video[1].output, "none");
}

// "Hide Button" hides the button with a notice until the menu hotkey brings it back with the menu.
TEST_F(Overlay, HideButtonUntilTheMenuHotkey)
{
	ASSERT_TRUE(open_menu());
	ASSERT_TRUE(ui.click("Hide Button", root));
	ui.frame(root);
	EXPECT_EQ(ui.find("overlay_button"), nullptr);
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_INFO);
	EXPECT_STREQ(ui.shared.title, "Overlay button hidden for this session.");
	actions.sent.clear();
	view_state->hotkey_pressed[kHotkeyMenu] = 1;
	ui.frame(root);
	ui.frame(root);
	EXPECT_NE(ui.find("overlay_button"), nullptr);
	EXPECT_NE(ui.find("Disconnect"), nullptr);
	EXPECT_EQ(actions.of(ACTION_HOST_CONFIG_GET).size(), 1u);
	ASSERT_TRUE(ui.click("Disconnect", root));
	EXPECT_EQ(actions.of(ACTION_QUIT).size(), 1u);
}

} // namespace

namespace
{

// The statistics bar shows while the menu is open and the status has a self guest record: each
// latency as "%.2fms" or "N/A" at 0.01 or less, and the decoder line of this view's stream.
TEST_F(Overlay, StatisticsBarWhileTheMenuIsOpen)
{
	const struct {
		float decode, encode, network;
		const char *texts[3];
	} cases[] = {
	        {12.345f, 0.01f, 3.0f, {" 12.35ms", " N/A", " 3.00ms"}},
	        {0.0f, 7.5f, 0.02f, {" N/A", " 7.50ms", " 0.02ms"}},
	};
	TovrinDecoderState &d = context.status.decoder[0];
	snprintf(d.name, sizeof(d.name), "%s", "Software");
	d.frameWidth = 1920;
	d.frameHeight = 1080;
	d.h265 = 1;
	d.color444 = 1;
	ASSERT_TRUE(open_menu());
	for (const auto &c : cases) {
		TovrinMetrics &m = context.status.self.metrics[0];
		m.decodeLatency = c.decode;
		m.encodeLatency = c.encode;
		m.networkLatency = c.network;
		ui.frame(root);
		for (const char *text : c.texts)
			EXPECT_NE(ui.find(text), nullptr) << text;
		EXPECT_NE(ui.find("Software H.265 1920x1080 4:4:4"), nullptr);
	}
	// Without a self guest record the bar is hidden.
	context.status.self = TovrinGuest{};
	ui.frame(root);
	EXPECT_EQ(ui.find("Software H.265 1920x1080 4:4:4"), nullptr);
	EXPECT_NE(ui.find("Disconnect"), nullptr);
}

} // namespace

namespace
{

// The display hotkey moves this stream to the next host output, wrapping to the first.
TEST_F(Overlay, DisplayHotkeyCyclesTheOutputs)
{
	context.output_count = 2;
	const struct {
		const char *current;
		const char *next;
	} cases[] = {{"none", "DP-1"}, {"DP-1", "DP-2"}, {"DP-2", "DP-1"}, {"HDMI-9", "DP-1"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.current);
		snprintf(host.video[0].output, sizeof(host.video[0].output), "%s", c.current);
		snprintf(host.video[1].output, sizeof(host.video[1].output), "%s", "none");
		actions.sent.clear();
		view_state->hotkey_pressed[kHotkeyDisplay] = 1;
		ui.frame(root);
		const std::vector<Sent> set = actions.of(ACTION_HOST_CONFIG_SET);
		ASSERT_EQ(set.size(), 1u);
		EXPECT_STREQ(set[0].config.video[0].output, c.next);
	}
}

} // namespace

namespace
{

// Keyboard-as-gamepad mode opens the guide once per session, unless the user turned it off; the
// menu then offers it again.
TEST_F(Overlay, KeyboardGamepadGuideOpensOncePerSession)
{
	const struct {
		int32_t flags;
		bool opens;
	} cases[] = {{0, true}, {2, false}, {1, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		settings->app_flags = c.flags;
		overlay_reset(&state, settings.get());
		ui.shared.modal_open = false;
		context.status.hostMode = OVERLAY_KB_GAMEPAD_MODE;
		ui.frame(root);
		EXPECT_EQ(ui.shared.modal_open, c.opens);
		EXPECT_TRUE(state.guide_shown);
		ui.shared.modal_open = false;
		ui.frame(root);
		EXPECT_FALSE(ui.shared.modal_open);
	}
	ASSERT_TRUE(open_menu());
	ASSERT_NE(ui.find("Keyboard -> Gamepad"), nullptr);
	EXPECT_EQ(ui.find("Resolution"), nullptr);
	ASSERT_TRUE(ui.click("Keyboard -> Gamepad", root));
	EXPECT_TRUE(ui.shared.modal_open);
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

// The host's answers travel through the view's own event handling into the menu: the entries the
// host listed (up to the first incomplete one), and a choice names the output by its id.
TEST_F(Overlay, SwitchDisplayShowsTheOutputsTheHostListed)
{
	std::vector<TovrinOutput> built(2);
	built[0] = {0, "DP-1"};
	built[1] = {1, "HDMI-1"};
	char *host_built = host_outputs_to_json(built.data(), 2);
	ASSERT_NE(host_built, nullptr);
	const std::string from_host = host_built;
	VYR_Free(host_built);
	const struct {
		std::string json;
		std::vector<std::string> shown;
		const char *choose;
		const char *sent; // null: "Switch Display" is absent
	} cases[] = {
	        {from_host, {"DP-1", "HDMI-1"}, "HDMI-1", "HDMI-1"},
	        {R"([{"name":"Left","adapterName":"GPU 0","id":"\\\\.\\DISPLAY1"},)"
	         R"({"name":"Right","adapterName":"GPU 0","id":"\\\\.\\DISPLAY2"}])",
	         {"Left", "Right"},
	         "Right",
	         "\\\\.\\DISPLAY2"},
	        {R"([{"name":"Only","adapterName":"GPU 0","id":"0"}])", {}, nullptr, nullptr},
	        {R"([{"name":"A","adapterName":"GPU 0","id":"0"},{"name":"B","adapterName":"GPU 0"}])",
	         {},
	         nullptr,
	         nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json);
		tovrin_test::AppFixture app;
		ViewHandle handle = app.view();
		char *config = host_config_to_json(&host);
		ASSERT_NE(config, nullptr);
		push_user_data(app.ctx, 11, config);
		VYR_Free(config);
		push_user_data(app.ctx, 12, c.json.c_str());
		view_drain_events(&handle);
		const AppView &view = app.ctx->views[0];
		context.host_config = &view.host_config;
		context.outputs = view.outputs;
		context.output_count = view.output_count;
		actions.sent.clear();
		overlay_reset(&state, settings.get());
		ASSERT_TRUE(open_menu());
		ASSERT_NE(ui.find("Disconnect"), nullptr);
		if (!c.sent) {
			EXPECT_EQ(ui.find("Switch Display"), nullptr);
		} else {
			ASSERT_TRUE(ui.click("Switch Display", root));
			ui.frame(root);
			EXPECT_NE(ui.find("Auto"), nullptr);
			for (const std::string &name : c.shown)
				EXPECT_NE(ui.find(name.c_str()), nullptr) << name;
			ASSERT_TRUE(ui.click(c.choose, root));
			const std::vector<Sent> set = actions.of(ACTION_HOST_CONFIG_SET);
			ASSERT_EQ(set.size(), 1u);
			EXPECT_STREQ(set[0].config.video[0].output, c.sent);
			EXPECT_STREQ(set[0].config.video[1].output, host.video[1].output);
		}
		ui.view.keys[SDL_SCANCODE_ESCAPE] = 1;
		ui.frame(root);
		ui.view.keys[SDL_SCANCODE_ESCAPE] = 0;
		ui.frame(root);
	}
}

} // namespace
