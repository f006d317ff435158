// Window and input: SDL's video subsystem, the main and second-screen windows, SDL events turned
// into input events, grabs and relative mouse, touch emulation, controllers, and the platform
// services that the user interface calls (clipboard, URLs, controller list).
//
// Everything runs on the main thread, except the platform services (clipboard and user events go
// through SDL_PushEvent and are performed by the main thread) and the gamepad map copy, which is
// guarded by the context's mutex.
#pragma once

#include "main/app.h"
#include "window/hotkey.h"

#include "vyr/containers.h"
#include "vyr/json.h"
#include "vyr/thread.h"

#include <SDL.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrin::app
{

struct WindowSlot {
	SDL_Window *window;
	int32_t renderer; // a copy of client_renderer
	int32_t display;
	uint32_t id;                    // SDL window id
	std::atomic<uint8_t> reset;     // asks the render thread to rebuild its graphics
	std::atomic<uint8_t> resized;   // taken and cleared by the render thread
	std::atomic<uint64_t> activity; // VYR_Timestamp of the last input, resize or raise
	SDL_GLContext gl;
};

struct X11Cover;

// Input capture state.
enum CaptureState : int32_t { CAPTURE_ON = 0, CAPTURE_DETACHED = 1, CAPTURE_WAIT_CLICK = 2 };

constexpr uint32_t TOUCH_QUEUE_MAX = 20;

struct WindowContext {
	WindowSlot slots[2];
	HotkeyLookup hotkeys;
	GamepadState gamepad; // map copy, remap table and changed mark under its mutex
	X11Cover *cover;
	SDL_Cursor *cursor;
	// Written by the main loop and the render threads, read by the main thread.
	std::atomic<uint8_t> relative_wanted;
	std::atomic<int32_t> capture;
	std::atomic<uint8_t> grab_mouse;
	std::atomic<uint8_t> grab_keyboard;
	uint8_t grab_active;
	std::atomic<uint8_t> grab_changed;
	// Touch emulation.
	int32_t touch_mode; // 0 none, 1 touched without moving, 2 moving
	int32_t touch_fingers;
	int32_t touch_down; // fingers down as the events tell, for a device SDL has not registered
	float travel_x, travel_y;
	uint64_t touch_start;
	int32_t scroll_remainder;
	InputEvent touch_queue[TOUCH_QUEUE_MAX];
	uint32_t touch_head, touch_count;
	uint8_t controller_started;
};

// Allocates the context (renderer choice, reset request, activity timestamp, instance set, mutex).
WindowContext *window_context_create(int32_t renderer);
// SDL video, the main window, the X11 cover, the controller database and SDL game controllers.
// silent hides the main window. False is a window failure (already reported).
bool window_init(WindowContext *window, int32_t renderer, bool silent);
// One SDL event (or a pending touch event) into *event; false when there was none. The event's type
// is 0 when nothing needs the main loop.
bool window_poll_event(WindowContext *window, InputEvent *event);
void window_destroy(WindowContext **window);

// The built-in controller database, zlib-compressed.
const uint8_t *window_controller_db(size_t *size);
// Adds the lines of a controller database text to SDL's mappings; a damaged line is reported with
// its number and left out. SDL's result: the number of mappings added or updated, or -1.
int32_t window_controller_db_add(const char *text, size_t size);
// Why a database line cannot be used, or null when it can.
const char *controller_db_line_fault(std::string_view line);

// Default cursor, relative mode off (hiding the cursor around the change when it is shown).
void window_reset_cursor(WindowContext *window);
// Size of a window for display bounds w x h, by the main window's rule.
void window_size_rule(int32_t display_w, int32_t display_h, int32_t *width, int32_t *height);
// Applies a relative-mode request of the host's cursor event (position in the view's window).
void window_host_relative(WindowContext *window, bool relative, bool position_valid, int32_t x, int32_t y,
                          uint8_t view);

// Platform services for the user interface (any thread).
char *window_get_clipboard(void);            // heap copy or null
void window_set_clipboard(const char *text); // performed by the main thread
void window_open_url(const char *url);       // http(s) only, performed by the main thread

// Switches a window between full screen (the desktop's mode) and windowed; on an X display
// without a window manager the X window is also given the size SDL then reports. Main thread.
bool window_set_fullscreen(SDL_Window *window, bool fullscreen);

// X11 entry points, loaded once by the entry at start-up; available only when every one was found.
bool window_x11_load(void);
void window_x11_unload(void);
bool window_x11_available(void);

} // namespace tovrin::app
