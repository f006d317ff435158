// test-labels: integration
// test-resource-lock: app-gl-display
// The graphics object, the UI renderer and the image texture cache in a real GL ES 2.0 context:
// an SDL window on a private Xvfb display, drawn by Mesa's software rasteriser.
#include "gl_display.h"

#include "graphics/graphics.h"
#include "ui/ui.h"

#include "vyr/memory.h"
#include "vyr/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

// Sets the window, viewport and read-back size. The probes index the 800 × 600 pixel buffer with
// these values.
constexpr int kWidth = 800, kHeight = 600;

// Holds the arguments of the last call to the graphics report hook. Tests clear last_report with
// {} before each check, so an earlier report cannot match.
struct Report {
	std::string function, call;
	int32_t line = 0, result = 0, level = 0;
};
Report last_report;

// The first argument is ignored. Each call overwrites the previous report.
void record_report(const char *, const char *function, int32_t line, const char *call, int32_t result,
                   int32_t level)
{
	last_report = {function, call, line, result, level};
}

class GlPresentation : public testing::Test
{
      protected:
	// The hook is set before graphics_create, so an init failure lands in last_report and is
	// printed with the assertion. The context must be current before init, because init fails
	// without one, as the next test shows.
	void SetUp() override
	{
		std::string why;
		if (!gl_test::display(&why)) GTEST_SKIP() << why;
		window_ = SDL_CreateWindow("gl test", 0, 0, kWidth, kHeight,
		                           SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
		ASSERT_NE(window_, nullptr) << SDL_GetError();
		gl_ = SDL_GL_CreateContext(window_);
		ASSERT_NE(gl_, nullptr) << SDL_GetError();
		ASSERT_EQ(SDL_GL_MakeCurrent(window_, gl_), 0);
		graphics_set_report(record_report);
		graphics_ = graphics_create(GRAPHICS_API_OPENGL);
		ASSERT_NE(graphics_, nullptr);
		ASSERT_EQ(graphics_->ops->init(&graphics_->context, false), 0)
		        << last_report.call << " at line " << last_report.line << ": " << SDL_GetError();
	}
	// This also runs after a skipped or failed SetUp, so each release is guarded or takes a
	// pointer it can check. The context is released from current before it is deleted.
	void TearDown() override
	{
		graphics_destroy(&graphics_);
		graphics_set_report(nullptr);
		if (gl_) {
			SDL_GL_MakeCurrent(window_, nullptr);
			SDL_GL_DeleteContext(gl_);
		}
		if (window_) SDL_DestroyWindow(window_);
	}
	SDL_Window *window_ = nullptr;
	SDL_GLContext gl_ = nullptr;
	Graphics *graphics_ = nullptr;
};

// The table is the "opengl" api's, in its order; init refuses without a current context and
// reports where.
TEST_F(GlPresentation, GraphicsObjectTableAndInit)
{
	EXPECT_STREQ(graphics_->name, "opengl");
	EXPECT_EQ(graphics_->api, GRAPHICS_API_OPENGL);
	const GraphicsOps &ops = graphics_opengl_table.ops;
	EXPECT_EQ(ops.init, graphics_opengl_init);
	// The table's unused slot is expected to be empty.
	EXPECT_EQ(ops.unused, nullptr);
	EXPECT_EQ(ops.destroy, graphics_opengl_destroy);
	EXPECT_EQ(ops.begin_frame, graphics_opengl_begin_frame);
	EXPECT_FALSE(ops.present_skip(graphics_->context));
	EXPECT_EQ(ops.present, graphics_opengl_present);
	EXPECT_EQ(ops.view_hook(graphics_->context), 0);
	EXPECT_EQ(ops.texture_create, graphics_opengl_texture_create);
	EXPECT_EQ(ops.texture_destroy, graphics_opengl_texture_destroy);
	EXPECT_EQ(ops.device(graphics_->context), nullptr);
	EXPECT_EQ(ops.device_context(graphics_->context), nullptr);
	// An api value outside the enum gives no object.
	EXPECT_EQ(graphics_create(static_cast<GraphicsApi>(7)), nullptr);

	SDL_GL_MakeCurrent(window_, nullptr);
	GraphicsContext *context = nullptr;
	last_report = {};
	EXPECT_EQ(graphics_opengl_init(&context, true), GRAPHICS_INIT_FAILED);
	EXPECT_EQ(context, nullptr);
	EXPECT_EQ(last_report.function, "graphics_opengl_init");
	EXPECT_EQ(last_report.call, "SDL_GL_GetCurrentContext");
	EXPECT_EQ(last_report.line, 44);
	EXPECT_EQ(last_report.level, 12);
	SDL_GL_MakeCurrent(window_, gl_);

	// Without swap control (as on this virtual display) the interval is reported, not fatal.
	last_report = {};
	const bool paced = SDL_GL_SetSwapInterval(1) == 0;
	ASSERT_EQ(graphics_opengl_init(&context, true), 0);
	EXPECT_NE(context, nullptr);
	EXPECT_EQ(last_report.call, paced ? "" : "SDL_GL_SetSwapInterval");
	EXPECT_EQ(last_report.line, paced ? 0 : 50);
	// Destroy clears the caller's pointer.
	graphics_opengl_destroy(&context);
	EXPECT_EQ(context, nullptr);
}

// A UI frame drawn through the renderer: the probed pixels show the palette where the widgets
// are and the cleared layer elsewhere, and the GL state the renderer touched is back as it was.
TEST_F(GlPresentation, RendererDrawsAUiFrame)
{
	ImGuiContext *imgui = nullptr;
	UiFonts fonts{};
	{
		// The lock guard is held while the ImGui context is created and the fonts are built at
		// scale 1.
		UiLockGuard lock;
		imgui = ui_context_create();
		ImGui::SetCurrentContext(imgui);
		ASSERT_TRUE(ui_fonts_build(ImGui::GetIO().Fonts, 1.0f, &fonts));
	}
	UiRenderer *renderer = ui_renderer_create();
	ASSERT_NE(renderer, nullptr);
	// The atlas TexID equals the renderer's font texture, so draw commands that use the atlas bind
	// that texture.
	EXPECT_NE(ui_renderer_font_texture(renderer), 0u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(ImGui::GetIO().Fonts->TexID),
	          ui_renderer_font_texture(renderer));

	UiView view{};
	view.scale = 1.0f;
	view.window_w = kWidth;
	view.window_h = kHeight;
	// Places the pointer well outside the window.
	view.mouse_x = view.mouse_y = -1000;
	UiNav nav{}, previous{};
	UiShared shared{};
	UiDrawCopy *copy = ui_draw_copy_create();
	struct Frame {
		static bool root(void *)
		{
			ImGui::SetNextWindowPos(ImVec2(0, 0));
			ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
			// A transparent window background leaves the cleared layer visible around the widgets.
			ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::transparent);
			ImGui::Begin("ROOT", nullptr, ImGuiWindowFlags_NoDecoration);
			// Fills 400–500 × 50–150. The probe at (450, 100) lies inside it.
			ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(400, 50), ImVec2(500, 150),
			                                          colour::panel);
			ImGui::SetCursorScreenPos(ImVec2(100, 100));
			ui_primary_button("Connect", false, 200);
			ImGui::SetCursorScreenPos(ImVec2(100, 200));
			ui_button("Later", UI_BUTTON_TRANSLUCENT, false, 200);
			// Every glyph of the icon font, eighteen to a row.
			ImGui::PushFont(ui_font(UI_FONT_ICON_32));
			// Code points with no glyph are skipped, and their cells stay empty.
			for (uint32_t cp = UI_ICON_FIRST; cp <= UI_ICON_LAST; cp++) {
				const uint32_t i = cp - UI_ICON_FIRST;
				if (!ImGui::GetFont()->FindGlyphNoFallback(static_cast<ImWchar>(cp)))
					continue;
				// This is the three-byte UTF-8 form, valid for code points 0x800–0xFFFF. For
				// example, 0xEA08 becomes EE A8 88.
				const char glyph[4] = {static_cast<char>(0xe0 | (cp >> 12)),
				                       static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
				                       static_cast<char>(0x80 | (cp & 0x3f)), 0};
				// Cells are 40 px wide and 48 px high, eighteen to a row, starting at (40, 300).
				// Index 20 lands at (120, 348).
				ImGui::SetCursorScreenPos(
				        ImVec2(40.0f + 40.0f * (i % 18), 300.0f + 48.0f * (i / 18)));
				ImGui::TextUnformatted(glyph);
			}
			ImGui::PopFont();
			ImGui::End();
			ImGui::PopStyleColor();
			return false;
		}
	};
	bool changed = false;
	ui_frame_run(&view, imgui, &fonts, &nav, &previous, &shared, copy, Frame::root, nullptr, &changed);

	// Something of the caller's to keep: a program, a texture, blending on, scissor off.
	GLuint own_texture = 0;
	glGenTextures(1, &own_texture);
	glBindTexture(GL_TEXTURE_2D, own_texture);
	glEnable(GL_BLEND);
	glDisable(GL_SCISSOR_TEST);
	glBlendFunc(GL_ONE, GL_ZERO);

	const GraphicsViewport viewport = {kWidth, kHeight};
	ASSERT_EQ(graphics_->ops->begin_frame(graphics_->context, 0xffffffff, &viewport), 0);
	{
		UiLockGuard lock;
		ImGui::SetCurrentContext(imgui);
		// The draw data is read under the same lock that guards the ImGui context.
		ui_renderer_draw(renderer, ImGui::GetDrawData());
	}
	// read_pixels flips GL's bottom-up rows, so y counts from the top, as in ImGui coordinates.
	const std::vector<uint8_t> pixels = gl_test::read_pixels(kWidth, kHeight);
	gl_test::save_png("ui_renderer_frame.png", pixels, kWidth, kHeight);
	// Returns the RGBA bytes at offset 4 × (y × 800 + x).
	auto at = [&](int x, int y) { return &pixels[(static_cast<size_t>(y) * kWidth + x) * 4]; };
	struct Probe {
		int x, y;
		ImU32 colour; // 0xAABBGGRR; alpha is not compared
		const char *what;
	} probes[] = {
	        {110, 104, colour::blue, "primary button face"},
	        {450, 100, colour::panel, "panel rectangle"},
	        {785, 590, 0, "cleared layer"},
	        {20, 20, 0, "cleared layer"},
	};
	// Unpacks the ImU32 low byte first, giving red, green, then blue, and allows a difference of 2
	// per channel.
	for (const Probe &p : probes) {
		const uint8_t *px = at(p.x, p.y);
		EXPECT_NEAR(px[0], p.colour & 0xff, 2) << p.what;
		EXPECT_NEAR(px[1], (p.colour >> 8) & 0xff, 2) << p.what;
		EXPECT_NEAR(px[2], (p.colour >> 16) & 0xff, 2) << p.what;
	}
	EXPECT_EQ(at(20, 20)[3], 0) << "the layer stays transparent where nothing is drawn";
	// Each of the font's 86 icons puts white ink in its cell; the six empty code points stay dark.
	int inked = 0;
	// The range holds 92 indices. Each cell's 36 × 44 block is scanned until a pixel with red and
	// green above 200 is found.
	for (uint32_t i = 0; i <= UI_ICON_LAST - UI_ICON_FIRST; i++) {
		const int x0 = 40 + 40 * static_cast<int>(i % 18), y0 = 300 + 48 * static_cast<int>(i / 18);
		bool ink = false;
		for (int y = y0; y < y0 + 44 && !ink; y++)
			for (int x = x0; x < x0 + 36 && !ink; x++)
				ink = at(x, y)[0] > 200 && at(x, y)[1] > 200;
		inked += ink ? 1 : 0;
	}
	EXPECT_EQ(inked, 86);
	// 0xEA08 − 0xEA02 = 6, so the cell starts at x = 40 + 240 = 280. y = 320 lies in the first
	// row, 300–348.
	const int empty_cell_x = 40 + 40 * (0xEA08 - 0xEA02);
	EXPECT_LT(at(empty_cell_x + 16, 320)[0], 20) << "U+EA08 has no glyph";
	// The translucent button is white 30% over the transparent layer: grey on black.
	const uint8_t *later = at(110, 204);
	// 249 × 77 / 255 = 75 in integer division, allowed to differ by 3.
	EXPECT_NEAR(later[0], 0xf9 * 0x4d / 255, 3);

	// Reads back the state set before drawing. Each value must match what the caller set.
	GLint texture = 0, src = 0, scissor = 1;
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
	glGetIntegerv(GL_BLEND_SRC_RGB, &src);
	scissor = glIsEnabled(GL_SCISSOR_TEST);
	EXPECT_EQ(static_cast<GLuint>(texture), own_texture);
	EXPECT_EQ(src, GL_ONE);
	EXPECT_EQ(scissor, GL_FALSE);
	EXPECT_TRUE(glIsEnabled(GL_BLEND));
	EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
	// Presents only after the read-back, so the checks see the drawn frame.
	graphics_->ops->present(graphics_->context);

	glDeleteTextures(1, &own_texture);
	ui_draw_copy_destroy(&copy);
	ui_renderer_destroy(&renderer);
	EXPECT_EQ(renderer, nullptr);
	// The lock stays held until the end of the scope, covering the context's destruction.
	UiLockGuard lock;
	ui_context_destroy(&imgui);
}

TEST_F(GlPresentation, TexturesAreMadeAndDeleted)
{
	// Four pixels: red, green, blue and white.
	const uint8_t rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
	GraphicsTexture texture = 0;
	ASSERT_EQ(graphics_->ops->texture_create(graphics_->context, rgba, 2, 2, &texture), 0);
	ASSERT_NE(texture, 0u);
	EXPECT_TRUE(glIsTexture(texture));
	GLint wrap = 0, filter = 0;
	glBindTexture(GL_TEXTURE_2D, texture);
	glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
	glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
	EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
	EXPECT_EQ(filter, GL_LINEAR);
	const GraphicsTexture name = texture;
	// Deletes the GL name and zeroes the handle, which makes the second call below a no-op.
	graphics_->ops->texture_destroy(graphics_->context, &texture);
	EXPECT_EQ(texture, 0u);
	EXPECT_FALSE(glIsTexture(name));
	graphics_->ops->texture_destroy(graphics_->context, &texture); // zero: nothing to do
}

// Pending pixels become textures; downloads not drawn for a second and anything not drawn for a
// day are released, with their textures.
TEST_F(GlPresentation, ImageCacheMakesTexturesAndEvictsByLastUse)
{
	// Cases: downloads kept at 999 ms idle and dropped at 1001 ms show a one-second limit. Static
	// images kept at 86,399,000 ms and dropped at 86,400,001 ms show a one-day limit. Four of the
	// six cases survive.
	ImageCache *cache = image_cache_create(nullptr, nullptr);
	const uint64_t now = 500'000'000'000ull; // µs, more than a day after zero
	struct Case {
		const char *key;
		bool download;
		double idle_ms;
		bool kept;
	} cases[] = {
	        {"https://cdn/a", true, 999, true},     {"https://cdn/b", true, 1001, false},
	        {"static-1", false, 5000, true},        {"static-2", false, 86'399'000, true},
	        {"static-3", false, 86'400'001, false}, {"https://cdn/c", true, 0, true},
	};
	std::vector<GraphicsTexture> textures;
	for (const Case &c : cases) {
		UiImage *image = image_cache_add(cache, c.key);
		image->request = c.download ? 1 : 0;
		image->pixels = static_cast<uint8_t *>(VYR_Alloc(4 * 4 * 4, 1));
		image->pixels_w = image->pixels_h = 4;
		// Converts idle milliseconds to microseconds before now. For example, 999 ms sets last_use
		// 999,000 µs earlier.
		image->last_use = now - static_cast<uint64_t>(c.idle_ms * 1000);
	}
	image_cache_upkeep(cache, graphics_, now);
	EXPECT_EQ(image_cache_count(cache), 4u);
	for (const Case &c : cases) {
		UiImage *image = image_cache_get(cache, c.key);
		EXPECT_EQ(image != nullptr, c.kept) << c.key;
		if (!image) continue;
		// After upload, the pending pixels are freed and the pointer is cleared.
		EXPECT_EQ(image->pixels, nullptr) << c.key;
		EXPECT_TRUE(glIsTexture(image->texture)) << c.key;
		textures.push_back(image->texture);
	}
	// New pixels replace the texture.
	UiImage *a = image_cache_get(cache, "https://cdn/a");
	const GraphicsTexture old = a->texture;
	a->pixels = static_cast<uint8_t *>(VYR_Alloc(4 * 4 * 4, 1));
	// last_use is set to now, so the second upkeep cannot evict this entry.
	a->last_use = now;
	image_cache_upkeep(cache, graphics_, now);
	EXPECT_NE(a->texture, 0u);
	// The old name is either deleted or reused as the new texture.
	EXPECT_FALSE(glIsTexture(old) && old != a->texture);

	// Destroy needs the graphics object to delete the textures. Afterwards every recorded texture
	// except the possibly reused old name must be gone.
	image_cache_destroy(&cache, graphics_);
	EXPECT_EQ(cache, nullptr);
	for (GraphicsTexture texture : textures)
		if (texture != old) {
			EXPECT_FALSE(glIsTexture(texture));
		}
}

} // namespace
