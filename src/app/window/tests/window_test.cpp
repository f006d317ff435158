// test-labels: integration
// The window layer against a real X server (Xvfb) and SDL: the main window's size, SDL events
// turned into input events, keys typed through XTest, and a virtual joystick's controller input
// through the gamepad remapping.
#include "../../main/tests/xvfb_rerun.h"
#include "window/window.h"

#include "command.h"
#include "vyr/json.h"
#include "vyr/memory.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Mesa's driver, D-Bus and SDL keep a few small blocks past their shut-down, some from libraries
// unloaded by then, so their leaks cannot even be named for a suppression; this program's own
// allocations are covered by the unit tests that run the same code without a window.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options()
{
	// This turns leak detection off for the whole program.
	return "detect_leaks=0";
}

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

// Each test gets a fresh window context for view 0 with the default hotkeys, shown and drained
// before the test body runs.
class Window : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The flag comes from the Xvfb rerun helper; without an X server there is no window to
		// create.
		ASSERT_TRUE(tovrin_test::under_xvfb);
		window_x11_load();
		window = window_context_create(0);
		ASSERT_TRUE(window_init(window, 0, false)) << SDL_GetError();
		hotkeys_restore_defaults(hotkeys);
		// Passing a null directory builds the lookup without writing hotkey.json.
		hotkeys_build(hotkeys, &window->hotkeys, nullptr);
		SDL_ShowWindow(window->slots[0].window);
		// Draining here clears the show and focus events, so the first push in a test returns only
		// that push's result.
		drain();
	}
	void TearDown() override
	{
		// window_destroy takes the pointer's address and sets it to null, which the next line
		// checks.
		window_destroy(&window);
		EXPECT_EQ(nullptr, window);
	}

	// Every input event that needs the main loop, until SDL and the touch queue are empty.
	std::vector<InputEvent> drain()
	{
		// Events of type INPUT_NONE are dropped. The loop ends only when window_poll_event returns
		// false.
		std::vector<InputEvent> events;
		InputEvent event;
		while (window_poll_event(window, &event))
			if (event.type != INPUT_NONE) events.push_back(event);
		return events;
	}

	std::vector<InputEvent> push(SDL_Event event)
	{
		// SDL_PushEvent returns 1 when the event was queued.
		EXPECT_EQ(1, SDL_PushEvent(&event));
		return drain();
	}

	WindowContext *window = nullptr;
	Hotkey hotkeys[kHotkeyCount] = {};
};

// The expected size is computed here independently. Height is 0.85 × display height, capped at
// 780; width is 1.65 × that height, capped at 1287; both are rounded. For 1280x720 this gives 612
// and round(1009.8) = 1010, and for 1920x1080 it gives 780 and 1287. Display width never enters
// the rule, so 1024x1280 still expects a 1287-wide window.
TEST(WindowSize, FollowsTheDisplayByTheRule)
{
	struct Case {
		int32_t display_w, display_h;
	};
	for (Case c :
	     {Case{1920, 1080}, Case{1280, 720}, Case{800, 480}, Case{3840, 2160}, Case{1024, 1280}}) {
		int32_t width = 0, height = 0;
		window_size_rule(c.display_w, c.display_h, &width, &height);
		double h = std::round(std::min(0.85 * c.display_h, 780.0));
		EXPECT_EQ(static_cast<int32_t>(h), height) << c.display_w << "x" << c.display_h;
		EXPECT_EQ(static_cast<int32_t>(std::round(std::min(1.65 * h, 1287.0))), width)
		        << c.display_w << "x" << c.display_h;
	}
}

// The window must sit at the rule's size, centred on display 0 with integer halves, with a minimum
// size of 640x480.
TEST_F(Window, MainWindowIsCentredAtTheSizeRuleWithMinimum)
{
	SDL_Rect bounds;
	ASSERT_EQ(0, SDL_GetDisplayBounds(0, &bounds));
	int32_t want_w = 0, want_h = 0;
	window_size_rule(bounds.w, bounds.h, &want_w, &want_h);
	int w = 0, h = 0, x = 0, y = 0, min_w = 0, min_h = 0;
	SDL_GetWindowSize(window->slots[0].window, &w, &h);
	SDL_GetWindowPosition(window->slots[0].window, &x, &y);
	SDL_GetWindowMinimumSize(window->slots[0].window, &min_w, &min_h);
	EXPECT_EQ(want_w, w);
	EXPECT_EQ(want_h, h);
	EXPECT_EQ((bounds.w - want_w) / 2, x);
	EXPECT_EQ((bounds.h - want_h) / 2, y);
	EXPECT_EQ(640, min_w);
	EXPECT_EQ(480, min_h);
	EXPECT_STREQ("Tovrin", SDL_GetWindowTitle(window->slots[0].window));
	// Over a desktop there is no cover window: it is only for the Pi's own display driver.
	EXPECT_EQ(nullptr, window->cover);
}

TEST_F(Window, SdlEventsBecomeInputEvents)
{
	const uint32_t main_id = window->slots[0].id;
	// Only windowID, state, scancode and mod are filled in; every other field stays zero.
	auto key = [&](uint32_t type, SDL_Scancode code, uint16_t mod) {
		SDL_Event e = {};
		e.type = type;
		e.key.windowID = main_id;
		e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
		e.key.keysym.scancode = code;
		e.key.keysym.mod = mod;
		return e;
	};
	// The code selects the user-event kind, and data1 carries a small integer cast to a pointer.
	auto user = [](int32_t code, intptr_t data1) {
		SDL_Event e = {};
		e.type = SDL_USEREVENT;
		e.user.code = code;
		e.user.data1 = reinterpret_cast<void *>(data1);
		return e;
	};
	SDL_Event quit = {};
	quit.type = SDL_QUIT;
	SDL_Event terminating = {};
	terminating.type = SDL_APP_TERMINATING;
	SDL_Event close = {};
	close.type = SDL_WINDOWEVENT;
	close.window.event = SDL_WINDOWEVENT_CLOSE;
	close.window.windowID = main_id;
	SDL_Event button = {};
	button.type = SDL_MOUSEBUTTONDOWN;
	button.button.windowID = main_id;
	button.button.button = 3;
	button.button.state = SDL_PRESSED;
	SDL_Event wheel = {};
	wheel.type = SDL_MOUSEWHEEL;
	wheel.wheel.windowID = main_id;
	wheel.wheel.y = -2;
	SDL_Event motion = {};
	motion.type = SDL_MOUSEMOTION;
	motion.motion.windowID = main_id;
	motion.motion.x = 17;
	motion.motion.y = 29;
	SDL_Event text = {};
	text.type = SDL_TEXTINPUT;
	text.text.windowID = main_id;
	// The multi-byte UTF-8 text must reach INPUT_TEXT byte for byte.
	std::snprintf(text.text.text, sizeof text.text.text, "%s", "h\xc3\xa9");

	struct Case {
		const char *what;
		SDL_Event event;
		uint32_t type;
		int32_t value;  // message type for INPUT_HOST, value otherwise
		int32_t first;  // first message field (INPUT_HOST)
		int32_t second; // second message field (INPUT_HOST)
	};
	// A quit request becomes INPUT_CLOSE, while app termination becomes INPUT_QUIT_NOW. A wheel y
	// of -2 arrives as -240, which is 120 per step. A mouse-button press arrives with pressed = 1.
	// Only Ctrl+Shift+D among the D cases is a hotkey, because its mask is fully held.
	const Case cases[] = {
	        {"quit", quit, INPUT_CLOSE, 0, 0, 0},
	        {"terminating", terminating, INPUT_QUIT_NOW, 0, 0, 0},
	        {"close button", close, INPUT_CLOSE, 0, 0, 0},
	        {"ctrl+shift+D is the display hotkey",
	         key(SDL_KEYDOWN, SDL_SCANCODE_D, KMOD_LCTRL | KMOD_LSHIFT), INPUT_HOTKEY, kHotkeyDisplay, 0,
	         0},
	        {"ctrl+alt+D goes to the host", key(SDL_KEYDOWN, SDL_SCANCODE_D, KMOD_LCTRL | KMOD_LALT),
	         INPUT_HOST, TOVRIN_MSG_KEYBOARD, SDL_SCANCODE_D, KMOD_LCTRL | KMOD_LALT},
	        {"D alone goes to the host", key(SDL_KEYDOWN, SDL_SCANCODE_D, 0), INPUT_HOST,
	         TOVRIN_MSG_KEYBOARD, SDL_SCANCODE_D, 0},
	        {"left ctrl+alt+` disconnects", key(SDL_KEYDOWN, SDL_SCANCODE_GRAVE, KMOD_LCTRL | KMOD_LALT),
	         INPUT_HOTKEY, kHotkeyDisconnect, 0, 0},
	        // The default masks name the left-hand modifiers; every bit of the mask must be held.
	        {"right ctrl+alt+` goes to the host",
	         key(SDL_KEYDOWN, SDL_SCANCODE_GRAVE, KMOD_RCTRL | KMOD_LALT), INPUT_HOST,
	         TOVRIN_MSG_KEYBOARD, SDL_SCANCODE_GRAVE, KMOD_RCTRL | KMOD_LALT},
	        {"back key released", key(SDL_KEYUP, SDL_SCANCODE_AC_BACK, 0), INPUT_BACK, 0, 0, 0},
	        {"right button", button, INPUT_HOST, TOVRIN_MSG_MOUSE_BUTTON, 3, 1},
	        {"wheel", wheel, INPUT_HOST, TOVRIN_MSG_MOUSE_WHEEL, 0, -240},
	        {"motion", motion, INPUT_HOST, TOVRIN_MSG_MOUSE_MOTION, 17, 29},
	        {"text", text, INPUT_TEXT, 0, 0, 0},
	        {"restart user event", user(USER_RESTART, 0), INPUT_RESTART, 0, 0, 0},
	        {"second screen user event", user(USER_SECOND_SCREEN, 1), INPUT_SECOND_SCREEN, 1, 0, 0},
	};
	// Each pushed event must yield exactly one input event, and only the second-screen case may
	// have view 1.
	for (const Case &c : cases) {
		std::vector<InputEvent> got = push(c.event);
		ASSERT_EQ(1u, got.size()) << c.what;
		const InputEvent &e = got[0];
		EXPECT_EQ(c.type, e.type) << c.what;
		EXPECT_EQ(c.type == INPUT_SECOND_SCREEN ? 1 : 0, e.view) << c.what;
		if (c.type == INPUT_HOST) {
			EXPECT_EQ(c.value, e.msg.type) << c.what;
			int32_t first = 0, second = 0;
			// The first host-message field is read from the first 4 raw bytes. For a mouse button,
			// the second value checked is the pressed flag read by name; for the other messages it
			// is the next 4 bytes.
			std::memcpy(&first, e.msg.raw, 4);
			if (e.msg.type == TOVRIN_MSG_MOUSE_BUTTON)
				second = e.msg.mouseButton.pressed;
			else
				std::memcpy(&second, e.msg.raw + 4, 4);
			EXPECT_EQ(c.first, first) << c.what;
			EXPECT_EQ(c.second, second) << c.what;
		} else if (c.type == INPUT_TEXT) {
			EXPECT_STREQ("h\xc3\xa9", e.text) << c.what;
		} else if (c.type == INPUT_HOTKEY || c.type == INPUT_SECOND_SCREEN) {
			EXPECT_EQ(c.value, e.value) << c.what;
		}
	}
}

// One line per input event that touch produces, so that a gesture's whole output compares at once.
std::string describe(const InputEvent &e)
{
	// All the formats used here fit in 96 bytes, given the integers and words they print.
	char text[96];
	if (e.type == INPUT_THREE_FINGER) return "three-finger tap";
	if (e.type != INPUT_HOST) return "input event " + std::to_string(e.type);
	switch (e.msg.type) {
	case TOVRIN_MSG_MOUSE_BUTTON:
		std::snprintf(text, sizeof text, "button %d %s", e.msg.mouseButton.button,
		              e.msg.mouseButton.pressed ? "down" : "up");
		break;
	case TOVRIN_MSG_MOUSE_MOTION:
		std::snprintf(text, sizeof text, "%s %d,%d",
		              e.msg.mouseMotion.relative ? "move by" : "move to", e.msg.mouseMotion.x,
		              e.msg.mouseMotion.y);
		break;
	case TOVRIN_MSG_MOUSE_WHEEL:
		std::snprintf(text, sizeof text, "wheel %d,%d", e.msg.mouseWheel.x, e.msg.mouseWheel.y);
		break;
	default:
		std::snprintf(text, sizeof text, "message %u", e.msg.type);
	}
	return text;
}

// Finger events go through SDL's own queue, as a touch driver's would; the device is one SDL has
// not registered (SDL 2.26 has no virtual touch device), so the fingers are counted from the events.
TEST_F(Window, TouchGesturesBecomeMouseInput)
{
	int w = 0, h = 0;
	SDL_GetWindowSize(window->slots[0].window, &w, &h);
	ASSERT_GT(w, 0);
	ASSERT_GT(h, 0);
	// Positions are the finger's fraction of the window size, truncated to whole pixels.
	auto at = [&](float fx, float fy) {
		char text[64];
		std::snprintf(text, sizeof text, "move to %d,%d",
		              static_cast<int32_t>(fx * static_cast<float>(w)),
		              static_cast<int32_t>(fy * static_cast<float>(h)));
		return std::string(text);
	};
	auto wheel = [](int32_t steps) { return "wheel 0," + std::to_string(steps); };
	struct Step {
		uint32_t type; // SDL_FINGERDOWN, MOTION, UP, or 0 for two turns without any SDL event
		int64_t finger;
		float x, y, dx, dy;
		uint32_t after_ms; // since the last finger down
		std::vector<std::string> out;
	};
	struct Gesture {
		const char *what;
		std::vector<Step> steps;
	};
	// half is the pixel height of half the window, which is the distance of the 0.5 swipe below.
	const uint32_t D = SDL_FINGERDOWN, M = SDL_FINGERMOTION, U = SDL_FINGERUP;
	const int32_t half = static_cast<int32_t>(0.5f * static_cast<float>(h));
	// A drag moves the pointer only after 25 ms have passed since the finger went down. The
	// swipe's second motion adds just enough to finish one more 96-pixel step: in a 780-pixel
	// window, half = 390 gives 4 steps with 6 pixels left over, and 90 more pixels completes one
	// more step. A long press gives its right click once 850 ms have passed.
	const Gesture gestures[] = {
	        {"tap clicks the left button",
	         {{D, 0, .5f, .5f, 0, 0, 0, {}},
	          {U, 0, .5f, .5f, 0, 0, 0, {"button 1 down", "button 1 up"}}}},
	        {"a small wobble is still a tap",
	         {{D, 0, .5f, .5f, 0, 0, 0, {}},
	          {M, 0, .51f, .5f, .01f, 0, 0, {}},
	          {U, 0, .51f, .5f, 0, 0, 0, {"button 1 down", "button 1 up"}}}},
	        {"drag holds the left button and moves the pointer",
	         {{D, 0, .25f, .75f, 0, 0, 0, {}},
	          {M, 0, .30f, .75f, .05f, 0, 25, {"button 1 down", at(.30f, .75f)}},
	          {M, 0, .40f, .70f, .10f, -.05f, 25, {at(.40f, .70f)}},
	          {U, 0, .40f, .70f, 0, 0, 0, {"button 1 up"}}}},
	        {"a move before the finger has settled does not move the pointer",
	         {{D, 0, .25f, .25f, 0, 0, 0, {}},
	          {M, 0, .30f, .25f, .05f, 0, 0, {"button 1 down"}},
	          {U, 0, .30f, .25f, 0, 0, 0, {"button 1 up"}}}},
	        {"two-finger tap right-clicks once",
	         {{D, 0, .4f, .5f, 0, 0, 0, {}},
	          {D, 1, .6f, .5f, 0, 0, 0, {}},
	          {U, 1, .6f, .5f, 0, 0, 0, {"button 3 down", "button 3 up"}},
	          {U, 0, .4f, .5f, 0, 0, 0, {}}}},
	        {"two-finger swipe scrolls a step per 96 pixels",
	         {{D, 0, .4f, .2f, 0, 0, 0, {}},
	          {D, 1, .6f, .2f, 0, 0, 0, {}},
	          {M, 1, .6f, .7f, 0, .5f, 25, {"button 3 down", wheel(half / 96)}},
	          {M,
	           1,
	           .6f,
	           .7f,
	           0,
	           static_cast<float>(96 - half % 96) / static_cast<float>(h),
	           0,
	           {wheel(1)}},
	          {U, 1, .6f, .7f, 0, 0, 0, {"button 3 up"}},
	          {U, 0, .4f, .2f, 0, 0, 0, {}}}},
	        {"three-finger tap",
	         {{D, 0, .3f, .5f, 0, 0, 0, {}},
	          {D, 1, .5f, .5f, 0, 0, 0, {}},
	          {D, 2, .7f, .5f, 0, 0, 0, {}},
	          {U, 2, .7f, .5f, 0, 0, 0, {"three-finger tap", "three-finger tap"}},
	          {U, 1, .5f, .5f, 0, 0, 0, {}},
	          {U, 0, .3f, .5f, 0, 0, 0, {}}}},
	        {"long press right-clicks once, and lifting adds nothing",
	         {{D, 0, .5f, .5f, 0, 0, 0, {}},
	          {0, 0, 0, 0, 0, 0, 850, {"button 3 down", "button 3 up"}},
	          {0, 0, 0, 0, 0, 0, 900, {}},
	          {U, 0, .5f, .5f, 0, 0, 0, {}}}},
	};
	for (const Gesture &g : gestures) {
		SCOPED_TRACE(g.what);
		// The timer restarts at every finger down, so after_ms counts from the latest one.
		auto down_at = std::chrono::steady_clock::now();
		for (const Step &step : g.steps) {
			if (step.after_ms) {
				// The wait polls the clock and gives up after 5 seconds.
				ASSERT_TRUE(wait_until(
				        [&] {
					        return std::chrono::steady_clock::now() - down_at >
					               std::chrono::milliseconds(step.after_ms);
				        },
				        5000));
			}
			std::vector<InputEvent> got;
			if (step.type) {
				SDL_Event e = {};
				e.type = step.type;
				e.tfinger.touchId = 7001;
				e.tfinger.fingerId = step.finger;
				e.tfinger.x = step.x;
				e.tfinger.y = step.y;
				e.tfinger.dx = step.dx;
				e.tfinger.dy = step.dy;
				e.tfinger.pressure = 1.0f;
				e.tfinger.windowID = window->slots[0].id;
				// down_at is taken before the push, so the delay counts from the moment the event
				// enters SDL's queue.
				if (step.type == SDL_FINGERDOWN) down_at = std::chrono::steady_clock::now();
				got = push(e);
			} else {
				// The long press is looked at when SDL has nothing; what it queues comes out
				// on the next turn of the main loop.
				got = drain();
				// A second drain picks up what the first drain's idle check queued.
				for (const InputEvent &e : drain())
					got.push_back(e);
			}
			std::vector<std::string> seen;
			for (const InputEvent &e : got) {
				// Every touch output goes to the main view, view 0.
				EXPECT_EQ(0, e.view);
				seen.push_back(describe(e));
			}
			EXPECT_EQ(step.out, seen)
			        << "after step of finger " << step.finger << " type " << step.type;
		}
	}
}

TEST_F(Window, ClosingTheSecondScreenIsNotAQuit)
{
	// The second window is put into slot 1 by hand, and the drain clears the events from creating
	// it.
	SDL_Window *second = SDL_CreateWindow("second", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
	ASSERT_NE(nullptr, second);
	window->slots[1].window = second;
	window->slots[1].id = SDL_GetWindowID(second);
	drain();
	SDL_Event close = {};
	close.type = SDL_WINDOWEVENT;
	close.window.event = SDL_WINDOWEVENT_CLOSE;
	close.window.windowID = window->slots[1].id;
	// A close request on slot 1 comes out as INPUT_SECOND_SCREEN with view 1 and value 0, not as
	// INPUT_CLOSE.
	std::vector<InputEvent> got = push(close);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(INPUT_SECOND_SCREEN, got[0].type);
	EXPECT_EQ(1, got[0].view);
	EXPECT_EQ(0, got[0].value);
}

TEST_F(Window, ClipboardWritesFromAnotherThreadLandOnTheMainThread)
{
	// The writer thread is joined before the drain, so its request is already waiting when the
	// main thread polls.
	std::thread writer([] { window_set_clipboard("from the render thread"); });
	writer.join();
	drain(); // the main thread performs the write
	// The returned text is heap memory and is released with VYR_Free.
	char *text = window_get_clipboard();
	ASSERT_NE(nullptr, text);
	EXPECT_STREQ("from the render thread", text);
	VYR_Free(text);
}

TEST_F(Window, KeysTypedThroughTheXServerArrive)
{
	// Focus the window by its title and type ctrl+shift+d, then a plain d.
	int status = 0;
	// --sync makes xdotool wait until a window titled exactly "Tovrin" exists and has focus, and
	// the 20 ms delay spaces out the key strokes. The status must be 0, or no keys were sent.
	tovrin_test::command_output(
	        "xdotool search --sync --name '^Tovrin$' windowfocus --sync key --delay 20 "
	        "ctrl+shift+d d 2>&1",
	        &status);
	ASSERT_EQ(0, status);
	std::vector<InputEvent> seen;
	auto has = [&](auto match) {
		for (const InputEvent &e : seen)
			if (match(e)) return true;
		return false;
	};
	auto hotkey = [](const InputEvent &e) { return e.type == INPUT_HOTKEY && e.value == kHotkeyDisplay; };
	// The plain d must be a press with neither Ctrl nor Shift held, so the d inside the hotkey
	// chord does not count.
	auto plain_d = [](const InputEvent &e) {
		return e.type == INPUT_HOST && e.msg.type == TOVRIN_MSG_KEYBOARD &&
		       e.msg.keyboard.code == SDL_SCANCODE_D && e.msg.keyboard.pressed &&
		       (e.msg.keyboard.mod & (KMOD_CTRL | KMOD_SHIFT)) == 0;
	};
	// The keys arrive over time, so every drain adds to seen until both events have appeared or 10
	// seconds have passed.
	EXPECT_TRUE(wait_until(
	        [&] {
		        for (const InputEvent &e : drain())
			        seen.push_back(e);
		        return has(hotkey) && has(plain_d);
	        },
	        10000));
}

// The X window's own geometry, as the server has it (not SDL's idea of it): "W H".
std::string x_geometry()
{
	// When xdotool fails, its output is returned, so a mismatch message shows the error.
	int status = 0;
	const std::string out = tovrin_test::command_output(
	        "xdotool search --name '^Tovrin$' getwindowgeometry --shell 2>&1", &status);
	if (status != 0) return out;
	std::string w, h;
	for (size_t at = 0; at < out.size();) {
		const size_t end = out.find('\n', at);
		// With no newline left, end is npos and substr takes the rest of the output as the last
		// line.
		const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
		// rfind with position 0 tests only for the prefix, and 6 and 7 are the lengths of "WIDTH="
		// and "HEIGHT=".
		if (line.rfind("WIDTH=", 0) == 0) w = line.substr(6);
		if (line.rfind("HEIGHT=", 0) == 0) h = line.substr(7);
		if (end == std::string::npos) break;
		at = end + 1;
	}
	return w + " " + h;
}

// No window manager runs on the test's display: the X window itself must take the full-screen size
// (and give it back), or the frames drawn at the reported size are cut to the old window.
TEST_F(Window, FullScreenResizesTheXWindowWithoutAWindowManager)
{
	SDL_Window *main = window->slots[0].window;
	int windowed_w = 0, windowed_h = 0;
	SDL_GetWindowSize(main, &windowed_w, &windowed_h);
	SDL_Rect display{};
	ASSERT_EQ(0, SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(main), &display)) << SDL_GetError();
	// If the windowed width already equalled the display's, the full-screen step could not show a
	// resize.
	ASSERT_NE(display.w, windowed_w) << "the window starts smaller than the display";
	const std::string windowed = std::to_string(windowed_w) + " " + std::to_string(windowed_h);
	// The X server's geometry is awaited first, so each step starts from a known windowed size.
	ASSERT_TRUE(wait_until([&] { return x_geometry() == windowed; }, 5000)) << x_geometry();

	struct Step {
		intptr_t fullscreen;
		std::string geometry;
	};
	const Step steps[] = {{1, std::to_string(display.w) + " " + std::to_string(display.h)},
	                      {0, windowed}};
	for (const Step &step : steps) {
		SCOPED_TRACE(step.fullscreen ? "full screen" : "windowed");
		SDL_Event user = {};
		user.type = SDL_USEREVENT;
		user.user.code = USER_FULLSCREEN;
		user.user.data1 = reinterpret_cast<void *>(step.fullscreen);
		// data1 turns full screen on or off, and data2 is set to 0.
		user.user.data2 = reinterpret_cast<void *>(intptr_t{0});
		push(user);
		EXPECT_TRUE(wait_until(
		        [&] {
			        // Draining on every check lets the main thread carry out the resize while the
			        // test waits for it.
			        drain();
			        return x_geometry() == step.geometry;
		        },
		        5000))
		        << x_geometry();
		int w = 0, h = 0;
		SDL_GetWindowSize(main, &w, &h);
		EXPECT_EQ(step.geometry, std::to_string(w) + " " + std::to_string(h)) << "SDL agrees";
	}
}

TEST_F(Window, VirtualControllerInputIsRemapped)
{
	// The virtual device has 6 axes, 15 buttons and no hats, and the call returns its device
	// index.
	int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
	ASSERT_GE(index, 0) << SDL_GetError();
	// The controller opens when its arrival passes through the poll.
	SDL_GameController *controller = nullptr;
	ASSERT_TRUE(wait_until(
	        [&] {
		        drain();
		        // The controller is found through player index 0, falling back to the instance id
		        // of the attached device index.
		        controller = SDL_GameControllerFromPlayerIndex(0);
		        if (!controller)
			        controller = SDL_GameControllerFromInstanceID(
			                SDL_JoystickGetDeviceInstanceID(index));
		        return controller != nullptr;
	        },
	        5000));
	const char *name = SDL_GameControllerName(controller);
	ASSERT_NE(nullptr, name);

	// A map for this model: button 0 (A) becomes 3, axis 1 becomes 0 and is reversed.
	GamepadRemap remap;
	// reverse is indexed by the axis sent, so reverse[0] reverses raw axis 1 (sent as 0) and
	// leaves raw axis 0 (sent as 1) alone. For example, raw -32768 on axis 1 arrives as 32767 on
	// axis 0.
	gpmap_identity(&remap);
	remap.button[0] = 3;
	remap.axis[1] = 0;
	remap.axis[0] = 1;
	remap.reverse[0] = 1;
	VYR_JSON *map = VYR_JSONCreateObject();
	gpmap_set_entry(map, name, &remap);
	// The map goes into the window's own gamepad state, which is the one its event handling
	// consults.
	gpmap_state_install(&window->gamepad, map);
	VYR_JSONDestroy(&map);

	SDL_Joystick *joystick = SDL_GameControllerGetJoystick(controller);
	SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);
	struct Case {
		const char *what;
		bool button;
		int32_t raw;
		int16_t value;
		int32_t mapped;
		int32_t sent;
	};
	const Case cases[] = {
	        {"button A pressed becomes button 3", true, SDL_CONTROLLER_BUTTON_A, 1, 3, 1},
	        {"button B keeps its number", true, SDL_CONTROLLER_BUTTON_B, 1, 1, 1},
	        {"axis 1 becomes a reversed axis 0", false, SDL_CONTROLLER_AXIS_LEFTY, -32768, 0, 32767},
	        {"reversal negates", false, SDL_CONTROLLER_AXIS_LEFTY, 20000, 0, -20000},
	        {"axis 0 becomes 1, not reversed", false, SDL_CONTROLLER_AXIS_LEFTX, 12345, 1, 12345},
	};
	for (const Case &c : cases) {
		// For button cases, value 1 means pressed. A is never released, so B's press is a separate
		// event.
		if (c.button)
			SDL_JoystickSetVirtualButton(joystick, c.raw, static_cast<Uint8>(c.value));
		else
			SDL_JoystickSetVirtualAxis(joystick, c.raw, c.value);
		std::vector<InputEvent> events;
		ASSERT_TRUE(wait_until(
		        [&] {
			        // SDL_JoystickUpdate turns the virtual input into events before each drain.
			        SDL_JoystickUpdate();
			        for (const InputEvent &e : drain())
				        if (e.type == INPUT_HOST) events.push_back(e);
			        return !events.empty();
		        },
		        5000))
		        << c.what;
		// The newest host event is checked, and word1 must carry the raw button or axis number
		// before remapping.
		const InputEvent &e = events.back();
		EXPECT_EQ(static_cast<uint32_t>(c.raw), e.word1) << c.what;
		if (c.button) {
			ASSERT_EQ(TOVRIN_MSG_GAMEPAD_BUTTON, e.msg.type) << c.what;
			EXPECT_EQ(c.mapped, e.msg.gamepadButton.button) << c.what;
			EXPECT_EQ(instance, e.msg.gamepadButton.id) << c.what;
			EXPECT_EQ(c.sent != 0, e.msg.gamepadButton.pressed) << c.what;
		} else {
			ASSERT_EQ(TOVRIN_MSG_GAMEPAD_AXIS, e.msg.type) << c.what;
			EXPECT_EQ(c.mapped, e.msg.gamepadAxis.axis) << c.what;
			EXPECT_EQ(c.sent, e.msg.gamepadAxis.value) << c.what;
		}
	}

	// Detaching the device must produce an unplug message carrying the same instance id the button
	// messages used.
	SDL_JoystickDetachVirtual(index);
	std::vector<InputEvent> unplug;
	ASSERT_TRUE(wait_until(
	        [&] {
		        for (const InputEvent &e : drain())
			        if (e.type == INPUT_HOST && e.msg.type == TOVRIN_MSG_GAMEPAD_UNPLUG)
				        unplug.push_back(e);
		        return !unplug.empty();
	        },
	        5000));
	EXPECT_EQ(instance, unplug[0].msg.gamepadUnplug.id);
}

} // namespace
