// The in-session overlay. Index: helpers, decoder warning, busy screen, guide, hotkeys, chat box,
// statistics bar, menu, button, frame.
#include "overlay.h"

#include "ui/assets.h"

#include "main/log.h"
#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tovrin::app
{

namespace
{

// Shade used behind the busy screen and the statistics bar, and as the one-pixel shadow drawn
// under each chat line.
constexpr ImU32 kShade = 0xa61a1818;
// Background of the chat box only while it is active; an inactive box that is merely lingering
// gets a transparent background.
constexpr ImU32 kChatFace = 0x4d1a1818;
// Text colour of CHAT_AT lines, which includes the "Line copied to clipboard." notice that
// copy_line writes.
constexpr ImU32 kAtColour = 0xff97edfa;
// Colour of the overlay button's glyph while the menu is closed and the button is not hovered;
// otherwise the glyph turns red.
constexpr ImU32 kGlyphColour = 0xff5560f0;
// How long the chat box stays visible after the last line arrived while chat is not active: 15000
// ms, so 15 seconds; a chat_last of 0 means no line yet and never counts as recent.
constexpr uint64_t kChatLingerMs = 15000;
// One popup id used by OpenPopup in ui_overlay, BeginPopup in ui_overlay_menu and every
// IsPopupOpen check; all must use this same string or the menu would never open or never be seen
// as open.
constexpr const char *kMenuPopup = "BUTTON_MENU";

#define ICON_RESOLUTION "\xee\xa8\x86"
#define ICON_SAS "\xee\xa8\xaa"
#define ICON_DISPLAY "\xee\xa9\x86"
#define ICON_BANDWIDTH "\xee\xa9\x87"

// One Resolution menu entry; width and height go unchanged into the host configuration's
// resolutionX and resolutionY for the current stream.
struct ResolutionOption {
	const char *label;
	int32_t width, height;
};

// An entry is shown checked only when both values equal the host's current ones, so a resolution
// not in this table leaves every entry unchecked.
const ResolutionOption kResolutions[] = {
        {"Use Client Resolution", 0, 0}, {"Keep Host Resolution", -1, -1}, {"4K (3840x2160)", 3840, 2160},
        {"2560x1600", 2560, 1600},       {"2560x1440", 2560, 1440},        {"1920x1080", 1920, 1080},
        {"1680x1050", 1680, 1050},       {"1280x1024", 1280, 1024},        {"1366x768", 1366, 768},
        {"1280x800", 1280, 800},         {"1280x720", 1280, 720},          {"1024x768", 1024, 768},
};

// The action callback is optional: with no callback, every request from the overlay does nothing.
void request(const OverlayContext *context, int32_t action, const void *argument)
{
	if (context->action) context->action(context->view, action, argument);
}

// Any stream value other than 1 maps to 0, so the result always indexes one of the two per-stream
// entries; for example stream 2 gives 0.
int32_t stream_of(const OverlayContext *context)
{
	return context->stream == 1 ? 1 : 0;
}

// An encoderFPS of 0, or no host configuration at all, is reported as 60; for example 30 stays 30
// and 0 becomes 60.
int32_t frame_rate(const OverlayContext *context)
{
	const int32_t fps =
	        context->host_config ? context->host_config->video[stream_of(context)].encoderFPS : 0;
	return fps == 0 ? 60 : fps;
}

// Our own guest entry counts as known when either its id or its userID is non-zero; both zero
// means the client status has not described us yet.
bool has_self(const OverlayContext *context)
{
	return context->status.self.id != 0 || context->status.self.userID != 0;
}

// Leaves out empty when there is no hotkey table or the key is unbound, so callers test out[0]
// before showing a shortcut; hotkey must be a valid index into the table.
void hotkey_text(const OverlayContext *context, int32_t hotkey, char *out, size_t size)
{
	out[0] = '\0';
	if (context->hotkeys && context->hotkeys[hotkey].key != 0)
		hotkey_describe(context->hotkeys[hotkey].key, context->hotkeys[hotkey].mod, out, size);
}

// chat_focus asks chat_box to put keyboard focus on the input on its next run; chat_box clears it
// after that one use.
void open_chat(OverlayState *state)
{
	state->chat_active = true;
	state->chat_focus = true;
}

// A copy of the host configuration with `output` for this stream; the other stream takes this
// stream's previous output when it used the chosen one.
void send_output(const OverlayContext *context, const char *output)
{
	// With no host configuration there is nothing to copy and change, so the choice is dropped.
	if (!context->host_config) return;
	// Works on a copy so the context's configuration stays as it is until the caller applies the
	// request.
	TovrinHostConfig config = *context->host_config;
	const int32_t s = stream_of(context);
	const int32_t other = 1 - s;
	// Swap rule, for example: stream 0 shows "A" and stream 1 shows "B"; choosing "B" for stream 0
	// gives stream 1 "A", so the two streams do not both end up on "B".
	if (strcmp(config.video[other].output, output) == 0)
		memcpy(config.video[other].output, config.video[s].output,
		       sizeof(config.video[other].output));
	// snprintf cuts an over-long id to the field's size and always ends it with a NUL.
	snprintf(config.video[s].output, sizeof(config.video[s].output), "%s", output);
	request(context, ACTION_HOST_CONFIG_SET, &config);
}

// ----------------------------------------------------------------------------------------------
// Busy screen

void busy_screen(void)
{
	// Covers the whole display with a shaded child, then centres a 400-pixel-tall panel at 80% of
	// the display width inside it.
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	ImGui::SetCursorScreenPos(ImVec2(0, 0));
	ImGui::PushStyleColor(ImGuiCol_ChildBg, kShade);
	// Child ids are given as plain numbers; they must stay distinct from the other numbered
	// children in this window (13, 19, 20, 33, 34).
	ImGui::BeginChild(12, display, false, ImGuiWindowFlags_NoScrollbar);
	const float width = 0.8f * display.x;
	// Centring, for example a 1920-wide display: width is 1536, so the panel starts 192 pixels
	// from the left.
	ImGui::SetCursorPos(ImVec2((display.x - width) / 2, (display.y - ui_px(400)) / 2));
	ImGui::BeginChild(13, ImVec2(width, ui_px(400)), false, ImGuiWindowFlags_NoScrollbar);
	// The font is pushed before measuring so the width matches the font drawn; max(0) keeps a line
	// wider than the panel at the left edge instead of a negative offset.
	auto centred = [&](UiFont font, const char *text) {
		ImGui::PushFont(ui_font(font));
		const float w = ImGui::CalcTextSize(text).x;
		ImGui::SetCursorPosX(std::max(0.0f, (width - w) / 2));
		ImGui::TextUnformatted(text);
		ui_widget_log_item(text, false);
		ImGui::PopFont();
	};
	const float picture = ui_px(220);
	ImGui::SetCursorPosX(std::max(0.0f, (width - picture) / 2));
	// When the stored picture yields no texture, a Dummy of the same size keeps the text below at
	// the same place.
	const ImTextureID busy = ui_stored_texture(assets::busy_picture, assets::busy_picture_size, 0, 0);
	if (busy)
		ImGui::Image(busy, ImVec2(picture, picture));
	else
		ImGui::Dummy(ImVec2(picture, picture));
	// One text colour covers all three lines; the pops run in reverse order of the pushes, so the
	// ChildBg shade is popped last, after both children end.
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	centred(UI_FONT_REGULAR_28, "The host is doing something else right now.");
	ImGui::Dummy(ImVec2(0, ui_px(5)));
	centred(UI_FONT_REGULAR_28, "Please wait a moment!");
	ImGui::Dummy(ImVec2(0, ui_px(50)));
	centred(UI_FONT_REGULAR_20,
	        "They may need to approve your connection or add their game to Approved Apps in Settings.");
	ImGui::PopStyleColor();
	ImGui::EndChild();
	ImGui::EndChild();
	ImGui::PopStyleColor();
}

// ----------------------------------------------------------------------------------------------
// Keyboard-as-gamepad guide

struct GuideArgument {
	// Copied out of the overlay context so the modal's draw callback, which runs outside the
	// overlay frame, still reaches the settings and the action callback.
	const Settings *settings;
	ActionFunc action;
	const ViewHandle *view;
};

// Modal draw callback set by open_guide; the session and shared arguments are not used, only the
// GuideArgument passed as argument.
void guide_draw(UiSession *, void *argument, UiShared *)
{
	auto *guide = static_cast<GuideArgument *>(argument);
	ImGui::TextUnformatted("If you have a gamepad, plug one in now to play.");
	ImGui::Dummy(ImVec2(0, ui_px(5)));
	ImGui::TextUnformatted(
	        "If you don't have a gamepad (or need a second one), you can use your keyboard!");
	ImGui::Dummy(ImVec2(0, ui_px(15)));
	// Displays up to 768 scaled pixels wide get the smaller picture; the height keeps a 2.653
	// ratio, so a width of 733 gives about 276 before scaling.
	const float w = ui_px(ImGui::GetIO().DisplaySize.x <= ui_px(768) ? 590.0f : 733.0f);
	const ImVec2 size(w, w / 2.653f);
	// The CDN's picture, and ours until it has arrived.
	ImTextureID picture = nullptr;
	// The URL asks the image service for a crop at the exact drawn size, rounded by lrintf; when
	// there is no CDN host or no texture yet, the embedded picture is used.
	if (ui_view && ui_view->cdn_host) {
		char url[512];
		snprintf(
		        url, sizeof(url),
		        "https://%s/cdn-cgi/image/w=%ld,h=%ld,fit=crop,background=white,q=90,f=jpeg/image/%s",
		        ui_view->cdn_host, lrintf(size.x), lrintf(size.y), "kb-to-gp.png");
		picture = ui_url_texture(url);
	}
	if (!picture)
		picture = ui_stored_texture(assets::keyboard_gamepad, assets::keyboard_gamepad_size, 0, 0);
	if (picture)
		ImGui::Image(picture, size, ImVec2(0, 0), ImVec2(1, 1), ui_px(10), ImVec4(1, 1, 1, 1),
		             ImVec4(0, 0, 0, 0));
	else
		ImGui::Dummy(size);
	ImGui::Dummy(ImVec2(0, ui_px(15)));
	ImGui::TextUnformatted("See these keys at any time via the overlay menu.");
	ImGui::Dummy(ImVec2(0, ui_px(10)));
	// Without settings the hints are still shown, but the checkbox is left out because there is
	// nothing to read or save.
	if (!guide || !guide->settings) return;
	// Bit 2 of app_flags is the "don't show this again" flag; ui_overlay reads the same bit before
	// opening the guide.
	bool hide = (guide->settings->app_flags & 2) != 0;
	if (ui_checkbox("Don't show this again.", &hide, false) && guide->action) {
		// The whole Settings is copied, only that bit is flipped, and the copy goes out with
		// ACTION_APPLY_SAVE; since hide is read from guide->settings each frame, the box shows the
		// new state only once the caller has applied the change.
		Settings copy;
		memcpy(&copy, guide->settings, sizeof(copy));
		copy.app_flags = hide ? (copy.app_flags | 2) : (copy.app_flags & ~2);
		guide->action(guide->view, ACTION_APPLY_SAVE, &copy);
	}
}

// One guide argument per thread: the modal outlives the frame that opened it.
thread_local GuideArgument guide_argument;

// Does nothing without the shared UI state; each call overwrites the single guide_argument, so
// opening again replaces the previous pointers.
void open_guide(const OverlayContext *context)
{
	if (!ui_shared) return;
	guide_argument = {context->settings, context->action, context->view};
	// modal_arg points at the thread_local, so it stays valid after this function returns and for
	// as long as the modal stays open.
	ui_shared->modal_open = true;
	ui_shared->modal_width = ui_px(775);
	ui_shared->modal_height = ui_px(450);
	ui_shared->modal_draw = guide_draw;
	ui_shared->modal_arg = &guide_argument;
}

// ----------------------------------------------------------------------------------------------
// Chat box

void copy_line(OverlayState *state, OverlayContext *context, const ChatLine *line)
{
	// Only the text after the first ": " is copied, dropping the sender prefix: "name: hi" copies
	// "hi"; a line without ": " is copied whole.
	ViewState *view = context->view_state;
	const char *text = line->text;
	const char *colon = strstr(text, ": ");
	request(context, ACTION_CLIPBOARD, colon ? colon + 2 : text);
	// The notice goes into the ring slot at chat_index, which holds the oldest line, overwriting
	// it; plain = 0 means clicking the notice copies nothing.
	ChatLine *slot = &view->chat[view->chat_index % CHAT_LINES];
	slot->kind = CHAT_AT;
	slot->plain = 0;
	snprintf(slot->text, sizeof(slot->text), "%s", "Line copied to clipboard.");
	view->chat_index = (view->chat_index + 1) % CHAT_LINES;
	// Resetting chat_last keeps the box visible for another kChatLingerMs, and chat_scroll makes
	// the next chat_box scroll to the bottom.
	view->chat_last = context->now_ms;
	state->chat_scroll = true;
}

void chat_box(OverlayState *state, OverlayContext *context)
{
	ViewState *view = context->view_state;
	if (!view) return;
	// With now_ms 20000 and chat_last 10000, recent is true until now_ms reaches 25000.
	const bool recent = view->chat_last != 0 && context->now_ms < view->chat_last + kChatLingerMs;
	if (!state->chat_active && !state->chat_focus && !recent) return;
	// Only an active box gets a background, mouse scrolling, clickable lines and the input field;
	// otherwise it shows the lines alone.
	const bool active = state->chat_active || state->chat_focus;
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	// Top-right placement with a margin of 2.5% of the display width from the right and the top;
	// for 1920 wide, x = 1920 − (48 + 420 scaled pixels) and y = 48.
	ImGui::SetCursorScreenPos(ImVec2(display.x - (0.025f * display.x + ui_px(420)), 0.025f * display.x));
	ImGui::PushStyleColor(ImGuiCol_ChildBg, active ? kChatFace : colour::transparent);
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui_px(2));
	// The outer child is 225 pixels tall and the line list 195, leaving 30 for the separator and
	// the input field.
	ImGui::BeginChild(19, ui_px2(420, 225), false, ImGuiWindowFlags_NoScrollbar);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(10, 10));
	ImGui::BeginChild(20, ui_px2(420, 195), false,
	                  ImGuiWindowFlags_AlwaysUseWindowPadding |
	                          (active ? 0 : ImGuiWindowFlags_NoScrollWithMouse));
	if (active) ui_apply_scroll();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(2, 6));
	// chat_index is the next slot to write, so walking from it visits the ring from oldest to
	// newest; empty slots are skipped.
	for (uint32_t i = 0; i < CHAT_LINES; i++) {
		ChatLine *line = &view->chat[(view->chat_index + i) % CHAT_LINES];
		if (!line->text[0]) continue;
		const ImVec2 at = ImGui::GetCursorPos();
		// Wraps text at the right edge of the available content region so the shadow and the
		// coloured copy wrap the same way.
		ImGui::PushTextWrapPos(ImGui::GetContentRegionAvail().x + at.x);
		// Shadow first, one pixel right and down in kShade, then the cursor goes back so the
		// coloured text is drawn exactly over it.
		ImGui::SetCursorPos(ImVec2(at.x + 1, at.y + 1));
		ImGui::PushStyleColor(ImGuiCol_Text, kShade);
		ImGui::TextUnformatted(line->text);
		ImGui::PopStyleColor();
		ImGui::SetCursorPos(at);
		const ImU32 colour = line->kind == CHAT_AT     ? kAtColour
		                     : line->kind == CHAT_BANG ? colour::red
		                                               : colour::white;
		ImGui::PushStyleColor(ImGuiCol_Text, colour);
		ImGui::TextUnformatted(line->text);
		ImGui::PopStyleColor();
		ImGui::PopTextWrapPos();
		// The last item is the coloured copy, so the log entry and the click test below both refer
		// to it.
		ui_widget_log_item(line->text, active);
		// Clicking a line with plain set copies it; any click on a line also activates chat and
		// focuses the input.
		if (active && ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
			if (line->plain) copy_line(state, context, line);
			state->chat_active = true;
			state->chat_focus = true;
		}
	}
	// Scrolls past the current maximum so the newest line ends at the bottom, then clears the
	// request so the user may scroll up afterwards.
	if (state->chat_scroll) {
		ImGui::SetScrollY(ImGui::GetScrollMaxY() + ui_px(100));
		state->chat_scroll = false;
	}
	ImGui::PopStyleVar();
	ImGui::PopFont();
	ImGui::EndChild();
	ImGui::PopStyleVar();
	if (active) {
		ImGui::Separator();
		ImGui::PushStyleColor(ImGuiCol_FrameBg, colour::transparent);
		ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
		ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(8, 6));
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
		// The focus request applies to the next item, which is the input field.
		if (state->chat_focus) ImGui::SetKeyboardFocusHere();
		ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
		// Enter returns true and ends the edit; Ctrl+Enter inserts a newline instead of sending.
		const bool enter = ImGui::InputTextWithHint(
		        "##chat", "Press ESC to leave chat", state->chat_input, sizeof(state->chat_input),
		        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CtrlEnterForNewLine);
		ui_widget_log_item("Press ESC to leave chat", true);
		const bool input_active = ImGui::IsItemActive();
		ImGui::PopFont();
		ImGui::PopStyleVar();
		ImGui::PopStyleColor(2);
		// The box closes when the input was active in the last frame, is not active now and no
		// focus was asked this frame, for example after a click elsewhere or Escape; the focus
		// check keeps a just-requested refocus from closing it.
		const bool focus_asked = state->chat_focus;
		state->chat_focus = false;
		if (enter) {
			// Empty input is not sent, but Enter still keeps chat open and refocuses the input.
			if (state->chat_input[0]) {
				request(context, ACTION_CHAT, state->chat_input);
				state->chat_input[0] = '\0';
			}
			open_chat(state);
		} else if (state->chat_input_was_active && !input_active && !focus_asked) {
			state->chat_active = false;
		}
		state->chat_input_was_active = input_active;
	}
	ImGui::EndChild();
	ImGui::PopStyleVar();
	ImGui::PopStyleColor();
}

// ----------------------------------------------------------------------------------------------
// Statistics bar

void latency_item(const char *label, float value)
{
	// Label in bold and value in regular; values up to 0.01 show "N/A", so 0 gives " N/A" and
	// 12.345 gives " 12.35ms".
	ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
	ImGui::TextUnformatted(label);
	ImGui::PopFont();
	ImGui::SameLine(0, 0);
	char text[32];
	if (value > 0.01f)
		snprintf(text, sizeof(text), " %.2fms", static_cast<double>(value));
	else
		snprintf(text, sizeof(text), " %s", "N/A");
	ImGui::TextUnformatted(text);
	ui_widget_log_item(text, false);
}

void statistics_bar(const OverlayContext *context)
{
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	// Displays up to 768 scaled pixels wide get a taller bar with the latencies on one row and the
	// decoder line on the next; wider ones put everything on one row.
	const bool narrow = display.x <= ui_px(768);
	const float height = ui_px(narrow ? 36 : 32);
	const int32_t s = stream_of(context);
	// Metrics and decoder state are read for the current stream only, picked as 0 or 1 by
	// stream_of.
	const TovrinMetrics &m = context->status.self.metrics[s];
	const TovrinDecoderState &d = context->status.decoder[s];
	ImGui::SetCursorScreenPos(ImVec2(0, 0));
	ImGui::PushStyleColor(ImGuiCol_ChildBg, kShade);
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
	ImGui::BeginChild(33, ImVec2(display.x, height), false, ImGuiWindowFlags_NoScrollbar);
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	const float g = 0.02f * display.x;
	char name[32];
	ui_escape_label(d.name, name, sizeof(name));
	char line[96];
	// For example "NAME H.264 1920x1080 4:2:0", built from the escaped decoder name, codec, frame
	// size and chroma format.
	snprintf(line, sizeof(line), "%s %s %ux%u %s", name, d.h265 ? "H.265" : "H.264",
	         static_cast<unsigned>(d.frameWidth), static_cast<unsigned>(d.frameHeight),
	         d.color444 ? "4:4:4" : "4:2:0");
	// Estimated width of the latency group: three values at the sample width " 00.00ms", the
	// joined width of the three labels, 3 pixels and two gaps; it is used only to centre the row.
	const float b = 3 * ImGui::CalcTextSize(" 00.00ms").x + ImGui::CalcTextSize("EncodeDecodeNetwork").x +
	                ui_px(3) + 2 * g;
	const float line_w = ImGui::CalcTextSize(line).x;
	const float text_h = ImGui::GetTextLineHeight();
	if (narrow)
		ImGui::SetCursorPos(ImVec2((display.x - b) / 2, ui_px(1)));
	else
		ImGui::SetCursorPos(
		        ImVec2((display.x - (b + 2 * g + ui_px(4) + line_w)) / 2, (height - text_h) / 2));
	latency_item("Decode", m.decodeLatency);
	ImGui::SameLine(0, g);
	latency_item("Encode", m.encodeLatency);
	ImGui::SameLine(0, g);
	latency_item("Network", m.networkLatency);
	// On narrow displays the decoder line starts a new row, centred on its own width.
	if (narrow) {
		ImGui::SetCursorPosX((display.x - line_w) / 2);
	} else {
		ImGui::SameLine(0, g);
		const ImVec2 at = ImGui::GetCursorPos();
		// The dot is a 4×4 rounded child centred on the text line's height; afterwards the cursor
		// goes back to the row's top so the decoder line lines up with the latencies.
		ImGui::SetCursorPosY(at.y + (text_h - ui_px(4)) / 2);
		ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::secondary);
		ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui_px(4));
		ImGui::BeginChild(34, ui_px2(4, 4), false, ImGuiWindowFlags_NoScrollbar);
		ImGui::EndChild();
		ImGui::PopStyleVar();
		ImGui::PopStyleColor();
		ImGui::SameLine(0, g);
		ImGui::SetCursorPosY(at.y);
	}
	ImGui::TextUnformatted(line);
	ui_widget_log_item(line, false);
	ImGui::PopFont();
	ImGui::EndChild();
	ImGui::PopStyleVar();
	ImGui::PopStyleColor();
}

// ----------------------------------------------------------------------------------------------
// Hotkeys

// A host configuration names its output by the output's id; the name is only for people.
void cycle_display(const OverlayContext *context)
{
	// Needs a host configuration and at least one output, or there is nothing to cycle.
	if (!context->host_config || !context->outputs || context->output_count == 0) return;
	const char *current = context->host_config->video[stream_of(context)].output;
	uint32_t next = 0;
	// "none" (Auto) or an id not in the list starts at the first output; otherwise the next one,
	// wrapping after the last, so with 3 outputs and the current id at index 2 it chooses index 0.
	if (strcmp(current, "none") != 0)
		for (uint32_t i = 0; i < context->output_count; i++)
			if (strcmp(context->outputs[i].id, current) == 0) {
				next = i + 1 < context->output_count ? i + 1 : 0;
				break;
			}
	// Goes through send_output, so the other stream takes over this stream's old output if it held
	// the chosen one.
	send_output(context, context->outputs[next].id);
}

// Reacts to the hotkey presses that view_state records for this frame; the second-screen key works
// only for the owner, staff or a team member.
void hotkeys(OverlayState *state, OverlayContext *context, bool staff, bool team)
{
	ViewState *view = context->view_state;
	if (!view) return;
	if (view->hotkey_pressed[kHotkeyChat]) open_chat(state);
	// The same action the "Send CTRL+ALT+DEL" menu entry sends.
	if (view->hotkey_pressed[kHotkeySas]) request(context, ACTION_USER_DATA_14, nullptr);
	if (view->hotkey_pressed[kHotkeyScreen] && (context->owner || staff || team)) {
		// Static, so the pointer handed to the action stays valid after this call returns.
		static const int32_t open = 1;
		request(context, ACTION_SECOND_SCREEN, &open);
	}
	if (view->hotkey_pressed[kHotkeyDisplay]) cycle_display(context);
}

// ----------------------------------------------------------------------------------------------
// Hosting entries and the guest list

// Applies a host configuration; a refusal is reported rather than shown as done.
void set_host_config(const OverlayContext *context, const TovrinHostConfig *config)
{
	// The host path calls the SDK directly instead of sending an action; any status other than
	// TOVRIN_OK raises an error notice with the numeric status in its title.
	const TovrinStatus status = TovrinHostSetConfig(context->tovrin, config, context->session_id);
	if (status == TOVRIN_OK) return;
	char title[32];
	snprintf(title, sizeof(title), "Error [%d]", static_cast<int>(status));
	ui_notice(ui_shared, UI_NOTICE_ERROR, 5000, 255, title, "The host's settings could not be changed.",
	          "Dismiss", nullptr, nullptr);
}

// The hosting menu; item is the menu-entry lambda from ui_overlay_menu, returning true when the
// entry was chosen.
void hosting_entries(OverlayState *state, OverlayContext *context, const TovrinHostConfig &host,
                     const std::function<bool(const char *, const char *, const char *, bool)> &item)
{
	char label[64];
	// "    " is a non-empty shortcut, so the entry gets a blank shortcut column rather than none.
	if (item(UI_ICON_CHAT, "Chat", "    ", false)) open_chat(state);
	// Each toggle sends a copy with publicGame flipped between 0 and 1.
	if (item(UI_ICON_LUMARA, "Public Game", nullptr, host.publicGame != 0)) {
		TovrinHostConfig config = host;
		config.publicGame = config.publicGame ? 0 : 1;
		set_host_config(context, &config);
	}
	ui_help_tip(ui_px(120), "%s", "Show your game to all players in the Tovrin Lumara.");
	// Sub-menus need BeginMenu, so their icon label is built here instead of through item.
	snprintf(label, sizeof(label), "%s  %s", UI_ICON_SEAT, "Extra Seats");
	const bool seats = ImGui::BeginMenu(label);
	ui_widget_log_item("Extra Seats", true);
	if (seats) {
		// Offers 1 to 7 extra seats; the entry equal to maxGuests is checked.
		for (int32_t n = 1; n <= 7; n++) {
			char text[4];
			snprintf(text, sizeof(text), "%d", n);
			if (ImGui::MenuItem(text, nullptr, host.maxGuests == n)) {
				TovrinHostConfig config = host;
				config.maxGuests = n;
				set_host_config(context, &config);
			}
			ui_widget_log_item(text, true);
		}
		ImGui::EndMenu();
	}
	snprintf(label, sizeof(label), "%s  %s", ICON_BANDWIDTH, "Bandwidth");
	const bool bandwidth = ImGui::BeginMenu(label);
	ui_widget_log_item("Bandwidth", true);
	if (bandwidth) {
		// Ten entries from 5 to 50 Mbps in steps of 5; the number itself is stored as
		// encoderMaxBitrate.
		for (int32_t mbps = 5; mbps <= 50; mbps += 5) {
			char text[16];
			snprintf(text, sizeof(text), "%d Mbps", mbps);
			if (ImGui::MenuItem(text, nullptr, host.video[0].encoderMaxBitrate == mbps)) {
				TovrinHostConfig config = host;
				config.video[0].encoderMaxBitrate = mbps;
				set_host_config(context, &config);
			}
			ui_widget_log_item(text, true);
		}
		ImGui::EndMenu();
	}
	// Gamepads are handed out again on each guest's next press; nothing to do here until then.
	item(UI_ICON_GAMEPAD, "Reset Gamepads", nullptr, false);
	ui_help_tip(0, "%s",
	            "If you're having trouble with gamepad assignment, try to start fresh.\nPlayers will be "
	            "reassigned gamepads the next time they press a button.");
	// Red text for the stop entry only, popped right after it.
	ImGui::PushStyleColor(ImGuiCol_Text, colour::red);
	if (item(UI_ICON_LEAVE, "Stop Hosting", nullptr, false)) request(context, ACTION_QUIT, nullptr);
	ImGui::PopStyleColor();
}

// A small red text button of a guest row; its log label names the guest.
bool guest_button(const char *text, const char *guest, ImGuiID id)
{
	// Four colours and one style var are pushed and popped in matching counts below; the pushed id
	// keeps the same button text in different rows apart.
	ImGui::PushStyleColor(ImGuiCol_Text, colour::red);
	ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::line);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::line);
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(4, 2));
	ImGui::PushID(static_cast<int>(id));
	const bool clicked = ImGui::Button(text);
	ImGui::PopID();
	char label[96];
	// Log label such as "Kick name", so each row's button is told apart in the widget log.
	snprintf(label, sizeof(label), "%s %s", text, guest);
	ui_widget_log_item(label, true);
	ImGui::PopStyleVar();
	ImGui::PopStyleColor(4);
	return clicked;
}

void guest_list(OverlayContext *context, bool hosting)
{
	// Without an SDK handle no guests can be listed.
	if (!context->tovrin) return;
	TovrinGuest *guests = nullptr;
	int64_t count = 0;
	// The host lists only connected guests; a client asks for its own guest list.
	if (hosting)
		count = TovrinHostGetGuests(context->tovrin, TOVRIN_GUEST_CONNECTED, &guests);
	else
		count = TovrinClientGetGuests(context->tovrin, &guests);
	// Nothing is drawn for a count of 0 or below or a null array, but any returned array is still
	// freed at the end.
	if (count > 0 && guests) {
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
		ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
		ImGui::Separator();
		ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
		ImGui::TextUnformatted("Guests");
		ui_widget_log_item("Guests", false);
		ImGui::PopFont();
		// The host may kick anyone; a client may kick only when it is the owner and its own guest
		// entry is known.
		const bool may_kick = hosting || (context->owner && has_self(context));
		for (int64_t i = 0; i < count; i++) {
			const TovrinGuest &guest = guests[i];
			// Only in client mode is our own row marked "(You)"; it gets no buttons.
			const bool self = !hosting && guest.id == context->status.self.id;
			const float y = ImGui::GetCursorPosY();
			const ImTextureID avatar = ui_avatar_texture(guest.userID, ui_px(20));
			if (avatar)
				ImGui::Image(avatar, ui_px2(20, 20), ImVec2(0, 0), ImVec2(1, 1), ui_px(10),
				             ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
			else
				ImGui::Dummy(ui_px2(20, 20));
			ImGui::SameLine(0, ui_px(6));
			ImGui::SetCursorPosY(y + ui_px(2));
			char name[64], line[96];
			ui_escape_label(guest.name, name, sizeof(name));
			snprintf(line, sizeof(line), "%s%s", name, self ? " (You)" : "");
			ImGui::TextUnformatted(line);
			ui_widget_log_item(line, false);
			if (may_kick && !self) {
				// Button ids from the name's hash plus the guest id, offset by 100 and 200 so Kick
				// and Block differ: hash H and id 7 give H+107 and H+207.
				const ImGuiID base = ImHashStr(guest.name) + guest.id;
				ImGui::SameLine(ui_px(180));
				ImGui::SetCursorPosY(y);
				if (guest_button("Kick", name, base + 100)) {
					// The host kicks through the SDK; a client asks the view to do it, passing the
					// guest entry.
					if (hosting)
						TovrinHostKickGuest(context->tovrin, guest.id);
					else
						request(context, ACTION_KICK_GUEST, &guest);
				}
				// Blocking lives with the service; here it ends the guest's visit.
				if (hosting) {
					ImGui::SameLine();
					if (guest_button("Block", name, base + 200))
						TovrinHostKickGuest(context->tovrin, guest.id);
				}
			}
		}
		ImGui::PopStyleColor();
		ImGui::PopFont();
	}
	// Frees the SDK's array whenever one was returned, including when the count was 0.
	if (guests) TovrinFree(guests);
}

} // namespace

// ------------------------------------------------------------------------------------------------

void overlay_reset(OverlayState *state, const Settings *settings)
{
	*state = OverlayState{};
	// Zeroes all overlay state, then shows the button per the settings' client_overlay, or shows
	// it when there are no settings.
	state->button_visible = settings ? settings->client_overlay != 0 : true;
}

void overlay_list_decoders(OverlayState *state)
{
	// The SDK may report more decoders than the buffer holds, so the count is clamped to
	// OVERLAY_DECODERS before copying.
	TovrinDecoder listed[OVERLAY_DECODERS] = {};
	uint32_t count = TovrinGetDecoders(listed, OVERLAY_DECODERS);
	if (count > OVERLAY_DECODERS) count = OVERLAY_DECODERS;
	for (uint32_t i = 0; i < count; i++) {
		// The SDK's name field need not end in a NUL.
		const size_t length = strnlen(listed[i].name, sizeof listed[i].name);
		// Copies at most the slot size minus one byte, so there is always room for the terminating
		// NUL written next.
		const size_t kept =
		        length < sizeof state->decoders[i] ? length : sizeof state->decoders[i] - 1;
		memcpy(state->decoders[i], listed[i].name, kept);
		state->decoders[i][kept] = 0;
	}
	// Clears the unused slots so names from an earlier, longer listing do not remain.
	for (uint32_t i = count; i < OVERLAY_DECODERS; i++)
		state->decoders[i][0] = 0;
	state->decoder_count = count;
}

void overlay_decoder_warning(OverlayState *state, UiShared *shared, const TovrinClientStatus *status,
                             int32_t stream, int32_t fps, uint64_t now_ms)
{
	// Any stream other than 1 is treated as 0, as in stream_of.
	const int32_t s = stream == 1 ? 1 : 0;
	const uint32_t queued = status->self.metrics[s].queuedFrames;
	// A queue below the threshold resets the slow-frame count and, if the warning is up, replaces
	// it with an empty UI_NOTICE_NONE notice.
	if (queued < OVERLAY_SLOW_QUEUE) {
		state->slow_frames = 0;
		if (state->decoder_warning_shown) {
			ui_notice(shared, UI_NOTICE_NONE, 0, 0, "", "", "", nullptr, nullptr);
			state->decoder_warning_shown = false;
		}
		return;
	}
	state->slow_frames++;
	// The warning needs OVERLAY_SLOW_FRAMES calls in a row with at least OVERLAY_SLOW_QUEUE queued
	// frames, and it is shown once until the queue drops again.
	if (state->slow_frames < OVERLAY_SLOW_FRAMES || state->decoder_warning_shown) return;
	// While another notice is showing, the warning waits; slow_frames keeps counting, so it
	// appears as soon as that notice is gone.
	if (shared && shared->kind != UI_NOTICE_NONE) return;
	const TovrinDecoderState &d = status->decoder[s];
	char message[512];
	// An fps of 0 is shown as 60, and the 4:4:4 hint is added only when the decoder reports 4:4:4
	// colour.
	snprintf(message, sizeof(message),
	         "The host's resolution (%ux%u) or FPS (%d) is too high for your hardware to keep up.Try "
	         "lowering "
	         "these settings %s for better perfomance.",
	         static_cast<unsigned>(d.frameWidth), static_cast<unsigned>(d.frameHeight),
	         fps == 0 ? 60 : fps, d.color444 ? "or disable 4:4:4 color" : "");
	ui_notice(shared, UI_NOTICE_WARNING, 2147483647.0, 204, "The host's video settings are too high.",
	          message, "", nullptr, nullptr);
	state->decoder_warning_shown = true;
	// Reported once for each time the warning is shown, with the queue length that triggered it.
	report("src/app/component/overlay", "decoder_warning", __LINE__, "Decoder failure, queued_frames",
	       static_cast<int32_t>(queued), 0);
	(void)now_ms;
}

// Acts on the last submitted item, so it must be called right after that item; the text is cut to
// 255 characters and shown x_offset right of and 10 pixels above the mouse.
void ui_help_tip(float x_offset, const char *format, ...)
{
	if (!ImGui::IsItemHovered()) return;
	char text[256];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	const ImVec2 mouse = ImGui::GetIO().MousePos;
	ui_tooltip(text, true, mouse.x + x_offset, mouse.y - ui_px(10));
}

// SetNextWindowPos before BeginPopup places the popup; the style pushes are popped right after
// BeginPopup because the popup window takes them when it begins.
void ui_overlay_menu(OverlayState *state, OverlayContext *context, bool kb_gamepad, ImVec2 position)
{
	ImGui::SetNextWindowPos(position);
	ImGui::PushStyleColor(ImGuiCol_PopupBg, colour::panel);
	ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, ui_px(4));
	ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(10, 10));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(10, 10));
	const bool open = ImGui::BeginPopup(kMenuPopup);
	ImGui::PopStyleVar(4);
	ImGui::PopStyleColor();
	// When the popup is closed nothing else is drawn, and there is no EndPopup to call.
	if (!open) return;
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_18_ICONS));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(0, 15));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	const int32_t s = stream_of(context);
	const bool self = has_self(context);
	// Display, resolution, bandwidth, FPS and CTRL+ALT+DEL entries need the owner with a known own
	// guest entry, and are hidden in keyboard-as-gamepad mode.
	const bool owner_entries = !kb_gamepad && context->owner && self;
	char label[128];
	char shortcut[32];
	// All entries share the label buffer; an empty shortcut is passed as null so no shortcut
	// column is drawn, and the log gets the plain name without the icon.
	auto item = [&](const char *glyph, const char *name, const char *keys, bool checked) {
		snprintf(label, sizeof(label), "%s  %s", glyph, name);
		const bool chosen = ImGui::MenuItem(label, keys && keys[0] ? keys : nullptr, checked);
		ui_widget_log_item(name, true);
		return chosen;
	};

	// Zero-initialised so that without an SDK handle running stays 0 and the client menu is shown.
	TovrinHostStatus host_status{};
	if (context->tovrin) TovrinHostGetStatus(context->tovrin, &host_status);
	const bool hosting = host_status.running != 0;
	// When hosting, the host menu replaces the client menu; the same three pushes are popped and
	// the popup ended before the early return.
	if (hosting) {
		hosting_entries(state, context, host_status.cfg, item);
		guest_list(context, true);
		ImGui::PopStyleColor();
		ImGui::PopStyleVar();
		ImGui::PopFont();
		ImGui::EndPopup();
		return;
	}
	// Hides the button for this session only; the settings are not changed, and the menu hotkey
	// shows it again in ui_overlay.
	if (item(UI_ICON_HIDE, "Hide Button", nullptr, false)) {
		state->button_visible = false;
		ui_notice(ui_shared, UI_NOTICE_INFO, 5000, 204, "Overlay button hidden for this session.",
		          "To disable the overlay button permanently, visit Settings.", "", nullptr, nullptr);
	}
	hotkey_text(context, kHotkeyChat, shortcut, sizeof(shortcut));
	if (item(UI_ICON_CHAT, "Chat", shortcut, false)) open_chat(state);
	if (item(context->muted ? UI_ICON_SOUND_OFF : UI_ICON_SOUND_ON,
	         context->muted ? "Sound OFF" : "Sound ON", nullptr, false))
		request(context, ACTION_MUTE, nullptr);
	if (kb_gamepad && item(UI_ICON_GAMEPAD, "Keyboard -> Gamepad", nullptr, false)) open_guide(context);
	const TovrinHostConfig *host = context->host_config;
	// Switching display is offered only with more than one output to choose from.
	if (owner_entries && host && context->outputs && context->output_count > 1) {
		snprintf(label, sizeof(label), "%s  %s", ICON_DISPLAY, "Switch Display");
		const bool sub = ImGui::BeginMenu(label);
		ui_widget_log_item("Switch Display", true);
		hotkey_text(context, kHotkeyDisplay, shortcut, sizeof(shortcut));
		if (shortcut[0]) ui_help_tip(0, "Press %s to cycle.", shortcut);
		if (sub) {
			// "Auto" stands for the output id "none", the same value cycle_display treats as the
			// start of the list.
			if (ImGui::MenuItem("Auto", nullptr, strcmp(host->video[s].output, "none") == 0))
				send_output(context, "none");
			ui_widget_log_item("Auto", true);
			for (uint32_t i = 0; i < context->output_count; i++) {
				char name[80];
				ui_escape_label(context->outputs[i].name, name, sizeof(name));
				// The index as id keeps outputs whose escaped names match from sharing one ImGui
				// id.
				ImGui::PushID(static_cast<int>(i));
				if (ImGui::MenuItem(name, nullptr,
				                    strcmp(host->video[s].output, context->outputs[i].id) ==
				                            0))
					send_output(context, context->outputs[i].id);
				ui_widget_log_item(name, true);
				ImGui::PopID();
			}
			ImGui::EndMenu();
		}
	}
	if (owner_entries && host) {
		snprintf(label, sizeof(label), "%s  %s", ICON_RESOLUTION, "Resolution");
		const bool res = ImGui::BeginMenu(label);
		ui_widget_log_item("Resolution", true);
		if (res) {
			for (const ResolutionOption &r : kResolutions) {
				const bool checked = host->video[s].resolutionX == r.width &&
				                     host->video[s].resolutionY == r.height;
				if (ImGui::MenuItem(r.label, nullptr, checked)) {
					// The client menu does not call the SDK; it asks the view to apply a copy with
					// this stream's resolution changed.
					TovrinHostConfig config = *host;
					config.video[s].resolutionX = r.width;
					config.video[s].resolutionY = r.height;
					request(context, ACTION_HOST_CONFIG_SET, &config);
				}
				ui_widget_log_item(r.label, true);
			}
			ImGui::EndMenu();
		}
		snprintf(label, sizeof(label), "%s  %s", ICON_BANDWIDTH, "Bandwidth");
		const bool bw = ImGui::BeginMenu(label);
		ui_widget_log_item("Bandwidth", true);
		if (bw) {
			for (int32_t mbps = 5; mbps <= 50; mbps += 5) {
				char text[16];
				snprintf(text, sizeof(text), "%d Mbps", mbps);
				if (ImGui::MenuItem(text, nullptr,
				                    host->video[s].encoderMaxBitrate == mbps)) {
					TovrinHostConfig config = *host;
					config.video[s].encoderMaxBitrate = mbps;
					request(context, ACTION_HOST_CONFIG_SET, &config);
				}
				ui_widget_log_item(text, true);
			}
			ImGui::EndMenu();
		}
		// Toggles fullFPS between 0 and 1 for this stream on a copy of the configuration.
		if (item(UI_ICON_DASHBOARD, "Constant FPS", nullptr, host->video[s].fullFPS != 0)) {
			TovrinHostConfig config = *host;
			config.video[s].fullFPS = config.video[s].fullFPS ? 0 : 1;
			request(context, ACTION_HOST_CONFIG_SET, &config);
		}
		// The tooltip names the stream's frame rate, with 60 when the encoder reports 0.
		ui_help_tip(ui_px(120),
		            "Attempt to always stream at the full frame rate (%d).\n- May improve quality on "
		            "the desktop "
		            "after the screen goes static.\n- This should be disabled for games running in "
		            "full screen "
		            "mode.",
		            frame_rate(context));
		hotkey_text(context, kHotkeySas, shortcut, sizeof(shortcut));
		if (item(ICON_SAS, "Send CTRL+ALT+DEL", shortcut, false))
			request(context, ACTION_USER_DATA_14, nullptr);
	}
	// The second stream offers "Close Screen" with a null argument instead of "Disconnect".
	if (s == 1) {
		ImGui::PushStyleColor(ImGuiCol_Text, colour::red);
		if (item(UI_ICON_CLOSE, "Close Screen", nullptr, false))
			request(context, ACTION_SECOND_SCREEN, nullptr);
		ImGui::PopStyleColor();
	} else {
		ImGui::PushStyleColor(ImGuiCol_Text, colour::red);
		hotkey_text(context, kHotkeyDisconnect, shortcut, sizeof(shortcut));
		if (item(UI_ICON_LEAVE, "Disconnect", shortcut, false))
			request(context, ACTION_QUIT, nullptr);
		ImGui::PopStyleColor();
	}
	// The client's guest list always closes the menu, after the leave entry.
	guest_list(context, false);
	ImGui::PopStyleColor();
	ImGui::PopStyleVar();
	ImGui::PopFont();
	ImGui::EndPopup();
}

bool ui_overlay(OverlayState *state, OverlayContext *context, bool staff, bool team)
{
	// The status is refreshed once per frame here; every helper below reads context->status.
	if (context->tovrin) TovrinClientGetStatus(context->tovrin, &context->status);
	const bool kb_gamepad = context->status.hostMode == OVERLAY_KB_GAMEPAD_MODE;
	const ImVec2 display = ImGui::GetIO().DisplaySize;

	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(display);
	ImGui::Begin("overlay", nullptr,
	             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
	                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

	// Runs every frame, even when the button is hidden, so a slow decoder is noticed at any time.
	overlay_decoder_warning(state, ui_shared, &context->status, context->stream, frame_rate(context),
	                        context->now_ms);
	// Shown while the host reports being busy or the client is still connecting.
	const bool busy = state->host_busy || context->client_status == STATUS_CONNECTING;
	if (busy) busy_screen();
	// guide_shown limits the guide to one automatic opening per overlay_reset; the app_flags bit
	// set from the guide's checkbox skips it.
	if (kb_gamepad && !state->guide_shown) {
		state->guide_shown = true;
		if (!context->settings || (context->settings->app_flags & 2) == 0) open_guide(context);
	}
	// Hotkeys run before chat_box so a chat hotkey shows the box in the same frame.
	hotkeys(state, context, staff, team);
	chat_box(state, context);

	bool over_button = false;
	// The menu hotkey both shows a hidden button and opens the menu below.
	const bool menu_hotkey = context->view_state && context->view_state->hotkey_pressed[kHotkeyMenu];
	if (menu_hotkey) state->button_visible = true;
	if (state->button_visible) {
		const ImVec2 at(0.06f * display.x, 0.08f * display.y);
		const bool menu_open = ImGui::IsPopupOpen(kMenuPopup);
		ImGui::SetCursorScreenPos(at);
		const ImGuiID id = ImGui::GetID("##overlay_button");
		// The glyph colour is chosen before the button exists this frame, so it uses ImGui's
		// hovered id from now or the last frame.
		const bool hovered_before =
		        ImGui::GetHoveredID() == id || GImGui->HoveredIdPreviousFrame == id;
		ImGui::PushFont(ui_font(UI_FONT_ICON_32));
		ImGui::PushStyleColor(ImGuiCol_Button, menu_open ? colour::white : colour::white65);
		ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::white);
		ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::white);
		ImGui::PushStyleColor(ImGuiCol_Text,
		                      menu_open || hovered_before ? colour::red : kGlyphColour);
		ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
		ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.5f, 0.3f));
		const bool clicked = ImGui::Button(UI_ICON_APP "##overlay_button", ui_px2(40, 40));
		ui_widget_log_item("overlay_button", true);
		over_button = ImGui::IsItemHovered();
		ImGui::PopStyleVar(2);
		ImGui::PopStyleColor(4);
		ImGui::PopFont();
		// Opening the menu also asks for a fresh host configuration so its entries reflect the
		// host's current state.
		if (clicked || menu_hotkey) {
			ImGui::OpenPopup(kMenuPopup);
			request(context, ACTION_HOST_CONFIG_GET, nullptr);
		}
		// The menu opens to the right of the 40-pixel button, 7 pixels away, level with its top.
		ui_overlay_menu(state, context, kb_gamepad, ImVec2(at.x + ui_px(40) + ui_px(7), at.y));
		// The statistics bar is shown only while the menu is open and our own guest entry is
		// known.
		if (ImGui::IsPopupOpen(kMenuPopup) && has_self(context)) statistics_bar(context);
	}
	// An empty watermark string means no watermark; otherwise it is drawn at the bottom-left.
	if (context->settings && context->settings->app_watermark[0]) {
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_28));
		ImGui::SetCursorScreenPos(ImVec2(ui_px(20), display.y - ui_px(50)));
		ImGui::TextUnformatted(context->settings->app_watermark);
		ImGui::PopFont();
	}
	const bool modal = ui_shared && ui_shared->modal_open;
	// True when the overlay wants input: chat in use, busy screen, button hovered, menu open or a
	// modal showing.
	const bool active = state->chat_active || state->chat_focus || busy || over_button ||
	                    ImGui::IsPopupOpen(kMenuPopup) || modal;
	ImGui::End();
	return active;
}

} // namespace tovrin::app
