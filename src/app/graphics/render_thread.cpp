// The render thread of a view: it owns the view's GL context, graphics object, UI context, UI
// renderer and image texture cache; each turn it measures the view, drains the view's app events,
// rebuilds what a reset or a scale change asks for, and draws the menus or the in-session overlay.
//
// Locks: the global UI lock around changes of the UI context and fonts (the UI frame takes it
// itself); settings_lock for the one setting read here (vsync).
#include "graphics/graphics.h"

#include "graphics/frame_capture.h"

#include "main/app.h"
#include "main/config.h"
#include "main/image_fetch.h"
#include "main/log.h"
#include "main/session.h"
#include "ui/ui.h"
#include "window/hotkey.h"
#include "window/window.h"

#include "vyr/lock.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

constexpr uint32_t kFailedSleepMs = 100;
constexpr uint32_t kRetrySleepMs = 100;
constexpr uint32_t kMenuSleepMs = 15;
constexpr uint32_t kIdleMenuSleepMs = 200;
constexpr float kRecentInputMs = 1000.0f;
constexpr uint32_t kOverlayWaitMs = 20;
constexpr uint32_t kClosedOverlayWaitMs = 100;
constexpr int32_t kMakeCurrentFailed = -501;

RenderUi ui_hooks = {};

struct Render {
	ViewHandle handle;
	AppContext *ctx;
	uint8_t v;
	Graphics *graphics;
	UiRenderer *renderer;
	ImageCache *images;
	ImGuiContext *imgui;
	UiFonts fonts;
	UiView view;
	UiDrawCopy *copy; // for the frames drawn without hooks
	void *root;
	bool failed;
	bool overlay_was_active;
	bool slow_shown;
	bool paused;
	GraphicsViewport viewport;
	char image_host[1040]; // the view's cdn_host
	FrameCapture *capture; // tests only
	bool capture_pending;
};

WindowSlot &slot_of(Render *r)
{
	return r->ctx->window->slots[r->v];
}

bool application_ending(const AppContext *ctx)
{
	return !flag_get(&ctx->running) || flag_get(&ctx->result) != 0;
}

void publish_metrics(AppContext *ctx, uint8_t v, const ViewGeometry &g)
{
	ViewMetrics m{};
	m.windowed = g.windowed;
	m.hidden = g.hidden;
	m.focused = g.focused;
	m.inactive = g.inactive;
	m.window_w = g.window_w;
	m.window_h = g.window_h;
	m.drawable_w = g.drawable_w;
	m.drawable_h = g.drawable_h;
	m.scale = g.scale;
	m.display = g.display;
	m.display_x = g.display_x;
	m.display_y = g.display_y;
	m.display_w = g.display_w;
	m.display_h = g.display_h;
	m.dpi = g.dpi;
	ctx->views[v].metrics.publish(m);
}

void measure(AppContext *ctx, uint8_t v)
{
	if (!ctx->window) return;
	WindowSlot &slot = ctx->window->slots[v];
	ViewGeometry geometry;
	view_geometry_measure(slot.window, slot.activity.load(), &geometry);
	publish_metrics(ctx, v, geometry);
}

// Switches to the view's ImGui context before releasing the cache, the renderer and the context.
// The image cache goes first, while the graphics object can still destroy its textures. Clearing
// the fonts record makes the next build start from nothing.
void teardown_ui(Render *r)
{
	UiLockGuard lock;
	if (r->imgui) {
		ImGui::SetCurrentContext(r->imgui);
		image_cache_destroy(&r->images, r->graphics);
		ui_renderer_destroy(&r->renderer);
		ui_context_destroy(&r->imgui);
		ImGui::SetCurrentContext(nullptr);
	}
	r->fonts = UiFonts{};
}

// The UI goes first, then the stream's GL renderer, then the graphics object, so every GL resource
// is released while the context it lives in still exists.
void teardown_graphics(Render *r)
{
	teardown_ui(r);
	TovrinClientGLDestroy(r->ctx->tovrin, r->v);
	graphics_destroy(&r->graphics);
}

// Clearing running ends this loop and the application. The failed flag makes any remaining turns
// only sleep.
void graphics_failure(Render *r)
{
	teardown_graphics(r);
	main_message_box("Graphics Failure", "There was a problem initializing the graphics subsystem.\nTry "
	                                     "restarting Tovrin. If the problem persists, contact us.");
	r->failed = true;
	flag_set(&r->ctx->running, 0);
	TovrinClientPause(r->ctx->tovrin, 0, 0);
}

// Without settings, vsync defaults to on. Without a lock, the setting is read directly.
bool vsync_wanted(AppContext *ctx)
{
	if (!ctx->settings) return true;
	if (!ctx->settings_lock) return ctx->settings->client_vsync != 0;
	VYR_MutexLock(ctx->settings_lock);
	const bool vsync = ctx->settings->client_vsync != 0;
	VYR_MutexUnlock(ctx->settings_lock);
	return vsync;
}

// Rebuilds everything from nothing: for an OpenGL window it replaces the GL context and makes it
// current, then creates the graphics object and the UI context. The renderer and fonts are left
// null, so the next part of the turn builds them.
void graphics_reset(Render *r)
{
	teardown_graphics(r);
	WindowSlot &slot = slot_of(r);
	if (slot.window && (SDL_GetWindowFlags(slot.window) & SDL_WINDOW_OPENGL)) {
		if (slot.gl) SDL_GL_DeleteContext(slot.gl);
		slot.gl = SDL_GL_CreateContext(slot.window);
		if (!slot.gl || SDL_GL_MakeCurrent(slot.window, slot.gl) != 0) {
			report("../src/app/main", "main_render_init", 695, "window_opengl_make_current",
			       kMakeCurrentFailed, 12);
			graphics_failure(r);
			return;
		}
	}
	r->graphics = graphics_create(GRAPHICS_API_OPENGL);
	// A null graphics object takes the same failure path as a failed init, through
	// GRAPHICS_INIT_FAILED.
	const int32_t init = r->graphics ? r->graphics->ops->init(&r->graphics->context, vsync_wanted(r->ctx))
	                                 : GRAPHICS_INIT_FAILED;
	if (init != 0) {
		report("../src/app/main", "main_render_init", 699, "graphics_init", init, 12);
		graphics_failure(r);
		return;
	}
	{
		UiLockGuard lock;
		r->imgui = ui_context_create();
	}
	// The root is created only once per thread and is kept across later resets.
	if (!r->root && ui_hooks.create) r->root = ui_hooks.create(&r->handle);
	TovrinClientPause(r->ctx->tovrin, 0, 0);
}

// The UI's view record from the view's consumer state: what arrived since the last turn.
// Avatars and pictures come from the CDN host of the settings, which may change while running.
void fill_image_host(Render *r)
{
	AppContext *ctx = r->ctx;
	if (!ctx->settings) return;
	{
		vyr::LockGuard lock(ctx->settings_lock);
		app_image_host(ctx->settings, r->image_host, sizeof r->image_host);
	}
	r->view.cdn_host = r->image_host;
}

// One-shot inputs are consumed: clicks, wheel, text and back are cleared in the consumer state
// after copying, so each reaches the UI once.
void fill_view(Render *r)
{
	UiView &view = r->view;
	const ViewMetrics m = r->ctx->views[r->v].metrics.read();
	view.scale = m.scale > 0.0f ? m.scale : 1.0f;
	view.window_w = static_cast<float>(m.window_w);
	view.window_h = static_cast<float>(m.window_h);
	fill_image_host(r);
	ViewState *state = r->ctx->views[r->v].state;
	if (!state) return;
	// The consumer state keeps the mouse in drawable pixels.
	view.mouse_x = state->mouse_x / view.scale;
	view.mouse_y = state->mouse_y / view.scale;
	for (int32_t i = 0; i < 3; i++) {
		// A press and release between two turns still reaches the UI as one frame held.
		view.mouse_down[i] = state->mouse_down[i] || state->mouse_clicked[i];
		state->mouse_clicked[i] = 0;
	}
	// The wheel is added to the view's value and the consumer's count is zeroed.
	view.wheel_y += static_cast<float>(state->wheel);
	state->wheel = 0;
	memcpy(view.keys, state->keys, sizeof(view.keys));
	view.key_ctrl = state->ctrl;
	view.key_shift = state->shift;
	view.key_alt = state->alt;
	view.key_super = state->super;
	snprintf(view.chars, sizeof(view.chars), "%s", state->text_input);
	state->text_input[0] = 0;
	view.nav[UI_NAV_ACTIVATE] = state->nav[NAV_ACTIVATE];
	view.nav[UI_NAV_CANCEL] = state->nav[NAV_CANCEL];
	view.nav[UI_NAV_DPAD_UP] = state->pad_buttons[SDL_CONTROLLER_BUTTON_DPAD_UP];
	view.nav[UI_NAV_DPAD_DOWN] = state->pad_buttons[SDL_CONTROLLER_BUTTON_DPAD_DOWN];
	view.nav[UI_NAV_DPAD_LEFT] = state->pad_buttons[SDL_CONTROLLER_BUTTON_DPAD_LEFT];
	view.nav[UI_NAV_DPAD_RIGHT] = state->pad_buttons[SDL_CONTROLLER_BUTTON_DPAD_RIGHT];
	view.nav[UI_NAV_FOCUS_PREV] = state->pad_buttons[SDL_CONTROLLER_BUTTON_LEFTSHOULDER];
	view.nav[UI_NAV_FOCUS_NEXT] = state->pad_buttons[SDL_CONTROLLER_BUTTON_RIGHTSHOULDER];
	view.left_x = state->pad_axes[SDL_CONTROLLER_AXIS_LEFTX];
	view.left_y = state->pad_axes[SDL_CONTROLLER_AXIS_LEFTY];
	view.right_y = state->pad_axes[SDL_CONTROLLER_AXIS_RIGHTY];
	if (state->back) view.back = true;
	state->back = 0;
}

// Copies the SDL-allocated text with VYR_Strdup and frees the original with SDL_free, so the
// caller receives VYR memory.
char *view_get_clipboard(void *)
{
	char *text = window_get_clipboard();
	if (!text) return nullptr;
	char *copy = VYR_Strdup(text);
	SDL_free(text);
	return copy;
}

void view_set_clipboard(void *, const char *text)
{
	window_set_clipboard(text);
}

void view_open_url(void *, const char *url)
{
	window_open_url(url);
}

// The root hook of the hookless frame, which always reports false.
bool root_none(void *)
{
	return false;
}

// One UI frame; returns whether the overlay is active.
bool ui_turn(Render *r, bool *changed)
{
	// Polling happens first, so a pending capture can force the menu frame to be drawn.
	if (r->capture) r->capture_pending = frame_capture_poll(r->capture);
	if (ui_hooks.frame)
		return ui_hooks.frame(&r->view, &r->handle, r->root, r->imgui, &r->fonts, changed);
	// The hookless path builds fresh nav and shared records every frame; only the draw copy
	// persists between frames.
	UiNav nav{}, previous{};
	UiShared shared{};
	if (!r->copy) r->copy = ui_draw_copy_create();
	return ui_frame_run(&r->view, r->imgui, &r->fonts, &nav, &previous, &shared, r->copy, root_none,
	                    nullptr, changed);
}

// Used both directly and as TovrinClientGLRenderFrame's callback. Clears with colour 0 to the
// turn's viewport and returns true on status 0.
bool begin_frame(void *opaque)
{
	Render *r = static_cast<Render *>(opaque);
	return r->graphics->ops->begin_frame(r->graphics->context, 0, &r->viewport) == 0;
}

// The capture is written after the UI is drawn and before present, so it contains the finished
// frame.
void draw_and_present(Render *r)
{
	{
		UiLockGuard lock;
		ImGui::SetCurrentContext(r->imgui);
		ui_renderer_draw(r->renderer, ImGui::GetDrawData());
		if (r->capture_pending) {
			const ImVec2 display = ImGui::GetIO().DisplaySize;
			frame_capture_write(r->capture, r->viewport.width, r->viewport.height, display.x,
			                    display.y);
			r->capture_pending = false;
		}
	}
	r->graphics->ops->present(r->graphics->context);
}

void network_slow_notice(Render *r)
{
	TovrinClientStatus status{};
	if (TovrinClientGetStatus(r->ctx->tovrin, &status) != 0) return;
	UiShared *shared = ui_hooks.shared && r->root ? ui_hooks.shared(r->root) : nullptr;
	if (!shared) return;
	// Changes are acted on only at transitions, so the notice is posted once when the network
	// turns slow and cleared once when it recovers.
	if (status.networkSlow && !r->slow_shown) {
		const Hotkey &hotkey = r->ctx->hotkeys[kHotkeyDisconnect];
		char name[64], text[160];
		hotkey_describe(hotkey.key, hotkey.mod, name, sizeof(name));
		snprintf(text, sizeof(text), RENDER_SLOW_TEXT, name);
		UiLockGuard lock;
		// A notice without an end: shown until the status clears.
		ui_notice(shared, UI_NOTICE_ERROR, 1e12, 255, RENDER_SLOW_TITLE, text, nullptr, nullptr,
		          nullptr);
		r->slow_shown = true;
	} else if (!status.networkSlow && r->slow_shown) {
		UiLockGuard lock;
		ui_notice(shared, UI_NOTICE_NONE, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
		r->slow_shown = false;
	}
}

// The order matters: reset or pause handling, then the failure and readiness checks, then
// rebuilding for scale, cache upkeep, events and the view record. Only then comes either a menu
// frame or a stream frame with the overlay.
void turn(Render *r)
{
	AppContext *ctx = r->ctx;
	WindowSlot &slot = slot_of(r);
	const ViewMetrics metrics = ctx->views[r->v].metrics.read();

	// While the view is hidden its stream pauses; it resumes once the view shows again.
	const bool hidden = metrics.hidden != 0;
	// exchange consumes the request, so one reset request gives one reset. A reset also takes
	// precedence over pausing for a hidden view in the same turn.
	if (slot.reset.exchange(0)) {
		graphics_reset(r);
		r->paused = false;
	} else if (hidden && r->graphics) {
		TovrinClientPause(ctx->tovrin, 1, 1);
		r->paused = true;
	} else if (r->paused) {
		TovrinClientPause(ctx->tovrin, 0, 0);
		r->paused = false;
	}
	if (r->failed) {
		VYR_Sleep(kFailedSleepMs);
		return;
	}
	if (!r->graphics) {
		VYR_Sleep(kRetrySleepMs);
		return;
	}

	// Fonts, renderer and image cache follow the scale.
	const float scale = metrics.scale > 0.0f ? metrics.scale : 1.0f;
	// Fonts, renderer and image cache are rebuilt when the renderer is missing (the first turn
	// after a reset) or the fonts are stale for the scale, for example after a move from scale 1
	// to 2. view.images is repointed so the UI never keeps the destroyed cache.
	if (!r->renderer || ui_fonts_stale(&r->fonts, scale)) {
		UiLockGuard lock;
		ImGui::SetCurrentContext(r->imgui);
		ui_fonts_build(ImGui::GetIO().Fonts, scale, &r->fonts);
		image_cache_destroy(&r->images, r->graphics);
		ui_renderer_destroy(&r->renderer);
		r->renderer = ui_renderer_create();
		r->images = image_cache_create(ui_image_pool, ui_image_job_release);
		r->view.images = r->images;
	}
	if (!r->renderer) {
		VYR_Sleep(kRetrySleepMs);
		return;
	}
	const uint64_t now = VYR_Timestamp();
	// Upkeep runs before the UI frame, so pixels filled during the last frame are already textures
	// when drawn.
	image_cache_upkeep(r->images, r->graphics, now);

	view_drain_events(&r->handle);
	fill_view(r);
	// The viewport is the window size, not the drawable size.
	r->viewport = {metrics.window_w, metrics.window_h};
	const bool streaming = ctx->views[r->v].state && ctx->views[r->v].state->connected;
	if (!streaming) {
		ctx->views[r->v].overlay_active = 0;
		r->overlay_was_active = false;
		// Input counts as recent when the window's activity timestamp is within 1000 ms of now.
		const bool recent = VYR_TimeDiff(slot.activity.load(), now) < kRecentInputMs;
		bool changed = false;
		ui_turn(r, &changed);
		// When nothing changed, there was no recent input and no capture is pending, the frame is
		// not presented.
		if (changed || recent || r->capture_pending) {
			begin_frame(r);
			draw_and_present(r);
		}
		// Example: an inactive view with no recent input sleeps 200 ms; otherwise 15 ms.
		VYR_Sleep(!recent && metrics.inactive ? kIdleMenuSleepMs : kMenuSleepMs);
		return;
	}
	// The stream is told the window size and UI scale on every turn.
	TovrinClientSetDimensions(ctx->tovrin, r->v, static_cast<uint32_t>(metrics.window_w),
	                          static_cast<uint32_t>(metrics.window_h), scale);
	// The wait handed to the frame call is 20 ms if the overlay was open last turn, otherwise 100
	// ms.
	const uint32_t wait = r->overlay_was_active ? kOverlayWaitMs : kClosedOverlayWaitMs;
	if (TovrinClientGLRenderFrame(ctx->tovrin, r->v, begin_frame, r, wait) != 0) {
		VYR_Sleep(kRetrySleepMs);
		return;
	}
	network_slow_notice(r);
	const bool active = ui_turn(r, nullptr);
	ctx->views[r->v].overlay_active = active ? 1 : 0;
	// The release message is sent only when the overlay opens, not on every frame while it stays
	// open.
	if (active && !r->overlay_was_active) {
		TovrinMessage release{};
		release.type = TOVRIN_MSG_RELEASE;
		TovrinClientSendMessage(ctx->tovrin, &release);
	}
	r->overlay_was_active = active;
	draw_and_present(r);
}

} // namespace

// Keeps a copy of the hooks; null leaves all hooks empty.
void main_render_set_ui(const RenderUi *ui)
{
	ui_hooks = ui ? *ui : RenderUi{};
}

void main_render_metrics(AppContext *ctx, uint8_t view)
{
	measure(ctx, view);
}

// Copies the handle and frees it at once, as the render thread's contract requires. Each loop pass
// measures and publishes the metrics, then runs one turn.
int32_t main_render_init(void *opaque)
{
	ViewHandle *handle = static_cast<ViewHandle *>(opaque);
	Render *r = new Render();
	r->handle = *handle;
	r->ctx = handle->ctx;
	r->v = handle->index;
	VYR_Free(handle);
	r->view.nav_enabled = true;
	r->view.repeat_dir = -1;
	r->view.get_clipboard = view_get_clipboard;
	r->view.set_clipboard = view_set_clipboard;
	r->view.open_url = view_open_url;
	// The report hook is set each time a render thread starts.
	graphics_set_report(report);
	r->capture = frame_capture_create();
	AppContext *ctx = r->ctx;

	// The loop ends when the view's render flag is cleared or the application is ending.
	while (ctx->views[r->v].render_running.load() && !application_ending(ctx)) {
		measure(ctx, r->v);
		turn(r);
	}

	// Teardown: the UI state, the UI context, the stream's GL renderer, the graphics object, and
	// the current context of an OpenGL window.
	if (r->root && ui_hooks.destroy) ui_hooks.destroy(r->root);
	r->root = nullptr;
	ui_draw_copy_destroy(&r->copy);
	teardown_graphics(r);
	WindowSlot &slot = slot_of(r);
	// Releases the OpenGL window's current context after the GL objects are gone.
	if (slot.window && (SDL_GetWindowFlags(slot.window) & SDL_WINDOW_OPENGL))
		SDL_GL_MakeCurrent(slot.window, nullptr);
	// Clears the render flag before the capture and render state are freed.
	ctx->views[r->v].render_running = 0;
	frame_capture_destroy(&r->capture);
	delete r;
	return 0;
}

} // namespace tovrin::app
