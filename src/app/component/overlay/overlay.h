// The in-session overlay: the round overlay button and its menu, the statistics bar, the chat box,
// the busy screen and the decoder warning, drawn above the video while a client session runs.
//
// Threads: render thread only, under the global UI lock. Host configuration changes travel as
// actions to the main thread.
#pragma once

#include "main/app.h"
#include "main/config.h"
#include "main/session.h"
#include "ui/ui.h"
#include "window/hotkey.h"

#include <cstdint>

namespace tovrin::app
{

constexpr int32_t OVERLAY_KB_GAMEPAD_MODE = 8675309;
constexpr uint32_t OVERLAY_SLOW_QUEUE = 30;
constexpr int32_t OVERLAY_SLOW_FRAMES = 60;
constexpr uint32_t OVERLAY_DECODERS = 4;

// Reset on the first frame of each session.
struct OverlayState {
	bool host_busy;
	bool button_visible;
	bool guide_shown;
	bool decoder_warning_shown;
	int32_t slow_frames;
	bool chat_active;
	bool chat_focus;
	bool chat_scroll;
	bool chat_input_was_active; // the chat ends when its input loses the keyboard
	char chat_input[TEXT_INPUT_BYTES];
	// The decoders this client offers, listed when the session starts.
	char decoders[OVERLAY_DECODERS][16];
	uint32_t decoder_count;
};

// What the overlay reads each frame and where its requests go.
struct OverlayContext {
	Tovrin *tovrin;            // status source; null: `status` is used as given
	TovrinClientStatus status; // this frame's client status
	int32_t client_status;     // STATUS_CONNECTING shows the busy screen
	const Settings *settings;
	ViewState *view_state;               // chat log, hotkey pressed flags
	const TovrinHostConfig *host_config; // null until the host answered
	const HostOutputEntry *outputs;      // host outputs, null until known
	uint32_t output_count;
	int32_t stream; // 0 main, 1 second screen
	const Hotkey *hotkeys;
	bool muted;
	bool owner; // the user owns the host
	ActionFunc action;
	const ViewHandle *view;
	uint64_t now_ms;
	const char *session_id; // the signed-in session, for the host's configuration changes
};

void overlay_reset(OverlayState *state, const Settings *settings);
// Lists the decoders the SDK offers (at most OVERLAY_DECODERS names) into the state.
void overlay_list_decoders(OverlayState *state);
// Returns whether the overlay is active (input is then kept from the host).
bool ui_overlay(OverlayState *state, OverlayContext *context, bool staff, bool team);
void ui_overlay_menu(OverlayState *state, OverlayContext *context, bool kb_gamepad, ImVec2 position);
void ui_help_tip(float x_offset, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The decoder-warning step on its own: counts slow frames and raises or clears the notice.
void overlay_decoder_warning(OverlayState *state, UiShared *shared, const TovrinClientStatus *status,
                             int32_t stream, int32_t frame_rate, uint64_t now_ms);

} // namespace tovrin::app
