// The "opengl" graphics object: GL ES 2.0 through the view's SDL window and GL context.
#include "graphics/graphics.h"

#include "vyr/memory.h"

#include <GLES2/gl2.h>
#include <SDL.h>

#include <atomic>
#include <cstdio>

namespace tovrin::app
{

// Holds the window and GL context that were current when graphics_opengl_init ran; it owns
// neither, so destroying it frees only this wrapper.
struct GraphicsContext {
	SDL_Window *window;
	SDL_GLContext gl;
};

namespace
{

// Set by each render thread as it starts (the same function every time).
std::atomic<GraphicsReportFunc> report_hook{nullptr};

constexpr const char *kFile = "../src/app/graphics/graphics-opengl";

// Passes a failed setup call and its result to the hook from graphics_set_report, naming
// graphics_opengl_init as the function; with no hook set, the report is dropped.
void report(int32_t line, const char *call, int32_t result)
{
	const GraphicsReportFunc hook = report_hook.load();
	if (hook) hook(kFile, "graphics_opengl_init", line, call, result, 12);
}

// Stubs for the table slots this backend has no work for: it never skips a frame, reports view 0
// and hands out no device pointer.
bool never_skip(GraphicsContext *)
{
	return false;
}

int32_t no_view(GraphicsContext *)
{
	return 0;
}

void *no_device(GraphicsContext *)
{
	return nullptr;
}

} // namespace

// The ops follow the order of the GraphicsTable slots; every Graphics made by graphics_create
// points at this one static table.
const GraphicsTable graphics_opengl_table = {
        GRAPHICS_API_OPENGL,
        "opengl",
        {
                graphics_opengl_init,
                nullptr,
                graphics_opengl_destroy,
                graphics_opengl_begin_frame,
                never_skip,
                graphics_opengl_present,
                no_view,
                graphics_opengl_texture_create,
                graphics_opengl_texture_destroy,
                no_device,
                no_device,
        },
};

void graphics_set_report(GraphicsReportFunc report)
{
	report_hook = report;
}

Graphics *graphics_create(GraphicsApi api)
{
	// Only GRAPHICS_API_OPENGL yields an object; any other api returns null before anything is
	// allocated.
	if (api != GRAPHICS_API_OPENGL) return nullptr;
	Graphics *graphics = static_cast<Graphics *>(VYR_Alloc(1, sizeof(Graphics)));
	graphics->api = graphics_opengl_table.api;
	graphics->name = graphics_opengl_table.name;
	graphics->ops = &graphics_opengl_table.ops;
	return graphics;
}

void graphics_destroy(Graphics **graphics)
{
	// The backend's destroy releases the context before the Graphics holding it is freed; a null
	// or already cleared pointer does nothing.
	if (!graphics || !*graphics) return;
	(*graphics)->ops->destroy(&(*graphics)->context);
	VYR_Free(*graphics);
	*graphics = nullptr;
}

int32_t graphics_opengl_init(GraphicsContext **context, bool vsync)
{
	*context = nullptr;
	// Adopts the context and window already current on the calling thread rather than making them,
	// so this must run where the view's context is current; on failure *context stays null.
	SDL_GLContext gl = SDL_GL_GetCurrentContext();
	if (!gl) {
		report(44, "SDL_GL_GetCurrentContext", GRAPHICS_INIT_FAILED);
		return GRAPHICS_INIT_FAILED;
	}
	SDL_Window *window = SDL_GL_GetCurrentWindow();
	if (!window) {
		report(47, "SDL_GL_GetCurrentWindow", GRAPHICS_INIT_FAILED);
		return GRAPHICS_INIT_FAILED;
	}
	// A driver without swap control (a virtual X display, some remote desktops) still draws: the
	// failure is reported and the frames go out unpaced rather than not at all.
	const int result = SDL_GL_SetSwapInterval(vsync ? 1 : 0);
	if (result != 0) report(50, "SDL_GL_SetSwapInterval", result);
	GraphicsContext *made = static_cast<GraphicsContext *>(VYR_Alloc(1, sizeof(GraphicsContext)));
	made->window = window;
	made->gl = gl;
	*context = made;
	return 0;
}

void graphics_opengl_destroy(GraphicsContext **context)
{
	if (!context || !*context) return;
	VYR_Free(*context);
	*context = nullptr;
}

int32_t graphics_opengl_begin_frame(GraphicsContext *, uint32_t, const GraphicsViewport *viewport)
{
	// Each frame starts with the full viewport cleared to transparent black.
	glViewport(0, 0, viewport->width, viewport->height);
	glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	// The layer's alpha stays as cleared, so that the video below shows through.
	glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
	return 0;
}

void graphics_opengl_present(GraphicsContext *context)
{
	SDL_GL_SwapWindow(context->window);
	// glFinish blocks until the swap and all queued GL work are done before present returns.
	glFinish();
}

int32_t graphics_opengl_texture_create(GraphicsContext *, const uint8_t *rgba, uint32_t width,
                                       uint32_t height, GraphicsTexture *texture)
{
	GLuint name = 0;
	glGenTextures(1, &name);
	glBindTexture(GL_TEXTURE_2D, name);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	// An RGBA pixel is four bytes, so each row is a multiple of 4 and this alignment adds no
	// padding.
	glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
	             GL_RGBA, GL_UNSIGNED_BYTE, rgba);
	*texture = name;
	return 0;
}

void graphics_opengl_texture_destroy(GraphicsContext *, GraphicsTexture *texture)
{
	// Zero means no texture; the handle goes back to 0 after deletion, so a second call does
	// nothing.
	if (!texture || *texture == 0) return;
	const GLuint name = *texture;
	glDeleteTextures(1, &name);
	*texture = 0;
}

} // namespace tovrin::app
