// Rules the main loop applies to input on its way to the host, and to its own pace.
#pragma once

#include "tovrin.h"

#include <cstdint>

namespace tovrin::app
{

// Keyboard-as-gamepad (the host's mode 8675309): rewrites a keyboard message as gamepad 16's axis
// or button. pressed_keys (6 bytes) remembers W, S, A, D, F and J. False: the key has no row and is
// not sent at all.
bool keyboard_as_gamepad(uint8_t *pressed_keys, TovrinMessage *msg);

// Pacing of the main loop, in milliseconds.
struct LoopPace {
	uint32_t idle_ms = 100; // view 0 inactive (no activity for 10 s) and not connected
	uint32_t active_ms = 1; // not connected otherwise
};
// The pause after one loop turn: client_poll while connected, otherwise by view 0's activity.
uint32_t loop_pause(const LoopPace &pace, bool connected, int32_t client_poll, bool inactive);

} // namespace tovrin::app
