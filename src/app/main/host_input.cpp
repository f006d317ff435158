// Keyboard-as-gamepad translation and the loop's pace.
#include "main/host_input.h"

namespace tovrin::app
{

namespace
{

// One row per key: its axis (or -1 for a button), the button, the value while pressed, and for
// the four direction keys the opposite key (by index in the pressed array).
struct PadKey {
	int32_t scancode;
	int32_t axis;
	int32_t button;
	int16_t pressed;
	int32_t opposite;
	int32_t index;
};
constexpr PadKey kPadKeys[] = {
        {26, 1, 0, -32768, 1, 0}, {22, 1, 0, 32767, 0, 1},  {4, 0, 0, -32768, 3, 2}, {7, 0, 0, 32767, 2, 3},
        {9, 4, 0, 32767, -1, 4},  {13, 5, 0, 32767, -1, 5}, {12, -1, 3, 0, -1, -1},  {14, -1, 2, 0, -1, -1},
        {15, -1, 0, 0, -1, -1},   {18, -1, 1, 0, -1, -1},   {19, -1, 10, 0, -1, -1}, {20, -1, 9, 0, -1, -1},
        {40, -1, 6, 0, -1, -1},   {42, -1, 4, 0, -1, -1},
};
constexpr int32_t kPadId = 16;

} // namespace

bool keyboard_as_gamepad(uint8_t *pressed_keys, TovrinMessage *msg)
{
	const int32_t code = msg->keyboard.code;
	const bool pressed = msg->keyboard.pressed;
	for (const PadKey &key : kPadKeys) {
		if (key.scancode != code) continue;
		if (key.index >= 0) pressed_keys[key.index] = pressed ? 1 : 0;
		TovrinMessage out = {};
		if (key.axis < 0) {
			out.type = TOVRIN_MSG_GAMEPAD_BUTTON;
			out.gamepadButton.button = key.button;
			out.gamepadButton.id = kPadId;
			out.gamepadButton.pressed = pressed;
		} else {
			const bool opposite = key.opposite >= 0 && pressed_keys[key.opposite];
			int16_t value = 0;
			if (key.opposite < 0) {
				value = pressed ? key.pressed : 0;
			} else if (pressed) {
				// W and A give way to S and D held at the same time.
				value = key.pressed < 0 && opposite ? 32767 : key.pressed;
			} else if (opposite) {
				value = key.pressed < 0 ? 32767 : -32768;
			}
			out.type = TOVRIN_MSG_GAMEPAD_AXIS;
			out.gamepadAxis.axis = key.axis;
			out.gamepadAxis.id = kPadId;
			out.gamepadAxis.value = value;
		}
		*msg = out;
		return true;
	}
	return false;
}

uint32_t loop_pause(const LoopPace &pace, bool connected, int32_t client_poll, bool inactive)
{
	if (connected) return client_poll > 0 ? static_cast<uint32_t>(client_poll) : 0;
	return inactive ? pace.idle_ms : pace.active_ms;
}

} // namespace tovrin::app
