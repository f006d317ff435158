// The Console page: the log ring, its toolbar and its list.
#include "console.h"

#include "ui/widget_log.h"

#include <vyr/memory.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

// Zeroes every line, the index and both flags, so auto-scroll is off after a clear.
void ui_console_clear(UiConsole *console)
{
	memset(console, 0, sizeof(*console));
}

// The line goes over the oldest slot, cut to 127 characters; a null line leaves an empty slot,
// which join and the list skip. Then the index moves on, wrapping at 1024.
void ui_console_add(UiConsole *console, const char *line)
{
	snprintf(console->lines[console->index], UI_CONSOLE_LINE_BYTES, "%s", line ? line : "");
	console->index = (console->index + 1) % UI_CONSOLE_LINES;
	console->new_line = true;
}

// Starts at the index, so lines come oldest first. A line needs its length plus the newline plus
// the final NUL: with size 10, a 9-character line needs 11 bytes and is skipped. It continues
// rather than stopping, so a shorter later line can still fit. Null out or size 0 gives 0.
size_t ui_console_join(const UiConsole *console, char *out, size_t size)
{
	if (!out || size == 0) return 0;
	size_t used = 0;
	out[0] = 0;
	for (uint32_t i = 0; i < UI_CONSOLE_LINES; i++) {
		const char *line = console->lines[(console->index + i) % UI_CONSOLE_LINES];
		const size_t length = strnlen(line, UI_CONSOLE_LINE_BYTES - 1);
		if (length == 0) continue;
		// A line and its newline go in whole or not at all.
		if (used + length + 1 >= size) continue;
		memcpy(out + used, line, length);
		out[used + length] = '\n';
		used += length + 1;
		out[used] = 0;
	}
	return used;
}

void ui_console_toolbar(UiConsole *console, UiShared *shared)
{
	ImGui::Indent(ui_px(5));
	ui_checkbox("Scroll to bottom on new line", &console->scroll_to_bottom, false);
	ImGui::Unindent(ui_px(5));
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	const char *label = "Copy to Clipboard";
	const float width = ImGui::CalcTextSize(label).x;
	ImGui::SameLine();
	// The button is pushed to the right edge only when that lies past the checkbox; otherwise it
	// stays right after it.
	const float x = ImGui::GetWindowContentRegionMax().x - width - ui_px(5);
	if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
	const bool clicked = ui_text_button(label, 0, 0);
	ImGui::PopFont();
	if (!clicked) return;
	// The copy buffer is taken from the heap only on a click; if the allocation fails nothing is
	// copied and no notice is raised.
	char *text = static_cast<char *>(VYR_Alloc(1, UI_CONSOLE_COPY_BYTES));
	if (!text) return;
	ui_console_join(console, text, UI_CONSOLE_COPY_BYTES);
	if (ui_view && ui_view->set_clipboard) ui_view->set_clipboard(ui_view->opaque, text);
	VYR_Free(text);
	ui_notice(shared, UI_NOTICE_SUCCESS, 4000, 255, nullptr, "Console copied to clipboard.", "Dismiss",
	          nullptr, nullptr);
}

// Child id 21 fills the rest of the page. Wrapped lines change the content height within the
// frame, so the scroll asks for 100 px beyond the maximum known so far, reaching the bottom even
// when the new line is not yet counted.
void ui_console_list(UiConsole *console)
{
	ImGui::PushFont(ui_font(UI_FONT_MONO_16));
	if (ImGui::BeginChild(21, ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened)) {
		for (uint32_t i = 0; i < UI_CONSOLE_LINES; i++) {
			const char *line = console->lines[(console->index + i) % UI_CONSOLE_LINES];
			if (line[0]) ImGui::TextWrapped("%s", line);
		}
		if (console->new_line && console->scroll_to_bottom)
			ImGui::SetScrollY(ImGui::GetScrollMaxY() + ui_px(100));
	}
	ImGui::EndChild();
	ImGui::PopFont();
	// new_line is kept while auto-scroll is off, so switching it on later still scrolls down to
	// lines that came in meanwhile.
	if (console->scroll_to_bottom) console->new_line = false;
}

} // namespace tovrin::app
