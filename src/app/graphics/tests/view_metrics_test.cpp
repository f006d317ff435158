// The view metrics' rules over what SDL reports: fall-backs, the pixel scale, the activity mark and
// the largest stream a view may ask for.
#include "graphics/graphics.h"

#include <SDL.h>
#include <gtest/gtest.h>

using namespace tovrin::app;

namespace
{

// Turns a hand-made ViewReport into a ViewGeometry through view_geometry_from_report and checks
// each derived field against a table of cases. The report helper always sets the shown and
// input-focus flags and marks the display known only when display_w is positive, so a zero display
// width stands for a report without display bounds. The first test covers the window fall-back,
// the drawable and scale rules and the stream limit. The second test covers the window-flag
// mapping and the idle mark.
ViewReport report(int32_t w, int32_t h, int32_t dw, int32_t dh, int32_t display_w, int32_t display_h)
{
	ViewReport r{};
	r.window_flags = SDL_WINDOW_SHOWN | SDL_WINDOW_INPUT_FOCUS;
	r.window_w = w;
	r.window_h = h;
	r.drawable_w = dw;
	r.drawable_h = dh;
	r.display_known = display_w > 0;
	r.display_w = display_w;
	r.display_h = display_h;
	return r;
}

// Scale case: a drawable of 200 in a window of 1000 gives 0.2, which is not above the 0.2 floor,
// so the scale falls back to 1.0 while the drawable width stays 200. A drawable of 201 gives
// 0.201, which is kept.
TEST(ViewMetrics, FallBacksScaleAndLargestStream)
{
	struct Case {
		ViewReport in;
		int32_t window_w, window_h, drawable_w;
		float scale;
		int32_t display_w, display_h;
		uint32_t max_w, max_h;
	} cases[] = {
	        {report(1280, 720, 1280, 720, 1920, 1080), 1280, 720, 1280, 1.0f, 1920, 1080, 1920, 1080},
	        {report(1280, 720, 2560, 1440, 1280, 720), 1280, 720, 2560, 2.0f, 1280, 720, 3840, 2160},
	        // A drawable a fifth of the window or less is not believed.
	        {report(1000, 500, 200, 100, 1920, 1080), 1000, 500, 200, 1.0f, 1920, 1080, 1920, 1080},
	        {report(1000, 500, 201, 100, 1920, 1080), 1000, 500, 201, 0.201f, 1920, 1080, 1920, 1080},
	        // Nothing known: 640 x 480, the drawable and the display follow the window.
	        {report(0, 0, 0, 0, 0, 0), 640, 480, 640, 1.0f, 640, 480, 3840, 2160},
	        {report(1024, 768, 0, 0, 0, 0), 1024, 768, 1024, 1.0f, 1024, 768, 1024, 768},
	        // The display bounds limit the stream only inside 1024-3840 x 768-2160.
	        {report(800, 600, 800, 600, 3840, 2160), 800, 600, 800, 1.0f, 3840, 2160, 3840, 2160},
	        {report(800, 600, 800, 600, 5120, 2880), 800, 600, 800, 1.0f, 5120, 2880, 3840, 2160},
	        {report(800, 600, 800, 600, 1024, 767), 800, 600, 800, 1.0f, 1024, 767, 3840, 2160},
	};
	// SCOPED_TRACE puts the window and display sizes on every failure, because the cases have no
	// names of their own.
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.in.window_w << "x" << c.in.window_h << " display "
		                                << c.in.display_w << "x" << c.in.display_h);
		ViewGeometry g;
		view_geometry_from_report(&c.in, &g);
		EXPECT_EQ(g.window_w, c.window_w);
		EXPECT_EQ(g.window_h, c.window_h);
		EXPECT_EQ(g.drawable_w, c.drawable_w);
		EXPECT_FLOAT_EQ(g.scale, c.scale);
		EXPECT_EQ(g.display_w, c.display_w);
		EXPECT_EQ(g.display_h, c.display_h);
		EXPECT_EQ(g.max_stream_w, c.max_w);
		EXPECT_EQ(g.max_stream_h, c.max_h);
	}
}

// SDL_WINDOW_FULLSCREEN alone still counts as windowed, since only the full desktop mask or a
// borderless window clears windowed. An idle time of 10000 ms is not inactive and 10001 ms is, and
// a minimised window counts as hidden.
TEST(ViewMetrics, WindowStateFlagsAndActivity)
{
	struct Case {
		uint32_t flags;
		float idle_ms;
		bool windowed, focused, hidden, inactive;
	} cases[] = {
	        {SDL_WINDOW_SHOWN, 0, true, false, false, false},
	        {SDL_WINDOW_FULLSCREEN_DESKTOP, 0, false, false, false, false},
	        {SDL_WINDOW_FULLSCREEN, 0, true, false, false, false},
	        {SDL_WINDOW_BORDERLESS, 0, false, false, false, false},
	        {SDL_WINDOW_MOUSE_FOCUS, 10000, true, true, false, false},
	        {SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_MINIMIZED, 10001, true, true, true, true},
	        {SDL_WINDOW_HIDDEN, 60000, true, false, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.flags);
		// The sizes are fixed so that only the flags and the idle time change between cases.
		ViewReport r = report(800, 600, 800, 600, 1920, 1080);
		r.window_flags = c.flags;
		r.idle_ms = c.idle_ms;
		ViewGeometry g;
		view_geometry_from_report(&r, &g);
		EXPECT_EQ(g.windowed, c.windowed);
		EXPECT_EQ(g.focused, c.focused);
		EXPECT_EQ(g.hidden, c.hidden);
		EXPECT_EQ(g.inactive, c.inactive);
	}
}

} // namespace
