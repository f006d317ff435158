// The root window: the one full-display window every UI frame draws. It picks the login screen,
// the menus (sidebar, top bar, page) or the in-session mode from the navigation words, drives
// the periodic web requests that feed the menus, and draws the modal and the notice banner above
// everything. Also the UI frame the render thread runs around it.
//
// Threads: the view's render thread, under the global UI lock (the frame takes it).
#pragma once

#include "component/computers/lists.h"
#include "component/console/console.h"
#include "component/friends/friends.h"
#include "component/guests/guests.h"
#include "component/login/login.h"
#include "component/overlay/overlay.h"
#include "component/root/ui_session.h"
#include "component/settings/settings.h"
#include "ui/ui.h"

#include <vyr/json.h>

namespace tovrin::app
{

constexpr uint32_t UI_SESSION_CHECK_MS = 240000;
constexpr float UI_SIDEBAR_WIDTH = 64.0f;

struct UiRoot {
	UiNav nav, previous;
	// The signed-in user.
	tovrin::app::WebSession session;
	tovrin::app::WebUser user;
	tovrin::app::WebMeCheck me;
	bool checked_once; // the session check has answered at least once
	bool text_input;   // Dear ImGui wanted text input in the previous frame
	UiLogin login;
	UiListState lists;
	SettingsState settings;
	UiConsole console;
	UiFriendsState friends;
	UiShared shared;
	UiErrorContext errors;
	// The CDN's error-code and downtime documents.
	tovrin::app::WebDocument codes, downtime;
	bool documents_set;
	bool downtime_shown;
	bool tour_started; // the welcome tour was asked for (once per root)
	GuestsPanelState guests;
	// The confirmation e-mail request, and the view notice last raised (its start time).
	tovrin::app::WebHandle confirm;
	bool confirm_wanted;
	uint64_t notice_taken;
	OverlayState overlay;
	UiDrawCopy *copy;
	// Filled by the render thread's hook from the settings each frame.
	tovrin::app::WebPool *pool;
	char api_host[256];
	char cdn_host[256];
};

struct RenderUi;
// The hooks the render thread calls for each view's root.
const RenderUi *ui_root_hooks(void);

// What the view has heard from the host so far: its configuration and its outputs (both left null
// until they arrive).
void ui_session_host(UiSession *session, const AppView &view);

// A zero-filled root with its draw copy; a stored session (user.bin in data_dir, may be null)
// starts in the menus, anything else on the login screen.
UiRoot *ui_root_create(const char *data_dir);
void ui_root_destroy(UiRoot **root, tovrin::app::WebPool *pool);

// One UI frame around the root window (takes the UI lock); true while the in-session mode is on.
bool ui_frame(UiView *view, UiSession *session, UiRoot *root, ImGuiContext *context, const UiFonts *fonts,
              bool *changed);
// The root window itself (inside a frame).
bool ui_root_window(UiRoot *root, UiSession *session);
// Title block of a page.
void ui_page_header(UiRoot *root, UiSession *session, const char *title, const char *description, float width,
                    float margin, float spacing);
void ui_settings_tabs(bool staff);
// Failure notice of one of the root's requests.
void ui_request_failure(UiShared *shared, int32_t status, const char *description);

} // namespace tovrin::app
