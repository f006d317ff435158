// Notices and the console, headless through the harness: the code document's lookups, the
// downtime document, the banner's button, and the console's bounded copy and scrolling.
#include "console.h"
#include "ui/testing/ui_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tovrin::app;

namespace
{

// Lets unique_ptr free parsed documents through VYR_JSONDestroy, which takes the pointer's
// address.
struct JsonDeleter {
	void operator()(VYR_JSON *value) const { VYR_JSONDestroy(&value); }
};
using Json = std::unique_ptr<VYR_JSON, JsonDeleter>;

// Parses text into an owned document, freed when the test's scope ends.
Json parse(const char *text)
{
	return Json(VYR_JSONParse(text));
}

// Wraps body in a root window that covers the display and has no title bar, so the widgets have a
// window to draw into; the callback always returns false.
bool in_window(const std::function<void()> &body)
{
	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
	ImGui::Begin("ROOT_WINDOW", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
	body();
	ImGui::End();
	return false;
}

} // namespace

TEST(ErrorNotice, LooksCodesUpThroughLinks)
{
	// Covers a link to a member (7 to 5), a caller's title, a member without type or url, unknown
	// negative codes, a link loop (11 and 12) and a link to an error member (20 to 21).
	const Json codes = parse(R"({
		"5": {"url": "https://help.test/5", "type": "warning", "title": "Five", "desc": "Member five."},
		"7": {"link": "5"},
		"9": {"title": "", "desc": "No type, no url."},
		"11": {"link": "12"}, "12": {"link": "11"},
		"20": {"link": "21"}, "21": {"type": "error", "title": "Deep", "desc": "Two hops.", "url": ""}
	})");
	// Expected result per code; url is what the context should hold afterwards.
	struct Case {
		int32_t code;
		const char *title; // null: the member's
		int32_t kind;
		const char *shown_title;
		const char *message;
		const char *button;
		const char *url;
	} cases[] = {
	        {7, nullptr, UI_NOTICE_WARNING, "Five [7]", "Member five.", "Read More",
	         "https://help.test/5"},
	        {5, "Given", UI_NOTICE_WARNING, "Given [5]", "Member five.", "Read More",
	         "https://help.test/5"},
	        {9, nullptr, UI_NOTICE_WARNING, "Warning [9]", "No type, no url.", "Dismiss", ""},
	        {-9, nullptr, UI_NOTICE_ERROR, "Error [-9]", "Default.", "Read More", UI_SUPPORT_ARTICLE},
	        {-800, nullptr, UI_NOTICE_ERROR, "Error [-800]", "Default.", "Read More", UI_SUPPORT_ARTICLE},
	        {11, nullptr, UI_NOTICE_WARNING, "Warning [11]", "Default.", "Read More", UI_SUPPORT_ARTICLE},
	        {20, nullptr, UI_NOTICE_ERROR, "Deep [20]", "Two hops.", "Dismiss", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		// Fresh state for each case, so no field carries over from the previous notice.
		UiShared shared{};
		UiErrorContext context{};
		ui_error_notice(&context, &shared, codes.get(), c.code, "Default.", c.title);
		EXPECT_EQ(shared.kind, c.kind);
		EXPECT_STREQ(shared.title, c.shown_title);
		EXPECT_STREQ(shared.message, c.message);
		EXPECT_STREQ(shared.action_label, c.button);
		EXPECT_STREQ(context.url, c.url);
		EXPECT_EQ(shared.duration_ms, UI_ERROR_NOTICE_MS);
		EXPECT_EQ(shared.alpha, 255);
		// A context is always passed here, so whether an action is attached depends only on
		// whether a url was found.
		EXPECT_EQ(shared.action != nullptr, c.url[0] != 0);
	}
}

TEST(ErrorNotice, GuestFailureNamesTheGuestAndSkipsOrdinaryCodes)
{
	// -13014 and non-negative codes raise nothing. -1 does, and with no code document it gets the
	// default message and the error kind.
	struct Case {
		int32_t code;
		bool raised;
	} cases[] = {{-13014, false}, {0, false}, {3, false}, {-1, true}};
	for (const Case &c : cases) {
		UiShared shared{};
		UiErrorContext context{};
		// The name goes into the title exactly as given, ## included.
		ui_guest_failure(&context, &shared, nullptr, "ann##x", 42, c.code);
		EXPECT_EQ(shared.kind != UI_NOTICE_NONE, c.raised) << c.code;
		if (c.raised) {
			EXPECT_STREQ(shared.title, "ann##x#42 had a problem with their connection [-1]");
			EXPECT_STREQ(shared.message, "Guest connection failure.");
		}
	}
}

TEST(DowntimeNotice, NeedsAMessageAndTakesItsKindFromTheType)
{
	// Without a message nothing is raised and kind stays none. Type error gives an error, any
	// other type (info here) a warning, and link_title becomes the button label.
	struct Case {
		const char *json;
		bool raised;
		int32_t kind;
		const char *button;
	} cases[] = {
	        {R"({"display": true, "title": "T"})", false, UI_NOTICE_NONE, ""},
	        {R"({"display": true, "message": "Down", "type": "error", "link_title": "Status",
	             "link_url": "https://status.test"})",
	         true, UI_NOTICE_ERROR, "Status"},
	        {R"({"display": true, "message": "Soon", "type": "info"})", true, UI_NOTICE_WARNING, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		const Json doc = parse(c.json);
		UiShared shared{};
		UiErrorContext context{};
		EXPECT_EQ(ui_downtime_notice(&context, &shared, doc.get()), c.raised);
		EXPECT_EQ(shared.kind, c.kind);
		EXPECT_STREQ(shared.action_label, c.button);
		if (c.raised) {
			EXPECT_EQ(shared.duration_ms, UI_DOWNTIME_NOTICE_MS);
		}
	}
}

TEST(NoticeBanner, ButtonRunsTheActionAndClearsTheNotice)
{
	// The harness runs real frames without a display; find and click look widgets up by their
	// label.
	UiHarness ui;
	ASSERT_TRUE(ui.fonts_ok);
	std::string opened;
	ui.view.opaque = &opened;
	// The url hook records what it was asked to open instead of opening it.
	ui.view.open_url = [](void *opaque, const char *url) { *static_cast<std::string *>(opaque) = url; };
	UiErrorContext context{};
	// Code -800 with no document falls back to the support article, which gives a Read More button
	// wired to open_context_url.
	ui_error_notice(&context, &ui.shared, nullptr, -800, "Offline.", nullptr);
	auto root = [&] { return in_window([&] { ui_notice_banner(&ui.shared); }); };
	ui.frame(root);
	// At 1280 px the banner is 768 px wide starting at x 256, so the button ends at 256 + 768 - 12
	// = 1012, which is 0.8 * 1280 - 12, with 12 the banner padding.
	const UiWidgetRecord *button = ui.find("Read More");
	ASSERT_NE(button, nullptr);
	// The banner sits centred at 30 px, 0.6 of the display wide.
	EXPECT_NEAR(button->max.x, 0.8f * 1280.0f - 12.0f, 1.5f);
	// Replacing the notice replaces what is shown at once.
	ui_notice(&ui.shared, UI_NOTICE_INFO, 5000, 255, "Second", "Other.", "Dismiss", nullptr, nullptr);
	// After the notice is replaced, the old button is gone and the new label shows.
	ui.frame(root);
	EXPECT_EQ(ui.find("Read More"), nullptr);
	ASSERT_NE(ui.find("Dismiss"), nullptr);
	ui_error_notice(&context, &ui.shared, nullptr, -800, "Offline.", nullptr);
	ui.frame(root);
	// The notice is raised again so the click runs its action: the article is opened through the
	// hook and the notice is cleared.
	ASSERT_TRUE(ui.click("Read More", root));
	EXPECT_EQ(opened, UI_SUPPORT_ARTICLE);
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_NONE);
	// A frame after the click draws no banner.
	ui.frame(root);
	EXPECT_EQ(ui.find("Read More"), nullptr);
	// An expired notice is not drawn but keeps its fields.
	ui_notice(&ui.shared, UI_NOTICE_INFO, 0, 255, "Gone", "Expired.", "Dismiss", nullptr, nullptr);
	// With a zero duration any elapsed millisecond hides the banner; moving shown_at back 10 ms
	// makes that certain without waiting.
	ui.shared.shown_at -= 10;
	ui.frame(root);
	EXPECT_EQ(ui.find("Dismiss"), nullptr);
	EXPECT_STREQ(ui.shared.title, "Gone");
}

TEST(Console, JoinsOldestFirstAndStaysWithinTheBuffer)
{
	auto console = std::make_unique<UiConsole>();
	ui_console_clear(console.get());
	for (int32_t i = 0; i < 1030; i++)
		ui_console_add(console.get(), ("line " + std::to_string(i)).c_str());
	std::string full(UI_CONSOLE_COPY_BYTES, '\0');
	const size_t length = ui_console_join(console.get(), full.data(), full.size());
	full.resize(length);
	// The ring keeps the last 1024 lines.
	EXPECT_EQ(full.rfind("line 6\n", 0), 0u);
	EXPECT_EQ(full.substr(full.size() - 10), "line 1029\n");
	// For small buffers the join stops short of size, puts a terminating NUL right after what it
	// wrote, and yields a prefix of the full join; size 1 leaves room only for the NUL.
	for (size_t size : {size_t(1), size_t(7), size_t(8), size_t(100)}) {
		std::string small(size, 'x');
		const size_t used = ui_console_join(console.get(), small.data(), size);
		EXPECT_LT(used, size);
		EXPECT_EQ(small[used], '\0');
		EXPECT_EQ(full.compare(0, used, small.c_str()), 0) << size;
	}
	// Full lines of 127 bytes fill the ring and still fit the copy buffer.
	for (uint32_t i = 0; i < UI_CONSOLE_LINES; i++)
		ui_console_add(console.get(), std::string(200, 'a' + i % 26).c_str());
	std::string copy(UI_CONSOLE_COPY_BYTES, '\0');
	// Each 200-character line is kept as 127 bytes and joined with a newline, making 128 bytes per
	// line.
	EXPECT_EQ(ui_console_join(console.get(), copy.data(), copy.size()), UI_CONSOLE_LINES * 128u);
}

TEST(Console, CopyPutsTheLinesOnTheClipboardAndScrollFollowsTheSwitch)
{
	UiHarness ui;
	ASSERT_TRUE(ui.fonts_ok);
	std::string clipboard;
	ui.view.opaque = &clipboard;
	ui.view.set_clipboard = [](void *opaque, const char *text) {
		*static_cast<std::string *>(opaque) = text;
	};
	auto console = std::make_unique<UiConsole>();
	ui_console_clear(console.get());
	for (int32_t i = 0; i < 200; i++)
		ui_console_add(console.get(), ("entry " + std::to_string(i)).c_str());
	// Starts at -1 so a frame that never set it would show up in the checks.
	float scroll = -1.0f;
	auto root = [&] {
		return in_window([&] {
			ui_console_toolbar(console.get(), &ui.shared);
			ui_console_list(console.get());
			// Reads the vertical scroll of child 21 into scroll on each frame.
			ImGui::BeginChild(21);
			scroll = ImGui::GetScrollY();
			ImGui::EndChild();
		});
	};
	// Two frames before each check let ImGui finish sizing and scrolling the windows.
	ui.frame(root);
	ui.frame(root);
	EXPECT_EQ(scroll, 0.0f); // switch off: new lines leave the list where it is
	// Clicking the switch sets scroll_to_bottom. The next added line then scrolls the list down
	// and is consumed, which clears new_line.
	ASSERT_TRUE(ui.click("Scroll to bottom on new line", root));
	EXPECT_TRUE(console->scroll_to_bottom);
	ui_console_add(console.get(), "newest");
	ui.frame(root);
	ui.frame(root);
	EXPECT_GT(scroll, 0.0f);
	EXPECT_FALSE(console->new_line);
	// The copy joins the lines oldest first, so the clipboard starts with entry 0 and ends with
	// the newest line, and a success notice reports it.
	ASSERT_TRUE(ui.click("Copy to Clipboard", root));
	EXPECT_EQ(clipboard.rfind("entry 0\n", 0), 0u);
	EXPECT_EQ(clipboard.substr(clipboard.size() - 7), "newest\n");
	EXPECT_STREQ(ui.shared.message, "Console copied to clipboard.");
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_SUCCESS);
}
