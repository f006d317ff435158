// The widgets, driven headless through the harness: clicks by label, colours as drawn, popup
// placement, the copy/paste menu, the settings tab's link, and the image sources' loader jobs.
// test-labels: unit threads
#include "testing/ui_harness.h"
#include "wait.h"

#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

using namespace tovrin::app;
using tovrin_test::wait_until;

namespace
{

// The widgets live in one full-display window, as in the root window.
bool in_window(const std::function<void()> &body)
{
	// Position and size are set before `Begin`, so the window covers the whole display at every
	// frame.
	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
	ImGui::Begin("ROOT", nullptr,
	             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
	                     ImGuiWindowFlags_NoBringToFrontOnFocus);
	body();
	ImGui::End();
	// Returns false so that a root can return `in_window(...)` directly as its frame result.
	return false;
}

// A linear search over the colours that `colours_in` collected.
bool has(const std::vector<ImU32> &colours, ImU32 colour)
{
	return std::find(colours.begin(), colours.end(), colour) != colours.end();
}

TEST(UiButton, StylesAndStatesDrawTheirColoursAndDisabledNeverClicks)
{
	struct Case {
		int32_t style;
		bool disabled;
		// A value of 0 makes the test skip that colour check, since a transparent fill leaves no
		// colour to find.
		ImU32 face;  // a fill drawn while the pointer is away (0: transparent)
		ImU32 hover; // the fill while hovered (0: transparent)
		ImU32 text;
	} cases[] = {
	        {UI_BUTTON_PRIMARY, false, colour::blue, colour::blue_hover, colour::white},
	        {UI_BUTTON_PRIMARY, true, colour::grey_face, colour::grey_face, colour::grey_text},
	        {UI_BUTTON_OUTLINE, false, 0, colour::white15, colour::white},
	        {UI_BUTTON_OUTLINE, true, 0, 0, colour::white15},
	        {UI_BUTTON_TRANSLUCENT, false, colour::white30, colour::white45, colour::white},
	        {UI_BUTTON_TRANSLUCENT, true, 0, 0, colour::white15},
	};
	// Each case gets a new harness, so hover and press state from one case never carries into the
	// next.
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "style " << c.style << " disabled " << c.disabled);
		UiHarness ui;
		int clicks = 0;
		const UiHarness::Root root = [&] {
			return in_window([&] {
				ImGui::SetCursorPos(ImVec2(100, 100));
				if (ui_button("Connect", c.style, c.disabled, 200)) clicks++;
			});
		};
		// One frame is drawn first, so the widget log holds the button before `find` and `click`
		// read it.
		ui.frame(root);
		const UiWidgetRecord *button = ui.find("Connect");
		ASSERT_NE(button, nullptr);
		EXPECT_EQ(button->enabled, !c.disabled);
		// At scale 1, the button is exactly as wide as the 200 it was given.
		EXPECT_EQ(button->max.x - button->min.x, 200.0f);
		const std::vector<ImU32> away = ui.colours_in(button->min, button->max);
		if (c.face) {
			EXPECT_TRUE(has(away, c.face));
		}
		EXPECT_TRUE(has(away, c.text));
		// `click` runs three frames (hover, press, release). An enabled button counts one click,
		// and a disabled one counts none.
		ASSERT_TRUE(ui.click("Connect", root));
		EXPECT_EQ(clicks, c.disabled ? 0 : 1);
		// Still under the pointer: the hovered face.
		const std::vector<ImU32> hovered = ui.colours_in(button->min, button->max);
		// The pointer stays over the button after the click, so the last frame drew the hovered
		// fill.
		if (c.hover) {
			EXPECT_TRUE(has(hovered, c.hover));
		}
	}
}

TEST(UiCheckbox, DisabledBoxShowsTheValueButNeverChangesIt)
{
	for (bool disabled : {false, true}) {
		SCOPED_TRACE(disabled);
		UiHarness ui;
		bool value = false;
		int changes = 0;
		const UiHarness::Root root = [&] {
			return in_window([&] {
				if (ui_checkbox("Remember me", &value, disabled)) changes++;
			});
		};
		ui.frame(root);
		ASSERT_TRUE(ui.click("Remember me", root));
		// The box starts false, so a click that takes effect leaves it true, and a disabled box
		// leaves it false.
		EXPECT_EQ(value, !disabled);
		EXPECT_EQ(changes, disabled ? 0 : 1);
	}
}

// Items with id 0 are static lines: never chosen, never reached by navigation. Items that close
// close the popup; others keep it open.
TEST(UiPopupMenu, ChoosesItemsAndSkipsStaticLines)
{
	UiHarness ui;
	// Only "Quit" has true in its last field, and the checks below show that choosing it closes
	// the popup while choosing "Remove" does not. The static line has id 0.
	const UiMenuItem items[] = {
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Signed in as Ann", 0, colour::secondary, false},
	        {UI_FONT_REGULAR_20, nullptr, UI_ICON_CLOSE, "Remove", 2, colour::white, false},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Quit", 3, colour::white, true},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Bob##7", 4, colour::white, false},
	};
	// `OpenPopup` is called only in the first frame. The popup then stays open until a closing
	// item is chosen.
	bool open_now = true;
	std::vector<int32_t> chosen;
	const UiHarness::Root root = [&] {
		return in_window([&] {
			if (open_now) ImGui::OpenPopup("MENU_POPUP");
			open_now = false;
			const int32_t id = ui_popup_menu("MENU_POPUP", items, 4, ui_px(200), 0, 0, 0,
			                                 ui_px(3), ui_px(5));
			if (id) chosen.push_back(id);
		});
	};
	ui.frame(root);
	// Two frames pass before the log is read, so the popup opened in the first frame has been laid
	// out by the second.
	ui.frame(root);
	const UiWidgetRecord *line = ui.find("Signed in as Ann");
	ASSERT_NE(line, nullptr);
	EXPECT_FALSE(line->navigable);
	// A name from outside shows whole: "##" hides nothing.
	ASSERT_NE(ui.find("Bob#\xe2\x80\x8b#7"), nullptr);
	// An item with an icon is logged as the icon glyph, then two spaces, then its text.
	const UiWidgetRecord *remove = ui.find(UI_ICON_CLOSE "  Remove");
	ASSERT_NE(remove, nullptr);
	EXPECT_TRUE(remove->navigable);

	// Clicking a line with id 0 returns 0, so nothing is recorded.
	ASSERT_TRUE(ui.click("Signed in as Ann", root));
	EXPECT_TRUE(chosen.empty());
	ASSERT_TRUE(ui.click(UI_ICON_CLOSE "  Remove", root));
	EXPECT_EQ(chosen, std::vector<int32_t>{2});
	ASSERT_NE(ui.find("Quit"), nullptr) << "an item that does not close keeps the popup open";
	ASSERT_TRUE(ui.click("Quit", root));
	EXPECT_EQ(chosen, (std::vector<int32_t>{2, 3}));
	// One more frame is needed, because the popup closed by the click is only absent from the next
	// frame's log.
	ui.frame(root);
	EXPECT_EQ(ui.find("Quit"), nullptr) << "a closing item closes the popup";
}

// A popup whose top would be less than 100 px above the display bottom opens 60 px higher.
TEST(UiPopupMenu, OpensHigherNearTheDisplayBottom)
{
	struct Case {
		float above_bottom;
		float moved;
	} cases[] = {{80, 60}, {120, 0}, {99, 60}, {100, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.above_bottom);
		UiHarness ui;
		const UiMenuItem items[] = {
		        {UI_FONT_REGULAR_20, nullptr, nullptr, "Help", 1, colour::white, true}};
		// The harness display is 720 high. For example, 80 above the bottom gives y = 640, and the
		// popup's top is expected at 580.
		const float y = 720 - c.above_bottom;
		const UiHarness::Root root = [&] {
			return in_window([&] {
				ImGui::SetCursorScreenPos(ImVec2(50, y));
				// `OpenPopup` is called only while the popup is closed, so it is not requested
				// again on every frame.
				if (!ImGui::IsPopupOpen("HELP_POPUP")) ImGui::OpenPopup("HELP_POPUP");
				ui_popup_menu("HELP_POPUP", items, 1, 150, 0, 0, 0, 3, 5);
			});
		};
		ui.frame(root);
		ui.frame(root);
		// `with_context` is used because `frame` leaves no context current, and `GImGui` needs the
		// harness context to be current.
		const float top = ui.with_context([&] {
			for (ImGuiWindow *window : GImGui->Windows)
				if (window->Active && (window->Flags & ImGuiWindowFlags_Popup))
					return window->Pos.y;
			return -1.0f;
		});
		EXPECT_EQ(top, y - c.moved);
	}
}

// The copy/paste menu offers what the field allows; Paste replaces the buffer, cut to its size.
TEST(UiTextField, CopyPasteMenuFollowsTheFieldsFlags)
{
	struct Case {
		ImGuiInputTextFlags flags;
		bool copy, paste;
	} cases[] = {
	        {0, true, true},
	        {ImGuiInputTextFlags_Password, false, true},
	        {ImGuiInputTextFlags_ReadOnly, true, false},
	        {ImGuiInputTextFlags_Password | ImGuiInputTextFlags_ReadOnly, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.flags);
		UiHarness ui;
		// The clipboard callbacks are captureless lambdas used as function pointers, so they can
		// reach only static state such as this string.
		static std::string clipboard;
		clipboard = "pasted text that is long";
		ui.view.get_clipboard = [](void *) { return VYR_Strdup(clipboard.c_str()); };
		ui.view.set_clipboard = [](void *, const char *text) { clipboard = text; };
		// The buffer holds 8 bytes, so a paste keeps the first 7 characters plus the terminator:
		// "pasted text that is long" becomes "pasted ".
		char buffer[8] = "secret";
		const UiHarness::Root root = [&] {
			return in_window([&] {
				ImGui::SetCursorPos(ImVec2(40, 40));
				ImGui::SetNextItemWidth(300);
				ui_text_field("##field", "Caption", "", buffer, sizeof(buffer), c.flags,
				              false, false);
			});
		};
		ui.frame(root);
		// `"##field"` shows an empty label, so `find` matches it by "". Button 1 is a right click,
		// which opens the copy/paste menu.
		ASSERT_TRUE(ui.click("", root, 1)) << "right click on the field";
		// The menu opened by the right click is looked up only after one more frame.
		ui.frame(root);
		EXPECT_EQ(ui.find("Copy") != nullptr, c.copy);
		EXPECT_EQ(ui.find("Paste") != nullptr, c.paste);
		if (c.paste) {
			ASSERT_TRUE(ui.click("Paste", root));
			EXPECT_STREQ(buffer, "pasted ");
		} else if (c.copy) {
			ASSERT_TRUE(ui.click("Copy", root));
			EXPECT_EQ(clipboard, "secret");
		}
	}
}

// A password field without a hint keeps the spaces typed into it.
TEST(UiTextField, PasswordWithoutHintKeepsSpaces)
{
	struct Case {
		const char *hint;
		const char *typed;
		const char *kept;
	} cases[] = {{"", "a b c", "a b c"}, {nullptr, " x ", " x "}};
	for (const Case &c : cases) {
		UiHarness ui;
		char buffer[32] = "";
		// Focus is requested only in the first frame, and the root then clears it.
		bool focus = true;
		const UiHarness::Root root = [&] {
			return in_window([&] {
				ImGui::SetNextItemWidth(300);
				ui_text_field("##password", "", c.hint, buffer, sizeof(buffer),
				              ImGuiInputTextFlags_Password, focus, false);
				focus = false;
			});
		};
		ui.frame(root);
		// The second frame lets the focus request take effect before any text is typed.
		ui.frame(root);
		ui.type(c.typed, root);
		// One extra frame runs after typing before the buffer is checked.
		ui.frame(root);
		EXPECT_STREQ(buffer, c.kept);
	}
}

// A selected side button shows a white glyph in blue and keeps any other colour.
TEST(UiSideButton, SelectedWhiteGlyphTurnsBlue)
{
	struct Case {
		ImU32 colour;
		bool selected;
		ImU32 drawn;
		ImU32 face;
	} cases[] = {
	        {colour::white, true, colour::blue, colour::panel},
	        {colour::red, true, colour::red, colour::panel},
	        {colour::white, false, colour::white, 0},
	        {colour::red, false, colour::red, 0},
	};
	for (const Case &c : cases) {
		UiHarness ui;
		const UiHarness::Root root = [&] {
			return in_window([&] {
				ImGui::SetCursorPos(ImVec2(7, 300));
				ui_side_button(c.colour, "Log Out", UI_ICON_LEAVE, c.selected,
				               ImVec2(0.58f, 0.45f));
			});
		};
		ui.frame(root);
		const UiWidgetRecord *button = ui.find("Log Out");
		ASSERT_NE(button, nullptr);
		// At scale 1, the side button is drawn 50 px wide.
		EXPECT_EQ(button->max.x - button->min.x, 50.0f);
		const std::vector<ImU32> colours = ui.colours_in(button->min, button->max);
		EXPECT_TRUE(has(colours, c.drawn));
		if (c.face) {
			EXPECT_TRUE(has(colours, c.face));
		}
		// When the glyph colour is replaced (white becomes blue when selected), the colour that
		// was passed in must not appear at all.
		if (c.drawn != c.colour) {
			EXPECT_FALSE(has(colours, c.colour));
		}
	}
}

// Tooltips need a display wider than 768 px unless forced.
TEST(UiTooltip, ShownOnWideDisplaysOrWhenForced)
{
	struct Case {
		float width;
		bool force;
		bool shown;
	} cases[] = {{768, false, false}, {769, false, true}, {768, true, true}, {1280, false, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.width);
		UiHarness ui(1.0f, c.width, 600);
		const UiHarness::Root root = [&] {
			return in_window([&] { ui_tooltip("Settings", c.force, 0, 0); });
		};
		ui.frame(root);
		const bool shown = ui.with_context([&] {
			for (ImGuiWindow *window : GImGui->Windows)
				if (window->Active && (window->Flags & ImGuiWindowFlags_Tooltip)) return true;
			return false;
		});
		EXPECT_EQ(shown, c.shown);
	}
}

// A tab sets the navigation words; the account tab opens the web site instead.
TEST(UiSettingsTab, NavigatesOrOpensTheAccountPage)
{
	UiHarness ui;
	// This vector is static for the same reason as the clipboard string: `open_url` is a
	// captureless lambda.
	static std::vector<std::string> opened;
	opened.clear();
	ui.view.open_url = [](void *, const char *url) { opened.push_back(url); };
	// The test starts on the client tab, so the check after the account click shows that the page
	// did not move.
	ui.nav = {UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU};
	const UiHarness::Root root = [&] {
		return in_window([&] {
			ui_settings_tab("Client", "", UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU, 5);
			ui_settings_tab("Network", "", UI_PAGE_SETTINGS | UI_SETTINGS_NETWORK, UI_MODE_MENU,
			                20);
			ui_settings_tab("Account (Web)", "", UI_PAGE_SETTINGS | UI_SETTINGS_ACCOUNT_WEB,
			                UI_MODE_MENU, 20);
			ImGui::NewLine();
		});
	};
	ui.frame(root);
	ASSERT_TRUE(ui.click("Account (Web)", root));
	EXPECT_EQ(ui.nav.page, UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT);
	ASSERT_EQ(opened.size(), 1u);
	// The URL is built from `ui_web_host` and the account settings path.
	EXPECT_EQ(opened[0], std::string("https://") + ui_web_host + "/settings/account");
	ASSERT_TRUE(ui.click("Network", root));
	EXPECT_EQ(ui.nav.page, UI_PAGE_SETTINGS | UI_SETTINGS_NETWORK);
	EXPECT_EQ(ui.nav.mode, UI_MODE_MENU);
}

// A text setting commits when the field is left after an edit; blanks are filtered.
TEST(UiSettingRow, TextCommitsWhenLeftAfterAnEdit)
{
	UiHarness ui;
	char out[256] = "";
	bool changed = false;
	int commits = 0;
	const UiHarness::Root root = [&] {
		return in_window([&] {
			ImGui::SetCursorPos(ImVec2(20, 20));
			// The field starts from "old", and `out` receives the committed text.
			if (ui_setting_text("Host", "The host to use.", "old", out, sizeof(out), 400, &changed)) commits++;
			ui_button("elsewhere", UI_BUTTON_OUTLINE, false, 100);
		});
	};
	ui.frame(root);
	// Clicking the label puts the field into editing. The End key then moves the cursor past "old"
	// so that the typed text is appended.
	ASSERT_TRUE(ui.click("Host", root));
	ui.view.keys[SDL_SCANCODE_END] = 1;
	ui.frame(root);
	ui.view.keys[SDL_SCANCODE_END] = 0;
	ui.type("a b", root);
	// There is no commit while the field is still being edited.
	EXPECT_EQ(commits, 0);
	// Clicking the other button leaves the field, which commits once. The typed blank is filtered
	// out, so "old" plus "a b" becomes "oldab".
	ASSERT_TRUE(ui.click("elsewhere", root));
	EXPECT_EQ(commits, 1);
	EXPECT_TRUE(changed);
	EXPECT_STREQ(out, "oldab");
}

// A choice row shows the option whose value is current and gives out the value of another one chosen.
TEST(UiSettingRow, ChoiceGivesTheChosenOptionsValue)
{
	UiHarness ui;
	const UiOption options[] = {{"Low", 10}, {"Medium", 20}, {"High", 40}};
	// The current value 20 selects "Medium".
	int32_t current = 20, out = 0;
	bool changed = false;
	int choices = 0;
	const UiHarness::Root root = [&] {
		return in_window([&] {
			ImGui::SetCursorPos(ImVec2(20, 20));
			if (ui_setting_choice("Quality", "How sharp.", options, 3, 400, current, &out,
			                      &changed))
				choices++;
		});
	};
	ui.frame(root);
	ASSERT_TRUE(ui.click("Quality", root));
	// Each key is held for one frame and released for the next.
	auto press = [&](SDL_Scancode key) {
		ui.view.keys[key] = 1;
		ui.frame(root);
		ui.view.keys[key] = 0;
		ui.frame(root);
	};
	// Down moves the choice from "Medium" to "High", and Space picks it, so `out` receives High's
	// value, 40.
	press(SDL_SCANCODE_DOWN);
	press(SDL_SCANCODE_SPACE);
	EXPECT_EQ(choices, 1);
	EXPECT_EQ(out, 40);
	EXPECT_TRUE(changed);
}

// Avatars are fetched at the size drawn, through the application's request function on the
// UI pool; a decoded answer becomes pending pixels, any other answer a failed entry.
class UiImages : public testing::Test
{
      protected:
	struct Request {
		std::string host, path;
	};
	// The members are static because `ui_fetch` is a plain function pointer. `lock` guards
	// `requests` against pool threads that call `fetch` concurrently.
	static std::mutex lock;
	static std::vector<Request> requests;
	static std::vector<uint8_t> png;
	static int32_t status;

	// `fetch` answers every request with the stored PNG and the current status, records the host
	// and path, and returns 0.
	static int32_t fetch(const char *host, const char *path, uint32_t timeout_ms, int32_t *out_status,
	                     uint8_t **body, size_t *size)
	{
		std::lock_guard<std::mutex> guard(lock);
		requests.push_back({host, path});
		*out_status = status;
		*body = static_cast<uint8_t *>(VYR_Alloc(png.size(), 1));
		memcpy(*body, png.data(), png.size());
		*size = png.size();
		return 0;
	}

	void SetUp() override
	{
		// The image is 3 x 2 RGBA pixels, 24 bytes in all: red, green and blue on the first row,
		// then three greys on the second.
		const uint8_t rgba[4 * 6] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
		                             9,   9, 9, 255, 8, 8,   8, 255, 7, 7, 7,   255};
		size_t size = 0;
		uint8_t *encoded = VYR_CompressImage(VYR_IMAGE_PNG, rgba, 3, 2, &size);
		ASSERT_NE(encoded, nullptr);
		png.assign(encoded, encoded + size);
		VYR_Free(encoded);
		requests.clear();
		status = 200;
		// The pool is set up before any test builds a harness, because the `UiHarness` constructor
		// passes `ui_image_pool` to `image_cache_create`.
		pool_ = VYR_ThreadPoolCreate(4);
		ui_image_pool = pool_;
		ui_fetch = fetch;
	}
	void TearDown() override
	{
		ui_fetch = nullptr;
		ui_image_pool = nullptr;
		// The pool is destroyed with the same release function that the harness gives its cache.
		VYR_ThreadPoolDestroy(&pool_, ui_image_job_release);
	}
	VYR_ThreadPool *pool_ = nullptr;
};
std::mutex UiImages::lock;
std::vector<UiImages::Request> UiImages::requests;
std::vector<uint8_t> UiImages::png;
int32_t UiImages::status = 200;

TEST_F(UiImages, AvatarIsFetchedAtTheDrawnSize)
{
	struct Case {
		float scale;
		uint32_t user;
		float base;
		const char *path;
	} cases[] = {
	        {1.0f, 7, 24,
	         "/cdn-cgi/image/w=24,h=24,fit=crop,background=white,q=90,f=jpeg/avatars/7/avatar"},
	        {2.0f, 7, 24,
	         "/cdn-cgi/image/w=48,h=48,fit=crop,background=white,q=90,f=jpeg/avatars/7/avatar"},
	        {1.5f, 4000000000u, 32,
	         "/cdn-cgi/image/w=48,h=48,fit=crop,background=white,q=90,f=jpeg/avatars/4000000000/avatar"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		{
			// The list is cleared under the lock, because pool threads may still be appending to
			// it.
			std::lock_guard<std::mutex> guard(lock);
			requests.clear();
		}
		UiHarness ui(c.scale);
		const UiHarness::Root root = [&] {
			return in_window([&] { ui_avatar_texture(c.user, ui_px(c.base)); });
		};
		ui.frame(root);
		// The request runs on the pool, so the test polls until `fetch` has recorded it.
		ASSERT_TRUE(wait_until([&] {
			std::lock_guard<std::mutex> guard(lock);
			return !requests.empty();
		}));
		std::lock_guard<std::mutex> guard(lock);
		ASSERT_EQ(requests.size(), 1u);
		EXPECT_EQ(requests[0].host, "cdn.test");
		EXPECT_EQ(requests[0].path, c.path);
	}
}

TEST_F(UiImages, AnswersBecomePixelsOrFailedEntries)
{
	struct Case {
		int32_t status;
		bool pixels;
	} cases[] = {{200, true}, {404, false}, {500, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.status);
		// The status is set before the harness exists, so the very first request gets it.
		status = c.status;
		UiHarness ui;
		const char *url = "https://images.test:8443/a/picture.png";
		const UiHarness::Root root = [&] {
			return in_window([&] {
				EXPECT_EQ(ui_url_texture(url), nullptr) << "no texture without graphics";
			});
		};
		ui.frame(root);
		// The cache entry is keyed by the URL. A nonzero request means that a download was started
		// for it.
		UiImage *image = image_cache_get(ui.images, url);
		ASSERT_NE(image, nullptr);
		EXPECT_NE(image->request, 0u);
		// Frames keep running while the test waits. The entry's job drops to 0 once the answer has
		// been handled.
		ASSERT_TRUE(wait_until([&] {
			ui.frame(root);
			return image->job == 0;
		}));
		// Only a 200 answer is decoded into pixels, at the 3 x 2 size encoded in `SetUp`. A 404 or
		// 500 marks the entry as failed.
		EXPECT_EQ(image->pixels != nullptr, c.pixels);
		EXPECT_EQ(image->failed, !c.pixels);
		if (c.pixels) {
			EXPECT_EQ(image->pixels_w, 3u);
			EXPECT_EQ(image->pixels_h, 2u);
		}
		std::lock_guard<std::mutex> guard(lock);
		// The host keeps its port, and the path is the part of the URL after the host.
		EXPECT_EQ(requests.back().host, "images.test:8443");
		EXPECT_EQ(requests.back().path, "/a/picture.png");
	}
	// A URL that does not parse makes no entry; an avatar then shows the stored default.
	UiHarness ui;
	ui.frame([&] { return in_window([&] { ui_url_texture("gopher://x"); }); });
	EXPECT_EQ(image_cache_get(ui.images, "gopher://x"), nullptr);
}

// Stored images decode at once into pending pixels, cut to the wanted box.
TEST_F(UiImages, StoredImageDecodesAndCutsToTheWantedSize)
{
	struct Case {
		int32_t w, h;
		uint32_t got_w, got_h;
	} cases[] = {{0, 0, 64, 64}, {64, 32, 64, 32}, {10, 10, 10, 10}, {64, 64, 64, 64}};
	for (const Case &c : cases) {
		UiHarness ui;
		size_t size = 0;
		const uint8_t *bytes = ui_default_avatar(&size);
		ui.frame([&] { return in_window([&] { ui_stored_texture(bytes, size, c.w, c.h); }); });
		char key[64];
		// The cache key is "static-" followed by the address of the stored bytes.
		snprintf(key, sizeof(key), "static-%p", static_cast<const void *>(bytes));
		UiImage *image = image_cache_get(ui.images, key);
		ASSERT_NE(image, nullptr);
		ASSERT_NE(image->pixels, nullptr);
		EXPECT_EQ(image->pixels_w, c.got_w);
		EXPECT_EQ(image->pixels_h, c.got_h);
		EXPECT_EQ(image->request, 0u) << "stored images are not downloads";
	}
}

} // namespace
