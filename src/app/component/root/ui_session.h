// The session record a UI frame receives: what the screens may read of the application and the
// services they call. Filled by the render thread's hook each frame (tests fill it themselves).
#pragma once

#include "web/web.h"

#include <cstdint>

struct Tovrin;
struct TovrinHostConfig;

namespace tovrin::app
{

struct ViewHandle;
struct Settings;
struct ViewState;
struct Hotkey;
struct HostOutputEntry;
struct AppView;

// The actions the screens request (the application's numbering).
enum UiAction : int32_t {
	UI_ACTION_BACK = 6,
	UI_ACTION_END = 8,
	UI_ACTION_TEXT_INPUT_ON = 10,
	UI_ACTION_TEXT_INPUT_OFF = 11,
	UI_ACTION_APPLY_SAVE = 13,
	UI_ACTION_OVERRIDES = 19
};

using UiActionFunc = void (*)(const ViewHandle *view, int32_t action, const void *argument);

struct UiSession {
	const ViewHandle *view;
	UiActionFunc action; // app_action, or a stand-in in tests; null: actions are dropped
	Tovrin *tovrin;      // null: no SDK (tests)
	const char *data_dir;
	bool session_running; // a client session runs: the in-session mode
	bool online;          // signed in and the service reachable
	bool lumara, friends; // app_lumara, app_friends
	int32_t run_level;    // app_run_level
	tovrin::app::WebPool *web;
	tovrin::app::WebHost api;
	tovrin::app::WebHost cdn;              // name null: the documents are not fetched
	const Settings *settings;              // the effective settings (null in tests that connect nowhere)
	ViewState *view_state;                 // the view's consumer state (null in tests)
	Hotkey *hotkeys;                       // the hotkey table (null: none)
	VYR_JSON *gpmap;                       // the gamepad map the settings edit
	const struct SettingsGamepad *gamepad; // the controllers, while the Gamepad sub-page shows
	const char *overrides;                 // the configuration overrides in force
	const char *web_site; // https address of the web site's pages ("/forgot", "/signup", ...)
	// In a session: the host's configuration once it has answered (null before), whether the
	// sound is muted, and the stream this view shows (0 main, 1 second screen).
	const TovrinHostConfig *host_config;
	const HostOutputEntry *outputs; // the host's outputs once it has listed them (null before)
	uint32_t output_count;
	bool muted;
	int32_t stream;
};

inline void ui_session_action(const UiSession *session, int32_t action, const void *argument)
{
	if (session && session->action) session->action(session->view, action, argument);
}

} // namespace tovrin::app
