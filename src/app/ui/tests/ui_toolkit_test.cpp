// The toolkit's foundations, headless: the scale rule, the embedded fonts and their atlas, label
// escaping, the navigation-input map and stick repetition, and the draw-data comparison that lets
// unchanged frames go undrawn.
#include "testing/ui_harness.h"
#include "ui/assets.h"

#include <gtest/gtest.h>
#include <vyr/crypto.h>
#include <vyr/memory.h>

#define STB_DEFINE
#define STB_NO_REGISTRY
#include <stb.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

using namespace tovrin::app;

namespace
{

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
	                                  std::istreambuf_iterator<char>());
}

TEST(UiScale, SizesRoundHalfAwayFromZeroAndBordersNeverVanish)
{
	struct Case {
		float scale, n, px, border;
	} cases[] = {
	        {1.0f, 16, 16, 1},  {1.5f, 3, 5, 2}, {1.25f, 2, 3, 1},   {1.25f, 6, 8, 1},
	        {2.0f, 68, 136, 2}, {0.4f, 1, 0, 1}, {1.75f, 10, 18, 2}, {1.5f, 5, 8, 2},
	};
	for (const Case &c : cases) {
		ui_scale = c.scale;
		EXPECT_EQ(ui_px(c.n), c.px) << "scale " << c.scale << " n " << c.n;
		EXPECT_EQ(ui_border(), c.border) << "scale " << c.scale;
	}
	ui_scale = 1.0f;
}

// The fonts are stored stb-compressed; unpacking them gives back the files in data/ byte for byte.
TEST(UiAssets, CompressedFontsRoundTripToTheirFiles)
{
	struct Case {
		const unsigned char *packed;
		unsigned int size;
		const char *file;
	} cases[] = {
	        {assets::font_regular, assets::font_regular_size, "fonts/SourceSansPro-Regular.ttf"},
	        {assets::font_bold, assets::font_bold_size, "fonts/SourceSansPro-Bold.ttf"},
	        {assets::font_light, assets::font_light_size, "fonts/SourceSansPro-Light.ttf"},
	        {assets::font_mono, assets::font_mono_size, "fonts/Inconsolata.otf"},
	        {assets::font_icons, assets::font_icons_size, "fonts/icons.ttf"},
	};
	for (const Case &c : cases) {
		const std::vector<unsigned char> original =
		        read_file(std::string(TOVRIN_SOURCE_DIR "/data/") + c.file);
		ASSERT_FALSE(original.empty()) << c.file;
		EXPECT_LT(c.size, original.size()) << c.file << " is stored compressed";
		std::vector<unsigned char> packed(c.packed, c.packed + c.size);
		const unsigned int length = stb_decompress_length(packed.data());
		ASSERT_EQ(length, original.size()) << c.file;
		std::vector<unsigned char> unpacked(length);
		ASSERT_EQ(stb_decompress(unpacked.data(), packed.data(), c.size), length) << c.file;
		EXPECT_TRUE(unpacked == original) << c.file;
	}
	std::vector<unsigned char> avatar = read_file(TOVRIN_SOURCE_DIR "/data/images/default-avatar.png");
	size_t size = 0;
	const uint8_t *stored = ui_default_avatar(&size);
	ASSERT_EQ(size, avatar.size());
	EXPECT_EQ(0, memcmp(stored, avatar.data(), size));
}

// Every stored picture is its file under data/images, byte for byte, and decodes to the size the
// screens draw it from.
TEST(UiAssets, StoredPicturesAreTheDataFilesAtTheirSourceSizes)
{
	struct Case {
		const unsigned char *bytes;
		unsigned int size;
		const char *file;
		uint32_t width, height;
	};
	const Case cases[] = {
	        {assets::default_avatar, assets::default_avatar_size, "default-avatar.png", 64, 64},
	        {assets::logo_wide, assets::logo_wide_size, "logo-wide.png", 520, 126},
	        {assets::logo_tall, assets::logo_tall_size, "logo.png", 362, 284},
	        {assets::background, assets::background_size, "background.png", 1920, 1080},
	        {assets::tour_0, assets::tour_0_size, "tour-0.png", 600, 600},
	        {assets::tour_1, assets::tour_1_size, "tour-1.png", 600, 600},
	        {assets::tour_2, assets::tour_2_size, "tour-2.png", 600, 600},
	        {assets::tour_3, assets::tour_3_size, "tour-3.png", 600, 600},
	        {assets::tour_4, assets::tour_4_size, "tour-4.png", 600, 600},
	        {assets::keyboard_gamepad, assets::keyboard_gamepad_size, "keyboard-gamepad.png", 733, 276},
	        {assets::busy_picture, assets::busy_picture_size, "busy.png", 220, 220},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.file);
		const std::vector<unsigned char> original =
		        read_file(std::string(TOVRIN_SOURCE_DIR "/data/images/") + c.file);
		ASSERT_EQ(c.size, original.size());
		EXPECT_EQ(0, memcmp(c.bytes, original.data(), c.size));
		uint32_t width = 0, height = 0;
		uint8_t *rgba = VYR_DecompressImage(c.bytes, c.size, &width, &height);
		ASSERT_NE(rgba, nullptr);
		EXPECT_EQ(width, c.width);
		EXPECT_EQ(height, c.height);
		VYR_Free(rgba);
	}
}

// Fifteen slots at the scale rule's sizes, the icon range complete where the program expects it,
// and an atlas that fits a 2048 x 2048 texture at every scale from 1 to 2.
TEST(UiFonts, AtlasHoldsEverySlotWithinTheTextureLimit)
{
	const float bases[UI_FONT_COUNT] = {12, 16, 20, 24, 32, 16, 20, 24, 28, 16, 20, 24, 68, 18, 16};
	for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
		SCOPED_TRACE(scale);
		ImFontAtlas atlas;
		UiFonts fonts{};
		ASSERT_TRUE(ui_fonts_build(&atlas, scale, &fonts));
		EXPECT_EQ(fonts.scale, scale);
		EXPECT_LE(atlas.TexWidth, 2048);
		EXPECT_LE(atlas.TexHeight, 2048);
		for (int32_t i = 0; i < UI_FONT_COUNT; i++) {
			ASSERT_NE(fonts.slot[i], nullptr) << "slot " << i;
			EXPECT_EQ(fonts.slot[i]->FontSize, roundf(scale * bases[i])) << "slot " << i;
		}
		// Icon slots and the merged slot carry all 86 glyphs; text slots the zero-width space.
		for (int32_t slot : {UI_FONT_ICON_12, UI_FONT_ICON_32, UI_FONT_REGULAR_18_ICONS}) {
			int32_t icons = 0;
			for (uint32_t cp = UI_ICON_FIRST; cp <= UI_ICON_LAST; cp++)
				if (fonts.slot[slot]->FindGlyphNoFallback(static_cast<ImWchar>(cp))) icons++;
			EXPECT_EQ(icons, 86) << "slot " << slot;
		}
		const ImFontGlyph *merged = fonts.slot[UI_FONT_REGULAR_18_ICONS]->FindGlyphNoFallback(0xEA18);
		ASSERT_NE(merged, nullptr);
		EXPECT_GE(merged->AdvanceX, roundf(scale * 24.0f));
		for (int32_t slot : {UI_FONT_REGULAR_20, UI_FONT_BOLD_20, UI_FONT_LIGHT_68}) {
			const ImFontGlyph *space = fonts.slot[slot]->FindGlyphNoFallback(0x200B);
			ASSERT_NE(space, nullptr) << "slot " << slot;
			EXPECT_EQ(space->AdvanceX, 0.0f) << "slot " << slot;
		}
		EXPECT_EQ(fonts.slot[UI_FONT_MONO_16]->FindGlyphNoFallback('A') != nullptr, true);
	}
}

TEST(UiFonts, RebuildOnlyWhenTheScaleMovesMoreThanAHundredth)
{
	struct Case {
		float built, now;
		bool stale;
	} cases[] = {
	        {0.0f, 1.0f, true},  {1.0f, 1.0f, false}, {1.0f, 1.005f, false}, {1.0f, 0.995f, false},
	        {1.0f, 1.02f, true}, {1.0f, 0.98f, true}, {2.0f, 1.5f, true},
	};
	for (const Case &c : cases) {
		UiFonts fonts{};
		fonts.scale = c.built;
		EXPECT_EQ(ui_fonts_stale(&fonts, c.now), c.stale) << c.built << " -> " << c.now;
	}
}

// Outside text shows in full and never decides an id.
TEST(UiLabels, EscapedTextShowsInFullAndKeepsIdsApart)
{
	UiHarness ui;
	ASSERT_TRUE(ui.fonts_ok);
	struct Case {
		const char *text;
		const char *escaped;
	} cases[] = {
	        {"plain", "plain"},
	        {"a##b", "a#\xe2\x80\x8b#b"},
	        {"###id", "#\xe2\x80\x8b#\xe2\x80\x8b#id"},
	        {"# single # marks", "# single # marks"},
	        {"", ""},
	        {nullptr, ""},
	};
	for (const Case &c : cases) {
		char out[64];
		EXPECT_STREQ(ui_escape_label(c.text, out, sizeof(out)), c.escaped)
		        << (c.text ? c.text : "(null)");
	}
	// Cut on whole characters: "é" is two bytes and is not split.
	char small[4];
	EXPECT_STREQ(ui_escape_label("ab\xc3\xa9", small, sizeof(small)), "ab");
	EXPECT_STREQ(ui_escape_label("a##", small, sizeof(small)), "a#");

	// Dear ImGui hides nothing of an escaped label, and "###" in two names no longer makes one id.
	ui.with_context([&] {
		ImGui::GetIO().DisplaySize = ImVec2(640, 480);
		ImGui::NewFrame();
		ImGui::Begin("probe");
		char first[64], second[64];
		ui_escape_label("Ann###x", first, sizeof(first));
		ui_escape_label("Bob###x", second, sizeof(second));
		EXPECT_NE(ImGui::GetID(first), ImGui::GetID(second));
		EXPECT_EQ(ImGui::GetID("Ann###x"), ImGui::GetID("Bob###x")) << "what escaping prevents";
		ImGui::PushFont(ui.fonts.slot[UI_FONT_REGULAR_20]);
		char shown[64];
		ui_escape_label("x##hidden", shown, sizeof(shown));
		const float hiding = ImGui::CalcTextSize(shown, nullptr, true).x;
		const float whole = ImGui::CalcTextSize(shown, nullptr, false).x;
		EXPECT_EQ(hiding, whole);
		EXPECT_GT(whole, ImGui::CalcTextSize("x", nullptr, false).x * 5);
		ImGui::PopFont();
		ImGui::End();
		ImGui::EndFrame();
		return 0;
	});
}

// Every one of Dear ImGui's 20 navigation slots receives exactly one of the view's 22 inputs; the two
// the toolkit reads from the keyboard itself are the ones left out.
TEST(UiInput, NavigationInputsMapByMeaning)
{
	std::set<int32_t> slots;
	int32_t unmapped = 0;
	for (int32_t i = 0; i < UI_NAV_COUNT; i++) {
		if (ui_nav_imgui_map[i] < 0) {
			unmapped++;
			continue;
		}
		EXPECT_TRUE(slots.insert(ui_nav_imgui_map[i]).second) << "input " << i;
	}
	EXPECT_EQ(static_cast<int32_t>(slots.size()), ImGuiNavInput_COUNT);
	EXPECT_EQ(unmapped, static_cast<int32_t>(UI_NAV_COUNT) - static_cast<int32_t>(ImGuiNavInput_COUNT));
	EXPECT_EQ(ui_nav_imgui_map[UI_NAV_KEY_MENU], -1);
	EXPECT_EQ(ui_nav_imgui_map[UI_NAV_KEY_TAB], -1);
	EXPECT_EQ(ui_nav_imgui_map[UI_NAV_DPAD_UP], ImGuiNavInput_DpadUp);
	EXPECT_EQ(ui_nav_imgui_map[UI_NAV_LSTICK_LEFT], ImGuiNavInput_LStickLeft);
}

// A held left stick presses at once, again after 400 ms, then every 50 ms; back in the dead zone it
// stops. The right stick sets the pending scroll.
TEST(UiInput, HeldStickRepeatsNavigationPresses)
{
	UiHarness ui;
	struct Step {
		float at_ms;
		int16_t x, y, right;
		int32_t press; // d-pad input pressed this frame, or -1
		float scroll;
	} steps[] = {
	        {0, 0, 20000, 0, UI_NAV_DPAD_DOWN, 0},
	        {100, 0, 20000, 0, -1, 0},
	        {399, 0, 20000, 0, -1, 0},
	        {400, 0, 20000, 0, UI_NAV_DPAD_DOWN, 0},
	        {449, 0, 20000, 0, -1, 0},
	        {450, 0, 20000, 0, UI_NAV_DPAD_DOWN, 0},
	        {500, 0, 20000, 0, UI_NAV_DPAD_DOWN, 0},
	        {520, 0, 5000, 0, -1, 0},
	        {530, -30000, 0, 0, UI_NAV_DPAD_LEFT, 0},
	        {600, 0, 0, -32767, -1, -50.0f},
	        {610, 0, 0, 7000, -1, 0},
	};
	const uint64_t start = 1000000;
	ui.with_context([&] {
		for (const Step &s : steps) {
			SCOPED_TRACE(s.at_ms);
			ui.view.left_x = s.x;
			ui.view.left_y = s.y;
			ui.view.right_y = s.right;
			ui_feed_input(&ui.view, start + static_cast<uint64_t>(s.at_ms * 1000));
			const ImGuiIO &io = ImGui::GetIO();
			for (int32_t d = UI_NAV_DPAD_LEFT; d <= UI_NAV_DPAD_DOWN; d++)
				EXPECT_EQ(io.NavInputs[ui_nav_imgui_map[d]], d == s.press ? 1.0f : 0.0f)
				        << "input " << d;
			EXPECT_EQ(ui.view.pending_scroll, s.scroll);
			ui_clear_frame_input(&ui.view);
		}
		return 0;
	});
	// Navigation switched off passes nothing on.
	ui.view.nav_enabled = false;
	ui.view.nav[UI_NAV_ACTIVATE] = 1.0f;
	ui.with_context([&] {
		ui_feed_input(&ui.view, start + 2000000);
		EXPECT_EQ(ImGui::GetIO().NavInputs[ImGuiNavInput_Activate], 0.0f);
		return 0;
	});
}

// An unchanged frame reports no change; a change in what is drawn, or a redraw mark, does. A frame
// run without a changed flag leaves the mark for the next frame that asks.
TEST(UiFrame, ReportsWhetherTheDrawDataChanged)
{
	UiHarness ui;
	std::string text = "first";
	const UiHarness::Root root = [&] {
		ImGui::Begin("w");
		ImGui::TextUnformatted(text.c_str());
		ImGui::End();
		return false;
	};
	bool changed = false;
	ui.frame(root, &changed);
	EXPECT_TRUE(changed) << "the first frame differs from nothing";
	for (int i = 0; i < 3; i++)
		ui.frame(root, &changed);
	EXPECT_FALSE(changed);
	text = "second";
	ui.frame(root, &changed);
	EXPECT_TRUE(changed);
	ui.frame(root, &changed);
	EXPECT_FALSE(changed);
	ui.frame(root, nullptr);
	EXPECT_TRUE(ui.view.redraw);
	ui.frame(root, &changed);
	EXPECT_TRUE(changed) << "the mark set by a frame without a flag";
	EXPECT_FALSE(ui.view.redraw);
	ui.frame(root, &changed);
	EXPECT_FALSE(changed);
}

// The frame publishes the view, fonts, words and shared record to the widgets and withdraws them
// afterwards, giving back the words as the frame left them.
TEST(UiFrame, PublishesForTheFrameOnly)
{
	UiHarness ui(1.5f);
	ui.nav = {UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU};
	bool seen = false;
	ui.frame([&] {
		seen = ui_view == &ui.view && ui_shared == &ui.shared && ui_scale == 1.5f &&
		       ui_font(UI_FONT_BOLD_20) == ui.fonts.slot[UI_FONT_BOLD_20] &&
		       ui_nav.page == (UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT);
		ui_nav = {UI_PAGE_CONSOLE, UI_MODE_MENU};
		return true;
	});
	EXPECT_TRUE(seen);
	EXPECT_TRUE(ui.last_result);
	EXPECT_EQ(ui.nav.page, UI_PAGE_CONSOLE);
	EXPECT_EQ(ui_view, nullptr);
	EXPECT_EQ(ui_shared, nullptr);
	for (int32_t i = 0; i < UI_FONT_COUNT; i++)
		EXPECT_EQ(ui_font(static_cast<UiFont>(i)), nullptr);
	EXPECT_TRUE(ui_nav_shows(&ui.nav, UI_PAGE_CONSOLE));
	const UiNav settings = {UI_PAGE_SETTINGS | UI_SETTINGS_HOTKEYS, UI_MODE_MENU};
	EXPECT_TRUE(ui_nav_shows(&settings, UI_PAGE_SETTINGS | UI_SETTINGS_HOTKEYS));
	EXPECT_FALSE(ui_nav_shows(&settings, UI_PAGE_SETTINGS | UI_SETTINGS_GAMEPAD));
	const UiNav login = {UI_PAGE_COMPUTERS, UI_MODE_LOGIN};
	EXPECT_FALSE(ui_nav_shows(&login, UI_PAGE_COMPUTERS));
}

} // namespace
