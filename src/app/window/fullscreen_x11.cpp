// Full screen on an X display without a window manager. SDL asks the window manager (through
// _NET_WM_STATE) to make the window full screen and at once reports the display's size as the
// window's; with no window manager nobody answers, the X window keeps its old size, and everything
// drawn for the reported size lands cut off in the window's lower-left corner. Here the window is
// given the geometry SDL reports, which is what a window manager would have done.
#include "window/window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#endif

#include <dlfcn.h>

#include <cstring>

namespace tovrin::app
{

namespace
{

#if defined(SDL_VIDEO_DRIVER_X11)
struct Xlib {
	Atom (*XInternAtom)(Display *, const char *, Bool);
	int (*XGetWindowProperty)(Display *, Window, Atom, long, long, Bool, Atom, Atom *, int *,
	                          unsigned long *, unsigned long *, unsigned char **);
	int (*XFree)(void *);
	int (*XMoveResizeWindow)(Display *, Window, int, int, unsigned, unsigned);
	int (*XFlush)(Display *);
	Window (*XDefaultRootWindow)(Display *);
};

// SDL has loaded Xlib already when its X11 driver runs; the symbols are taken from that copy.
bool xlib_of(Xlib *x)
{
	void *library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
	if (!library) return false;
	x->XInternAtom = reinterpret_cast<decltype(x->XInternAtom)>(dlsym(library, "XInternAtom"));
	x->XGetWindowProperty =
	        reinterpret_cast<decltype(x->XGetWindowProperty)>(dlsym(library, "XGetWindowProperty"));
	x->XFree = reinterpret_cast<decltype(x->XFree)>(dlsym(library, "XFree"));
	x->XMoveResizeWindow =
	        reinterpret_cast<decltype(x->XMoveResizeWindow)>(dlsym(library, "XMoveResizeWindow"));
	x->XFlush = reinterpret_cast<decltype(x->XFlush)>(dlsym(library, "XFlush"));
	x->XDefaultRootWindow =
	        reinterpret_cast<decltype(x->XDefaultRootWindow)>(dlsym(library, "XDefaultRootWindow"));
	dlclose(library); // SDL keeps its own reference
	return x->XInternAtom && x->XGetWindowProperty && x->XFree && x->XMoveResizeWindow && x->XFlush &&
	       x->XDefaultRootWindow;
}

// A window manager that follows the common conventions names its check window on the root.
bool window_manager_running(const Xlib &x, Display *display)
{
	const Atom check = x.XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
	if (check == 0) return false;
	Atom type = 0;
	int format = 0;
	unsigned long items = 0, after = 0;
	unsigned char *data = nullptr;
	const int status = x.XGetWindowProperty(display, x.XDefaultRootWindow(display), check, 0, 1, False,
	                                        XA_WINDOW, &type, &format, &items, &after, &data);
	const bool found = status == Success && type == XA_WINDOW && items == 1 && data;
	if (data) x.XFree(data);
	return found;
}
#endif

} // namespace

bool window_set_fullscreen(SDL_Window *window, bool fullscreen)
{
	if (!window) return false;
#if defined(SDL_VIDEO_DRIVER_X11)
	// The windowed geometry, kept before the switch: without a window manager SDL learns the
	// full-screen size from the server and would take it for the windowed one.
	static struct {
		Uint32 id;
		SDL_Rect rect;
	} kept[4] = {};
	const Uint32 id = SDL_GetWindowID(window);
	const bool was_fullscreen = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
	if (fullscreen && !was_fullscreen) {
		for (auto &k : kept)
			if (k.id == id || k.id == 0) {
				k.id = id;
				SDL_GetWindowPosition(window, &k.rect.x, &k.rect.y);
				SDL_GetWindowSize(window, &k.rect.w, &k.rect.h);
				break;
			}
	}
#endif
	if (SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0)
		return false;
#if defined(SDL_VIDEO_DRIVER_X11)
	SDL_SysWMinfo info;
	SDL_VERSION(&info.version);
	if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
	Xlib x{};
	if (!xlib_of(&x) || window_manager_running(x, info.info.x11.display)) return true;
	if (fullscreen) {
		SDL_Rect bounds{};
		if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window), &bounds) != 0 || bounds.w <= 0 ||
		    bounds.h <= 0)
			return true;
		x.XMoveResizeWindow(info.info.x11.display, info.info.x11.window, bounds.x, bounds.y,
		                    static_cast<unsigned>(bounds.w), static_cast<unsigned>(bounds.h));
		x.XFlush(info.info.x11.display);
		return true;
	}
	for (auto &k : kept)
		if (k.id == id && was_fullscreen && k.rect.w > 0 && k.rect.h > 0) {
			SDL_SetWindowSize(window, k.rect.w, k.rect.h);
			SDL_SetWindowPosition(window, k.rect.x, k.rect.y);
			x.XMoveResizeWindow(info.info.x11.display, info.info.x11.window, k.rect.x, k.rect.y,
			                    static_cast<unsigned>(k.rect.w), static_cast<unsigned>(k.rect.h));
			x.XFlush(info.info.x11.display);
		}
#endif
	return true;
}

} // namespace tovrin::app
