// test-labels: unit
// Input on its way to the host: keyboard-as-gamepad, key by key and in the order a player presses
// opposite directions; and the main loop's pause.
#include "main/host_input.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tovrin::app;

namespace
{

// Builds a keyboard message with only the scan code and the pressed flag set; the
// value-initialization leaves every other field zero.
TovrinMessage key(int32_t scancode, bool pressed)
{
	TovrinMessage msg = {};
	msg.type = TOVRIN_MSG_KEYBOARD;
	msg.keyboard.code = scancode;
	msg.keyboard.pressed = pressed;
	return msg;
}

// Scan codes of the keys the axis cases use, named by their letters; the button case uses bare
// codes instead.
constexpr int32_t W = 26, S = 22, A = 4, D = 7, F = 9, J = 13;

// The pressed state carries over from step to step, so order matters. For W then S, axis 1 goes
// -32768 and then 32767, because the latest press wins. Releasing W keeps S's 32767, and releasing
// S gives 0. So a release falls back to the opposite key if it is still held.
TEST(KeyboardAsGamepad, SequencesOfKeysBecomeAxesAndButtons)
{
	// One key event and what keyboard_as_gamepad is expected to turn it into.
	struct Step {
		int32_t scancode;
		bool pressed;
		int32_t type;   // 0: not sent
		int32_t number; // axis or button
		int32_t value;  // axis value, or pressed for a button
	};
	struct Case {
		const char *what;
		std::vector<Step> steps;
	};
	const Case cases[] = {
	        {"W up and back",
	         {{W, true, TOVRIN_MSG_GAMEPAD_AXIS, 1, -32768}, {W, false, TOVRIN_MSG_GAMEPAD_AXIS, 1, 0}}},
	        {"S while W is held wins, W's release keeps S",
	         {{W, true, TOVRIN_MSG_GAMEPAD_AXIS, 1, -32768},
	          {S, true, TOVRIN_MSG_GAMEPAD_AXIS, 1, 32767},
	          {W, false, TOVRIN_MSG_GAMEPAD_AXIS, 1, 32767},
	          {S, false, TOVRIN_MSG_GAMEPAD_AXIS, 1, 0}}},
	        {"W pressed while S is held gives S's value",
	         {{S, true, TOVRIN_MSG_GAMEPAD_AXIS, 1, 32767},
	          {W, true, TOVRIN_MSG_GAMEPAD_AXIS, 1, 32767},
	          {S, false, TOVRIN_MSG_GAMEPAD_AXIS, 1, -32768},
	          {W, false, TOVRIN_MSG_GAMEPAD_AXIS, 1, 0}}},
	        {"A and D on axis 0",
	         {{D, true, TOVRIN_MSG_GAMEPAD_AXIS, 0, 32767},
	          {A, true, TOVRIN_MSG_GAMEPAD_AXIS, 0, 32767},
	          {D, false, TOVRIN_MSG_GAMEPAD_AXIS, 0, -32768},
	          {A, false, TOVRIN_MSG_GAMEPAD_AXIS, 0, 0}}},
	        {"triggers",
	         {{F, true, TOVRIN_MSG_GAMEPAD_AXIS, 4, 32767},
	          {J, true, TOVRIN_MSG_GAMEPAD_AXIS, 5, 32767},
	          {F, false, TOVRIN_MSG_GAMEPAD_AXIS, 4, 0}}},
	        {"buttons",
	         {{12, true, TOVRIN_MSG_GAMEPAD_BUTTON, 3, 1},
	          {14, true, TOVRIN_MSG_GAMEPAD_BUTTON, 2, 1},
	          {15, false, TOVRIN_MSG_GAMEPAD_BUTTON, 0, 0},
	          {18, true, TOVRIN_MSG_GAMEPAD_BUTTON, 1, 1},
	          {19, true, TOVRIN_MSG_GAMEPAD_BUTTON, 10, 1},
	          {20, true, TOVRIN_MSG_GAMEPAD_BUTTON, 9, 1},
	          {40, true, TOVRIN_MSG_GAMEPAD_BUTTON, 6, 1},
	          {42, true, TOVRIN_MSG_GAMEPAD_BUTTON, 4, 1}}},
	        {"keys without a row are not sent",
	         {{5 /* B */, true, 0, 0, 0}, {44 /* space */, false, 0, 0, 0}}},
	};
	for (const Case &c : cases) {
		// Held-key state that keyboard_as_gamepad reads and updates across a case's steps. It is
		// reset for each case, so every case starts with nothing held.
		uint8_t pressed[6] = {};
		for (const Step &step : c.steps) {
			TovrinMessage msg = key(step.scancode, step.pressed);
			// A false return means the key maps to nothing, so the message itself is not checked.
			bool sent = keyboard_as_gamepad(pressed, &msg);
			EXPECT_EQ(step.type != 0, sent) << c.what << " key " << step.scancode;
			if (!sent) continue;
			ASSERT_EQ(step.type, msg.type) << c.what << " key " << step.scancode;
			if (step.type == TOVRIN_MSG_GAMEPAD_AXIS) {
				// Every converted message, axis or button, carries device id 16.
				EXPECT_EQ(16, msg.gamepadAxis.id);
				EXPECT_EQ(step.number, msg.gamepadAxis.axis)
				        << c.what << " key " << step.scancode;
				EXPECT_EQ(step.value, msg.gamepadAxis.value)
				        << c.what << " key " << step.scancode;
			} else {
				EXPECT_EQ(16, msg.gamepadButton.id);
				EXPECT_EQ(step.number, msg.gamepadButton.button)
				        << c.what << " key " << step.scancode;
				// The button's pressed flag is compared with value != 0, so 1 means pressed and 0
				// means released.
				EXPECT_EQ(step.value != 0, msg.gamepadButton.pressed)
				        << c.what << " key " << step.scancode;
			}
		}
	}
}

// When connected, the pause is the poll setting as given, including 0 and even when inactive. When
// not connected, poll is ignored and inactive picks idle_ms over active_ms.
TEST(LoopPause, ConnectedFollowsThePollSettingIdleSlowsDown)
{
	const LoopPace pace;
	struct Case {
		bool connected;
		int32_t poll;
		bool inactive;
		uint32_t pause;
	};
	for (Case c : {Case{true, 1, false, 1}, Case{true, 5, true, 5}, Case{true, 0, false, 0},
	               Case{false, 5, false, pace.active_ms}, Case{false, 5, true, pace.idle_ms}}) {
		EXPECT_EQ(c.pause, loop_pause(pace, c.connected, c.poll, c.inactive))
		        << c.connected << " " << c.poll << " " << c.inactive;
	}
	// Pins the default pace: a 100 ms pause when idle and 1 ms when active.
	EXPECT_EQ(100u, pace.idle_ms);
	EXPECT_EQ(1u, pace.active_ms);
}

} // namespace
