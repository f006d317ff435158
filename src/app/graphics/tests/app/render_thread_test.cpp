// test-labels: integration threads
// test-resource-lock: app-gl-display
// The render thread of a view on a real window of a private Xvfb display: it makes its GL context,
// draws UI frames through the screens' hook, publishes the view metrics, and ends when the main
// loop asks (its flag, the running flag, a result) or when the graphics cannot start.
#include "gl_display.h"

#include "graphics/graphics.h"
#include "main/app.h"
#include "main/config.h"
#include "main/image_fetch.h"
#include "main/session.h"
#include "ui/ui.h"
#include "window/window.h"

#include "service.h"
#include "web/web.h"

#include "vyr/containers.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

std::atomic<int> roots_made{0};
std::atomic<int> roots_freed{0};
std::atomic<int> frames{0};

int root_object = 0;

void *make_root(const ViewHandle *)
{
	roots_made++;
	return &root_object;
}

void free_root(void *root)
{
	EXPECT_EQ(root, &root_object);
	roots_freed++;
}

bool draw_root(void *)
{
	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
	ImGui::Begin("ROOT", nullptr, ImGuiWindowFlags_NoDecoration);
	ui_primary_button("Connect", false, 200);
	ImGui::End();
	return false;
}

bool frame(UiView *view, const ViewHandle *, void *, void *imgui, const UiFonts *fonts, bool *changed)
{
	static UiNav nav{}, previous{};
	static UiShared shared{};
	frames++;
	ui_frame_run(view, static_cast<ImGuiContext *>(imgui), fonts, &nav, &previous, &shared, nullptr,
	             draw_root, nullptr, changed);
	return false;
}

UiShared *no_shared(void *)
{
	return nullptr;
}

const RenderUi hooks = {make_root, free_root, frame, no_shared};

enum class Stop { Flag, Running, Result, GraphicsFailure };

// A view whose render thread runs on a window of the private display.
class RenderView : public testing::Test
{
      protected:
	void start(bool gl, const RenderUi *ui = &hooks)
	{
		std::string why;
		if (!gl_test::display(&why)) GTEST_SKIP() << why;
		if (!SDL_WasInit(SDL_INIT_VIDEO)) {
			// The previous case's SDL_Quit may still be closing its X connection.
			ASSERT_TRUE(wait_until([] { return gl_test::init_video(); }, 5000)) << SDL_GetError();
		}
		roots_made = roots_freed = frames = 0;
		main_render_set_ui(ui);
		ctx_ = new AppContext();
		ctx_->settings = settings_;
		ctx_->settings_lock = settings_lock_;
		ctx_->window = window_context_create(0);
		const uint32_t gl_flag = gl ? SDL_WINDOW_OPENGL : 0;
		ctx_->window->slots[0].window =
		        SDL_CreateWindow("render", 0, 0, 640, 400, SDL_WINDOW_SHOWN | gl_flag);
		ASSERT_NE(ctx_->window->slots[0].window, nullptr) << SDL_GetError();
		flag_set(&ctx_->running, 1);
		ctx_->views[0].events = VYR_QueueCreate(APP_EVENT_SLOTS, APP_EVENT_BYTES);
		ctx_->views[0].render_running = 1;
		auto *handle = static_cast<ViewHandle *>(VYR_Alloc(1, sizeof(ViewHandle)));
		handle->ctx = ctx_;
		handle->index = 0;
		ctx_->views[0].render_thread = VYR_ThreadCreate(main_render_init, handle);
	}
	void TearDown() override
	{
		main_render_set_ui(nullptr);
		if (!ctx_) return;
		ctx_->views[0].render_running = 0;
		VYR_ThreadDestroy(&ctx_->views[0].render_thread);
		session_view_free(&ctx_->views[0]);
		VYR_QueueDestroy(&ctx_->views[0].events);
		window_destroy(&ctx_->window); // ends SDL's video too
		delete ctx_;
	}
	AppContext *ctx_ = nullptr;
	Settings *settings_ = nullptr; // with its lock, handed to the context before the thread starts
	VYR_Mutex *settings_lock_ = nullptr;
};

class RenderThread : public RenderView, public testing::WithParamInterface<Stop>
{
      protected:
	void SetUp() override { start(GetParam() != Stop::GraphicsFailure); }
};

TEST_P(RenderThread, DrawsUntilAskedToEnd)
{
	const Stop stop = GetParam();
	if (stop == Stop::GraphicsFailure) {
		// A window without GL: no context, the graphics cannot start, the application is asked to
		// end.
		ASSERT_TRUE(wait_until([&] { return ctx_->views[0].render_running.load() == 0; }));
		EXPECT_EQ(flag_get(&ctx_->running), 0);
		EXPECT_EQ(frames.load(), 0);
		EXPECT_EQ(VYR_ThreadDestroy(&ctx_->views[0].render_thread), 0);
		return;
	}
	ASSERT_TRUE(wait_until([&] { return frames.load() >= 3; }));
	const ViewMetrics metrics = ctx_->views[0].metrics.read();
	EXPECT_EQ(metrics.window_w, 640);
	EXPECT_EQ(metrics.window_h, 400);
	EXPECT_FLOAT_EQ(metrics.scale, 1.0f);
	EXPECT_EQ(roots_made.load(), 1);
	EXPECT_NE(ctx_->window->slots[0].gl, nullptr) << "the thread made the view's context";

	switch (stop) {
	case Stop::Flag:
		ctx_->views[0].render_running = 0;
		break;
	case Stop::Running:
		flag_set(&ctx_->running, 0);
		break;
	case Stop::Result:
		flag_set(&ctx_->result, 1);
		break;
	case Stop::GraphicsFailure:
		break;
	}
	ASSERT_TRUE(wait_until([&] { return ctx_->views[0].render_running.load() == 0; }));
	EXPECT_EQ(VYR_ThreadDestroy(&ctx_->views[0].render_thread), 0);
	EXPECT_EQ(roots_freed.load(), 1);
}

// A reset asked while the thread runs makes a new context and keeps drawing with the same root.
TEST_F(RenderView, SurvivesGraphicsResets)
{
	start(true);
	if (IsSkipped() || HasFatalFailure()) return;
	ASSERT_TRUE(wait_until([&] { return frames.load() >= 2; }));
	for (int i = 0; i < 2; i++) {
		ctx_->window->slots[0].reset = 1;
		ASSERT_TRUE(wait_until([&] { return ctx_->window->slots[0].reset.load() == 0; }));
		const int before = frames.load();
		ASSERT_TRUE(wait_until([&] { return frames.load() > before + 2; }));
	}
	EXPECT_EQ(roots_made.load(), 1);
	EXPECT_EQ(flag_get(&ctx_->running), 1);
}

// ---- avatars ----

std::atomic<uint32_t> avatar_user{0};
std::atomic<uint32_t> missing_user{0};
std::atomic<bool> avatar_loaded{false};
std::atomic<bool> missing_fell_back{false};

// Draws the seeded user's avatar and one of a user without a picture, and records whether each
// texture is still the stored default avatar.
bool draw_avatars(void *)
{
	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
	ImGui::Begin("ROOT", nullptr, ImGuiWindowFlags_NoDecoration);
	size_t size = 0;
	const uint8_t *stored = ui_default_avatar(&size);
	const ImTextureID fallback = ui_stored_texture(stored, size, 0, 0);
	const ImTextureID avatar = ui_avatar_texture(avatar_user.load(), 32.0f);
	const ImTextureID missing = ui_avatar_texture(missing_user.load(), 32.0f);
	ImGui::Image(avatar, ImVec2(32, 32));
	ImGui::Image(missing, ImVec2(32, 32));
	if (avatar && fallback && avatar != fallback) avatar_loaded = true;
	if (avatar_loaded && missing && missing == fallback) missing_fell_back = true;
	ImGui::End();
	return false;
}

bool avatar_frame(UiView *view, const ViewHandle *, void *, void *imgui, const UiFonts *fonts, bool *changed)
{
	static UiNav nav{}, previous{};
	static UiShared shared{};
	frames++;
	ui_frame_run(view, static_cast<ImGuiContext *>(imgui), fonts, &nav, &previous, &shared, nullptr,
	             draw_avatars, nullptr, changed);
	return false;
}

const RenderUi avatar_hooks = {make_root, free_root, avatar_frame, no_shared};

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The loaders the application attaches to its web pool fetch the avatar from the service's image
// host named by the settings, and the render thread turns it into a texture; a user without a
// picture keeps the stored default.
TEST_F(RenderView, AvatarFromTheImageHostReachesTheCache)
{
	tovrin_test::InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	const uint32_t user = service.add_user("ava", "ava@example.test", "password-123");
	ASSERT_NE(user, 0u);
	std::vector<uint8_t> rgba(48 * 48 * 4, 0x5a);
	size_t png_size = 0;
	uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 48, 48, &png_size);
	ASSERT_NE(png, nullptr);
	ASSERT_EQ(tovrin_service_put_image(service.get(), "avatar", std::to_string(user).c_str(), png,
	                                   png_size),
	          0);
	VYR_Free(png);
	avatar_user = user;
	missing_user = user + 1000;
	avatar_loaded = missing_fell_back = false;

	const std::string ca = read_text(service.ca_path());
	WebPool *pool = web_pool_create(0, ca.data(), ca.size());
	ASSERT_NE(pool, nullptr);
	app_images_attach(pool);
	Settings settings{};
	snprintf(settings.cdn_host, sizeof settings.cdn_host, "127.0.0.1");
	settings.cdn_port = service.port();
	VYR_Mutex *lock = VYR_MutexCreate();

	settings_ = &settings;
	settings_lock_ = lock;
	start(true, &avatar_hooks);
	if (!IsSkipped() && !HasFatalFailure()) {
		EXPECT_TRUE(wait_until([] { return avatar_loaded.load(); }, 15000));
		EXPECT_TRUE(wait_until([] { return missing_fell_back.load(); }, 15000));
	}
	// The render thread ends (and its cache lets go of its loaders) before the loaders go.
	if (ctx_) {
		ctx_->views[0].render_running = 0;
		VYR_ThreadDestroy(&ctx_->views[0].render_thread);
		ctx_->settings = nullptr;
		ctx_->settings_lock = nullptr;
	}
	app_images_attach(nullptr);
	EXPECT_EQ(ui_image_pool, nullptr);
	EXPECT_EQ(ui_fetch, nullptr);
	web_pool_destroy(&pool);
	VYR_MutexDestroy(&lock);
}

INSTANTIATE_TEST_SUITE_P(Stops, RenderThread,
                         testing::Values(Stop::Flag, Stop::Running, Stop::Result, Stop::GraphicsFailure));

} // namespace
