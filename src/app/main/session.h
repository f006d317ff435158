// The application's side of a streaming connection on a view's render thread: client_connect starts
// one, view_drain_events turns the view's app events into what the user interface shows and knows
// (input state, chat, the host's configuration and outputs, notices, the console).
//
// Threads: everything here runs on the view's render thread, which owns the ViewState; the main
// thread frees it at shut-down after the render thread has ended.
#pragma once

#include "main/app.h"

#include <cstdint>

namespace tovrin::app
{

constexpr uint32_t CHAT_LINES = 32;
constexpr uint32_t CHAT_TEXT_BYTES = 1024;
constexpr uint32_t CONSOLE_LINES = 1024;
constexpr uint32_t CONSOLE_LINE_BYTES = 128;
constexpr uint32_t TEXT_INPUT_BYTES = 1024;

enum ChatKind : int32_t { CHAT_NORMAL = 0, CHAT_AT = 1, CHAT_BANG = 2 };

struct ChatLine {
	int32_t kind;
	uint8_t plain;
	char text[CHAT_TEXT_BYTES];
};

// Navigation inputs derived from the gamepad.
enum NavInput : int32_t { NAV_ACTIVATE = 0, NAV_CANCEL, NAV_UP, NAV_DOWN, NAV_LEFT, NAV_RIGHT, NAV_COUNT };

enum InputSource : int32_t { SOURCE_KEYBOARD_MOUSE = 1, SOURCE_GAMEPAD = 2 };

// The current notice of the view; kind 0 is none.
enum NoticeKind : int32_t { NOTICE_NONE = 0, NOTICE_MESSAGE = 1, NOTICE_ERROR = 4, NOTICE_CONFIRM = 5 };

struct Notice {
	int32_t kind;
	int32_t level;
	int32_t code; // the status of an error notice
	uint32_t duration_ms;
	uint64_t start; // VYR_Timestamp
	char title[128];
	char text[512];
	char button[32]; // empty: no button
	int32_t alpha;
};

struct ViewState {
	// Input for the user interface.
	float mouse_x, mouse_y;
	uint8_t mouse_down[3];
	uint8_t mouse_clicked[3];
	int32_t wheel;
	uint8_t keys[512];
	int32_t mod;
	uint8_t shift, ctrl, alt, super;
	int32_t captured_scancode; // last key pressed with a modifier (hotkey capture)
	uint8_t keypad_return;
	uint8_t hotkey_pressed[13];
	int32_t source;
	uint8_t pad_buttons[32];
	int16_t pad_axes[6];
	float nav[NAV_COUNT];
	uint8_t nav_held[NAV_COUNT];
	char text_input[TEXT_INPUT_BYTES];
	uint8_t back;
	// Chat.
	ChatLine chat[CHAT_LINES];
	uint32_t chat_index;
	uint64_t chat_last;
	uint8_t chat_new;
	// Console.
	char console[CONSOLE_LINES][CONSOLE_LINE_BYTES];
	uint32_t console_index;
	uint8_t console_new;
	// Connection.
	uint8_t connected;   // between app events 3 and 4
	uint8_t leave_menus; // set on connect; the user interface takes and clears it
	uint8_t host_state;
	char session_id[65]; // the signed-in session, set by the sign-in step
	Notice notice;
};

// The action interface the user interface calls (app_action, or a stand-in in tests).
using ActionFunc = void (*)(const ViewHandle *view, int32_t action, const void *argument);

// Starts a connection. peer_id, connection_name and host_secret may be null (the effective
// settings' values are used). Returns the SDK's result, or -40000 when the GPU memory split refuses.
int32_t client_connect(ViewState *state, Tovrin *tovrin, const Settings *settings, const char *peer_id,
                       const char *connection_name, const char *host_secret, ActionFunc action,
                       const ViewHandle *view);

// Takes every app event of the view without waiting. Allocates the view's state on first use.
void view_drain_events(const ViewHandle *view);

// What a new client status means after the last one seen, for the main loop's app events: the
// connection came up (event 3), or it ended or failed (event 4, with the status).
enum StatusChange : int32_t { STATUS_UNCHANGED = 0, STATUS_NOW_CONNECTED = 1, STATUS_NOW_ENDED = 2 };
StatusChange client_status_change(int32_t last, int32_t status);

// Frees the view's state (main thread, after its render thread ended).
void session_view_free(AppView *view);

constexpr int32_t CONNECT_GPU_MEMORY = -40000;
constexpr int32_t CONNECT_UNCONFIRMED = 100;
constexpr int32_t CONNECT_ALREADY = -4;

} // namespace tovrin::app
