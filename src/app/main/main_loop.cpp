// The application proper: start-up in a fixed order, the main thread's loop and the mirror-image
// shut-down. The main thread owns SDL and polls the SDK; it never draws. Everything the user
// interface must know goes to the views' app-event queues; the user interface answers through
// app_action and SDL user events, which come back here as input events.
//
// Index: settings access, exit-code report, second screen, input, SDK events, control endpoint,
// start-up, loop, shut-down.
//
// Locks: settings_lock guards the effective and saved settings (render threads change them through
// actions); the window context's gamepad mutex guards the map copy. Neither is held while the other
// is taken.
#include "main/app.h"
#include "main/host_config.h"
#include "main/host_input.h"
#include "main/log.h"
#include "main/session.h"
#include "main/startup.h"
#include "window/window.h"

#include "audio_play.h"
#include "graphics/graphics.h"
#include "vyr/crypto.h"
#include "vyr/files.h"
#include "vyr/lock.h"
#include "vyr/memory.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

namespace
{

// The loop's pace and the longest wait for the exit-code report, in milliseconds.
struct MainTuning {
	LoopPace pace{};
	uint32_t report_ms = 2000;
};
constexpr MainTuning kTuning{};

// SHA-256 of the devkey file ("tovrin developer build" and a newline) that turns off every update
// check for a developer's build.
constexpr const char *kDeveloperDigest = "15c90aa90c79c1388268f929be4ddafd84103cdcc1b0765d11f35fffb39f2267";

constexpr int32_t kSignalStopCode = -24000;
constexpr int32_t kSignalCrashCode = -24001;
constexpr int32_t kUserDataChat = 0, kUserDataClipboard = 7, kUserDataGetConfig = 9, kUserDataGetOutputs = 10,
                  kUserDataHostConfig = 11, kUserDataOutputs = 12, kUserDataKick = 13;

// --------------------------------------------------------------------------------------------
// Settings access

template <typename T> T setting(AppContext *ctx, T Settings::*field)
{
	vyr::LockGuard lock(ctx->settings_lock);
	return ctx->settings->*field;
}

template <typename T> void setting_both(AppContext *ctx, T Settings::*field, T value)
{
	vyr::LockGuard lock(ctx->settings_lock);
	ctx->settings->*field = value;
	ctx->saved->*field = value;
}

void save_config(AppContext *ctx)
{
	vyr::LockGuard lock(ctx->settings_lock);
	config_save(ctx->data_dir, ctx->saved, false);
}

// --------------------------------------------------------------------------------------------
// Exit-code report: the web request waits up to 2 s, so it runs beside the loop.

struct ExitReport {
	tovrin::app::WebPool *pool;
	char api_host[1024];
	uint16_t api_port;
	int32_t code;
};

int32_t exit_report_thread(void *opaque)
{
	auto *report = static_cast<ExitReport *>(opaque);
	tovrin::app::WebHost api = {report->api_host, report->api_port};
	// The SDK keeps the attempt id to itself; the service files the report under the session.
	tovrin::app::web_report_exit_code(report->pool, api, "", report->code, kTuning.report_ms);
	VYR_Free(report);
	return 0;
}

} // namespace

// One report at a time; a new one waits for the previous (bounded by its own time-out).
static void exit_report_send(AppContext *ctx, VYR_Thread **thread, int32_t code, bool wait)
{
	VYR_ThreadDestroy(thread);
	if (!ctx->web) return;
	auto *report = static_cast<ExitReport *>(VYR_Alloc(1, sizeof(ExitReport)));
	report->pool = ctx->web;
	report->code = code;
	{
		vyr::LockGuard lock(ctx->settings_lock);
		std::snprintf(report->api_host, sizeof report->api_host, "%s", ctx->settings->api_host);
		report->api_port = static_cast<uint16_t>(ctx->settings->api_port);
	}
	if (wait) {
		exit_report_thread(report);
		return;
	}
	*thread = VYR_ThreadCreate(exit_report_thread, report);
}

// --------------------------------------------------------------------------------------------
// Windows

static void raise_view(AppContext *ctx, uint8_t view)
{
	WindowSlot &slot = ctx->window->slots[view];
	if (!slot.window) return;
	SDL_ShowWindow(slot.window);
	SDL_RestoreWindow(slot.window);
	SDL_RaiseWindow(slot.window);
	slot.resized = 1;
	slot.activity = VYR_Timestamp();
}

// The screens' hooks, linked into the product (a weak reference keeps tests of this layer free of them).
const RenderUi *ui_root_hooks(void) __attribute__((weak));

static void start_render_thread(AppContext *ctx, uint8_t view)
{
	auto *handle = static_cast<ViewHandle *>(VYR_Alloc(1, sizeof(ViewHandle)));
	handle->ctx = ctx;
	handle->index = view;
	ctx->views[view].render_running = 1;
	ctx->views[view].render_thread = VYR_ThreadCreate(main_render_init, handle);
}

static void second_screen_open(AppContext *ctx)
{
	WindowContext *window = ctx->window;
	WindowSlot &slot = window->slots[1];
	if (slot.window) {
		raise_view(ctx, 1);
		return;
	}
	SDL_Rect bounds;
	if (SDL_GetDisplayBounds(0, &bounds) != 0) return;
	int32_t width = 0, height = 0;
	window_size_rule(bounds.w, bounds.h, &width, &height);
	int32_t x = (bounds.w - width) / 2, y = (bounds.h - height) / 2;
	uint32_t main_flags = window->slots[0].window ? SDL_GetWindowFlags(window->slots[0].window) : 0;
	if ((main_flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_BORDERLESS)) == 0) {
		x += 30;
		y += 30;
	}
	uint32_t flags =
	        main_flags & ~static_cast<uint32_t>(SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS);
	flags &= SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
	char title[64];
	std::snprintf(title, sizeof title, "%s - %s", "Tovrin", "Second Screen");
	slot.window = SDL_CreateWindow(title, x, y, width, height, flags);
	if (!slot.window) return;
	slot.id = SDL_GetWindowID(slot.window);
	slot.renderer = window->slots[0].renderer;
	slot.reset = 1;
	slot.activity = VYR_Timestamp();
	SDL_SetWindowMinimumSize(slot.window, 640, 480);
	if (!ctx->views[1].render_running.load()) {
		TovrinClientEnableStream(ctx->tovrin, 1, true);
		start_render_thread(ctx, 1);
	}
}

static void second_screen_close(AppContext *ctx)
{
	AppView &view = ctx->views[1];
	if (view.render_running.load()) {
		view.render_running = 0;
		VYR_ThreadDestroy(&view.render_thread);
		TovrinClientEnableStream(ctx->tovrin, 1, false);
	}
	VYR_ThreadDestroy(&view.render_thread); // a thread that ended by itself is joined too
	WindowSlot &slot = ctx->window->slots[1];
	if (slot.gl) SDL_GL_DeleteContext(slot.gl);
	if (slot.window) SDL_DestroyWindow(slot.window);
	slot.gl = nullptr;
	slot.window = nullptr;
	slot.id = 0;
}

// --------------------------------------------------------------------------------------------
// Guests

static void guests_each(AppContext *ctx, uint32_t filter, void (*act)(Tovrin *, const TovrinGuest &))
{
	TovrinGuest *guests = nullptr;
	uint32_t count = TovrinHostGetGuests(ctx->tovrin, filter, &guests);
	for (uint32_t i = 0; i < count; i++)
		act(ctx->tovrin, guests[i]);
	TovrinFree(guests);
}

// --------------------------------------------------------------------------------------------
// Input

static void send_release(AppContext *ctx)
{
	TovrinMessage release = {};
	release.type = TOVRIN_MSG_RELEASE;
	TovrinClientSendMessage(ctx->tovrin, &release);
}

static void detach_input(AppContext *ctx)
{
	ctx->window->capture = CAPTURE_DETACHED;
	send_release(ctx);
	app_event_push_word(ctx, 0, APP_EVENT_DETACHED, 0);
}

static void hotkey(AppContext *ctx, const InputEvent &event)
{
	bool connected = ctx->last_status.load() == 0;
	WindowContext *window = ctx->window;
	switch (event.value) {
	case kHotkeyDisconnect:
		if (connected) TovrinClientDisconnect(ctx->tovrin);
		break;
	case kHotkeyWindowMode: {
		// Published by the view's render thread.
		int32_t windowed =
		        __atomic_load_n(&ctx->views[event.view].metrics.windowed, __ATOMIC_RELAXED);
		app_push_user_event(USER_FULLSCREEN, windowed, event.view);
		if (event.view == 0) setting_both(ctx, &Settings::client_windowed, windowed ? 0 : 1);
		break;
	}
	case kHotkeyImmersive: {
		if (!connected) break;
		int32_t mode = 0;
		{
			vyr::LockGuard lock(ctx->settings_lock);
			if (ctx->settings->client_immersive != 0) {
				ctx->settings->client_immersive = 0;
			} else {
				mode = ctx->saved->client_immersive != 0 ? ctx->saved->client_immersive : 1;
				ctx->settings->client_immersive = mode;
			}
		}
		window->grab_mouse = mode == 1 || mode == 3;
		window->grab_keyboard = mode == 1 || mode == 2;
		window->grab_changed = 1;
		app_notify(ctx, 0, NOTIFY_INFO, 2000, "", "Immersive mode is now %s.", mode ? "on" : "off");
		break;
	}
	case kHotkeyAcceptAll:
		guests_each(ctx, TOVRIN_GUEST_WAITING, [](Tovrin *tovrin, const TovrinGuest &guest) {
			TovrinHostAllowGuest(tovrin, guest.id, true);
		});
		break;
	case kHotkeyKickAll:
		guests_each(ctx, TOVRIN_GUEST_CONNECTED, [](Tovrin *tovrin, const TovrinGuest &guest) {
			TovrinHostKickGuest(tovrin, guest.id);
		});
		break;
	case kHotkeyDetach:
		detach_input(ctx);
		break;
	default:
		break;
	}
}

static void host_input(AppContext *ctx, const InputEvent &event)
{
	if (ctx->views[event.view].overlay_active.load()) return;
	WindowContext *window = ctx->window;
	TovrinMessage msg = event.msg;
	if (msg.type == TOVRIN_MSG_MOUSE_BUTTON && msg.mouseButton.pressed &&
	    window->capture.load() != CAPTURE_DETACHED)
		window->capture = CAPTURE_ON;
	if (window->capture.load() == CAPTURE_DETACHED) return;
	if (msg.type == TOVRIN_MSG_KEYBOARD && ctx->host_mode == TOVRIN_HOST_MODE_KEYBOARD_GAMEPAD &&
	    !keyboard_as_gamepad(ctx->pad_keys, &msg))
		return;
	TovrinClientSendMessage(ctx->tovrin, &msg);
}

static void handle_input(AppContext *ctx, InputEvent &event)
{
	if (event.type != INPUT_NONE) {
		app_event_push(ctx, event.view, APP_EVENT_INPUT, &event, sizeof event);
	}
	bool connected = ctx->last_status.load() == 0;
	switch (event.type) {
	case INPUT_CLOSE:
	case INPUT_QUIT:
		if (connected)
			TovrinClientDisconnect(ctx->tovrin);
		else
			flag_set(&ctx->running, 0);
		break;
	case INPUT_QUIT_HOSTING: {
		TovrinGuest *guests = nullptr;
		uint32_t count = TovrinHostGetGuests(ctx->tovrin, TOVRIN_GUEST_CONNECTED, &guests);
		TovrinFree(guests);
		if (count > 0)
			main_message_box(
			        "Can not quit while hosting",
			        "This computer is currently hosting someone. If you're trying to disconnect, "
			        "close the client window instead.");
		else
			flag_set(&ctx->running, 0);
		break;
	}
	case INPUT_QUIT_NOW:
		flag_set(&ctx->running, 0);
		break;
	case INPUT_HOTKEY:
		hotkey(ctx, event);
		break;
	case INPUT_RAISE:
		raise_view(ctx, 0);
		break;
	case INPUT_RESTART: {
		int32_t zero = 0;
		__atomic_compare_exchange_n(&ctx->result, &zero, 1, false, __ATOMIC_ACQ_REL,
		                            __ATOMIC_ACQUIRE);
		break;
	}
	case INPUT_HOST:
		host_input(ctx, event);
		break;
	case INPUT_CLIPBOARD: {
		char *text = input_event_pointer(&event);
		if (!ctx->views[event.view].overlay_active.load())
			TovrinClientSendUserData(ctx->tovrin, kUserDataClipboard, text);
		VYR_Free(text);
		break;
	}
	case INPUT_SDK_BARRIER:
		// The SDK takes its client lock for every client call; one cheap call is the barrier.
		TovrinClientGetStatus(ctx->tovrin, nullptr);
		break;
	case INPUT_THREE_FINGER:
		app_push_user_event(USER_TEXT_INPUT, 1, 0);
		detach_input(ctx);
		break;
	case INPUT_SECOND_SCREEN:
		if (event.value)
			second_screen_open(ctx);
		else
			second_screen_close(ctx);
		break;
	default:
		break;
	}
}

// --------------------------------------------------------------------------------------------
// Connection status and SDK events

static void connection_status(AppContext *ctx, VYR_Thread **report_thread)
{
	TovrinClientStatus client = {};
	int32_t status = TovrinClientGetStatus(ctx->tovrin, &client);
	int32_t last = ctx->last_status.load();
	if (status == 0) ctx->host_mode = client.hostMode;
	const StatusChange change = client_status_change(last, status);
	if (change == STATUS_NOW_CONNECTED) {
		app_event_push_word(ctx, 0, APP_EVENT_CONNECTED, 0);
		ctx->window->capture = CAPTURE_WAIT_CLICK;
		app_push_user_event(USER_FULLSCREEN, setting(ctx, &Settings::client_windowed) == 0, 0);
	} else if (change == STATUS_NOW_ENDED) {
		app_event_push_word(ctx, 0, APP_EVENT_ENDED, status);
		exit_report_send(ctx, report_thread, status == STATUS_IDLE ? 0 : status, false);
		TovrinClientDisconnect(ctx->tovrin);
		window_reset_cursor(ctx->window);
		ctx->window->relative_wanted = 0;
		ctx->window->capture = CAPTURE_ON;
		app_push_user_event(USER_FULLSCREEN, 0, 0);
		app_push_user_event(USER_SECOND_SCREEN, 0, 0);
		save_config(ctx);
		status = TovrinClientGetStatus(ctx->tovrin, nullptr);
	}
	ctx->last_status = status;
	flag_set(&ctx->connected, status == 0 ? 1 : 0);
}

static void cursor_event(AppContext *ctx, const TovrinClientEvent &event, void *image)
{
	uint8_t bytes[4];
	std::memcpy(bytes, &event.words[5], sizeof bytes);
	bool position_valid = bytes[0] != 0;
	bool relative = (bytes[2] & 1) != 0;
	uint8_t view = bytes[3] < 2 ? bytes[3] : 0;
	WindowContext *window = ctx->window;
	if (relative) {
		bool told = false;
		{
			vyr::LockGuard lock(ctx->settings_lock);
			told = (ctx->settings->app_flags & 1) != 0;
			ctx->settings->app_flags |= 1;
			ctx->saved->app_flags |= 1;
		}
		if (!told) {
			char key[64];
			hotkey_describe(ctx->hotkeys[kHotkeyDetach].key, ctx->hotkeys[kHotkeyDetach].mod, key,
			                sizeof key);
			app_notify(ctx, view, NOTIFY_INFO, 5000, "You have entered relative mouse mode.",
			           "The cursor is locked to the Tovrin window.You can leave relative mouse "
			           "mode at any time "
			           "by using the detach hotkey %s.",
			           key);
		}
	}
	window->relative_wanted = relative ? 1 : 0;
	if (image) {
		int width = static_cast<int>(event.words[3] & 0xFFFF),
		    height = static_cast<int>(event.words[3] >> 16);
		int hot_x = static_cast<int>(event.words[4] & 0xFFFF),
		    hot_y = static_cast<int>(event.words[4] >> 16);
		if (width > 0 && height > 0 && event.words[0] >= static_cast<uint32_t>(width * height * 4)) {
			SDL_Surface *surface = SDL_CreateRGBSurfaceFrom(image, width, height, 32, width * 4,
			                                                0xFF, 0xFF00, 0xFF0000, 0xFF000000);
			SDL_Cursor *cursor = surface ? SDL_CreateColorCursor(surface, hot_x, hot_y) : nullptr;
			if (cursor) {
				bool first = window->cursor == nullptr;
				if (first) SDL_ShowCursor(SDL_DISABLE);
				SDL_SetCursor(cursor);
				if (window->cursor) SDL_FreeCursor(window->cursor);
				window->cursor = cursor;
				if (first) SDL_ShowCursor(SDL_ENABLE);
			}
			if (surface) SDL_FreeSurface(surface);
		}
	}
	window_host_relative(window, relative, position_valid, static_cast<int32_t>(event.words[1]),
	                     static_cast<int32_t>(event.words[2]), view);
}

static void client_events(AppContext *ctx)
{
	TovrinClientEvent event;
	while (TovrinClientPollEvents(ctx->tovrin, 0, &event)) {
		ClientEventPayload payload = {};
		payload.event = event;
		void *buffer = nullptr;
		switch (event.type) {
		case TOVRIN_EVENT_CURSOR:
			buffer = TovrinGetBuffer(ctx->tovrin, event.words[6]);
			cursor_event(ctx, event, buffer);
			break;
		case TOVRIN_EVENT_RUMBLE: {
			SDL_GameController *controller =
			        SDL_GameControllerFromInstanceID(static_cast<int32_t>(event.words[0]));
			uint16_t low = static_cast<uint16_t>((event.words[1] & 0xFF) * 257);
			uint16_t high = static_cast<uint16_t>(((event.words[1] >> 8) & 0xFF) * 257);
			if (controller) SDL_GameControllerRumble(controller, low, high, 10000);
			break;
		}
		case TOVRIN_EVENT_USER_DATA:
			buffer = TovrinGetBuffer(ctx->tovrin, event.words[1]);
			if (event.words[0] == kUserDataClipboard && buffer)
				SDL_SetClipboardText(static_cast<char *>(buffer));
			break;
		case TOVRIN_EVENT_STREAM_NOTICE:
			app_notify(ctx, 0, NOTIFY_SECOND_SCREEN, 5000, "Second Screen Closed",
			           "The second screen has been closed with code [%d]. Please visit %s for "
			           "details.",
			           static_cast<int32_t>(event.words[0]), "support.tovrin.net");
			app_push_user_event(USER_SECOND_SCREEN, 0, 0);
			break;
		default:
			break;
		}
		if (buffer && event.type != TOVRIN_EVENT_CURSOR)
			std::snprintf(payload.text, sizeof payload.text, "%s", static_cast<char *>(buffer));
		app_event_push(ctx, 0, APP_EVENT_CLIENT, &payload, sizeof payload);
		app_event_push(ctx, 1, APP_EVENT_CLIENT, &payload, sizeof payload);
		TovrinFree(buffer);
	}
}

// User data from a guest of this computer's host side. Only the owner may change the host's
// configuration or kick; clipboard text is taken from guests with keyboard permission.
static void host_user_data(AppContext *ctx, const TovrinHostEvent &event)
{
	const TovrinGuest &guest = event.guest;
	char *text = static_cast<char *>(TovrinGetBuffer(ctx->tovrin, event.key));
	const char *body = text ? text : "";
	switch (event.value) {
	case kUserDataChat: {
		char line[1024];
		std::snprintf(line, sizeof line, "%s: %s", guest.name, body);
		TovrinGuest *guests = nullptr;
		uint32_t count = TovrinHostGetGuests(ctx->tovrin, TOVRIN_GUEST_CONNECTED, &guests);
		for (uint32_t i = 0; i < count; i++)
			if (TovrinHostSendUserData(ctx->tovrin, guests[i].id, kUserDataChat, line) !=
			    TOVRIN_OK)
				break;
		TovrinFree(guests);
		break;
	}
	case kUserDataClipboard:
		if (guest.perms.keyboard || guest.owner) SDL_SetClipboardText(body);
		break;
	case kUserDataGetConfig: {
		TovrinHostConfig config;
		{
			vyr::LockGuard lock(ctx->settings_lock);
			config = ctx->settings->host;
		}
		char *json = host_config_to_json(&config);
		if (json) TovrinHostSendUserData(ctx->tovrin, guest.id, kUserDataHostConfig, json);
		VYR_Free(json);
		break;
	}
	case kUserDataGetOutputs: {
		// wired when the SDK's output list (TovrinGetOutputs) lands: up to 10 outputs as
		// {"name", "adapterName", "id"}; until then the host offers none.
		VYR_JSON *array = VYR_JSONCreateArray();
		char *json = VYR_JSONSerialize(array);
		VYR_JSONDestroy(&array);
		if (json) TovrinHostSendUserData(ctx->tovrin, guest.id, kUserDataOutputs, json);
		VYR_Free(json);
		break;
	}
	case kUserDataHostConfig: {
		if (!guest.owner) break;
		Settings *settings = new Settings();
		{
			vyr::LockGuard lock(ctx->settings_lock);
			*settings = *ctx->saved;
		}
		// Text the host could not store again (separators, spaces) is refused whole.
		if (host_config_from_json(body, &settings->host) &&
		    config_host_config_safe(&settings->host)) {
			ConfigApplyTarget target = {ctx->tovrin,   ctx->data_dir, ctx->overrides,
			                            ctx->settings, ctx->saved,    ctx->settings_lock};
			config_apply(&target, settings, true);
		}
		delete settings;
		break;
	}
	case kUserDataKick:
		if (guest.owner)
			TovrinHostKickGuest(ctx->tovrin,
			                    static_cast<uint32_t>(std::strtoul(body, nullptr, 10)));
		break;
	default:
		break;
	}
	TovrinFree(text);
}

static void host_events(AppContext *ctx)
{
	TovrinHostEvent event;
	while (TovrinHostPollEvents(ctx->tovrin, 0, &event)) {
		const TovrinGuest &guest = event.guest;
		char title[64];
		if (event.type == TOVRIN_HOST_EVENT_USER_DATA) {
			host_user_data(ctx, event);
		} else if (event.type == TOVRIN_HOST_EVENT_GUEST_STATE) {
			if (guest.state == TOVRIN_GUEST_CONNECTED) {
				std::snprintf(title, sizeof title, "%s#%u connected.", guest.name,
				              guest.userID);
				app_notify(ctx, 0, NOTIFY_INFO, 5000, title,
				           "Toggle input at any time from the app.");
			} else if (guest.state == TOVRIN_GUEST_DISCONNECTED) {
				std::snprintf(title, sizeof title, "%s#%u disconnected.", guest.name,
				              guest.userID);
				app_notify(ctx, 0, NOTIFY_INFO, 5000, title, "%s", "");
			} else if (guest.state == TOVRIN_GUEST_WAITING) {
				char key[64];
				hotkey_describe(ctx->hotkeys[kHotkeyAcceptAll].key,
				                ctx->hotkeys[kHotkeyAcceptAll].mod, key, sizeof key);
				std::snprintf(title, sizeof title,
				              "%s#%u is trying to connect to your computer.", guest.name,
				              guest.userID);
				app_notify(ctx, 0, NOTIFY_INFO, 5000, title,
				           "Click here to open Tovrin, or press %s to let in all waiting "
				           "guests now.",
				           key);
			}
		} else if (event.type == TOVRIN_HOST_EVENT_SESSION_REFUSED) {
			TovrinHostStop(ctx->tovrin);
		}
		app_event_push(ctx, 0, APP_EVENT_HOST, &event, sizeof event);
	}
}

// --------------------------------------------------------------------------------------------
// Control endpoint

static void control_request(AppContext *ctx)
{
	if (!ctx->daemon) return;
	char text[tovrin::app::kDaemonRequestSize];
	if (!tovrin::app::daemon_take_request(ctx->daemon, text, sizeof text, nullptr)) return;
	if (!std::strstr(text, "app_silent=")) raise_view(ctx, 0);
	if (std::strstr(text, "peer_id=")) {
		{
			// A hand-off or a web page's link may only name the host to connect to.
			vyr::LockGuard lock(ctx->settings_lock);
			config_apply_link(text, ctx->settings, false);
		}
		app_event_push_word(ctx, 0, APP_EVENT_CONNECT, 0);
	}
}

// --------------------------------------------------------------------------------------------

static void console_line(const char *line, void *opaque)
{
	app_event_push_log(static_cast<AppContext *>(opaque), line);
}

static bool developer_key(const char *data_dir)
{
	char digest[VYR_SHA256_SIZE * 2 + 1] = "";
	const char *path = VYR_JoinPath(data_dir, "devkey");
	if (!VYR_FileExists(path)) return false;
	if (!VYR_CryptoHashFile(VYR_ALGORITHM_SHA256_HEX, path, nullptr, 0, digest, sizeof digest))
		return false;
	return std::strcmp(digest, kDeveloperDigest) == 0;
}

static const char *const kHints[][2] = {
        {"SDL_NO_SIGNAL_HANDLERS", "1"},        {"SDL_VIDEO_ALLOW_SCREENSAVER", "1"},
        {"SDL_MACOS_TRIPLE_BUFFER", "1"},       {"SDL_RPI_VIDEO_LAYER", "205"},
        {"SDL_RPI_VIDEO_ALPHA", "0"},           {"SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0"},
        {"SDL_MOUSE_FOCUS_CLICKTHROUGH", "1"},  {"SDL_WINDOWS_NON_CLIENT_DPI_SCALING", "1"},
        {"SDL_ACCELEROMETER_AS_JOYSTICK", "0"}, {"SDL_ANDROID_TRAP_BACK_BUTTON", "0"},
        {"SDL_JOYSTICK_HIDAPI", "1"},           {"SDL_GAMECONTROLLERTYPE", "0x057E/0x2017=SwitchPro"},
};

// Frees what start-up made before the window; used by the early endings.
static void free_context(AppContext *ctx)
{
	VYR_Free(ctx->overrides);
	VYR_MutexDestroy(&ctx->settings_lock);
	delete ctx->settings;
	delete ctx->saved;
	delete ctx;
}

int32_t main_run(LaunchRecord *launch, const char *data_dir, const char *build_hash)
{
	// The screens draw every view's UI frames (builds without them draw empty frames).
	if (ui_root_hooks) main_render_set_ui(ui_root_hooks());
	// 1. A cleared context.
	auto *ctx = new AppContext();
	ctx->last_status = STATUS_IDLE;
	flag_set(&ctx->running, 1);
	ctx->overrides = static_cast<char *>(VYR_Alloc(1, OVERRIDES_BYTES));
	ctx->settings = new Settings();
	ctx->saved = new Settings();
	ctx->settings_lock = VYR_MutexCreate();
	ctx->data_dir = data_dir;
	ctx->launch = launch;
	ctx->build_hash = build_hash;

	// 2. Overrides from the launch arguments (a "tovrin:" link only sets the session keys).
	config_launch_overrides(launch ? launch->args : nullptr, ctx->overrides);
	// 3. Host configuration defaults.
	for (AppView &view : ctx->views)
		config_host_defaults(&view.host_config);
	// 4. Log sinks.
	std::snprintf(ctx->log_sink.data_dir, sizeof ctx->log_sink.data_dir, "%s", data_dir);
	ctx->log_sink.pool = entry_log_pool();
	ctx->log_sink.console = console_line;
	ctx->log_sink.console_opaque = ctx;
	VYR_SetLogCallback(log_runtime_line, &ctx->log_sink);
	report_hook.context = &ctx->log_sink;
	// 5. Saved and effective settings.
	config_load(data_dir, nullptr, ctx->saved, kConfigFromFile | kConfigDefaults | kConfigSessionKeys);
	*ctx->settings = *ctx->saved;
	config_load(nullptr, ctx->overrides, ctx->settings, kConfigFromText | kConfigSessionKeys);
	ctx->has_session = ctx->settings->session_id[0] != 0;
	// 6. First run, update record.
	if (ctx->settings->app_run_level == 0) {
		ctx->settings->app_run_level = 1;
		ctx->saved->app_run_level = 1;
		config_save(data_dir, ctx->saved, false);
	}
	ctx->update =
	        tovrin::app::update_create(build_hash, ctx->settings->app_channel, data_dir,
	                                   ctx->settings->app_proxy ? "1" : "", tovrin::app::UpdateHosts{});
	// 7. Developer key, or the start-up update check.
	bool developer = developer_key(data_dir);
	ctx->update->developer = developer ? 1 : 0;
	if (!developer && tovrin::app::update_startup(ctx->update) == tovrin::app::kUpdateInstalled) {
		tovrin::app::update_destroy(&ctx->update);
		VYR_SetLogCallback(nullptr, nullptr);
		report_hook.context = nullptr;
		entry_set_restart_path(launch);
		free_context(ctx);
		return 1;
	}
	// 8. The silent mark is already captured in the overrides.
	ctx->result = 0;
	if (launch && launch->args) config_remove_key(launch->args, "app_silent");
	// 9. App-event queues.
	for (AppView &view : ctx->views)
		view.events = VYR_QueueCreate(APP_EVENT_SLOTS, APP_EVENT_BYTES);
	// 10. Control endpoint (the application runs without it when listening fails).
	tovrin::app::DaemonConfig daemon_config;
	daemon_config.report = log_report;
	daemon_config.report_opaque = &ctx->log_sink;
	tovrin::app::daemon_init(&ctx->daemon, daemon_config);
	// 11. Signals.
	signals_install(&ctx->stop_signal);
	// 12. Hotkeys and the gamepad map.
	hotkeys_load(data_dir, ctx->hotkeys);
	ctx->gpmap = gpmap_load(data_dir);
	// 13. Streaming SDK.
	char json[2048] = "{}";
	config_instance_json(ctx->settings, json, sizeof json);
	TovrinInit(0x50000, &ctx->settings->instance, json, &ctx->tovrin);
	TovrinSetLogCallback(log_sdk_line, &ctx->log_sink);
	// 14. Update thread.
	if (!developer)
		tovrin::app::update_thread_start(ctx->update, ctx->tovrin);
	else
		ctx->update->tovrin = ctx->tovrin;
	// 15. Web request pool.
	ctx->web = tovrin::app::web_pool_create(ctx->settings->app_proxy);
	// 16. Window context.
	ctx->window = window_context_create(ctx->settings->client_renderer);
	// 17. SDL hints.
	for (const auto &hint : kHints)
		SDL_SetHint(hint[0], hint[1]);
	// 18. Window.
	bool window_ok =
	        window_init(ctx->window, ctx->settings->client_renderer, ctx->settings->app_silent != 0);
	if (!window_ok) {
		main_message_box("Window Failure", "Tovrin could not create the main window.\nPlease contact "
		                                   "us if this problem persists.");
		flag_set(&ctx->running, 0);
	} else {
		// 19. Hotkey lookup table. 20. Gamepad map.
		hotkeys_build(ctx->hotkeys, &ctx->window->hotkeys, nullptr);
		gpmap_state_install(&ctx->window->gamepad, ctx->gpmap);
		// 21. Render thread of view 0 and the audio thread.
		start_render_thread(ctx, 0);
		flag_set(&ctx->audio_running, 1);
		tovrin::app::AudioPlayConfig audio;
		audio.tovrin = ctx->tovrin;
		audio.poll = TovrinClientPollAudio;
		audio.running = &ctx->running;
		audio.result = &ctx->result;
		audio.connected = &ctx->connected;
		audio.mute = &ctx->audio_muted;
		audio.thread_flag = &ctx->audio_running;
		audio.min_buffer = ctx->settings->client_audio_min_buffer;
		audio.max_buffer = ctx->settings->client_audio_max_buffer;
		ctx->audio = tovrin::app::audio_play_start(audio);
		if (!ctx->audio) flag_set(&ctx->audio_running, 0);
	}

	VYR_Thread *report_thread = nullptr;
	bool stop_handled = false;
	while (window_ok) {
		// A stop signal: report and disconnect a running connection, then end in order.
		if (ctx->stop_signal && !stop_handled) {
			stop_handled = true;
			if (ctx->last_status.load() == 0) {
				exit_report_send(ctx, &report_thread, kSignalStopCode, true);
				TovrinClientDisconnect(ctx->tovrin);
			}
			flag_set(&ctx->running, 0);
		}
		// 1-2. Input and hotkeys.
		InputEvent event;
		while (window_poll_event(ctx->window, &event))
			handle_input(ctx, event);
		// 3. Connection status.
		connection_status(ctx, &report_thread);
		// 4-5. SDK events.
		client_events(ctx);
		host_events(ctx);
		// 6. The exit-code report runs on its own thread (exit_report_send).
		// 7. Control endpoint.
		control_request(ctx);
		// 8. Pace.
		VYR_Sleep(loop_pause(
		        kTuning.pace, ctx->last_status.load() == 0, setting(ctx, &Settings::client_poll),
		        __atomic_load_n(&ctx->views[0].metrics.inactive, __ATOMIC_RELAXED) != 0));
		// 9. Frame counter and the update thread's ready mark.
		ctx->frame++;
		if (flag_get(&ctx->result) == 0 && ctx->update && tovrin::app::update_ready(ctx->update))
			flag_set(&ctx->result, 1);
		// 10. Until every thread that the flags stand for has ended.
		if (!flag_get(&ctx->audio_running) && !ctx->views[0].render_running.load() &&
		    !ctx->views[1].render_running.load())
			break;
	}

	// Shut-down. 1. Audio and render threads.
	flag_set(&ctx->running, 0);
	tovrin::app::audio_play_stop(&ctx->audio);
	VYR_ThreadDestroy(&ctx->views[0].render_thread);
	if (ctx->window && ctx->window->slots[1].window) second_screen_close(ctx);
	VYR_ThreadDestroy(&report_thread);
	// 2. View 0's metrics, measured here now that its render thread has ended.
	if (window_ok) main_render_metrics(ctx, 0);
	// 3. Window context.
	window_destroy(&ctx->window);
	// 4. Web request pool.
	tovrin::app::web_pool_destroy(&ctx->web);
	// 5. Update thread.
	if (ctx->update) tovrin::app::update_thread_stop(ctx->update);
	// 6. SDK.
	TovrinSetLogCallback(nullptr, nullptr);
	TovrinDestroy(&ctx->tovrin);
	VYR_JSONDestroy(&ctx->gpmap);
	// 7. Signal callback (the handlers stay and only re-raise).
	signals_remove();
	// 8. Control endpoint.
	tovrin::app::daemon_destroy(&ctx->daemon);
	// 9. App-event queues.
	for (AppView &view : ctx->views) {
		VYR_QueueDestroy(&view.events);
		session_view_free(&view);
	}
	// 10. A restart from a window in the background starts silently.
	int32_t result = flag_get(&ctx->result);
	const ViewMetrics &main = ctx->views[0].metrics;
	if (result == 1 && launch && (!main.focused || main.hidden)) {
		auto *args = static_cast<char *>(VYR_Alloc(1, OVERRIDES_BYTES));
		if (launch->args && launch->args[0])
			std::snprintf(args, OVERRIDES_BYTES, "%s:%s", launch->args, "app_silent=1");
		else
			std::snprintf(args, OVERRIDES_BYTES, "%s", "app_silent=1");
		launch->args = args;
	}
	// 11. Update record, log hooks, restart path.
	tovrin::app::update_destroy(&ctx->update);
	VYR_SetLogCallback(nullptr, nullptr);
	report_hook.context = nullptr;
	if (result == 1) entry_set_restart_path(launch);
	free_context(ctx);
	return result;
}

} // namespace tovrin::app
