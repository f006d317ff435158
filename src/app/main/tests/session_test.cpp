// test-labels: unit
// The render thread's side of a connection: the GPU memory check before connecting, the settings a
// started connection leaves behind, and the app events a view turns into chat, console, notices,
// the host's configuration and input state.
#include "app_fixture.h"
#include "main/host_config.h"

#include "firmware_standin.h"
#include "vyr/memory.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

// What the session controller asked the application to do.
struct Applied {
	// Keeps the last action passed to record_action and a count of calls, so a test can tell
	// "never asked" apart from "asked with zero"; settings changes only when an argument comes
	// with the call.
	int32_t action = 0;
	Settings settings = {};
	int calls = 0;
};
// record_action is a plain function pointer with no context of its own, so it reaches the current
// test's record through this pointer; each test points it at a local Applied before connecting and
// sets it back to null at the end.
Applied *applied = nullptr;
// Every non-null argument is read as a whole Settings, whatever the action is.
void record_action(const ViewHandle *, int32_t action, const void *argument)
{
	applied->calls++;
	applied->action = action;
	if (argument) applied->settings = *static_cast<const Settings *>(argument);
}

// The shown cases put the refusal edges at 32M and 127M, which refuse, and 31M and 128M, which
// connect; a failed query or an answer without a number never blocks the connection.
TEST(ClientConnect, GpuMemorySplitDecidesWhetherToConnect)
{
	struct Case {
		const char *answer; // null: the firmware query fails
		bool refused;
	};
	const Case cases[] = {
	        {"gpu=64M", true},  {"gpu=32M", true},   {"gpu=127M", true}, {"gpu=128M", false},
	        {"gpu=31M", false}, {"gpu=256M", false}, {nullptr, false},   {"no number here", false},
	};
	for (const Case &c : cases) {
		tovrin_test::AppFixture app;
		ViewState state = {};
		Applied record;
		applied = &record;
		// Sets what the firmware query answers in this case; null makes the query fail.
		firmware_standin_answer(c.answer);
		Settings settings;
		config_defaults(&settings);
		ViewHandle view = app.view();
		// No SDK instance is passed, so any connection that gets past the memory check fails in
		// the SDK step.
		int32_t result = client_connect(&state, nullptr, &settings, "peer-abc", "Desk", "s3cret",
		                                record_action, &view);
		// Put back right after the call, before the checks: the ASSERT below leaves the test
		// early, and this answer must not carry over into later tests.
		firmware_standin_answer(nullptr);
		const char *what = c.answer ? c.answer : "failed query";
		// A refusal comes before the settings are applied: the notice carries the refusal code and
		// record_action is never called.
		if (c.refused) {
			EXPECT_EQ(CONNECT_GPU_MEMORY, result) << what;
			EXPECT_EQ(NOTICE_ERROR, state.notice.kind) << what;
			EXPECT_EQ(CONNECT_GPU_MEMORY, state.notice.code) << what;
			EXPECT_EQ(0, record.calls) << what;
		} else {
			// Without an SDK instance the connect itself fails; it was attempted all the same.
			EXPECT_NE(CONNECT_GPU_MEMORY, result) << what;
			// The notice code mirrors whatever the failed connect returned, so this check holds
			// for any SDK error.
			EXPECT_EQ(result, state.notice.code) << what;
			EXPECT_STREQ("Client connection failure.", state.notice.title) << what;
			ASSERT_EQ(1, record.calls) << what;
			EXPECT_EQ(ACTION_APPLY, record.action) << what;
			// The effective settings keep the name, never the peer or its secret.
			EXPECT_STREQ("", record.settings.peer_id) << what;
			EXPECT_STREQ("", record.settings.client.secret) << what;
			EXPECT_STREQ("Desk", record.settings.connection_name) << what;
		}
	}
	applied = nullptr;
}

// A null peer makes client_connect return 0 before any other step: no action is applied and no
// notice is set.
TEST(ClientConnect, NoPeerMeansNothingToDo)
{
	tovrin_test::AppFixture app;
	ViewState state = {};
	Applied record;
	applied = &record;
	Settings settings;
	config_defaults(&settings);
	ViewHandle view = app.view();
	EXPECT_EQ(0, client_connect(&state, nullptr, &settings, nullptr, nullptr, nullptr, record_action,
	                            &view));
	EXPECT_EQ(0, record.calls);
	EXPECT_EQ(NOTICE_NONE, state.notice.kind);
	applied = nullptr;
}

// words[0] carries the user-data id; these tests use 0 for chat, 11 for the host configuration and
// 12 for the output list. The text is copied into the payload, cut at its size. The ASSERT can
// only leave this helper, not the calling test.
void push_user_data(AppContext *ctx, uint32_t id, const char *text)
{
	ClientEventPayload payload = {};
	payload.event.type = TOVRIN_EVENT_USER_DATA;
	payload.event.words[0] = id;
	std::snprintf(payload.text, sizeof payload.text, "%s", text);
	ASSERT_TRUE(app_event_push(ctx, 0, APP_EVENT_CLIENT, &payload, sizeof payload));
}

// Status 0 means connected and is reported once from any other status. Leaving 0, or getting an
// error or a decline while connecting, ends the connection; repeating the same value reports
// nothing. Going from connecting back to idle is a cancel and reports nothing.
TEST(ClientStatus, ChangesBecomeConnectedOrEndedEventsOnce)
{
	const struct {
		int32_t last, status;
		StatusChange change;
	} cases[] = {
	        {STATUS_IDLE, STATUS_IDLE, STATUS_UNCHANGED},
	        {STATUS_IDLE, STATUS_CONNECTING, STATUS_UNCHANGED},
	        {STATUS_CONNECTING, 0, STATUS_NOW_CONNECTED},
	        {STATUS_IDLE, 0, STATUS_NOW_CONNECTED}, // a poll that missed the connecting status
	        {0, 0, STATUS_UNCHANGED},
	        {0, STATUS_IDLE, STATUS_NOW_ENDED},                 // disconnected by the user
	        {0, -12007, STATUS_NOW_ENDED},                      // the transport timed out
	        {STATUS_CONNECTING, -6023, STATUS_NOW_ENDED},       // NAT traversal failed
	        {-6023, -6023, STATUS_UNCHANGED},                   // told once
	        {STATUS_CONNECTING, 8, STATUS_NOW_ENDED},           // declined
	        {STATUS_CONNECTING, STATUS_IDLE, STATUS_UNCHANGED}, // cancelled while connecting
	};
	for (const auto &c : cases)
		EXPECT_EQ(client_status_change(c.last, c.status), c.change) << c.last << " -> " << c.status;
}

// A leading '!' or '@' sets the kind and is stripped from the stored text; only normal lines are
// marked plain. chat_new is a flag, not a count: it is 1 after four lines.
TEST(ViewEvents, ChatLinesByTheirFirstCharacterAndTheRingOf32)
{
	tovrin_test::AppFixture app;
	ViewHandle view = app.view();
	struct Case {
		const char *sent;
		int32_t kind;
		uint8_t plain;
		const char *stored;
	};
	const Case cases[] = {
	        {"!hello", CHAT_BANG, 0, "hello"},
	        {"@alice joined", CHAT_AT, 0, "alice joined"},
	        {"plain words", CHAT_NORMAL, 1, "plain words"},
	        {"", CHAT_NORMAL, 1, ""},
	};
	for (const Case &c : cases)
		push_user_data(app.ctx, 0, c.sent);
	view_drain_events(&view);
	ViewState *state = app.ctx->views[0].state;
	ASSERT_NE(nullptr, state);
	for (uint32_t i = 0; i < std::size(cases); i++) {
		EXPECT_EQ(cases[i].kind, state->chat[i].kind) << cases[i].sent;
		EXPECT_EQ(cases[i].plain, state->chat[i].plain) << cases[i].sent;
		EXPECT_STREQ(cases[i].stored, state->chat[i].text) << cases[i].sent;
	}
	EXPECT_EQ(1, state->chat_new);

	// 33 lines in all from an empty ring: the 33rd overwrites the first.
	tovrin_test::AppFixture ring;
	ViewHandle ring_view = ring.view();
	for (int i = 1; i <= 33; i++)
		push_user_data(ring.ctx, 0, ("line " + std::to_string(i)).c_str());
	view_drain_events(&ring_view);
	EXPECT_STREQ("line 33", ring.ctx->views[0].state->chat[0].text);
	EXPECT_STREQ("line 2", ring.ctx->views[0].state->chat[1].text);
	// chat_index is the next slot to write: 33 lines in 32 slots leave it at 33 mod 32 = 1.
	EXPECT_EQ(1u, ring.ctx->views[0].state->chat_index);
}

// Pushing 1030 lines into 1024 slots wraps six times: console_index ends at 1030 - 1024 = 6, n1029
// sits in slot 1029 mod 1024 = 5, and slot 1023 still holds n1023 from the first pass.
TEST(ViewEvents, ConsoleRingWrapsAfter1024Lines)
{
	tovrin_test::AppFixture app;
	ViewHandle view = app.view();
	for (int i = 0; i < 1030; i++) {
		app_event_push_log(app.ctx, ("[D 2026-01-01 00:00:00] n" + std::to_string(i)).c_str());
		view_drain_events(&view); // one render turn per line, as the console sees them
	}
	ViewState *state = app.ctx->views[0].state;
	EXPECT_EQ(6u, state->console_index);
	EXPECT_STREQ("[D 2026-01-01 00:00:00] n1029", state->console[5]);
	EXPECT_STREQ("[D 2026-01-01 00:00:00] n1023", state->console[1023]);
}

TEST(ViewEvents, HostConfigurationAndOutputsFromUserData)
{
	tovrin_test::AppFixture app;
	ViewHandle view = app.view();
	TovrinHostConfig sent = {};
	config_host_defaults(&sent);
	sent.video[0].resolutionX = 1920;
	sent.video[0].resolutionY = 1080;
	sent.maxGuests = 5;
	std::snprintf(sent.name, sizeof sent.name, "%s", "Living room");
	// host_config_to_json returns allocated text. Since push_user_data copies the text into the
	// payload, the buffer can be freed straight after the push.
	char *json = host_config_to_json(&sent);
	ASSERT_NE(nullptr, json);
	push_user_data(app.ctx, 11, json);
	VYR_Free(json);
	push_user_data(
	        app.ctx, 12,
	        R"([{"name":"A","adapterName":"GPU 0","id":"0"},{"name":"B","adapterName":"GPU 0","id":"1"},)"
	        R"({"name":"C","id":"2"},{"name":"D","adapterName":"GPU 1","id":"3"}])");
	view_drain_events(&view);
	const AppView &v = app.ctx->views[0];
	EXPECT_EQ(1920, v.host_config.video[0].resolutionX);
	EXPECT_EQ(1080, v.host_config.video[0].resolutionY);
	EXPECT_EQ(5, v.host_config.maxGuests);
	EXPECT_STREQ("Living room", v.host_config.name);
	// gamepadType is left at its default, so this checks that the JSON carries defaults as well as
	// changed fields.
	EXPECT_EQ(sent.gamepadType, v.host_config.gamepadType);
	// Parsing stops at the first output that lacks a member.
	ASSERT_EQ(2u, v.output_count);
	EXPECT_STREQ("B", v.outputs[1].name);
	EXPECT_STREQ("1", v.outputs[1].id);
}

// Each case pushes DETACHED before CONNECTED, so it arrives while not connected and must not set a
// notice. CONNECTED then ENDED always leaves connected at 0, leave_menus at 1 and exactly one
// screensaver off/on pair. Only an idle end with a session pending pushes SDL_APP_TERMINATING.
TEST(ViewEvents, ConnectionEndingsAndNotifications)
{
	ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_EVENTS));
	struct Case {
		int32_t status;
		bool has_session;
		int32_t notice_kind;
		bool terminates;
	};
	const Case cases[] = {
	        {STATUS_IDLE, false, NOTICE_NONE, false},
	        {-7, false, NOTICE_ERROR, false},
	        {CONNECT_UNCONFIRMED, false, NOTICE_CONFIRM, false},
	        {STATUS_IDLE, true, NOTICE_NONE, true},
	};
	for (const Case &c : cases) {
		tovrin_test::AppFixture app;
		app.ctx->has_session = c.has_session ? 1 : 0;
		ViewHandle view = app.view();
		// Clears the queue so that the count below only sees events from this case; SDL_PeepEvents
		// takes at most 16.
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
		app_event_push_word(app.ctx, 0, APP_EVENT_DETACHED, 0); // not connected: no notice
		app_event_push_word(app.ctx, 0, APP_EVENT_CONNECTED, 0);
		app_event_push_word(app.ctx, 0, APP_EVENT_ENDED, c.status);
		view_drain_events(&view);
		ViewState *state = app.ctx->views[0].state;
		EXPECT_EQ(0, state->connected) << c.status;
		EXPECT_EQ(1, state->leave_menus) << c.status;
		EXPECT_EQ(c.notice_kind, state->notice.kind) << c.status;
		if (c.notice_kind == NOTICE_ERROR) {
			EXPECT_EQ(c.status, state->notice.code);
		}
		if (c.notice_kind == NOTICE_CONFIRM) {
			EXPECT_STREQ("Re-send", state->notice.button);
		}
		SDL_Event events[16];
		int count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
		bool terminating = false;
		int screensaver_on = 0, screensaver_off = 0;
		for (int i = 0; i < count; i++) {
			if (events[i].type == SDL_APP_TERMINATING) terminating = true;
			if (events[i].type == SDL_USEREVENT && events[i].user.code == USER_SCREENSAVER)
				(events[i].user.data1 ? screensaver_on : screensaver_off)++;
		}
		EXPECT_EQ(c.terminates, terminating) << c.status;
		EXPECT_EQ(1, screensaver_off) << "connected disables the screensaver";
		EXPECT_EQ(1, screensaver_on) << "the end enables it again";
	}

	// While connected, detaching input and notifications become the view's notice.
	tovrin_test::AppFixture app;
	ViewHandle view = app.view();
	// Same events as above in the other order: the detach now arrives while connected, so it
	// becomes a short notice.
	app_event_push_word(app.ctx, 0, APP_EVENT_CONNECTED, 0);
	app_event_push_word(app.ctx, 0, APP_EVENT_DETACHED, 0);
	view_drain_events(&view);
	EXPECT_STREQ("Mouse cursor has been detached.", app.ctx->views[0].state->notice.text);
	EXPECT_EQ(2000u, app.ctx->views[0].state->notice.duration_ms);
	EXPECT_EQ(204, app.ctx->views[0].state->notice.alpha);
	// The text is formatted printf-style: "code [%d]" with -5 gives "code [-5]", and the level is
	// kept as given.
	app_notify(app.ctx, 0, NOTIFY_SECOND_SCREEN, 5000, "Second Screen Closed", "code [%d]", -5);
	view_drain_events(&view);
	EXPECT_STREQ("Second Screen Closed", app.ctx->views[0].state->notice.title);
	EXPECT_STREQ("code [-5]", app.ctx->views[0].state->notice.text);
	EXPECT_EQ(NOTIFY_SECOND_SCREEN, app.ctx->views[0].state->notice.level);
	SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
	SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST(ViewEvents, InputStateForTheUserInterface)
{
	tovrin_test::AppFixture app;
	// Set before the view is made. Host motion at x=10, y=20 reads back as 20 and 40, so host
	// coordinates are scaled by it for the user interface.
	app.ctx->views[0].metrics.scale = 2.0f;
	ViewHandle view = app.view();
	auto push_msg = [&](TovrinMessage msg) {
		InputEvent e = {};
		e.type = INPUT_HOST;
		e.msg = msg;
		app_event_push(app.ctx, 0, APP_EVENT_INPUT, &e, sizeof e);
	};
	TovrinMessage key = {};
	key.type = TOVRIN_MSG_KEYBOARD;
	key.keyboard.code = SDL_SCANCODE_K;
	// Left control with right shift: both sides count, so ctrl and shift are each 1 and alt stays
	// 0.
	key.keyboard.mod = KMOD_LCTRL | KMOD_RSHIFT;
	key.keyboard.pressed = true;
	push_msg(key);
	TovrinMessage press = {};
	press.type = TOVRIN_MSG_MOUSE_BUTTON;
	// Host button 3 lands in slot 1 of the mouse arrays below.
	press.mouseButton.button = 3;
	press.mouseButton.pressed = true;
	push_msg(press);
	press.mouseButton.pressed = false;
	push_msg(press); // press and release within one frame still clicks
	TovrinMessage motion = {};
	motion.type = TOVRIN_MSG_MOUSE_MOTION;
	motion.mouseMotion.x = 10;
	motion.mouseMotion.y = 20;
	push_msg(motion);
	motion.mouseMotion.relative = true; // relative deltas do not move the UI's pointer
	motion.mouseMotion.x = 500;
	push_msg(motion);
	TovrinMessage axis = {};
	// A left-stick Y value of 30000 is held as NAV_DOWN, and the gamepad becomes the input source.
	axis.type = TOVRIN_MSG_GAMEPAD_AXIS;
	axis.gamepadAxis.axis = SDL_CONTROLLER_AXIS_LEFTY;
	axis.gamepadAxis.value = 30000;
	push_msg(axis);
	InputEvent text = {};
	text.type = INPUT_TEXT;
	std::snprintf(text.text, sizeof text.text, "%s", "ab");
	app_event_push(app.ctx, 0, APP_EVENT_INPUT, &text, sizeof text);
	InputEvent hotkey = {};
	hotkey.type = INPUT_HOTKEY;
	hotkey.value = kHotkeyChat;
	app_event_push(app.ctx, 0, APP_EVENT_INPUT, &hotkey, sizeof hotkey);
	view_drain_events(&view);

	const ViewState *s = app.ctx->views[0].state;
	EXPECT_EQ(1, s->keys[SDL_SCANCODE_K]);
	EXPECT_EQ(1, s->ctrl);
	EXPECT_EQ(1, s->shift);
	EXPECT_EQ(0, s->alt);
	EXPECT_EQ(SDL_SCANCODE_K, s->captured_scancode);
	EXPECT_EQ(0, s->mouse_down[1]);
	EXPECT_EQ(1, s->mouse_clicked[1]);
	EXPECT_FLOAT_EQ(20.0f, s->mouse_x);
	EXPECT_FLOAT_EQ(40.0f, s->mouse_y);
	EXPECT_EQ(SOURCE_GAMEPAD, s->source);
	EXPECT_EQ(1, s->nav_held[NAV_DOWN]);
	EXPECT_STREQ("ab", s->text_input);
	EXPECT_EQ(1, s->hotkey_pressed[kHotkeyChat]);
}

} // namespace
