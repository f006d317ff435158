// The user interface's requests to the application (app_action), called on a view's render
// thread. Whatever must happen on the main thread travels there as an SDL event.
#include "main/app.h"
#include "main/host_config.h"
#include "window/window.h"

#include "vyr/lock.h"
#include "vyr/memory.h"

#include <SDL.h>

#include <cstdio>

namespace tovrin::app
{

namespace
{

// Carries out the user interface's numbered actions for one view. Some actions act at once: they
// send user data to the host through the SDK, change hotkeys or the gamepad map, apply settings or
// toggle mute. Others go to the main thread as SDL quit or terminate events, or as user events
// through app_push_user_event. These constants are the user-data codes passed to
// TovrinClientSendUserData.
constexpr uint32_t kUserDataChat = 0, kUserDataGetConfig = 9, kUserDataGetOutputs = 10,
                   kUserDataSetConfig = 11, kUserDataKick = 13, kUserData14 = 14;

void push_sdl(uint32_t type)
{
	SDL_Event event = {};
	event.type = type;
	SDL_PushEvent(&event);
}

// config_apply takes settings_lock itself while it stores the effective and saved records, so
// callers must not hold that lock here.
void apply(AppContext *ctx, const Settings *settings, bool save)
{
	ConfigApplyTarget target = {};
	target.tovrin = ctx->tovrin;
	target.data_dir = ctx->data_dir;
	target.overrides = ctx->overrides;
	target.effective = ctx->settings;
	target.saved = ctx->saved;
	target.mutex = ctx->settings_lock;
	config_apply(&target, settings, save);
}

// Without a window the capture state is left as it is.
void capture(AppContext *ctx, int32_t state)
{
	if (ctx->window) ctx->window->capture = state;
}

// Asks for the config and the output list in two empty messages; the answers arrive later as host
// user data.
void ask_host_config(AppContext *ctx)
{
	TovrinClientSendUserData(ctx->tovrin, kUserDataGetConfig, "");
	TovrinClientSendUserData(ctx->tovrin, kUserDataGetOutputs, "");
}

} // namespace

// A null handle or context makes every action a no-op. The argument is read as text only by the
// text actions.
void app_action(const ViewHandle *view, int32_t action, const void *argument)
{
	if (!view || !view->ctx) return;
	AppContext *ctx = view->ctx;
	const char *text = static_cast<const char *>(argument);
	switch (action) {
	case ACTION_CHAT:
		// A null chat text is sent as an empty message rather than skipped.
		TovrinClientSendUserData(ctx->tovrin, kUserDataChat, text ? text : "");
		break;
	case ACTION_CLIPBOARD:
		// SDL's clipboard belongs to the main thread.
		window_set_clipboard(text);
		break;
	case ACTION_HOTKEYS_DEFAULT:
		hotkeys_restore_defaults(ctx->hotkeys);
		// After the defaults are restored, the hotkey table is rebuilt and stored exactly as for a
		// save.
		[[fallthrough]];
	case ACTION_HOTKEYS_SAVE:
		if (ctx->window) hotkeys_build(ctx->hotkeys, &ctx->window->hotkeys, ctx->data_dir);
		break;
	case ACTION_GPMAP_CHANGED:
		if (ctx->window) gpmap_state_install(&ctx->window->gamepad, ctx->gpmap);
		// The map is saved even without a window to install it into.
		gpmap_save(ctx->data_dir, ctx->gpmap);
		break;
	case ACTION_QUIT:
		push_sdl(SDL_QUIT);
		break;
	case ACTION_FULLSCREEN: {
		// This reads the view's published metrics as one consistent turn. A windowed view asks for
		// full screen (client_windowed 0), and a full-screen view asks to be windowed.
		int32_t windowed = ctx->views[view->index].metrics.read().windowed;
		{
			vyr::LockGuard lock(ctx->settings_lock);
			ctx->settings->client_windowed = windowed ? 0 : 1;
			ctx->saved->client_windowed = windowed ? 0 : 1;
		}
		// data1 is non-zero to go full-screen and data2 names the view.
		app_push_user_event(USER_FULLSCREEN, windowed, view->index);
		break;
	}
	case ACTION_TERMINATE:
		push_sdl(SDL_APP_TERMINATING);
		break;
	case ACTION_RESTART:
		app_push_user_event(USER_RESTART, 0, 0);
		break;
	case ACTION_TEXT_INPUT_ON:
	case ACTION_TEXT_INPUT_OFF:
		app_push_user_event(USER_TEXT_INPUT, action == ACTION_TEXT_INPUT_ON ? 1 : 0, 0);
		break;
	case ACTION_MUTE:
		// The XOR toggles audio_muted between 0 and 1 atomically against the audio thread.
		__atomic_xor_fetch(&ctx->audio_muted, 1, __ATOMIC_ACQ_REL);
		break;
	case ACTION_APPLY_SAVE:
	case ACTION_APPLY:
		// ACTION_APPLY_SAVE also writes config.txt, while ACTION_APPLY changes only the live
		// settings.
		if (argument)
			apply(ctx, static_cast<const Settings *>(argument), action == ACTION_APPLY_SAVE);
		break;
	case ACTION_SECOND_SCREEN:
		capture(ctx, CAPTURE_WAIT_CLICK);
		app_push_user_event(USER_SECOND_SCREEN, argument ? 1 : 0, 0);
		break;
	case ACTION_HOST_CONFIG_GET:
		ask_host_config(ctx);
		break;
	case ACTION_HOST_CONFIG_SET: {
		const auto *config = static_cast<const TovrinHostConfig *>(argument);
		// Text fields that would not survive config.txt on the host are refused here already.
		if (!config || !config_host_config_safe(config)) break;
		char *json = host_config_to_json(config);
		if (json) TovrinClientSendUserData(ctx->tovrin, kUserDataSetConfig, json);
		VYR_Free(json);
		// After a set, input capture waits for a click and the host config is read again so the
		// view shows what the host now holds.
		capture(ctx, CAPTURE_WAIT_CLICK);
		ask_host_config(ctx);
		break;
	}
	case ACTION_KICK_GUEST: {
		const auto *guest = static_cast<const TovrinGuest *>(argument);
		if (!guest) break;
		// 16 bytes hold any 32-bit unsigned id in decimal with its terminator.
		char id[16];
		std::snprintf(id, sizeof id, "%u", guest->id);
		TovrinClientSendUserData(ctx->tovrin, kUserDataKick, id);
		break;
	}
	case ACTION_OVERRIDES: {
		if (!text || !text[0]) break;
		Settings *settings = new Settings();
		{
			vyr::LockGuard lock(ctx->settings_lock);
			// The new overrides are merged and the effective settings are copied under the lock.
			// apply runs after the guard ends because config_apply locks settings_lock again.
			config_merge_overrides(ctx->overrides, text);
			*settings = *ctx->settings;
		}
		apply(ctx, settings, false);
		delete settings;
		break;
	}
	case ACTION_USER_DATA_14:
		TovrinClientSendUserData(ctx->tovrin, kUserData14, "");
		break;
	default:
		break;
	}
}

} // namespace tovrin::app
