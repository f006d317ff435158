// Graphics and presentation: the graphics object (a table of operations over the view's GL ES 2.0
// context), the UI renderer that draws Dear ImGui's draw data, the view's image texture cache, the
// view metrics and the render thread of a view.
//
// Threads: everything here except main_render_metrics runs on the view's render thread, which is
// the only user of its GL context, graphics object, UI renderer and texture cache.
#pragma once

#include "vyr/containers.h"
#include "vyr/thread.h"

#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct ImDrawData;

namespace tovrin::app
{

struct AppContext;
struct ViewHandle;

// ------------------------------------------------------------------------------------------------
// Graphics object

enum GraphicsApi : uint32_t { GRAPHICS_API_OPENGL = 0 };

// A texture name of the graphics api (a GL texture name); 0 is none.
using GraphicsTexture = uint32_t;

// The context of one view: {SDL window, GL context}. Opaque outside the api's module.
struct GraphicsContext;

// What begin frame needs of the published metrics.
struct GraphicsViewport {
	int32_t width;
	int32_t height;
};

// Operations in table order; the empty slot and the hooks without a device are kept so that the
// table has the same shape for every api.
struct GraphicsOps {
	int32_t (*init)(GraphicsContext **context, bool vsync);
	void (*unused)(void);
	void (*destroy)(GraphicsContext **context);
	int32_t (*begin_frame)(GraphicsContext *context, uint32_t clear_colour,
	                       const GraphicsViewport *viewport);
	bool (*present_skip)(GraphicsContext *context);
	void (*present)(GraphicsContext *context);
	int32_t (*view_hook)(GraphicsContext *context);
	int32_t (*texture_create)(GraphicsContext *context, const uint8_t *rgba, uint32_t width,
	                          uint32_t height, GraphicsTexture *texture);
	void (*texture_destroy)(GraphicsContext *context, GraphicsTexture *texture);
	void *(*device)(GraphicsContext *context);
	void *(*device_context)(GraphicsContext *context);
};

struct GraphicsTable {
	GraphicsApi api;
	const char *name;
	GraphicsOps ops;
};

// The constant table of the GL ES 2.0 api ("opengl").
extern const GraphicsTable graphics_opengl_table;

struct Graphics {
	GraphicsApi api;
	GraphicsContext *context; // after a successful init
	const char *name;
	const GraphicsOps *ops;
};

// init failure status
constexpr int32_t GRAPHICS_INIT_FAILED = -602;

// The application's report hook: file, function, line, failing call, result, level.
using GraphicsReportFunc = void (*)(const char *file, const char *function, int32_t line, const char *call,
                                    int32_t result, int32_t level);
// Where the graphics module sends its failure reports (null: logged only). Set once at start.
void graphics_set_report(GraphicsReportFunc report);

// A graphics object for the api (null for an unknown one); init has not run yet.
Graphics *graphics_create(GraphicsApi api);
// Runs the table's destroy on the context and frees the object; accepts null and nulls the handle.
void graphics_destroy(Graphics **graphics);

// GL ES 2.0 operations, also reachable through graphics_opengl_table.
int32_t graphics_opengl_init(GraphicsContext **context, bool vsync);
void graphics_opengl_destroy(GraphicsContext **context);
int32_t graphics_opengl_begin_frame(GraphicsContext *context, uint32_t clear_colour,
                                    const GraphicsViewport *viewport);
void graphics_opengl_present(GraphicsContext *context);
int32_t graphics_opengl_texture_create(GraphicsContext *context, const uint8_t *rgba, uint32_t width,
                                       uint32_t height, GraphicsTexture *texture);
void graphics_opengl_texture_destroy(GraphicsContext *context, GraphicsTexture *texture);

// ------------------------------------------------------------------------------------------------
// UI renderer: the program, its shaders and buffers, and the font texture made from the current
// Dear ImGui context's font atlas. Needs a current GL context.

struct UiRenderer;

// Null when a shader does not compile or the program does not link (the reason goes to stderr).
UiRenderer *ui_renderer_create(void);
void ui_renderer_destroy(UiRenderer **renderer);
void ui_renderer_draw(UiRenderer *renderer, const ImDrawData *draw_data);
// The font texture the atlas refers to (for tests).
GraphicsTexture ui_renderer_font_texture(const UiRenderer *renderer);

// ------------------------------------------------------------------------------------------------
// Image texture cache: a VYR_Hash of 200 buckets keyed by the UI's image keys. The UI creates
// entries and fills pending pixels; the render thread turns them into textures and evicts them.

constexpr uint32_t IMAGE_CACHE_BUCKETS = 200;
// Entries that belong to a loader job and were not drawn for this long are released.
constexpr float IMAGE_CACHE_LOADER_IDLE_MS = 1000.0f;
// Any entry, embedded images included, not drawn for this long is released.
constexpr float IMAGE_CACHE_IDLE_MS = 86400000.0f;

// One entry (ui_image).
struct UiImage {
	uint32_t job;     // loader job of the UI thread pool, or 0
	uint32_t request; // request id of the loader, or 0
	bool failed;      // fetched or decoded without success
	int32_t want_w;   // requested size (stored images)
	int32_t want_h;
	uint32_t pixels_w; // size of the pending pixels
	uint32_t pixels_h;
	uint8_t *pixels; // pending RGBA pixels (VYR_Alloc'd) or null
	GraphicsTexture texture;
	uint64_t last_use; // VYR_Timestamp
};

struct ImageCache {
	VYR_Hash *entries;
	// The pool that runs loader jobs, and how a detached job's argument is released.
	VYR_ThreadPool *pool;
	VYR_ReleaseFunc job_release;
};

// pool may be null when no loader jobs are used.
ImageCache *image_cache_create(VYR_ThreadPool *pool, VYR_ReleaseFunc job_release);
// Releases every entry (detaching loader jobs, destroying textures through the graphics object,
// which may be null when none were made) and frees the cache; accepts null and nulls the handle.
void image_cache_destroy(ImageCache **cache, Graphics *graphics);
UiImage *image_cache_get(ImageCache *cache, const char *key);
// A new zero-filled entry under the key (replacing none: call only when get found nothing).
UiImage *image_cache_add(ImageCache *cache, const char *key);
// Pending pixels become textures; idle entries are released. now is a VYR_Timestamp.
void image_cache_upkeep(ImageCache *cache, Graphics *graphics, uint64_t now);
uint32_t image_cache_count(ImageCache *cache);

// ------------------------------------------------------------------------------------------------
// View metrics, measured by the render thread each turn.

struct ViewGeometry {
	bool windowed; // not full-screen-desktop and not borderless
	bool focused;  // input or mouse focus
	bool hidden;   // hidden or minimised
	int32_t window_w, window_h;
	int32_t drawable_w, drawable_h;
	float scale; // pixel scale
	int32_t display;
	int32_t display_x, display_y, display_w, display_h;
	float dpi;
	bool inactive; // more than 10 s since the window's activity timestamp
	uint32_t max_stream_w, max_stream_h;
};

constexpr float VIEW_INACTIVE_MS = 10000.0f;

// What SDL reported, before the fall-backs.
struct ViewReport {
	uint32_t window_flags; // SDL_WindowFlags
	int32_t window_w, window_h;
	int32_t drawable_w, drawable_h;
	bool display_known;
	int32_t display;
	int32_t display_x, display_y, display_w, display_h;
	float dpi;
	float idle_ms; // since the window's activity timestamp
};

// The fall-back and derivation rules, without SDL.
void view_geometry_from_report(const ViewReport *report, ViewGeometry *geometry);
// Asks SDL about the window and applies the rules; activity is the window's timestamp.
void view_geometry_measure(SDL_Window *window, uint64_t activity, ViewGeometry *geometry);

// ------------------------------------------------------------------------------------------------
// Render thread

// The render thread's function (VYR_ThreadFunc): opaque is a ViewHandle allocated with VYR_Alloc,
// freed by the thread when it ends. The thread clears the view's render flag as it ends.
int32_t main_render_init(void *opaque);
// Measures the view's metrics on the calling thread (the main thread after the render thread ended).
void main_render_metrics(AppContext *ctx, uint8_t view);

struct UiView;
struct UiFonts;
struct UiShared;

// What the render thread asks of the user interface's root (the screens): its per-view state and
// one frame. Without hooks the render thread draws empty frames.
struct RenderUi {
	// The view's UI root (created once per view, kept across graphics resets).
	void *(*create)(const ViewHandle *view);
	void (*destroy)(void *root);
	// One UI frame (it takes the UI lock itself); returns whether the in-session overlay is active.
	bool (*frame)(UiView *view, const ViewHandle *handle, void *root, void *imgui_context,
	              const UiFonts *fonts, bool *changed);
	// The root's shared notice record, for the network-slow notice.
	UiShared *(*shared)(void *root);
};
// Set once before the first render thread starts.
void main_render_set_ui(const RenderUi *ui);

// Network-slow notice texts.
constexpr const char *RENDER_SLOW_TITLE = "Your network seems to be slow. Please stand by...";
constexpr const char *RENDER_SLOW_TEXT = "You can press %s to disconnect right now.";

} // namespace tovrin::app
