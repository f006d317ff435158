// The application context and the records every application module shares: the per-view app-event
// queues that carry everything the main thread learns to the render threads, the input event that
// the window layer produces, the view handle and the numbered action interface back from the user
// interface. Application code lives in namespace tovrin::app and uses the lower-case, module-first
// function names (window_init, main_run, app_action, ...).
//
// Threads: the main thread owns the context and SDL; each view's render thread consumes its queue
// and calls app_action; flags written by one side and polled by the other are atomics.
#pragma once

#include "daemon/daemon.h"
#include "main/config.h"
#include "main/entry.h"
#include "main/log.h"
#include "main/update.h"
#include "tovrin.h"
#include "vyr/containers.h"
#include "vyr/json.h"
#include "vyr/thread.h"
#include "web/web.h"
#include "window/hotkey.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovrin::app
{
struct AudioPlay;
}

namespace tovrin::app
{

// Records owned by modules of other folders; the context only points at them.
struct Settings;      // the settings record (config.h)
struct WindowContext; // window and input (window/window.h)
struct DaemonContext; // local control endpoint (daemon/)
struct UpdateContext; // self-update (update.h)
struct WebRequest;    // a request slot of the web client (web/)
struct ViewState;     // the render thread's consumer state of one view (session.h)

// ------------------------------------------------------------------------------------------------
// Input event: what window_poll_event hands the main loop. Types that carry one value keep it in
// the message-type word; text input replaces the message by 32 bytes of text.

enum InputEventType : uint32_t {
	INPUT_NONE = 0,
	INPUT_CLOSE = 1,         // SDL_QUIT or the main window's close button
	INPUT_QUIT_HOSTING = 2,  // quit, refused while guests are connected
	INPUT_QUIT_NOW = 3,      // SDL_APP_TERMINATING
	INPUT_QUIT = 4,          // like close
	INPUT_HOTKEY = 5,        // value = hotkey number 1-12
	INPUT_RAISE = 6,         // show, restore and raise the main window
	INPUT_RESTART = 7,       // user event code 4
	INPUT_HOST = 9,          // the embedded message goes to the host
	INPUT_TEXT = 10,         // text in place of the message
	INPUT_CLIPBOARD = 11,    // value = a heap copy of the clipboard text (the main loop frees it)
	INPUT_SDK_BARRIER = 12,  // take and release the SDK's read lock once
	INPUT_BACK = 13,         // the back key was released
	INPUT_THREE_FINGER = 14, // three-finger tap
	INPUT_SECOND_SCREEN = 15 // view = 1; value byte = open (1) or close (0)
};

struct InputEvent {
	uint32_t type;
	uint8_t view;
	uint8_t reserved[3];
	uint32_t word1; // raw controller button or axis before remapping
	uint32_t word2;
	union {
		TovrinMessage msg;
		char text[32];
		int32_t value;
		uint8_t pointer[8]; // a heap pointer (clipboard copy), see input_event_pointer
	};
};
static_assert(sizeof(InputEvent) == 48, "input event layout");
static_assert(offsetof(InputEvent, view) == 4, "input event layout");
static_assert(offsetof(InputEvent, msg) == 16, "input event layout");

// The clipboard copy rides in the event as pointer bytes, so the record keeps 4-byte alignment and
// its size on every platform.
char *input_event_pointer(const InputEvent *event);
void input_event_set_pointer(InputEvent *event, char *pointer);

// ------------------------------------------------------------------------------------------------
// App events: one queue slot of a view, a 32-bit type followed by its payload.

constexpr uint32_t APP_EVENT_SLOTS = 200;
constexpr uint32_t APP_EVENT_BYTES = 2084;
// Slots kept free of log lines, so that a flood of lines cannot push connect and failure events out.
constexpr uint32_t APP_EVENT_RESERVED = 16;

enum AppEventType : uint32_t {
	APP_EVENT_INPUT = 1,     // InputEvent
	APP_EVENT_CLIENT = 2,    // SDK client event and its buffer as text
	APP_EVENT_CONNECTED = 3, // word 0
	APP_EVENT_ENDED = 4,     // client status
	APP_EVENT_LOG = 5,       // log line, 128 bytes
	APP_EVENT_CONNECT = 6,   // word 0: connect with the session keys of the effective settings
	APP_EVENT_DETACHED = 8,  // word 0
	APP_EVENT_HOST = 9,      // SDK host event
	APP_EVENT_NOTIFY = 10    // Notification
};

struct ClientEventPayload {
	TovrinClientEvent event;
	char text[2048];
};

struct Notification {
	int32_t level;
	char title[64];
	char text[128];
	uint32_t timeout_ms;
};
static_assert(sizeof(Notification) == 200, "notification layout");

struct AppEvent {
	uint32_t type;
	union {
		InputEvent input;
		ClientEventPayload client;
		int32_t word;
		char line[128];
		TovrinHostEvent host;
		Notification notify;
		uint8_t raw[APP_EVENT_BYTES - 4];
	};
};
static_assert(sizeof(AppEvent) == APP_EVENT_BYTES, "app event layout");
static_assert(offsetof(AppEvent, client) == 4, "app event layout");

// Notification levels in use.
enum NotifyLevel : int32_t { NOTIFY_INFO = 2, NOTIFY_SECOND_SCREEN = 3, NOTIFY_PACKAGE = 4 };

// ------------------------------------------------------------------------------------------------
// Views

// Published by the view's render thread every turn.
struct ViewMetrics {
	uint8_t windowed;
	uint8_t hidden; // hidden or minimised
	uint8_t focused;
	uint8_t inactive; // no input or window activity for more than 10 s
	uint8_t resized;  // taken and cleared
	int32_t window_w, window_h;
	int32_t drawable_w, drawable_h;
	float scale;
	int32_t display;
	int32_t display_x, display_y, display_w, display_h;
	float dpi;
};

// A view's metrics as its render thread publishes them once per turn, read whole from any thread
// through a sequence lock: the render thread never waits for a reader, and a reader never mixes two
// turns (the width of one with the height of the next). One writer at a time: the view's render
// thread, or the main thread once that has ended.
class PublishedMetrics
{
      public:
	void publish(const ViewMetrics &metrics)
	{
		uint32_t words[kWords] = {};
		memcpy(words, &metrics, sizeof metrics);
		// Each word is stored with release and loaded with acquire: a reader that sees any word of
		// the next turn then sees the odd count stored before it, and retries.
		const uint32_t seq = seq_.load(std::memory_order_relaxed);
		seq_.store(seq + 1, std::memory_order_relaxed);
		for (size_t i = 0; i < kWords; i++)
			words_[i].store(words[i], std::memory_order_release);
		seq_.store(seq + 2, std::memory_order_release);
	}

	ViewMetrics read() const
	{
		uint32_t words[kWords];
		for (;;) {
			const uint32_t before = seq_.load(std::memory_order_acquire);
			for (size_t i = 0; i < kWords; i++)
				words[i] = words_[i].load(std::memory_order_acquire);
			if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) break;
		}
		ViewMetrics out;
		memcpy(&out, words, sizeof out);
		return out;
	}

      private:
	static constexpr size_t kWords = (sizeof(ViewMetrics) + 3) / 4;
	std::atomic<uint32_t> seq_{0};
	std::atomic<uint32_t> words_[kWords] = {};
};

struct HostOutputEntry {
	char name[256];
	char adapter[256];
	char id[64];
};
constexpr uint32_t HOST_OUTPUTS_MAX = 16;

struct AppView {
	VYR_Queue *events;
	std::atomic<uint32_t> queued; // filled slots, for the log-line reserve
	PublishedMetrics metrics;
	std::atomic<uint8_t> render_running; // wanted; the render thread clears it when it ends
	VYR_Thread *render_thread;
	std::atomic<uint8_t> overlay_active; // the in-session overlay holds input (render thread)
	TovrinHostConfig host_config;
	HostOutputEntry outputs[HOST_OUTPUTS_MAX];
	uint32_t output_count;
	ViewState *state; // event consumer state, owned by the render thread's side
	void *ui;         // user-interface state of the view (render thread)
};

struct AppContext;

// What a render thread and the user interface get: {context, view index}.
struct ViewHandle {
	AppContext *ctx;
	uint8_t index;
};

// ------------------------------------------------------------------------------------------------
// Application context, one per run.

struct AppContext {
	AppView views[2];
	Tovrin *tovrin;
	tovrin::app::Daemon *daemon;
	tovrin::app::Update *update;
	WindowContext *window;
	// Flags shared with the audio thread and the render threads (plain words, read and written
	// with flag_get/flag_set so that every side sees them atomically).
	int32_t running;
	uint8_t has_session;
	int32_t audio_running;
	int32_t audio_muted;
	int32_t result;
	int32_t connected; // 1 while the last client status is 0
	uint32_t frame;
	char *overrides; // 2048 bytes
	const char *data_dir;
	// Effective and saved settings. Render threads change them through actions; every access
	// from another thread holds settings_lock.
	Settings *settings;
	Settings *saved;
	VYR_Mutex *settings_lock;
	Hotkey hotkeys[kHotkeyCount];
	VYR_JSON *gpmap;
	std::atomic<int32_t> last_status;   // -3 idle, 20 connecting, 0 connected, else a failure
	tovrin::app::WebPool *web;          // the web request pool (created once per process)
	tovrin::app::WebHandle exit_report; // the exit-code report's request slot
	LaunchRecord *launch;
	const char *build_hash;
	// Pressed state of W, S, A, D, F, J for the keyboard-as-gamepad translation.
	uint8_t pad_keys[6];
	// Set by SIGINT/SIGTERM; the loop turns it into an orderly end.
	volatile sig_atomic_t stop_signal;
	// Additions.
	LogSink log_sink;              // the log sinks' context while the application runs
	tovrin::app::AudioPlay *audio; // the audio thread
	int32_t host_mode;             // the connected host's mode (keyboard-as-gamepad translation)
};

inline int32_t flag_get(const int32_t *flag)
{
	return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
inline void flag_set(int32_t *flag, int32_t value)
{
	__atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

constexpr uint32_t OVERRIDES_BYTES = 2048;
constexpr int32_t STATUS_IDLE = -3;
constexpr int32_t STATUS_CONNECTING = 20;

// ------------------------------------------------------------------------------------------------
// Actions: the user interface's requests, called on the view's render thread.

enum AppAction : int32_t {
	ACTION_CHAT = 1,             // text
	ACTION_CLIPBOARD = 2,        // text
	ACTION_HOTKEYS_SAVE = 3,     // -
	ACTION_GPMAP_CHANGED = 4,    // -
	ACTION_HOTKEYS_DEFAULT = 5,  // -
	ACTION_QUIT = 6,             // -
	ACTION_FULLSCREEN = 7,       // -
	ACTION_TERMINATE = 8,        // -
	ACTION_RESTART = 9,          // -
	ACTION_TEXT_INPUT_ON = 10,   // -
	ACTION_TEXT_INPUT_OFF = 11,  // -
	ACTION_MUTE = 12,            // -
	ACTION_APPLY_SAVE = 13,      // Settings record
	ACTION_APPLY = 14,           // Settings record
	ACTION_SECOND_SCREEN = 15,   // non-null to open
	ACTION_HOST_CONFIG_GET = 16, // -
	ACTION_HOST_CONFIG_SET = 17, // TovrinHostConfig
	ACTION_KICK_GUEST = 18,      // TovrinGuest
	ACTION_OVERRIDES = 19,       // text
	ACTION_USER_DATA_14 = 20     // -
};

void app_action(const ViewHandle *view, int32_t action, const void *argument);

// SDL user event codes (SDL_USEREVENT's code; data1 and data2 as listed).
enum UserEventCode : int32_t {
	USER_FULLSCREEN = 0,    // data1 non-zero: full-screen; data2 = view
	USER_SCREENSAVER = 1,   // data1 non-zero: enabled
	USER_RESTART = 4,       // -
	USER_SECOND_SCREEN = 5, // data1 non-zero: open
	USER_TEXT_INPUT = 6,    // data1 non-zero: start
	USER_OPEN_URL = 7,      // data1: heap copy of the URL
	USER_CLIPBOARD = 8      // data1: heap copy of the text to put on the clipboard
};

// Pushes an SDL user event (thread-safe). data1/data2 carry small integers or a heap pointer.
void app_push_user_event(int32_t code, intptr_t data1, intptr_t data2);

// ------------------------------------------------------------------------------------------------
// App-event queues. Producers: the main thread and the log sinks; consumer: the view's render
// thread. A full queue drops the event; a log line is also dropped while fewer than
// APP_EVENT_RESERVED slots are free. Payload is copied (size bytes, at most APP_EVENT_BYTES - 4).

bool app_event_push(AppContext *ctx, uint8_t view, uint32_t type, const void *payload, uint32_t size);
bool app_event_push_word(AppContext *ctx, uint8_t view, uint32_t type, int32_t word);
// The log sinks' entry: a line ("%s" into 128 bytes) for view 0's console.
bool app_event_push_log(AppContext *ctx, const char *line);
// A notification (level, time-out, title, printf-style text) for the view.
void app_notify(AppContext *ctx, uint8_t view, int32_t level, uint32_t timeout_ms, const char *title,
                const char *format, ...) __attribute__((format(printf, 6, 7)));
// Consumer side: the oldest event without waiting, or null; release it with app_event_release.
const AppEvent *app_event_pop(AppContext *ctx, uint8_t view);
void app_event_release(AppContext *ctx, uint8_t view);

// Formats into 5000 bytes and prints "\n[title]\n--------------------\ntext\n\n" to standard output.
void main_message_box(const char *title, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The application proper: start-up, loop, shut-down. 0 ends, 1 asks the launcher to start again.
int32_t main_run(LaunchRecord *launch, const char *data_dir, const char *build_hash);

} // namespace tovrin::app
