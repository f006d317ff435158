// View metrics: what SDL says about a view's window, with the fall-backs for what it cannot tell.
#include "graphics/graphics.h"

#include "vyr/thread.h"

#include <SDL.h>

namespace tovrin::app
{

// Derives a view's geometry from what SDL reports about its window. view_geometry_measure gathers
// the flags, sizes, display bounds and DPI into a ViewReport, then hands it to
// view_geometry_from_report. That function fills in fall-backs for unknown sizes, computes the
// pixel scale and the idle mark, and chooses the largest stream size. The pure half can be tested
// without a window.
void view_geometry_from_report(const ViewReport *report, ViewGeometry *geometry)
{
	ViewGeometry g{};
	const uint32_t flags = report->window_flags;
	// FULLSCREEN_DESKTOP contains the FULLSCREEN bit, so the whole mask is compared and plain
	// full-screen still counts as windowed.
	g.windowed = (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) != SDL_WINDOW_FULLSCREEN_DESKTOP &&
	             !(flags & SDL_WINDOW_BORDERLESS);
	g.focused = (flags & (SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_MOUSE_FOCUS)) != 0;
	g.hidden = (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
	g.window_w = report->window_w;
	g.window_h = report->window_h;
	// A window of 0x0 falls back to 640x480. The drawable and the unknown display then follow that
	// size.
	if (g.window_w < 1 || g.window_h < 1) {
		g.window_w = 640;
		g.window_h = 480;
	}
	g.drawable_w = report->drawable_w;
	g.drawable_h = report->drawable_h;
	if (g.drawable_w < 1 || g.drawable_h < 1) {
		g.drawable_w = g.window_w;
		g.drawable_h = g.window_h;
	}
	g.scale = static_cast<float>(g.drawable_w) / static_cast<float>(g.window_w);
	// A ratio of 0.2 or less is not trusted: 200/1000 gives a scale of 1.0, while 201/1000 keeps
	// 0.201.
	if (g.scale <= 0.2f) g.scale = 1.0f;
	g.display = report->display;
	if (report->display_known) {
		g.display_x = report->display_x;
		g.display_y = report->display_y;
		g.display_w = report->display_w;
		g.display_h = report->display_h;
	} else {
		g.display_w = g.window_w;
		g.display_h = g.window_h;
	}
	g.dpi = report->dpi;
	g.inactive = report->idle_ms > VIEW_INACTIVE_MS;
	// A display of 1280x720 lies outside this range and yields 3840x2160. A display of 1024x768 is
	// inside the range and limits the stream to 1024x768.
	const bool usable =
	        g.display_w >= 1024 && g.display_w <= 3840 && g.display_h >= 768 && g.display_h <= 2160;
	g.max_stream_w = usable ? static_cast<uint32_t>(g.display_w) : 3840;
	g.max_stream_h = usable ? static_cast<uint32_t>(g.display_h) : 2160;
	*geometry = g;
}

// With a null window only the idle time is measured, so every size takes its fall-back.
void view_geometry_measure(SDL_Window *window, uint64_t activity, ViewGeometry *geometry)
{
	ViewReport report{};
	if (window) {
		report.window_flags = SDL_GetWindowFlags(window);
		SDL_GetWindowSize(window, &report.window_w, &report.window_h);
		SDL_GL_GetDrawableSize(window, &report.drawable_w, &report.drawable_h);
		report.display = SDL_GetWindowDisplayIndex(window);
		SDL_Rect bounds{};
		// Bounds are asked for only when SDL found a display index. Without them display_known
		// stays false and the display takes the window's size.
		if (report.display >= 0 && SDL_GetDisplayBounds(report.display, &bounds) == 0) {
			report.display_known = true;
			report.display_x = bounds.x;
			report.display_y = bounds.y;
			report.display_w = bounds.w;
			report.display_h = bounds.h;
		}
		float ddpi = 0.0f;
		if (report.display >= 0 && SDL_GetDisplayDPI(report.display, &ddpi, nullptr, nullptr) == 0)
			report.dpi = ddpi;
	}
	// A failed display lookup is still reported as display 0.
	if (report.display < 0) report.display = 0;
	// A zero activity stamp counts as no idle time, so the view is never marked inactive.
	report.idle_ms = activity ? VYR_TimeDiff(activity, VYR_Timestamp()) : 0.0f;
	view_geometry_from_report(&report, geometry);
}

} // namespace tovrin::app
