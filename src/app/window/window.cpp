// Window set-up and tear-down, the X11 input cover, the cursor and the platform services that the
// user interface calls from its render threads (those only push SDL user events; the main thread
// performs them in window_poll_event).
#include "window/window.h"

#include "main/log.h"

#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <SDL_syswm.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>

namespace tovrin::app
{

// ------------------------------------------------------------------------------------------------
// X11, loaded at run time

namespace
{

// Just the handful of Xlib types the cover needs; layouts as Xlib declares them.
using XDisplay = void;
using XWindow = unsigned long;
// Mirror of the attribute record XGetWindowAttributes fills; cover_create reads only width, height
// and colormap, and the other fields keep the record in the size and order the library writes
// into.
struct XWindowAttributesLite {
	int x, y, width, height, border_width, depth;
	void *visual;
	XWindow root;
	int c_class, bit_gravity, win_gravity, backing_store;
	unsigned long backing_planes, backing_pixel;
	int save_under;
	unsigned long colormap;
	int map_installed, map_state;
	long all_event_masks, your_event_mask, do_not_propagate_mask;
	int override_redirect;
	void *screen;
};
// Attributes handed to XCreateWindow; only the fields named in the value mask (border pixel,
// override redirect, event mask, colormap) are read, so the zero-filled rest has no effect.
struct XSetWindowAttributesLite {
	unsigned long background_pixmap, background_pixel, border_pixmap, border_pixel;
	int bit_gravity, win_gravity, backing_store;
	unsigned long backing_planes, backing_pixel;
	int save_under;
	long event_mask, do_not_propagate_mask;
	int override_redirect;
	unsigned long colormap, cursor;
};
// Receives one event from XCheckWindowEvent; only type is read, and the padding gives the library
// room to write a whole event record.
struct XEventLite {
	int type;
	long pad[24];
};
// Values for XCreateGC; with the kGCForeground mask only foreground is read.
struct XGCValuesLite {
	int function;
	unsigned long plane_mask, foreground, background;
	int line_width, line_style, cap_style, join_style, fill_style, fill_rule, arc_mode;
	unsigned long tile, stipple;
	int ts_x_origin, ts_y_origin;
	unsigned long font;
	int subwindow_mode, graphics_exposures, clip_x_origin, clip_y_origin;
	unsigned long clip_mask;
	int dash_offset;
	char dashes;
};

// Mask bits passed straight to Xlib calls; kExpose is compared with the type of the event
// XCheckWindowEvent returns.
constexpr long kKeyPressMask = 0x1;
constexpr long kExposureMask = 0x8000;
constexpr int kExpose = 12;
constexpr unsigned long kCWBorderPixel = 0x8, kCWOverrideRedirect = 0x200, kCWEventMask = 0x800,
                        kCWColormap = 0x2000;
constexpr unsigned long kGCForeground = 0x4;

// Function table that window_x11_load fills through dlsym, so the program does not link against
// libX11; available is true only when the library opened and every symbol bound in window_x11_load
// resolved.
struct X11 {
	void *library;
	XDisplay *(*XOpenDisplay)(const char *);
	int (*XGetWindowAttributes)(XDisplay *, XWindow, XWindowAttributesLite *);
	XWindow (*XCreateWindow)(XDisplay *, XWindow, int, int, unsigned, unsigned, unsigned, int, unsigned,
	                         void *, unsigned long, XSetWindowAttributesLite *);
	int (*XSelectInput)(XDisplay *, XWindow, long);
	int (*XMapWindow)(XDisplay *, XWindow);
	int (*XCheckWindowEvent)(XDisplay *, XWindow, long, XEventLite *);
	int (*XDefaultScreen)(XDisplay *);
	void *(*XCreateGC)(XDisplay *, XWindow, unsigned long, XGCValuesLite *);
	int (*XClearWindow)(XDisplay *, XWindow);
	int (*XFillRectangle)(XDisplay *, XWindow, void *, int, int, unsigned, unsigned);
	int (*XFreeGC)(XDisplay *, void *);
	int (*XSetInputFocus)(XDisplay *, XWindow, int, unsigned long);
	int (*XDestroyWindow)(XDisplay *, XWindow);
	int (*XCloseDisplay)(XDisplay *);
	bool available;
};

// Loaded once by the entry before the application starts and read by the main thread only.
X11 x11 = {};

// Looks name up in the already opened library and stores it cast to the member's own function
// type; false for a missing symbol ends the && chain in window_x11_load.
template <typename F> bool bind(F *&out, const char *name)
{
	out = reinterpret_cast<F *>(dlsym(x11.library, name));
	return out != nullptr;
}

} // namespace

bool window_x11_load(void)
{
	// A later call returns the first outcome without reopening; after a failed dlopen library is
	// still null, so the next call tries again.
	if (x11.library) return x11.available;
	x11.library = dlopen("libX11.so", RTLD_LAZY);
	if (!x11.library) x11.library = dlopen("libX11.so.6", RTLD_LAZY);
	// Short-circuit evaluation stops at the first missing symbol; pointers bound before it stay
	// set, but available is false, and window_init checks that before making a cover.
	x11.available =
	        x11.library && bind(x11.XOpenDisplay, "XOpenDisplay") &&
	        bind(x11.XGetWindowAttributes, "XGetWindowAttributes") &&
	        bind(x11.XCreateWindow, "XCreateWindow") && bind(x11.XSelectInput, "XSelectInput") &&
	        bind(x11.XMapWindow, "XMapWindow") && bind(x11.XCheckWindowEvent, "XCheckWindowEvent") &&
	        bind(x11.XDefaultScreen, "XDefaultScreen") && bind(x11.XCreateGC, "XCreateGC") &&
	        bind(x11.XClearWindow, "XClearWindow") && bind(x11.XFillRectangle, "XFillRectangle") &&
	        bind(x11.XFreeGC, "XFreeGC") && bind(x11.XSetInputFocus, "XSetInputFocus") &&
	        bind(x11.XDestroyWindow, "XDestroyWindow") && bind(x11.XCloseDisplay, "XCloseDisplay");
	return x11.available;
}

void window_x11_unload(void)
{
	// After closing, the assignment clears every pointer and available, so a later window_x11_load
	// starts from scratch.
	if (x11.library) dlclose(x11.library);
	x11 = {};
}

bool window_x11_available(void)
{
	return x11.available;
}

// The cover's own display connection, opened apart from SDL's, its window and the size each
// repaint fills.
struct X11Cover {
	XDisplay *display;
	XWindow window;
	int32_t width, height;
};

// Xlib's RootWindow/BlackPixel are macros over the display record; the root and the black pixel are
// taken from the root's attributes and pixel 0 of the default colour map instead.
static X11Cover *cover_create(void)
{
	// A null name opens the display named by the DISPLAY environment variable.
	XDisplay *display = x11.XOpenDisplay(nullptr);
	if (!display) return nullptr;
	// The root window is the parent of every top-level window; Xlib's DefaultRootWindow is a field of
	// the display record, which an opaque handle cannot read, so ask the server for it.
	auto *root_of = reinterpret_cast<XWindow (*)(XDisplay *, int)>(dlsym(x11.library, "XRootWindow"));
	// Without XRootWindow there is no parent for the cover, so the connection just opened is
	// closed and no cover is made.
	if (!root_of) {
		x11.XCloseDisplay(display);
		return nullptr;
	}
	// Root of the default screen; its attributes supply the screen size and colour map used for
	// the cover.
	XWindow root = root_of(display, x11.XDefaultScreen(display));
	XWindowAttributesLite attrs = {};
	x11.XGetWindowAttributes(display, root, &attrs);
	XSetWindowAttributesLite set = {};
	set.border_pixel = 0;
	// Override redirect keeps a window manager from moving or decorating the window, so it stays
	// at 0,0 with the root's full size.
	set.override_redirect = 1;
	set.event_mask = kKeyPressMask | kExposureMask;
	set.colormap = attrs.colormap;
	XWindow window = x11.XCreateWindow(
	        display, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
	        1, 0 /* CopyFromParent */, 1 /* InputOutput */, nullptr,
	        kCWBorderPixel | kCWOverrideRedirect | kCWEventMask | kCWColormap, &set);
	x11.XSelectInput(display, window, kKeyPressMask | kExposureMask);
	// Mapping makes the server send an Expose, which window_cover_service answers by painting and
	// taking focus.
	x11.XMapWindow(display, window);
	// Owned by WindowContext::cover and released by cover_destroy with VYR_Free.
	auto *cover = static_cast<X11Cover *>(VYR_Alloc(1, sizeof(X11Cover)));
	cover->display = display;
	cover->window = window;
	cover->width = attrs.width;
	cover->height = attrs.height;
	return cover;
}

// Takes at most one queued cover event per call and never waits; key presses are removed from the
// queue and ignored, and only an Expose leads to a repaint.
void window_cover_service(WindowContext *window)
{
	X11Cover *cover = window->cover;
	if (!cover) return;
	XEventLite event = {};
	// XCheckWindowEvent returns zero when no event matching the mask is queued.
	if (!x11.XCheckWindowEvent(cover->display, cover->window, kKeyPressMask | kExposureMask, &event))
		return;
	if (event.type != kExpose) return;
	XGCValuesLite values = {};
	values.foreground = 0; // black
	// A fresh graphics context for each expose, freed right after the fill.
	void *gc = x11.XCreateGC(cover->display, cover->window, kGCForeground, &values);
	x11.XClearWindow(cover->display, cover->window);
	x11.XFillRectangle(cover->display, cover->window, gc, 0, 0, static_cast<unsigned>(cover->width),
	                   static_cast<unsigned>(cover->height));
	x11.XFreeGC(cover->display, gc);
	// Focus is taken again on every expose so that keyboard input goes to the cover.
	x11.XSetInputFocus(cover->display, cover->window, 2 /* RevertToParent */, 0 /* CurrentTime */);
}

// Takes the field's address so it can clear it; a null cover returns at once, so window_destroy
// calls it whether or not a cover was made. The window is destroyed before its display connection
// closes.
static void cover_destroy(X11Cover **cover)
{
	if (!*cover) return;
	x11.XClearWindow((*cover)->display, (*cover)->window);
	x11.XDestroyWindow((*cover)->display, (*cover)->window);
	x11.XCloseDisplay((*cover)->display);
	VYR_Free(*cover);
	*cover = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Context, window and cursor

WindowContext *window_context_create(int32_t renderer)
{
	auto *window = new WindowContext();
	// Slot 0 is the main window; reset makes the render thread build its graphics on first look,
	// and activity starts at creation time.
	window->slots[0].renderer = renderer;
	window->slots[0].reset = 1;
	window->slots[0].activity = VYR_Timestamp();
	gpmap_state_init(&window->gamepad);
	return window;
}

void window_size_rule(int32_t display_w, int32_t display_h, int32_t *width, int32_t *height)
{
	double h = std::fmin(0.85 * display_h, 780.0);
	*height = static_cast<int32_t>(std::lround(h));
	*width = static_cast<int32_t>(std::lround(std::fmin(1.65 * *height, 1287.0)));
}

// Leaving relative mode when the pointer leaves the window or focus is lost, unless a button is
// held (a drag that leaves the window keeps its grab).
static int event_filter(void *, SDL_Event *event)
{
	// A mouse state of zero means no button is held. The filter acts only as a side effect and
	// returns 1, so every event stays in the queue.
	if (event->type == SDL_WINDOWEVENT &&
	    (event->window.event == SDL_WINDOWEVENT_LEAVE ||
	     event->window.event == SDL_WINDOWEVENT_FOCUS_LOST) &&
	    SDL_GetRelativeMouseMode() && SDL_GetMouseState(nullptr, nullptr) == 0)
		SDL_SetRelativeMouseMode(SDL_FALSE);
	return 1;
}

void window_reset_cursor(WindowContext *window)
{
	// Before SDL video is started there is no cursor to change, so nothing is done.
	if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return;
	// SDL_QUERY reads the current state without changing it.
	bool shown = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
	if (shown) SDL_ShowCursor(SDL_DISABLE);
	SDL_SetCursor(SDL_GetDefaultCursor());
	if (SDL_GetRelativeMouseMode()) SDL_SetRelativeMouseMode(SDL_FALSE);
	if (shown) SDL_ShowCursor(SDL_ENABLE);
}

// The community controller database is built in when data/ provides it; SDL's own mappings cover
// the common controllers otherwise.
static void load_controller_db(void)
{
	size_t size = 0;
	const uint8_t *compressed = window_controller_db(&size);
	// A null or empty database leaves SDL's own mappings in place.
	if (!compressed || size == 0) return;
	size_t inflated_size = 0;
	void *inflated = VYR_Decompress(compressed, size, &inflated_size);
	if (!inflated) return;
	// Only -1 counts as failure; any count, zero included, is accepted. The inflated text is freed
	// on both paths.
	if (window_controller_db_add(static_cast<const char *>(inflated), inflated_size) == -1)
		report("../src/app/window", "window_load_gamecontrollerdb", 182,
		       "SDL_GameControllerAddMappingsFromRW", -1, 9);
	VYR_Free(inflated);
}

bool window_init(WindowContext *window, int32_t renderer, bool silent)
{
	// GL ES on an X11 desktop goes through EGL, as on the Pi; GLX's ES contexts may lack swap
	// control (Mesa under Xvfb does).
	SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
	// The hint is set before SDL_Init so that it is in place when the video driver starts.
	int result = SDL_Init(SDL_INIT_VIDEO);
	if (result != 0) {
		report("../src/app/window", "window_init", 365, "SDL_Init", result, 12);
		return false;
	}
	// The filter is installed before any window exists, so the first leave and focus-loss events
	// already pass through it.
	SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
	SDL_SetEventFilter(event_filter, nullptr);

	uint32_t flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
	if (silent) flags |= SDL_WINDOW_HIDDEN;
	// Renderer 0 asks for an OpenGL ES 2.0 window with 8-bit RGBA, no depth buffer and double
	// buffering; these attributes must be set before SDL_CreateWindow. Any other renderer value
	// gets a window without the OpenGL flag.
	if (renderer == 0) {
		flags |= SDL_WINDOW_OPENGL;
		SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
		SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
		SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
		SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
		SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
		SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
		SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
	}

	SDL_Rect bounds;
	// A failure here returns with SDL still initialised; window_destroy's SDL_Quit shuts it down.
	if (SDL_GetDisplayBounds(0, &bounds) != 0) {
		report("../src/app/window", "window_init", 401, "SDL_GetDisplayBounds", 1, 12);
		return false;
	}
	float dpi = 0.0f;
	SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr);

	int32_t width = 0, height = 0;
	window_size_rule(bounds.w, bounds.h, &width, &height);
	// Centred on display 0: for 1920x1080 and a 1287x780 window the position is (316, 150), with
	// the integer division dropping the half pixel.
	SDL_Window *main = SDL_CreateWindow("Tovrin", (bounds.w - width) / 2, (bounds.h - height) / 2, width,
	                                    height, flags);
	if (!main) {
		report("../src/app/window", "window_init", 405, "SDL_CreateWindow", 0, 12);
		return false;
	}
	WindowSlot &slot = window->slots[0];
	slot.window = main;
	// Overwrites the renderer stored by window_context_create with the one passed here.
	slot.renderer = renderer;
	slot.id = SDL_GetWindowID(main);
	SDL_SysWMinfo info;
	// SDL_GetWindowWMInfo requires info.version to be filled in by SDL_VERSION first.
	SDL_VERSION(&info.version);
	SDL_GetWindowWMInfo(main, &info);
	slot.display = 0;
	SDL_SetWindowMinimumSize(main, 640, 480);

	// The cover keeps keystrokes away from a desktop underneath only where the program draws
	// straight to the display; over a desktop window manager it would hide everything else.
	const char *driver = SDL_GetCurrentVideoDriver();
	// The cover is made only when the X11 table bound and SDL runs the "RPI" driver; if
	// cover_create fails, cover stays null, which window_cover_service and cover_destroy treat as
	// no cover.
	if (window_x11_available() && driver && std::strcmp(driver, "RPI") == 0)
		window->cover = cover_create();

	window_reset_cursor(window);
	load_controller_db();
	// The flag lets window_destroy shut down the game controller subsystem only when it actually
	// started.
	if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) window->controller_started = 1;
	return true;
}

// Takes the address so the caller's pointer is nulled. Order: the cursor is reset while video
// still runs, the cover is removed, GL contexts go before their windows, subsystems are shut down,
// SDL_Quit runs last, then the context is deleted.
void window_destroy(WindowContext **window_address)
{
	if (!window_address || !*window_address) return;
	WindowContext *window = *window_address;
	window_reset_cursor(window);
	window->relative_wanted = 0;
	window->capture = 0;
	gpmap_state_destroy(&window->gamepad);
	if (window->cursor) SDL_FreeCursor(window->cursor);
	cover_destroy(&window->cover);
	for (WindowSlot &slot : window->slots) {
		// Each GL context is deleted before its window, and both pointers are cleared.
		if (slot.gl) SDL_GL_DeleteContext(slot.gl);
		if (slot.window) SDL_DestroyWindow(slot.window);
		slot.gl = nullptr;
		slot.window = nullptr;
	}
	if (window->controller_started) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
	if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
	delete window;
	*window_address = nullptr;
}

void window_host_relative(WindowContext *window, bool relative, bool position_valid, int32_t x, int32_t y,
                          uint8_t view)
{
	// Acts only while capture is CAPTURE_ON and the host's position is valid.
	if (window->capture.load() != CAPTURE_ON || !position_valid) return;
	bool focused = false;
	for (const WindowSlot &slot : window->slots) {
		if (!slot.window) continue;
		uint32_t flags = SDL_GetWindowFlags(slot.window);
		if ((flags & SDL_WINDOW_INPUT_FOCUS) && (flags & SDL_WINDOW_MOUSE_FOCUS)) focused = true;
	}
	// With no button held and no window having both input and mouse focus the request is dropped;
	// a held button lets a drag go on.
	if (SDL_GetMouseState(nullptr, nullptr) == 0 && !focused) return;
	bool sdl_relative = SDL_GetRelativeMouseMode();
	// Leaving relative mode hides the cursor, turns the mode off and warps the pointer to the
	// host's position, so the cursor reappears there rather than where SDL left it. Views 0 and 1
	// pick their slot; any other view falls back to the main window. When the states already match
	// nothing happens.
	if (!relative && sdl_relative) {
		SDL_ShowCursor(SDL_DISABLE);
		SDL_SetRelativeMouseMode(SDL_FALSE);
		SDL_Window *target = window->slots[view < 2 ? view : 0].window;
		if (target) SDL_WarpMouseInWindow(target, x, y);
		SDL_ShowCursor(SDL_ENABLE);
	} else if (relative && !sdl_relative) {
		SDL_SetRelativeMouseMode(SDL_TRUE);
	}
}

// ------------------------------------------------------------------------------------------------
// Platform services for the user interface

char *window_get_clipboard(void)
{
	// Null when there is no text or SDL fails; otherwise a VYR_Strdup copy that the caller owns,
	// with SDL's buffer freed here.
	if (!SDL_HasClipboardText()) return nullptr;
	char *text = SDL_GetClipboardText();
	if (!text) return nullptr;
	char *copy = VYR_Strdup(text);
	SDL_free(text);
	return copy;
}

void window_set_clipboard(const char *text)
{
	// Null text becomes an empty string, so the event always carries a heap copy, passed to the
	// main thread as an integer.
	app_push_user_event(USER_CLIPBOARD, reinterpret_cast<intptr_t>(VYR_Strdup(text ? text : "")), 0);
}

void window_open_url(const char *url)
{
	if (!url) return;
	if (std::strncmp(url, "https://", 8) != 0 && std::strncmp(url, "http://", 7) != 0) return;
	app_push_user_event(USER_OPEN_URL, reinterpret_cast<intptr_t>(VYR_Strdup(url)), 0);
}

} // namespace tovrin::app
