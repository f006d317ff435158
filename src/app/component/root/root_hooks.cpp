// The render thread's hooks: a root per view and the frame around it, fed from the application.
#include "graphics/graphics.h"
#include "main/app.h"
#include "main/session.h"
#include "root.h"

#include <vyr/lock.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

// The web site's pages ("/forgot", "/signup", "/terms", ...).
constexpr const char *kWebSite = "https://tovrin.net";

// Adapts the application's per-view render hooks to the root window. Creation builds a root from
// the view's data directory, and destruction frees it with the web pool last stored on it. Each
// frame rebuilds a UiSession from the application context, copies the signed-in session id into
// the view state, mirrors any new console lines, and then runs the UI frame. The frame hook must
// run at least once before destroy for the root to hold a pool.
void *root_create(const ViewHandle *view)
{
	return ui_root_create(view && view->ctx ? view->ctx->data_dir : nullptr);
}

void root_destroy(void *opaque)
{
	UiRoot *root = static_cast<UiRoot *>(opaque);
	// A null root passes a null pool, so destroy gets no pool to release requests through.
	ui_root_destroy(&root, root ? root->pool : nullptr);
}

void take_console(UiRoot *root, ViewState *state)
{
	// The view's flag is cleared after the copy, so each batch of console lines is copied once.
	if (!state || !state->console_new) return;
	static_assert(CONSOLE_LINES == UI_CONSOLE_LINES && CONSOLE_LINE_BYTES == UI_CONSOLE_LINE_BYTES,
	              "the console mirrors the view's ring");
	memcpy(root->console.lines, state->console, sizeof(root->console.lines));
	// The modulo keeps the index inside the mirrored ring even if the view's counter has run past
	// its size.
	root->console.index = state->console_index % UI_CONSOLE_LINES;
	root->console.new_line = true;
	state->console_new = 0;
}

bool root_frame(UiView *view, const ViewHandle *handle, void *opaque, void *imgui, const UiFonts *fonts,
                bool *changed)
{
	UiRoot *root = static_cast<UiRoot *>(opaque);
	AppContext *ctx = handle->ctx;
	ViewState *state = ctx->views[handle->index].state;
	UiSession session{};
	session.view = handle;
	session.action = app_action;
	session.tovrin = ctx->tovrin;
	session.data_dir = ctx->data_dir;
	session.session_running = state && state->connected;
	session.web = ctx->web;
	session.web_site = kWebSite;
	session.settings = ctx->settings;
	session.view_state = state;
	session.hotkeys = ctx->hotkeys;
	session.gpmap = ctx->gpmap;
	session.overrides = ctx->overrides;
	uint16_t port = 0;
	{
		// The hosts are copied into the root's own buffers because session.api and session.cdn
		// point at them after the lock is released.
		vyr::LockGuard lock(ctx->settings_lock);
		snprintf(root->api_host, sizeof(root->api_host), "%s", ctx->settings->api_host);
		port = static_cast<uint16_t>(ctx->settings->api_port);
		snprintf(root->cdn_host, sizeof(root->cdn_host), "%s", ctx->settings->cdn_host);
		session.cdn = {root->cdn_host, static_cast<uint16_t>(ctx->settings->cdn_port)};
		session.lumara = ctx->settings->app_lumara != 0;
		session.friends = ctx->settings->app_friends != 0;
		session.run_level = ctx->settings->app_run_level;
	}
	session.api = {root->api_host, port};
	// Online means only that the root holds a non-empty session id, not that the check has
	// answered.
	session.online = root->session.session_id[0] != 0;
	// Connections sign in to signalling with the session the user signed in with (or was handed).
	if (state && root->session.session_id[0])
		snprintf(state->session_id, sizeof(state->session_id), "%s", root->session.session_id);
	// Stored so root_destroy can later hand the same pool to ui_root_destroy.
	root->pool = ctx->web;
	{
		UiLockGuard lock;
		take_console(root, state);
	}
	return ui_frame(view, &session, root, static_cast<ImGuiContext *>(imgui), fonts, changed);
}

UiShared *root_shared(void *opaque)
{
	return opaque ? &static_cast<UiRoot *>(opaque)->shared : nullptr;
}

} // namespace

const RenderUi *ui_root_hooks(void)
{
	// Static, so the returned pointer stays valid for the program's lifetime.
	static const RenderUi hooks{root_create, root_destroy, root_frame, root_shared};
	return &hooks;
}

} // namespace tovrin::app
