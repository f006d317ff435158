// The user interface's costs: the root window's frame time with 128 computer cards against a bare
// Dear ImGui frame, heap allocations per idle frame, the font atlas's size at each scale, the
// resident memory once the cards' avatars have loaded, and, on a GL ES 2.0 window (run it under
// xvfb-run; Mesa's llvmpipe draws), the CPU time and frames drawn per second of the idle menus
// against a bare Dear ImGui + GL ES 2.0 loop with the same pacing.
//   ui_bench [SECONDS per GL loop, default 30]
#include "component/root/root.h"
#include "graphics/graphics.h"
#include "ui/ui.h"

#include <SDL2/SDL.h>
#include <sys/resource.h>
#include <vyr/crypto.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Every heap allocation of the process goes through these while `counting` is on.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);
static std::atomic<bool> counting{false};
static std::atomic<uint64_t> allocations{0};
extern "C" void *malloc(size_t size)
{
	if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size)
{
	if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size)
{
	if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(pointer, size);
}

using namespace tovrin::app;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr float kWidth = 1600.0f, kHeight = 900.0f;

long rss_kib()
{
	FILE *status = fopen("/proc/self/status", "r");
	if (!status) return -1;
	char line[256];
	long kib = -1;
	while (fgets(line, sizeof(line), status))
		if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
	fclose(status);
	return kib;
}

double cpu_seconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Avatars served from memory: one 32 x 32 picture for every user.
std::vector<uint8_t> avatar_png;
std::atomic<int32_t> fetched{0};
int32_t fetch(const char *, const char *, uint32_t, int32_t *status, uint8_t **body, size_t *size)
{
	*status = 200;
	*body = static_cast<uint8_t *>(VYR_Alloc(avatar_png.size(), 1));
	memcpy(*body, avatar_png.data(), avatar_png.size());
	*size = avatar_png.size();
	fetched.fetch_add(1);
	return 0;
}

// A view, its Dear ImGui context and fonts, and a signed-in root on the Computers page with 128 cards.
struct Menus {
	Menus()
	{
		view.scale = 1.0f;
		view.window_w = kWidth;
		view.window_h = kHeight;
		view.nav_enabled = true;
		view.repeat_dir = -1;
		view.mouse_x = view.mouse_y = -10000.0f;
		view.cdn_host = "cdn.test";
		{
			UiLockGuard lock;
			context = ui_context_create();
			ImGui::SetCurrentContext(context);
			fonts_ok = ui_fonts_build(ImGui::GetIO().Fonts, 1.0f, &fonts);
			ImGui::SetCurrentContext(nullptr);
		}
		view.images = image_cache_create(ui_image_pool, ui_image_job_release);
		root = ui_root_create(nullptr);
		root->nav = root->previous = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
		snprintf(root->user.name, sizeof(root->user.name), "%s", "bench");
		root->user.id = 1;
		for (int32_t i = 0; i < kWebMaxHosts; i++) {
			WebHostRecord &h = root->lists.computers.hosts[i];
			snprintf(h.peer_id, sizeof(h.peer_id), "2%026d", i);
			snprintf(h.name, sizeof(h.name), "Computer number %d with a long name", i);
			snprintf(h.user_name, sizeof(h.user_name), "owner%d", i);
			h.user_id = 1000 + static_cast<uint32_t>(i);
			h.self = i == 0;
		}
		root->lists.computers.count = kWebMaxHosts;
		// Keep the list from asking the service again.
		root->lists.refresh_interval = 1e12;
		session.run_level = 3; // the welcome tour was seen
	}
	~Menus()
	{
		ui_root_destroy(&root, nullptr);
		UiLockGuard lock;
		ImGui::SetCurrentContext(context);
		image_cache_destroy(&view.images, graphics);
		ui_context_destroy(&context);
		ImGui::SetCurrentContext(nullptr);
	}
	bool frame(bool *changed = nullptr)
	{
		return ui_frame(&view, &session, root, context, &fonts, changed);
	}

	UiView view{};
	UiFonts fonts{};
	ImGuiContext *context = nullptr;
	bool fonts_ok = false;
	UiRoot *root = nullptr;
	UiSession session{};
	Graphics *graphics = nullptr;
};

// A bare frame: one window with one line of text.
struct Bare {
	Bare()
	{
		view.scale = 1.0f;
		view.window_w = kWidth;
		view.window_h = kHeight;
		view.repeat_dir = -1;
		view.mouse_x = view.mouse_y = -10000.0f;
		UiLockGuard lock;
		context = ui_context_create();
		ImGui::SetCurrentContext(context);
		ui_fonts_build(ImGui::GetIO().Fonts, 1.0f, &fonts);
		ImGui::SetCurrentContext(nullptr);
		copy = ui_draw_copy_create();
	}
	~Bare()
	{
		ui_draw_copy_destroy(&copy);
		UiLockGuard lock;
		ImGui::SetCurrentContext(context);
		ui_context_destroy(&context);
		ImGui::SetCurrentContext(nullptr);
	}
	void frame(bool *changed = nullptr)
	{
		auto root = [](void *) {
			ImGui::SetNextWindowPos(ImVec2(0, 0));
			ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
			ImGui::Begin("BARE", nullptr, ImGuiWindowFlags_NoDecoration);
			ImGui::TextUnformatted("Hello");
			ImGui::End();
			return false;
		};
		ui_frame_run(&view, context, &fonts, &nav, &previous, &shared, copy, root, nullptr, changed);
	}
	UiView view{};
	UiFonts fonts{};
	ImGuiContext *context = nullptr;
	UiNav nav{}, previous{};
	UiShared shared{};
	UiDrawCopy *copy = nullptr;
};

template <typename F> double per_frame_us(F frame, int32_t frames)
{
	for (int32_t i = 0; i < 10; i++)
		frame();
	const auto start = Clock::now();
	for (int32_t i = 0; i < frames; i++)
		frame();
	return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / frames;
}

// A GL ES 2.0 window on the X display, or null (the reason printed).
struct Window {
	Window()
	{
		if (!getenv("DISPLAY")) {
			printf("gl: no DISPLAY (run under xvfb-run): skipped\n");
			return;
		}
		setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
		setenv("LP_NUM_THREADS", "0", 0);
		if (SDL_Init(SDL_INIT_VIDEO) != 0) {
			printf("gl: %s: skipped\n", SDL_GetError());
			return;
		}
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
		SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
		SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
		window = SDL_CreateWindow("ui bench", 0, 0, static_cast<int>(kWidth),
		                          static_cast<int>(kHeight), SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
		if (window) gl = SDL_GL_CreateContext(window);
		if (!gl || SDL_GL_MakeCurrent(window, gl) != 0) {
			printf("gl: %s: skipped\n", SDL_GetError());
			return;
		}
		graphics = graphics_create(GRAPHICS_API_OPENGL);
		if (!graphics || graphics->ops->init(&graphics->context, false) != 0) {
			printf("gl: the graphics object did not start: skipped\n");
			graphics_destroy(&graphics);
		}
	}
	~Window()
	{
		graphics_destroy(&graphics);
		if (gl) SDL_GL_DeleteContext(gl);
		if (window) SDL_DestroyWindow(window);
		if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
	}
	SDL_Window *window = nullptr;
	SDL_GLContext gl = nullptr;
	Graphics *graphics = nullptr;
};

struct LoopFigures {
	double cpu_percent;
	double drawn_per_second;
	uint64_t frames;
};

// Runs frame() every 1/60 s for the given time; each frame that reports a change is drawn and
// presented.
template <typename F>
LoopFigures paced_loop(Window &w, UiRenderer *renderer, ImGuiContext *context, ImageCache *images, F frame,
                       double seconds)
{
	const auto tick = std::chrono::microseconds(16667);
	const auto start = Clock::now();
	const double cpu_start = cpu_seconds();
	uint64_t drawn = 0, frames = 0;
	auto next = start;
	const GraphicsViewport viewport = {static_cast<uint32_t>(kWidth), static_cast<uint32_t>(kHeight)};
	while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
		SDL_Event event;
		while (SDL_PollEvent(&event)) {
		}
		bool changed = false;
		frame(&changed);
		frames++;
		if (images) image_cache_upkeep(images, w.graphics, VYR_Timestamp());
		if (changed) {
			w.graphics->ops->begin_frame(w.graphics->context, 0xff000000, &viewport);
			{
				UiLockGuard lock;
				ImGui::SetCurrentContext(context);
				ui_renderer_draw(renderer, ImGui::GetDrawData());
				ImGui::SetCurrentContext(nullptr);
			}
			w.graphics->ops->present(w.graphics->context);
			drawn++;
		}
		next += tick;
		std::this_thread::sleep_until(next);
	}
	const double wall = std::chrono::duration<double>(Clock::now() - start).count();
	return {100.0 * (cpu_seconds() - cpu_start) / wall, static_cast<double>(drawn) / wall, frames};
}

UiRenderer *renderer_for(ImGuiContext *context)
{
	UiLockGuard lock;
	ImGui::SetCurrentContext(context);
	UiRenderer *renderer = ui_renderer_create();
	ImGui::SetCurrentContext(nullptr);
	return renderer;
}

} // namespace

int main(int argc, char **argv)
{
	const double seconds = argc > 1 ? atof(argv[1]) : 30.0;
	{
		size_t size = 0;
		std::vector<uint8_t> rgba(32 * 32 * 4, 0x80);
		uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 32, 32, &size);
		avatar_png.assign(png, png + size);
		VYR_Free(png);
	}
	// A slot for every card, so that no avatar waits for one.
	VYR_ThreadPool *pool = VYR_ThreadPoolCreate(kWebMaxHosts + 8);
	ui_image_pool = pool;
	ui_fetch = fetch;
	const long rss_start = rss_kib();

	// Font atlas per scale.
	for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
		ImFontAtlas atlas;
		UiFonts fonts{};
		const auto start = Clock::now();
		const bool ok = ui_fonts_build(&atlas, scale, &fonts);
		const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		printf("font atlas at scale %.2f: %4d x %4d%s (limit 2048 x 2048), built in %.1f ms\n", scale,
		       atlas.TexWidth, atlas.TexHeight, ok ? "" : " FAILED", ms);
	}

	// The views end before the pool their image jobs run on.
	{
		Menus menus;
		Bare bare;
		if (!menus.fonts_ok) {
			printf("fonts did not build\n");
			return 1;
		}
		// Frame time: the root with 128 cards against a bare frame.
		const int32_t frames = 300;
		const double bare_us = per_frame_us([&] { bare.frame(); }, frames);
		const double menus_us = per_frame_us([&] { menus.frame(); }, frames);
		printf("ui_frame, computers page, 128 cards: %8.1f us; bare frame %6.1f us (%.1fx)\n",
		       menus_us, bare_us, bare_us > 0 ? menus_us / bare_us : 0.0);

		// Avatars: every card's avatar fetched and decoded. Only cards in sight are drawn, so
		// the display is made tall enough for all of them while they load.
		menus.view.window_h = 9000.0f;
		const auto wait_start = Clock::now();
		while (fetched.load() < kWebMaxHosts &&
		       std::chrono::duration<double>(Clock::now() - wait_start).count() < 20.0) {
			menus.frame();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		for (int32_t i = 0; i < 20; i++) {
			menus.frame();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		menus.view.window_h = kHeight;
		printf("avatars fetched: %d; RSS %ld KiB (at start %ld KiB, +%ld KiB)\n", fetched.load(),
		       rss_kib(), rss_start, rss_kib() - rss_start);

		// Allocations per idle frame: nothing moves, nothing arrives.
		for (int32_t i = 0; i < 10; i++)
			menus.frame();
		allocations = 0;
		counting = true;
		for (int32_t i = 0; i < frames; i++)
			menus.frame();
		counting = false;
		const uint64_t menu_allocations = allocations.load();
		allocations = 0;
		counting = true;
		for (int32_t i = 0; i < frames; i++)
			bare.frame();
		counting = false;
		printf("heap allocations per idle frame: menus %.2f, bare frame %.2f (target 0)\n",
		       static_cast<double>(menu_allocations) / frames,
		       static_cast<double>(allocations.load()) / frames);

		// Idle CPU and frames drawn on a GL window, the same pacing for both loops.
		{
			Window window;
			if (window.graphics) {
				UiRenderer *bare_renderer = renderer_for(bare.context);
				UiRenderer *menu_renderer = renderer_for(menus.context);
				if (bare_renderer && menu_renderer) {
					const LoopFigures b = paced_loop(
					        window, bare_renderer, bare.context, nullptr,
					        [&](bool *changed) {
						        bare.frame(changed);
						        *changed = true; // a bare loop draws every frame
					        },
					        seconds);
					menus.graphics = window.graphics;
					const LoopFigures m = paced_loop(
					        window, menu_renderer, menus.context, menus.view.images,
					        [&](bool *changed) { menus.frame(changed); }, seconds);
					printf("idle menus over %.0f s at 60 Hz pacing: CPU %.1f%%, %.1f "
					       "frames drawn/s (%llu "
					       "frames run)\n",
					       seconds, m.cpu_percent, m.drawn_per_second,
					       static_cast<unsigned long long>(m.frames));
					printf("bare ImGui + GL ES 2.0 loop, same pacing: CPU %.1f%%, %.1f "
					       "frames drawn/s; "
					       "menus/bare CPU %.2fx\n",
					       b.cpu_percent, b.drawn_per_second,
					       b.cpu_percent > 0 ? m.cpu_percent / b.cpu_percent : 0.0);
					image_cache_destroy(&menus.view.images, window.graphics);
					menus.view.images = image_cache_create(nullptr, ui_image_job_release);
					menus.graphics = nullptr;
				}
				UiLockGuard lock;
				ImGui::SetCurrentContext(bare.context);
				ui_renderer_destroy(&bare_renderer);
				ImGui::SetCurrentContext(menus.context);
				ui_renderer_destroy(&menu_renderer);
				ImGui::SetCurrentContext(nullptr);
			}
		}
	}
	ui_fetch = nullptr;
	ui_image_pool = nullptr;
	VYR_ThreadPoolDestroy(&pool, ui_image_job_release);
	printf("(one run on a shared machine)\n");
	return 0;
}
