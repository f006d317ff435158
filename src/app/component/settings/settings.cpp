// Settings page bodies. Index: option tables, shared pieces (title, footer, rows), client,
// network, staff, hotkeys, body.
#include "settings.h"

#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Colour of the config-overrides banner that ui_section_title draws under a page title.
constexpr ImU32 kOverridesColour = 0xff97edfa;
constexpr ImU32 kNoteColour = 0xff7e7d7d;

// Each option pairs a caption with the number stored in the setting, so display order need not
// follow the numbers: in kImmersive "Both" stores 1 but is listed last.
const UiOption kOnOff[] = {{"On", 1}, {"Off", 0}};
const UiOption kImmersive[] = {{"Off", 0}, {"Keyboard", 2}, {"Mouse", 3}, {"Both", 1}};

// Forwards a page's request to the context's action callback; nothing happens when the context or
// its callback is null.
void request(const SettingsContext *context, int32_t action, const void *argument)
{
	if (context && context->action) context->action(context->view, action, argument);
}

// A text setting into a field of its own size.
bool text_row(const char *caption, const char *description, char *field, size_t size, float column_width,
              bool *changed)
{
	// The same buffer is passed as both the shown text and the edited text, sized by the field
	// itself. The return value is what staff_page uses to decide whether to flag a restart.
	return ui_setting_text(caption, description, field, field, size, column_width, changed);
}

// Edits only the per-frame copy of the settings and returns whether any choice was changed.
// ui_settings_body then sends that copy to be applied and saved.
bool client_page(SettingsState *state, const SettingsContext *context, Settings *copy, float column)
{
	ui_section_title(true, state->restart_needed, context->overrides, "CLIENT SETTINGS", context);
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	// Wraps the note at two columns' width from the current x, so it spans both the caption and
	// the control columns.
	ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 2 * column);
	ImGui::TextUnformatted(
	        "NOTE: Video settings here will only affect the primary stream / display. To persist "
	        "settings associated with the second stream / display, use the client overlay menu.");
	ImGui::PopTextWrapPos();
	ImGui::PopFont();
	ImGui::Dummy(ImVec2(0, ui_px(30)));
	bool changed = false;
	// Starts from the stored value, so the field is written back only when ui_setting_choice
	// reports a pick.
	int32_t value = copy->client_overlay;
	if (ui_setting_choice("Overlay", "Display the Tovrin button and overlay while connected.", kOnOff, 2,
	                      column, copy->client_overlay, &value, &changed))
		copy->client_overlay = value;
	// Any nonzero decoder flag is shown as 1 so it matches the "On" entry of kOnOff; the flag is
	// stored back as exactly 0 or 1.
	value = copy->client.video[0].decoderH265 ? 1 : 0;
	if (ui_setting_choice(
	            "H.265 (HEVC)",
	            "Attempt to stream using the next-generation H.265 video codec, falling back to H.264 "
	            "if both computers don't support it. Turning this on may ignore the Decoder setting "
	            "above.",
	            kOnOff, 2, column, value, &value, &changed))
		copy->client.video[0].decoderH265 = value ? 1 : 0;
	value = copy->client_immersive;
	if (ui_setting_choice(
	            "Immersive Mode",
	            "Pass certain hotkeys (such as Alt+Tab) to the host and lock the mouse to the Tovrin "
	            "window.",
	            kImmersive, 4, column, copy->client_immersive, &value, &changed))
		copy->client_immersive = value;
	return changed;
}

// 0 or a port above the reserved range and below the last one.
bool port_acceptable(long port)
{
	// Accepts 0 or 1025 through 65534. Example: "0" and "1025" pass, while "1024" and "65535" are
	// rejected.
	return port == 0 || (port >= 1025 && port <= 65534);
}

// Two-column layout: the caption and description go on the left, and the port field and its note
// are placed on the right at the same top y. The cursor then moves below whichever side ended
// lower.
bool network_page(SettingsState *state, const SettingsContext *context, Settings *copy, float column)
{
	ui_section_title(true, state->restart_needed, context->overrides, "NETWORK SETTINGS", context);
	bool changed = false;
	const float x = ImGui::GetCursorPosX();
	const float y = ImGui::GetCursorPosY();
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::TextUnformatted("Client Port");
	ImGui::PopFont();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::label);
	ImGui::PushTextWrapPos(x + column - ui_px(20));
	ImGui::TextUnformatted(
	        "The port the client will use when connecting to a host. Set to 0 to use a pseudorandom "
	        "default. Must be greater than 1024 and less than 65535. Restart required.");
	ImGui::PopTextWrapPos();
	ImGui::PopStyleColor();
	ImGui::PopFont();
	const float below = ImGui::GetCursorPosY();
	ImGui::SetCursorPos(ImVec2(x + column, y));
	ImGui::BeginGroup();
	// The text is reloaded from the record only while port_text_set is false. During an edit it
	// stays set, so the digits being typed are not overwritten every frame.
	if (!state->port_text_set) {
		snprintf(state->port_text, sizeof(state->port_text), "%d", copy->instance.clientPort);
		state->port_text_set = true;
	}
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
	ImGui::PushStyleColor(ImGuiCol_FrameBg, colour::field);
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(10, 8));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	ImGui::SetNextItemWidth(column);
	ImGui::InputText("##client_port", state->port_text, sizeof(state->port_text),
	                 ImGuiInputTextFlags_CharsDecimal);
	ui_widget_log_item("Client Port", true);
	const bool left_after_edit = ImGui::IsItemDeactivatedAfterEdit();
	const bool editing = ImGui::IsItemActive();
	ImGui::PopStyleVar(2);
	ImGui::PopStyleColor();
	ImGui::PopFont();
	char *end = nullptr;
	// Parses every frame, but the copy is sent only when changed is set, so mid-edit values are
	// dropped with the frame's copy. Example: "" leaves end at the start and changes nothing, and
	// "70000" fails port_acceptable.
	const long typed = strtol(state->port_text, &end, 10);
	if (end != state->port_text && port_acceptable(typed))
		copy->instance.clientPort = static_cast<int32_t>(typed);
	// Leaving the field after an edit marks the page changed and needs a restart, even when the
	// typed text was rejected and the copy still holds the old port.
	if (left_after_edit) {
		changed = true;
		state->restart_needed = true;
	}
	// Outside an edit the field follows the record.
	if (!editing && !left_after_edit) state->port_text_set = false;
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	ImGui::PushStyleColor(ImGuiCol_Text, kNoteColour);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
	// Shows the port in use now, which can differ from the setting until the app restarts.
	ImGui::Text("Currently using %d.", context->current_client_port);
	ImGui::PopStyleVar();
	ImGui::PopStyleColor();
	ImGui::PopFont();
	ImGui::EndGroup();
	// Keeps the next row below the taller of the left description and the right group.
	ImGui::SetCursorPosY(std::max(below, ImGui::GetCursorPosY()));
	ImGui::Dummy(ImVec2(0, ui_px(40)));
	// The UPnP flag is shown as 0 or 1 to match kOnOff. Picking either value also flags a restart.
	int32_t value = copy->instance.upnp ? 1 : 0;
	if (ui_setting_choice(
	            "UPnP",
	            "UPnP increases the chance of successful peer-to-peer connections. Restart required.",
	            kOnOff, 2, column, value, &value, &changed)) {
		copy->instance.upnp = value;
		state->restart_needed = true;
	}
	return changed;
}

// ui_settings_body reaches this page only when context->staff is set. Only Channel and WebSocket
// Host flag a restart; the API and CDN hosts do not.
bool staff_page(SettingsState *state, const SettingsContext *context, Settings *copy, float column)
{
	ui_section_title(true, state->restart_needed, context->overrides, "STAFF SETTINGS", context);
	bool changed = false;
	if (text_row("Channel", "Development channel for staging binaries. Restart required.",
	             copy->app_channel, sizeof(copy->app_channel), column, &changed))
		state->restart_needed = true;
	text_row("API Host", "Host used for new serverless API (Vorrik).", copy->api_host,
	         sizeof(copy->api_host), column, &changed);
	text_row("CDN Host", "Host used for static (JSON) data.", copy->cdn_host, sizeof(copy->cdn_host),
	         column, &changed);
	if (text_row("WebSocket Host", "Host used for SDK WebSocket API (Signal Service). Restart required.",
	             copy->ws_host, sizeof(copy->ws_host), column, &changed))
		state->restart_needed = true;
	return changed;
}

// One hotkey row: its caption, its index into the context's hotkey table, and its description.
struct HotkeyRow {
	const char *caption;
	int32_t hotkey;
	const char *description;
};

// Rows are drawn in this order.
const HotkeyRow kHotkeyRows[] = {
        {"Disconnect", kHotkeyDisconnect,
         "End an active client connection. System quit keys will also work, such as Alt+F4 or Command+Q."},
        {"Menu", kHotkeyMenu, "Open the overlay menu during an active client connection."},
        {"Chat", kHotkeyChat, "Open the chat box during an active client connection."},
        {"Switch Display", kHotkeyDisplay, "Cycle through remote displays."},
        {"Second Screen", kHotkeyScreen,
         "Create a second screen to view multiple monitors on the host at once."},
        {"Send CTRL+ALT+DEL", kHotkeySas, "Send CTRL+ALT+DEL to the host."},
        {"Immersive Mode", kHotkeyImmersive, "Toggle immersive mode during a client connection."},
        {"Ignore Hotkey", kHotkeyIgnore,
         "Prevent this hotkey from being passed to the host during a client connection. Useful for your "
         "Discord "
         "push-to-talk hotkey."},
        {"Detach Mouse", kHotkeyDetach,
         "Free the mouse cursor from the Tovrin client window. The cursor will re-attach on the next click."},
};

// Passes false so the overrides banner is never shown here, though the restart banner still is.
void hotkeys_page(SettingsState *state, const SettingsContext *context, float column)
{
	ui_section_title(false, state->restart_needed, context->overrides, "HOTKEYS", context);
	for (const HotkeyRow &row : kHotkeyRows)
		ui_hotkey_row(state, context, row.caption, row.description, column, row.hotkey);
	// The reset is only requested from the app; this page does not change the hotkey table itself.
	if (ui_text_button("Reset to Default", 0, 0)) request(context, ACTION_HOTKEYS_DEFAULT, nullptr);
	ImGui::Dummy(ImVec2(0, ui_px(30)));
}

// ---- gamepad ------------------------------------------------------------------------------------

constexpr ImU32 kUnpressed = 0xff5e5a5a;

// A remap row's label and its index into the mapping's button or axis arrays.
struct PadRow {
	const char *label;
	int32_t index;
};

// Button 5 (the guide button) is the system's own and has no row.
const PadRow kButtonRows[] = {
        {"A Button", 0},      {"B Button", 1},        {"X Button", 2},   {"Y Button", 3},
        {"Back Button", 4},   {"Start Button", 6},    {"Left Stick", 7}, {"Right Stick", 8},
        {"Left Shoulder", 9}, {"Right Shoulder", 10}, {"Dpad Up", 11},   {"Dpad Down", 12},
        {"Dpad Left", 13},    {"Dpad Right", 14},
};
// Axis indices 0 to 5 used both by the mapping and by the controller's raw axes.
const PadRow kAxisRows[] = {
        {"Left Stick X Axis", 0},  {"Left Stick Y Axis", 1}, {"Right Stick X Axis", 2},
        {"Right Stick Y Axis", 3}, {"Left Trigger", 4},      {"Right Trigger", 5},
};

// Compares the whole record byte for byte against a freshly built identity mapping.
bool is_identity(const GamepadRemap &mapping)
{
	GamepadRemap identity;
	gpmap_identity(&identity);
	return memcmp(&identity, &mapping, sizeof(identity)) == 0;
}

// The outlined "Remap" button of a row; its log label names the row.
bool remap_button(const char *row, int32_t id)
{
	// Pushes one font, three style vars and five colours, and pops exactly that many below.
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, ui_border());
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, ui_px(8)));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::white);
	ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::white15);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::white15);
	// Every row's button is labelled "Remap", so a per-row id keeps their ImGui ids apart. Buttons
	// use 1000+index and axes use 3000+index.
	ImGui::PushID(id);
	const bool clicked = ImGui::Button("Remap", ImVec2(ui_px(100), 0));
	ImGui::PopID();
	char label[64];
	// The row name is cut to fit the 64-byte buffer by snprintf if it is too long.
	snprintf(label, sizeof(label), "Remap %s", row);
	ui_widget_log_item(label, true);
	ImGui::PopStyleColor(5);
	ImGui::PopStyleVar(3);
	ImGui::PopFont();
	return clicked;
}

// The red cross that gives a remapped input back its own number.
bool unmap_button(const char *row, int32_t id)
{
	// Pushed ids are 2000+index for buttons and 4000+index for axes, so they stay clear of the
	// Remap ids.
	ImGui::PushID(id);
	const bool clicked = ui_link(UI_ICON_CLOSE, colour::red, colour::red, 1);
	ImGui::PopID();
	char label[64];
	snprintf(label, sizeof(label), "Unmap %s", row);
	ui_widget_log_item(label, true);
	if (ImGui::IsItemHovered()) ui_tooltip("Unmap", false, 0, 0);
	return clicked;
}

// The row's state text; true when the row is waiting for an input.
bool row_state(bool capturing, const char *waiting, const char *text, ImU32 text_colour, const char *row)
{
	// While capturing, the prompt replaces the state text in blue, and the log records whichever
	// text is shown.
	const char *shown = capturing ? waiting : text;
	ImGui::PushStyleColor(ImGuiCol_Text, capturing ? colour::blue : text_colour);
	ImGui::TextUnformatted(shown);
	ImGui::PopStyleColor();
	char label[96];
	snprintf(label, sizeof(label), "%s: %s", row, shown);
	ui_widget_log_item(label, false);
	return capturing;
}

// With no controller, clears the view's pad state and shows a notice. Otherwise it loads the
// mapping for the controller's name, draws the header with a clear button and a divider, and
// applies any pending capture. It then draws one row per button and per axis, and saves once more
// if a row changed.
void gamepad_page(SettingsState *state, const SettingsContext *context, float column)
{
	ui_section_title(false, state->restart_needed, context->overrides, "GAMEPAD MAPPING", context);
	const SettingsGamepad *pad = context->gamepad;
	// A count of zero or below counts as no controller, the same as a null pointer.
	if (!pad || pad->controllers <= 0) {
		if (context->view_state) {
			memset(context->view_state->pad_buttons, 0, sizeof(context->view_state->pad_buttons));
			memset(context->view_state->pad_axes, 0, sizeof(context->view_state->pad_axes));
		}
		ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
		ImGui::TextUnformatted("No gamepad detected.");
		ui_widget_log_item("No gamepad detected.", false);
		ImGui::PopStyleColor();
		return;
	}
	GamepadRemap mapping;
	// The mapping is kept per controller name, so two controllers with different names have
	// separate mappings.
	gpmap_remap_entry(context->gpmap, pad->name, &mapping);
	ImGui::Dummy(ImVec2(0, ui_px(8)));
	const float top = ImGui::GetCursorPosY();
	const float left = ImGui::GetCursorPosX();
	ImGui::PushFont(ui_font(UI_FONT_ICON_16));
	ImGui::TextUnformatted(UI_ICON_GAMEPAD);
	ImGui::PopFont();
	ImGui::SameLine(0, 0);
	char name[160];
	ui_escape_label(pad->name, name, sizeof(name));
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::Text("  %s", name);
	ui_widget_log_item(name, false);
	ImGui::PopFont();
	ImGui::SameLine(left + ui_px(400));
	ImGui::SetCursorPosY(top - ui_px(8));
	// Resetting to identity saves immediately, which also clears the view's pad state.
	if (ui_primary_button("Clear All Mappings", is_identity(mapping), ui_px(150))) {
		gpmap_identity(&mapping);
		ui_save_gamepad_mapping(context->gpmap, pad->name, &mapping, context);
	}
	ImGui::Dummy(ImVec2(0, ui_px(17)));
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::line);
	// A child region as tall as one border and two columns wide, filled with the line colour,
	// serves as the divider.
	ImGui::BeginChild(25, ImVec2(2 * column, ui_border()), false, ImGuiWindowFlags_NoScrollbar);
	ImGui::EndChild();
	ImGui::PopStyleColor();
	ImGui::Dummy(ImVec2(0, ui_px(17)));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ui_px(17)));

	// Capture: the first raw input that arrives takes the target.
	bool captured = false;
	// Every raw button held this frame is mapped to the awaited target, so holding two writes
	// both. Example: awaiting target 2 while raw button 0 is down sets button[0] to 2.
	if (state->remap_kind == SETTINGS_REMAP_BUTTON) {
		for (int32_t i = 0; i < kRemapButtons; i++)
			if (pad->raw_buttons[i]) {
				mapping.button[i] = state->remap_target;
				captured = true;
			}
	} else if (state->remap_kind == SETTINGS_REMAP_AXIS) {
		for (int32_t k = 0; k < kRemapAxes; k++)
			if (abs(pad->raw_axes[k]) > SETTINGS_AXIS_CAPTURE) {
				mapping.axis[k] = state->remap_target;
				captured = true;
			}
	}
	// Capture ends on the first frame with a qualifying input, and the mapping is saved right
	// away.
	if (captured) {
		state->remap_kind = SETTINGS_REMAP_NONE;
		ui_save_gamepad_mapping(context->gpmap, pad->name, &mapping, context);
	}

	bool changed = false;
	// Rows report only unmap clicks and Reverse toggles; clicking Remap just arms the capture,
	// which is handled at the top of a later frame.
	for (const PadRow &row : kButtonRows)
		changed |= ui_gamepad_button_row(state, context, &mapping, row.label, row.index);
	for (const PadRow &row : kAxisRows)
		changed |= ui_gamepad_axis_row(state, context, &mapping, row.label, row.index);
	if (changed) ui_save_gamepad_mapping(context->gpmap, pad->name, &mapping, context);
	ImGui::PopStyleVar();
	ImGui::Dummy(ImVec2(0, ui_px(30)));
}

// F1 to F12 as SDL scancodes.
constexpr int32_t kScancodeF1 = 58;
// Together with kScancodeF1, this bounds 58 through 69 inclusive, which is twelve keys.
constexpr int32_t kScancodeF12 = 69;

} // namespace

// The restart banner takes precedence over the overrides banner. Overrides appear only when the
// page asks for them and the string is non-empty.
void ui_section_title(bool show_overrides, bool restart_needed, const char *overrides, const char *title,
                      const SettingsContext *context)
{
	ImGui::PushFont(ui_font(UI_FONT_BOLD_24));
	ImGui::TextUnformatted(title);
	ImGui::PopFont();
	if (restart_needed) {
		ImGui::Dummy(ImVec2(0, ui_px(10)));
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
		// A wrap position of 0 wraps at the window's right edge.
		ImGui::PushTextWrapPos(0);
		ImGui::TextUnformatted("You must restart the app to allow your changes to take effect. ");
		ImGui::PopTextWrapPos();
		ImGui::SameLine(0, 0);
		// The restart itself is left to the app through ACTION_RESTART.
		if (ui_text_button("Restart", 0, 0)) request(context, ACTION_RESTART, nullptr);
		ImGui::PopFont();
	} else if (show_overrides && overrides && overrides[0]) {
		ImGui::Dummy(ImVec2(0, ui_px(10)));
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
		ImGui::PushStyleColor(ImGuiCol_Text, kOverridesColour);
		ImGui::PushTextWrapPos(0);
		ImGui::Text("CONFIG OVERRIDES: %s", overrides);
		ImGui::PopTextWrapPos();
		ImGui::PopStyleColor();
		ImGui::PopFont();
	}
	ImGui::Dummy(ImVec2(0, ui_px(30)));
}

// Draws the caption and description on the left and a read-only field on the right. While the
// field is focused, the key the view captured is shown and, if acceptable, stored and saved. Enter
// clears the binding.
void ui_hotkey_row(SettingsState *state, const SettingsContext *context, const char *caption,
                   const char *description, float column_width, int32_t hotkey)
{
	// Out-of-range ids and a missing table draw nothing.
	if (hotkey < kHotkeyFirst || hotkey > kHotkeyLast || !context->hotkeys) return;
	Hotkey *record = &context->hotkeys[hotkey];
	const float x = ImGui::GetCursorPosX();
	const float y = ImGui::GetCursorPosY();
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::TextUnformatted(caption);
	ImGui::PopFont();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::label);
	ImGui::PushTextWrapPos(x + column_width - ui_px(20));
	ImGui::TextUnformatted(description);
	ImGui::PopTextWrapPos();
	ImGui::PopStyleColor();
	ImGui::PopFont();
	const float below = ImGui::GetCursorPosY();
	ImGui::SetCursorPos(ImVec2(x + column_width, y));

	char text[32] = "";
	ViewState *view_state = context->view_state;
	// hotkey_capturing holds the field's active state from the previous frame, since it is set
	// after the field is drawn below.
	if (state->hotkey_capturing[hotkey] && view_state) {
		const int32_t key = view_state->captured_scancode;
		const int32_t mod = view_state->mod;
		hotkey_describe(key, mod, text, sizeof(text));
		// Global hotkeys accept only F1 to F12. Others accept any key but 0, which stands for
		// none.
		const bool acceptable = record->global ? key >= kScancodeF1 && key <= kScancodeF12 : key != 0;
		if (acceptable) {
			record->key = key;
			record->mod = mod;
			request(context, ACTION_HOTKEYS_SAVE, nullptr);
			// Resetting the scancode makes later frames show no key until another key is pressed.
			view_state->captured_scancode = 0;
		}
	} else {
		hotkey_describe(record->key, record->mod, text, sizeof(text));
	}
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
	ImGui::PushStyleColor(ImGuiCol_FrameBg, colour::field);
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(10, 8));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	ImGui::PushID(hotkey);
	ImGui::SetNextItemWidth(column_width);
	// Read-only, so typing never edits the text; EnterReturnsTrue makes Enter the clear gesture.
	const bool enter = ImGui::InputTextWithHint(
	        "##hotkey", "Press key combination or Enter to clear.", text, sizeof(text),
	        ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_EnterReturnsTrue);
	ui_widget_log_item(caption, true);
	state->hotkey_capturing[hotkey] = ImGui::IsItemActive();
	ImGui::PopID();
	ImGui::PopStyleVar(2);
	ImGui::PopStyleColor();
	ImGui::PopFont();
	// Clearing stores key and modifier 0 and asks the app to save the table.
	if (enter) {
		record->key = 0;
		record->mod = 0;
		request(context, ACTION_HOTKEYS_SAVE, nullptr);
	}
	ImGui::SetCursorPosY(std::max(below, ImGui::GetCursorPosY()));
	ImGui::Dummy(ImVec2(0, ui_px(40)));
}

// Returns true only when Unmap is clicked. Clicking Remap arms a capture in state for gamepad_page
// to complete on a later frame. The x offsets 170, 400 and 520 put the state, the Remap button and
// the cross in fixed columns.
bool ui_gamepad_button_row(SettingsState *state, const SettingsContext *context, GamepadRemap *mapping,
                           const char *label, int32_t button)
{
	if (button < 0 || button >= kRemapButtons) return false;
	ImGui::Dummy(ImVec2(0, ui_px(8)));
	const float x = ImGui::GetCursorPosX();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_24));
	ImGui::TextUnformatted(label);
	ImGui::PopFont();
	ImGui::SameLine(x + ui_px(170));
	const bool capturing = state->remap_kind == SETTINGS_REMAP_BUTTON && state->remap_target == button;
	// The pressed state comes from the view's pad state, not from the controller's raw buttons.
	const bool down = context->view_state && context->view_state->pad_buttons[button];
	row_state(capturing, "Press Gamepad Button...", down ? "Pressed" : "Unpressed",
	          down ? colour::green : kUnpressed, label);
	bool changed = false;
	if (!capturing) {
		ImGui::SameLine(x + ui_px(400));
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui_px(8));
		if (remap_button(label, 1000 + button)) {
			state->remap_kind = SETTINGS_REMAP_BUTTON;
			state->remap_target = button;
		}
		// The cross appears only when this raw index maps elsewhere; unmapping restores it to
		// itself.
		if (mapping->button[button] != button) {
			ImGui::SameLine(x + ui_px(520));
			if (unmap_button(label, 2000 + button)) {
				mapping->button[button] = button;
				changed = true;
			}
		}
	} else {
		ImGui::Dummy(ImVec2(0, ui_px(4)));
	}
	return changed;
}

// Like the button row, plus a Reverse checkbox at x offset 280 with id 5000+index. The value shown
// is the raw axis reading, turning green above SETTINGS_AXIS_SHOWN.
bool ui_gamepad_axis_row(SettingsState *state, const SettingsContext *context, GamepadRemap *mapping,
                         const char *label, int32_t axis)
{
	if (axis < 0 || axis >= kRemapAxes) return false;
	ImGui::Dummy(ImVec2(0, ui_px(8)));
	const float x = ImGui::GetCursorPosX();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_24));
	ImGui::TextUnformatted(label);
	ImGui::PopFont();
	ImGui::SameLine(x + ui_px(170));
	const bool capturing = state->remap_kind == SETTINGS_REMAP_AXIS && state->remap_target == axis;
	// With no controller the reading shows 0.
	const int32_t value = context->gamepad ? context->gamepad->raw_axes[axis] : 0;
	char text[16];
	snprintf(text, sizeof(text), "%d", value);
	row_state(capturing, "Move Gamepad Axis...", text,
	          abs(value) > SETTINGS_AXIS_SHOWN ? colour::green : kUnpressed, label);
	bool changed = false;
	if (!capturing) {
		ImGui::SameLine(x + ui_px(280));
		// Stored as 0 or 1; the row reports a change on any toggle.
		bool reverse = mapping->reverse[axis] != 0;
		ImGui::PushID(5000 + axis);
		if (ui_checkbox("Reverse", &reverse, false)) {
			mapping->reverse[axis] = reverse ? 1 : 0;
			changed = true;
		}
		ImGui::PopID();
		char name[64];
		snprintf(name, sizeof(name), "Reverse %s", label);
		ui_widget_log_item(name, true);
		ImGui::SameLine(x + ui_px(400));
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui_px(8));
		if (remap_button(label, 3000 + axis)) {
			state->remap_kind = SETTINGS_REMAP_AXIS;
			state->remap_target = axis;
		}
		if (mapping->axis[axis] != axis) {
			ImGui::SameLine(x + ui_px(520));
			if (unmap_button(label, 4000 + axis)) {
				mapping->axis[axis] = axis;
				changed = true;
			}
		}
	} else {
		ImGui::Dummy(ImVec2(0, ui_px(4)));
	}
	return changed;
}

// Writes the entry only when there is a map and a name. The view's pad state is cleared and the
// app is notified in every case. The context must not be null, because it is dereferenced.
void ui_save_gamepad_mapping(VYR_JSON *gpmap, const char *name, const GamepadRemap *mapping,
                             const SettingsContext *context)
{
	if (gpmap && name) gpmap_set_entry(gpmap, name, mapping);
	if (context->view_state) {
		memset(context->view_state->pad_buttons, 0, sizeof(context->view_state->pad_buttons));
		memset(context->view_state->pad_axes, 0, sizeof(context->view_state->pad_axes));
	}
	request(context, ACTION_GPMAP_CHANGED, nullptr);
}

void ui_settings_footer(const char *data_dir)
{
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	// Keeps the footer's links out of keyboard and gamepad navigation.
	ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
	ImGui::TextUnformatted("For advanced usage, you can ");
	ImGui::SameLine(0, 0);
	if (ui_text_button("edit the configuration file directly", 0, 0) && data_dir) {
		const char *name = "config.txt";
		// The extra bytes cover "xdg-open ", " 2> /dev/null &", the slash and the terminator, 26
		// in all. Example: data_dir "/d" gives size 40 for a 37-character command.
		const size_t size = strlen(data_dir) + strlen(name) + 1 + 27;
		char *command = static_cast<char *>(malloc(size));
		if (command) {
			// The trailing & runs the opener in the background, so system returns without waiting
			// for it.
			snprintf(command, size, "xdg-open %s/%s 2> /dev/null &", data_dir, name);
			// The opener runs in the background; its result is of no interest.
			if (system(command) != 0) {
			}
			free(command);
		}
	}
	ImGui::SameLine(0, 0);
	ImGui::TextUnformatted(".");
	ImGui::Dummy(ImVec2(0, ui_px(5)));
	ImGui::TextUnformatted("Read more about the configuration file ");
	ImGui::SameLine(0, 0);
	if (ui_text_button("here", 0, 0) && ui_view && ui_view->open_url) {
		char url[512];
		snprintf(url, sizeof(url), "https://%s/config", ui_web_host ? ui_web_host : "");
		ui_view->open_url(ui_view->opaque, url);
	}
	ImGui::SameLine(0, 0);
	ImGui::TextUnformatted(".");
	ImGui::PopItemFlag();
	ImGui::PopFont();
	ImGui::Dummy(ImVec2(0, ui_px(30)));
}

// Does nothing without a context or settings. Each frame it copies the settings, lets the selected
// page edit the copy, and asks the app to apply and save it only when the page reports a change.
void ui_settings_body(SettingsState *state, const SettingsContext *context, float width)
{
	if (!context || !context->settings) return;
	// The settings sub-page is taken from the low byte of the navigation page.
	const uint32_t sub = ui_nav.page & 0xff;
	const float w = std::min(width, ui_px(sub == UI_SETTINGS_GAMEPAD ? 550.0f : 750.0f));
	const ImGuiStyle &style = ImGui::GetStyle();
	// Centres the content. Example: window 1000, padding 8 on each side and w 750 give
	// (1000-16-750)/2 = 117.
	const float indent = std::max(0.0f, (ImGui::GetWindowWidth() - 2 * style.WindowPadding.x - w) / 2);
	ImGui::Dummy(ImVec2(0, ui_px(20)));
	ImGui::Indent(indent);
	const float column = w / 2;
	Settings copy;
	// A fresh copy each frame means edits not reported as changed are dropped at the end of the
	// frame.
	memcpy(&copy, context->settings, sizeof(copy));
	bool changed = false;
	bool footer = true;
	switch (sub) {
	case UI_SETTINGS_CLIENT:
		changed = client_page(state, context, &copy, column);
		break;
	case UI_SETTINGS_NETWORK:
		changed = network_page(state, context, &copy, column);
		break;
	case UI_SETTINGS_STAFF:
		// Without staff rights this sub-page draws nothing but the footer.
		if (context->staff) changed = staff_page(state, context, &copy, column);
		break;
	case UI_SETTINGS_HOTKEYS:
		hotkeys_page(state, context, column);
		footer = false;
		break;
	case UI_SETTINGS_GAMEPAD:
		gamepad_page(state, context, column);
		footer = false;
		break;
	default:
		footer = false;
		break;
	}
	if (footer) ui_settings_footer(context->data_dir);
	// The argument points to a local that ends with this call.
	if (changed) request(context, ACTION_APPLY_SAVE, &copy);
	ImGui::Unindent(indent);
}

} // namespace tovrin::app
