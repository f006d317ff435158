// The application's widgets over Dear ImGui. Each one pushes its look through a style scope that
// pops everything on the way out, so callers keep their own style stack.
//
// Index: style scope - buttons - check box - link - tooltip - popup menu - text field - side
// button - settings tab and rows - user label, scroll - rounded images.
#include "ui/ui.h"
#include "ui/widget_log.h"

#include "vyr/containers.h"

#include <imgui_internal.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

// Host that ui_settings_tab puts into the account-settings web address, which is passed to the
// view's open_url callback.
const char *ui_web_host = "tovrin.example";

namespace
{

// Pushes colours, style values, fonts and ids and pops them all when it goes out of scope.
class StyleScope
{
      public:
	StyleScope() = default;
	// Copying is deleted so that each push is popped exactly once; a copied scope would pop the
	// same pushes a second time when both copies are destroyed.
	StyleScope(const StyleScope &) = delete;
	StyleScope &operator=(const StyleScope &) = delete;
	// Each counter holds only the pushes of its kind made through this scope, so the pops undo all
	// of them whatever order the chained calls ran in; scopes nested in blocks unwind innermost
	// first.
	~StyleScope()
	{
		ImGui::PopStyleColor(colours_);
		ImGui::PopStyleVar(vars_);
		for (int32_t i = 0; i < fonts_; i++)
			ImGui::PopFont();
		for (int32_t i = 0; i < ids_; i++)
			ImGui::PopID();
	}
	// Every push method returns the scope so calls chain, and it raises its counter right after
	// the push so the counter matches what Dear ImGui holds.
	StyleScope &colour(ImGuiCol which, ImU32 value)
	{
		ImGui::PushStyleColor(which, value);
		colours_++;
		return *this;
	}
	StyleScope &var(ImGuiStyleVar which, float value)
	{
		ImGui::PushStyleVar(which, value);
		vars_++;
		return *this;
	}
	StyleScope &var(ImGuiStyleVar which, ImVec2 value)
	{
		ImGui::PushStyleVar(which, value);
		vars_++;
		return *this;
	}
	// A null font (outside a published frame) keeps the current one.
	StyleScope &font(UiFont slot)
	{
		// fonts_ counts only real pushes, so the destructor never pops a font that this scope did
		// not push.
		ImFont *font = ui_font(slot);
		if (font) {
			ImGui::PushFont(font);
			fonts_++;
		}
		return *this;
	}
	StyleScope &id(int32_t value)
	{
		ImGui::PushID(value);
		ids_++;
		return *this;
	}
	StyleScope &id(const char *value)
	{
		ImGui::PushID(value);
		ids_++;
		return *this;
	}

      private:
	// Counts of pushes per stack, all zero at the start, so a scope that pushed nothing pops
	// nothing.
	int32_t colours_ = 0, vars_ = 0, fonts_ = 0, ids_ = 0;
};

float display_width(void)
{
	// In the pixels that ui_feed_input writes into the display size, which are the window size
	// times the view scale.
	return ImGui::GetIO().DisplaySize.x;
}

bool wide_display(void)
{
	// The limit of 768 goes through ui_px like the other sizes. ui_tooltip shows tooltips on
	// narrower displays only when they are forced.
	return display_width() > ui_px(768.0f);
}

// Whether the item under this id was hovered in the previous frame (buttons have no hovered text
// colour of their own).
bool hovered_before(ImGuiID id)
{
	// Reads the current window's state storage under the item id and gives false when nothing was
	// stored. The hover is recorded after drawing, so the colour trails the mouse by one frame.
	return ImGui::GetStateStorage()->GetBool(id, false);
}

void remember_hover(ImGuiID id, bool hovered)
{
	// Written after the item is drawn, so that hovered_before can read it on the next frame.
	ImGui::GetStateStorage()->SetBool(id, hovered);
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Buttons

bool ui_button(const char *label, int32_t style, bool disabled, float width)
{
	// Colours for text, face, hovered face, pressed face and border. v is the vertical padding and
	// r the rounding, both in units that go through ui_px.
	struct Look {
		ImU32 text, face, hovered, pressed, border;
		float v, r;
	};
	Look look;
	// The cases are checked in order. A disabled primary button is grey. Any other disabled style
	// gets a faint outline. An enabled primary button is blue. Translucent gets less padding (6)
	// and more rounding (16). Every other style is an outlined button. For example, a disabled
	// translucent button takes the second case, not the translucent one.
	if (disabled && style == UI_BUTTON_PRIMARY)
		look = {colour::grey_text,
		        colour::grey_face,
		        colour::grey_face,
		        colour::grey_face,
		        colour::transparent,
		        8,
		        4};
	else if (disabled)
		look = {colour::white15,
		        colour::transparent,
		        colour::transparent,
		        colour::transparent,
		        colour::white15,
		        8,
		        4};
	else if (style == UI_BUTTON_PRIMARY)
		look = {colour::white,
		        colour::blue,
		        colour::blue_hover,
		        colour::blue_active,
		        colour::transparent,
		        8,
		        4};
	else if (style == UI_BUTTON_TRANSLUCENT)
		look = {colour::white,
		        colour::white30,
		        colour::white45,
		        colour::white65,
		        colour::transparent,
		        6,
		        16};
	else
		look = {colour::white,
		        colour::transparent,
		        colour::white15,
		        colour::white15,
		        colour::white,
		        8,
		        4};

	// The scope pushes one font, four style values and six colours. All of them are popped when
	// the function returns, after Button has used them.
	StyleScope scope;
	scope.font(UI_FONT_BOLD_20)
	        .var(ImGuiStyleVar_FrameBorderSize, ui_border())
	        .var(ImGuiStyleVar_WindowPadding, ImVec2(0, ui_px(look.v)))
	        .var(ImGuiStyleVar_FramePadding, ImVec2(0, ui_px(look.v)))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(look.r))
	        .colour(ImGuiCol_Text, look.text)
	        .colour(ImGuiCol_Button, look.face)
	        .colour(ImGuiCol_ButtonHovered, look.hovered)
	        .colour(ImGuiCol_ButtonActive, look.pressed)
	        .colour(ImGuiCol_Border, look.border)
	        .colour(ImGuiCol_BorderShadow, colour::transparent);
	// A width of 0 lets Dear ImGui size the button to the label. A disabled button still hovers
	// and reacts, and only the return value below hides the click.
	const bool clicked = ImGui::Button(label, ImVec2(width, 0));
	ui_widget_log_item(label, !disabled);
	return clicked && !disabled;
}

bool ui_primary_button(const char *label, bool disabled, float width)
{
	return ui_button(label, UI_BUTTON_PRIMARY, disabled, width);
}

bool ui_text_button(const char *label, float padding_x, float padding_y)
{
	// The id is taken before the scope is built. The scope pushes no id, so this matches the id
	// that Button derives from the same label.
	const ImGuiID id = ImGui::GetID(label);
	StyleScope scope;
	// Blue turns to blue_hover when the button was hovered on the previous frame, because a
	// transparent button has no hover colour of its own.
	scope.colour(ImGuiCol_Text, hovered_before(id) ? colour::blue_hover : colour::blue)
	        .colour(ImGuiCol_Button, colour::transparent)
	        .colour(ImGuiCol_ButtonHovered, colour::transparent)
	        .colour(ImGuiCol_ButtonActive, colour::transparent)
	        .colour(ImGuiCol_Border, colour::transparent)
	        .var(ImGuiStyleVar_FramePadding, ImVec2(padding_x, padding_y))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(4));
	const bool clicked = ImGui::Button(label);
	remember_hover(id, ImGui::IsItemHovered());
	ui_widget_log_item(label, true);
	return clicked;
}

// ------------------------------------------------------------------------------------------------
// Check box

bool ui_checkbox(const char *label, bool *value, bool disabled)
{
	StyleScope scope;
	scope.colour(ImGuiCol_CheckMark, colour::white)
	        .colour(ImGuiCol_Border, colour::panel)
	        .colour(ImGuiCol_FrameBg, colour::field)
	        .colour(ImGuiCol_FrameBgHovered, colour::white15)
	        .colour(ImGuiCol_FrameBgActive, colour::white15)
	        .var(ImGuiStyleVar_FrameBorderSize, ui_px(1))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(4))
	        .var(ImGuiStyleVar_ItemInnerSpacing, ImVec2(ui_px(10), 0))
	        .var(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
	// A disabled box shows the value, but a click only changes a copy.
	bool copy = *value;
	// A disabled box writes to a local copy that is thrown away, so *value never changes and the
	// return is false.
	const bool changed = ImGui::Checkbox(label, disabled ? &copy : value);
	ui_widget_log_item(label, !disabled);
	return changed && !disabled;
}

// ------------------------------------------------------------------------------------------------
// Link

bool ui_link(const char *label, ImU32 normal, ImU32 hover_colour, int32_t size)
{
	StyleScope scope;
	// A size of 2 selects the 20 px icon font, and any other value selects 16 px.
	scope.font(size == 2 ? UI_FONT_ICON_20 : UI_FONT_ICON_16);
	// The true argument hides text after "##", so an id suffix does not widen the measured area.
	const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
	const ImVec2 start = ImGui::GetCursorPos();
	// The dummy covers the text area so that hover can be tested before the button exists. The
	// cursor is then rewound so the button and the text lie on that same area.
	ImGui::Dummy(text);
	const bool hovered = ImGui::IsItemHovered();
	ImGui::SetCursorPos(start);

	// The clickable area sits 2 px lower than the glyph's box, where icon glyphs are drawn.
	ImGui::SetCursorPos(ImVec2(start.x, start.y + ui_px(2)));
	bool clicked;
	{
		StyleScope button;
		button.colour(ImGuiCol_Button, colour::transparent)
		        .colour(ImGuiCol_ButtonHovered, colour::transparent)
		        .colour(ImGuiCol_ButtonActive, colour::transparent)
		        .colour(ImGuiCol_Border, colour::transparent)
		        .var(ImGuiStyleVar_FramePadding, ImVec2(0, 0))
		        .var(ImGuiStyleVar_FrameRounding, ui_px(4));
		char id[32];
		// The invisible button's id is the label's hash under the current id stack, written as
		// eight hex digits after "##", so no label text shows.
		snprintf(id, sizeof(id), "##link%08x", ImGui::GetID(label));
		clicked =
		        ImGui::InvisibleButton(id, ImVec2(text.x > 0 ? text.x : 1, text.y > 0 ? text.y : 1));
		ui_widget_log_item(label, true);
	}
	// Rewound once more so the text is drawn over the button area, not beside it.
	ImGui::SetCursorPos(start);
	{
		StyleScope colour_scope;
		colour_scope.colour(ImGuiCol_Text, hovered ? hover_colour : normal);
		// FindRenderedTextEnd stops before "##", so only the visible part of the label is drawn.
		ImGui::TextUnformatted(label, ImGui::FindRenderedTextEnd(label));
	}
	// A click on the text item counts as well as a click on the invisible button.
	const bool text_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
	return clicked || text_clicked;
}

// ------------------------------------------------------------------------------------------------
// Tooltip

void ui_tooltip(const char *text, bool force, float x, float y)
{
	// On a narrow display only forced tooltips appear.
	if (!force && !wide_display()) return;
	StyleScope scope;
	scope.font(UI_FONT_REGULAR_16)
	        .colour(ImGuiCol_Text, colour::white)
	        .colour(ImGuiCol_PopupBg, colour::panel)
	        .var(ImGuiStyleVar_WindowRounding, ui_px(2))
	        .var(ImGuiStyleVar_PopupBorderSize, 0.0f)
	        .var(ImGuiStyleVar_WindowPadding, ui_px2(5, 5))
	        .var(ImGuiStyleVar_FramePadding, ui_px2(5, 5));
	// Position is used only when both coordinates are positive. Callers that pass 0, 0 let Dear
	// ImGui place the tooltip near the mouse.
	if (x > 0 && y > 0) ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, ImVec2(0, 0));
	// Passed through "%s" so that a '%' in the text is not read as a format.
	ImGui::SetTooltip("%s", text ? text : "");
}

// ------------------------------------------------------------------------------------------------
// Popup menu

namespace
{

int32_t popup_items(const UiMenuItem *items, int32_t count, float width, float padding)
{
	// Lowers the first item by the padding less 5 units, then applies any gamepad scroll to the
	// window or child being filled.
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + padding - ui_px(5));
	ui_apply_scroll();

	// 0 means nothing was chosen. An item with id 0 is shown but inert: it has no hover colour,
	// navigation skips it, and a click on it still returns 0.
	int32_t chosen = 0;
	for (int32_t i = 0; i < count; i++) {
		const UiMenuItem &item = items[i];
		// Menu texts are often names from the service (friends, hosts): shown in full, never ids.
		char text[192], label[256];
		ui_escape_label(item.label, text, sizeof(text));
		if (item.icon) {
			snprintf(label, sizeof(label), "%s  %s", item.icon, text);
		} else if (item.texture) {
			const ImVec2 start = ImGui::GetCursorPos();
			ImGui::SetCursorPos(ImVec2(start.x + ui_px(4), start.y + ui_px(4)));
			ImGui::Image(item.texture, ui_px2(32, 32), ImVec2(0, 0), ImVec2(1, 1), ui_px(16),
			             ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
			ImGui::SetCursorPos(start);
			// The spaces leave room for the 32-unit round image drawn just before. The cursor was
			// rewound so that the button lies on the same row over the image.
			snprintf(label, sizeof(label), "              %s", text);
		} else {
			snprintf(label, sizeof(label), "%s", text);
		}
		const bool live = item.id != 0;
		StyleScope item_scope;
		item_scope.font(item.font)
		        .colour(ImGuiCol_Text, item.colour)
		        .colour(ImGuiCol_Button, colour::transparent)
		        .colour(ImGuiCol_ButtonHovered, live ? colour::white15 : colour::transparent)
		        .colour(ImGuiCol_ButtonActive, live ? colour::white15 : colour::transparent)
		        .colour(ImGuiCol_Border, colour::transparent)
		        .var(ImGuiStyleVar_WindowPadding, ImVec2(ui_px(5), padding))
		        .var(ImGuiStyleVar_FramePadding, ImVec2(ui_px(5), padding))
		        .id(static_cast<int32_t>(VYR_DJB2(label) + static_cast<uint32_t>(item.id)));
		// The flag is pushed only around this button, so the gamepad moves past inert items.
		if (!live) ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
		// The width leaves out the padding on both sides and 5 more units.
		const bool clicked = ImGui::Button(label, ImVec2(width - 2 * padding - ui_px(5), 0));
		if (!live) ImGui::PopItemFlag();
		ui_widget_log_item(label, live);
		if (clicked) {
			chosen = item.id;
			if (item.close_on_choose) ImGui::CloseCurrentPopup();
		}
	}
	return chosen;
}

} // namespace

int32_t ui_popup_menu(const char *popup_id, const UiMenuItem *items, int32_t count, float width,
                      float list_height, float offset_x, float offset_y, float spacing_y, float padding)
{
	const ImGuiIO &io = ImGui::GetIO();
	ImVec2 position = ImGui::GetCursorScreenPos();
	position.x += offset_x;
	position.y += offset_y;
	// A popup that would open within 100 units of the bottom edge is raised by 60. For example,
	// with a display height of 800 and y at 750, the gap is 50, so y becomes 690.
	if (fabsf(io.DisplaySize.y - position.y) < ui_px(100)) position.y -= ui_px(60);
	ImGui::SetNextWindowPos(position, ImGuiCond_Always, ImVec2(0, 0));

	StyleScope scope;
	scope.colour(ImGuiCol_PopupBg, colour::panel)
	        .var(ImGuiStyleVar_WindowPadding, ui_px2(4, 6))
	        .var(ImGuiStyleVar_FramePadding, ui_px2(4, 6))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(4))
	        .var(ImGuiStyleVar_ButtonTextAlign, ImVec2(0, 1))
	        .var(ImGuiStyleVar_PopupRounding, ui_px(8))
	        .var(ImGuiStyleVar_ItemSpacing, ImVec2(ui_px(5), spacing_y))
	        .var(ImGuiStyleVar_PopupBorderSize, 0.0f);
	// A negative list_height selects a scrolling list. Its height runs from the popup's top down
	// to 20 units above the bottom edge, and is at least 1. For example, with a display height of
	// 800 and a top at 300, the height is 480.
	const bool scrolling = list_height < 0;
	if (scrolling) {
		const float height = io.DisplaySize.y - ui_px(20) - position.y;
		ImGui::SetNextWindowSize(ImVec2(width, height > 1 ? height : 1));
	}
	// When the popup is closed, the function returns 0 and the scope pops its pushes on the way
	// out.
	if (!ImGui::BeginPopup(popup_id)) return 0;

	int32_t chosen = 0;
	if (scrolling) {
		// A long list scrolls inside a child frame; its style is popped before the popup ends.
		StyleScope child_scope;
		child_scope.colour(ImGuiCol_ChildBg, colour::transparent)
		        .var(ImGuiStyleVar_WindowPadding, ImVec2(padding, 0))
		        .var(ImGuiStyleVar_ChildRounding, ui_px(4));
		// The child's id is the hash of the popup id. A height of 0 fills what is left of the
		// popup.
		ImGui::BeginChild(static_cast<ImGuiID>(VYR_DJB2(popup_id)), ImVec2(width, 0), false);
		chosen = popup_items(items, count, width, padding);
		ImGui::EndChild();
	} else {
		chosen = popup_items(items, count, width, padding);
	}
	ImGui::EndPopup();
	return chosen;
}

// ------------------------------------------------------------------------------------------------
// Text field

namespace
{

// Byte that spaces travel as while a password field is edited. The filter turns typed spaces into
// it, and the buffer is converted both ways around the InputText call.
constexpr char kPasswordSpace = 0x01;

int password_filter(ImGuiInputTextCallbackData *data)
{
	// Returning 0 keeps the character, now changed to the substitute byte.
	if (data->EventChar == ' ') data->EventChar = kPasswordSpace;
	return 0;
}

void replace_bytes(char *buffer, size_t size, char from, char to)
{
	// Stops at the first NUL or after size bytes, whichever comes first.
	for (size_t i = 0; i < size && buffer[i]; i++)
		if (buffer[i] == from) buffer[i] = to;
}

} // namespace

bool ui_text_field(const char *id, const char *caption, const char *hint, char *buffer, size_t size,
                   ImGuiInputTextFlags flags, bool take_focus, bool highlight)
{
	// Read before the group and the caption, so the field takes the width the caller set up.
	const float width = ImGui::CalcItemWidth();
	ImGui::BeginGroup();
	if (caption && caption[0]) {
		StyleScope caption_scope;
		caption_scope.font(UI_FONT_REGULAR_16)
		        .colour(ImGuiCol_Text, colour::label)
		        .var(ImGuiStyleVar_ItemSpacing, ImVec2(0, ui_px(4)));
		ImGui::TextUnformatted(caption);
	}
	const bool password = (flags & ImGuiInputTextFlags_Password) != 0;
	const bool read_only = (flags & ImGuiInputTextFlags_ReadOnly) != 0;
	const bool has_hint = hint && hint[0];
	// Conversion runs only for password fields without a hint. A hinted password field goes
	// through InputTextWithHint without the filter.
	const bool keep_spaces = password && !has_hint;
	bool result;
	{
		StyleScope scope;
		scope.font(UI_FONT_REGULAR_20)
		        .colour(ImGuiCol_FrameBg, highlight ? colour::white15 : colour::field)
		        .colour(ImGuiCol_Border, highlight ? colour::white15 : colour::panel)
		        .var(ImGuiStyleVar_FrameBorderSize, ui_px(1))
		        .var(ImGuiStyleVar_WindowPadding, ui_px2(10, 8))
		        .var(ImGuiStyleVar_FramePadding, ui_px2(10, 8))
		        .var(ImGuiStyleVar_FrameRounding, ui_px(4))
		        .id(id);
		if (take_focus) ImGui::SetKeyboardFocusHere();
		ImGui::SetNextItemWidth(width);
		// Dear ImGui's password field drops spaces; they travel as 0x01 while the field runs.
		ImGuiInputTextFlags all = flags | ImGuiInputTextFlags_EnterReturnsTrue;
		ImGuiInputTextCallback filter = nullptr;
		if (keep_spaces) {
			replace_bytes(buffer, size, ' ', kPasswordSpace);
			all |= ImGuiInputTextFlags_CallbackCharFilter;
			filter = password_filter;
		}
		// The empty label is told apart by the id pushed from the id argument.
		if (has_hint)
			result = ImGui::InputTextWithHint("", hint, buffer, size, all, filter);
		else
			result = ImGui::InputText("", buffer, size, all, filter);
		if (keep_spaces) replace_bytes(buffer, size, kPasswordSpace, ' ');
		ui_widget_log_item(id, !read_only);

		// Copy and paste menu on a right click.
		const bool offer_copy = !password, offer_paste = !read_only;
		// The mouse offset from the cursor is stored in ui_shared because the popup is positioned
		// again on every frame. Without ui_shared, it opens at the cursor.
		if ((offer_copy || offer_paste) && ImGui::IsItemClicked(ImGuiMouseButton_Right)) {
			const ImVec2 mouse = ImGui::GetIO().MousePos, cursor = ImGui::GetCursorScreenPos();
			if (ui_shared) {
				ui_shared->edit_menu_offset[0] = mouse.x - cursor.x;
				ui_shared->edit_menu_offset[1] = mouse.y - cursor.y;
			}
			ImGui::OpenPopup("COPY_PASTE_POPUP");
		}
		// The menu is submitted every frame and returns 0 unless it is open and clicked. Copy (id
		// 1) appears only for non-password fields, and Paste (id 2) only for editable ones.
		if (offer_copy || offer_paste) {
			UiMenuItem items[2];
			int32_t count = 0;
			if (offer_copy)
				items[count++] = {UI_FONT_REGULAR_20, nullptr, nullptr, "Copy", 1,
				                  colour::white,      true};
			if (offer_paste)
				items[count++] = {UI_FONT_REGULAR_20, nullptr, nullptr, "Paste", 2,
				                  colour::white,      true};
			const float dx = ui_shared ? ui_shared->edit_menu_offset[0] : 0.0f;
			const float dy = ui_shared ? ui_shared->edit_menu_offset[1] : 0.0f;
			const int32_t chosen = ui_popup_menu("COPY_PASTE_POPUP", items, count, ui_px(80), 0,
			                                     dx, dy, 0, ui_px(5));
			if (chosen == 1) {
				ImGui::SetClipboardText(buffer);
			} else if (chosen == 2) {
				const char *text = ImGui::GetClipboardText();
				// Paste replaces the whole buffer with the clipboard text, cut to size, or empties
				// it when there is no text.
				snprintf(buffer, size, "%s", text ? text : "");
			}
		}
	}
	ImGui::EndGroup();
	// Only InputText sets the result; a Copy or Paste choice does not.
	return result;
}

// ------------------------------------------------------------------------------------------------
// Side button

bool ui_side_button(ImU32 text_colour, const char *tooltip, const char *glyph, bool selected, ImVec2 align)
{
	// A selected button turns a white glyph blue and leaves any other colour as it is.
	const ImU32 glyph_colour = selected && text_colour == colour::white ? colour::blue : text_colour;
	StyleScope scope;
	scope.font(UI_FONT_ICON_24)
	        .colour(ImGuiCol_Text, glyph_colour)
	        .colour(ImGuiCol_Button, selected ? colour::panel : colour::transparent)
	        .colour(ImGuiCol_ButtonHovered, selected ? colour::panel : colour::hover)
	        .colour(ImGuiCol_ButtonActive, colour::pressed)
	        .colour(ImGuiCol_Border, colour::transparent)
	        .var(ImGuiStyleVar_FrameBorderSize, 0.0f)
	        .var(ImGuiStyleVar_FramePadding, ImVec2(0, 0))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(25))
	        .var(ImGuiStyleVar_ButtonTextAlign, align);
	char label[64];
	// The glyph is shown and the tooltip after "##" forms the id, so buttons with the same glyph
	// stay apart when their tooltips differ. The label is cut at 63 bytes.
	snprintf(label, sizeof(label), "%s##%s", glyph ? glyph : "", tooltip ? tooltip : "");
	const bool clicked = ImGui::Button(label, ui_px2(50, 50));
	ui_widget_log_item(tooltip ? tooltip : label, true);
	if (ImGui::IsItemHovered() && tooltip) ui_tooltip(tooltip, false, 0, 0);
	return clicked;
}

// ------------------------------------------------------------------------------------------------
// Settings tab and rows

void ui_settings_tab(const char *label, const char *tooltip, uint32_t page, uint32_t mode, float x_offset)
{
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + x_offset);
	// A tab is current when ui_nav holds every bit of page and every bit of mode; extra bits in
	// ui_nav do not matter.
	const bool current = (ui_nav.page & page) == page && (ui_nav.mode & mode) == mode;
	bool clicked;
	{
		StyleScope scope;
		// The current tab uses the bold font.
		scope.font(current ? UI_FONT_BOLD_20 : UI_FONT_REGULAR_20);
		clicked = ui_text_button(label, 0, 0);
	}
	if (clicked) {
		// The web account tab in menu mode opens the account page through open_url and leaves
		// ui_nav unchanged. Every other tab switches page and mode.
		if (page == (UI_PAGE_SETTINGS | UI_SETTINGS_ACCOUNT_WEB) && mode == UI_MODE_MENU) {
			if (ui_view && ui_view->open_url) {
				char url[256];
				snprintf(url, sizeof(url), "https://%s/settings/account", ui_web_host);
				ui_view->open_url(ui_view->opaque, url);
			}
		} else {
			ui_nav.page = page;
			ui_nav.mode = mode;
		}
	}
	if (tooltip && tooltip[0] && ImGui::IsItemHovered()) ui_tooltip(tooltip, false, 0, 0);
	// Keeps the next tab on the same row.
	ImGui::SameLine();
}

namespace
{

// The left column of a settings row, and the style of its control; returns the scope to pop.
void setting_caption(const char *caption, const char *description, float column_width)
{
	// Caption and description form one group, so SameLine puts the control beside the whole block
	// rather than beside its last line.
	ImGui::BeginGroup();
	if (caption && caption[0]) ImGui::TextUnformatted(caption);
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(10));
	{
		StyleScope scope;
		scope.font(UI_FONT_REGULAR_16);
		const float left = ImGui::GetCursorPosX();
		// The description wraps 20 units before the end of the left column.
		ImGui::PushTextWrapPos(left + column_width - ui_px(20));
		ImGui::TextUnformatted(description ? description : "");
		ImGui::PopTextWrapPos();
	}
	ImGui::EndGroup();
	ImGui::SameLine();
}

void setting_control_style(StyleScope *scope, const char *caption, float column_width)
{
	// The id comes from the caption's hash, so controls with an empty label stay apart from one
	// row to the next.
	scope->id(static_cast<int32_t>(VYR_DJB2(caption ? caption : "")))
	        .var(ImGuiStyleVar_FrameBorderSize, ui_px(1))
	        .var(ImGuiStyleVar_PopupRounding, ui_px(4))
	        .var(ImGuiStyleVar_ItemSpacing, ImVec2(0, ui_px(10)))
	        .var(ImGuiStyleVar_FrameRounding, ui_px(4))
	        .var(ImGuiStyleVar_WindowPadding, ui_px2(10, 10))
	        .var(ImGuiStyleVar_FramePadding, ui_px2(10, 10))
	        .colour(ImGuiCol_Text, colour::white)
	        .colour(ImGuiCol_Button, colour::field)
	        .colour(ImGuiCol_ButtonHovered, colour::field)
	        .colour(ImGuiCol_ButtonActive, colour::field)
	        .colour(ImGuiCol_Border, colour::panel)
	        .colour(ImGuiCol_PopupBg, colour::panel)
	        .colour(ImGuiCol_FrameBgHovered, colour::line)
	        .colour(ImGuiCol_FrameBg, colour::field);
	// The indent moves the control past the column plus a 20-unit gap. setting_end removes the
	// same indent, so each row must pass it the same column_width.
	ImGui::Indent(column_width + ui_px(20));
	ImGui::SetNextItemWidth(column_width - ui_px(20));
}

void setting_end(float column_width)
{
	ImGui::Unindent(column_width + ui_px(20));
	// Leaves a 40-unit gap before the next row.
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(40));
}

} // namespace

bool ui_setting_text(const char *caption, const char *description, const char *current, char *out,
                     size_t out_size, float column_width, bool *changed)
{
	setting_caption(caption, description, column_width);
	bool committed = false;
	{
		StyleScope scope;
		setting_control_style(&scope, caption, column_width);
		// The control edits a 256-byte copy rebuilt from current on every frame; while the field
		// is active, Dear ImGui keeps its own edit text. The value reaches out only when the field
		// loses focus after an edit.
		char copy[256];
		snprintf(copy, sizeof(copy), "%s", current ? current : "");
		// CharsNoBlank rejects spaces and tabs as they are typed.
		ImGui::InputTextWithHint("", "", copy, sizeof(copy), ImGuiInputTextFlags_CharsNoBlank);
		ui_widget_log_item(caption, true);
		if (ImGui::IsItemDeactivatedAfterEdit() && out && out_size > 0) {
			snprintf(out, out_size, "%s", copy);
			if (changed) *changed = true;
			committed = true;
		}
	}
	setting_end(column_width);
	return committed;
}

bool ui_setting_choice(const char *caption, const char *description, const UiOption *options, int32_t count,
                       float column_width, int32_t current, int32_t *out, bool *changed)
{
	setting_caption(caption, description, column_width);
	bool chose = false;
	{
		StyleScope scope;
		setting_control_style(&scope, caption, column_width);
		// Index 0 is used when no option has the current value, so the first option is shown.
		int32_t index = 0;
		for (int32_t i = 0; i < count; i++)
			if (options[i].value == current) {
				index = i;
				break;
			}
		const int32_t before = index;
		const bool picked = ImGui::Combo(
		        "", &index,
		        [](void *data, int i, const char **text) {
			        *text = static_cast<const UiOption *>(data)[i].label;
			        return true;
		        },
		        const_cast<UiOption *>(options), count, -1);
		ui_widget_log_item(caption, true);
		// Only a new selection counts; picking the option already shown commits nothing.
		if (picked && index != before && index >= 0 && index < count) {
			*out = options[index].value;
			if (changed) *changed = true;
			chose = true;
		}
	}
	setting_end(column_width);
	return chose;
}

// ------------------------------------------------------------------------------------------------
// User label, scroll

void ui_user_label(const UiUser *user)
{
	const float size = ui_px(24);
	// A rounding of half the size draws the 24-unit avatar as a circle.
	ImGui::Image(ui_avatar_texture(user->id, size), ImVec2(size, size), ImVec2(0, 0), ImVec2(1, 1),
	             size / 2, ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
	ImGui::SameLine();
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(2));
	char escaped[128], text[160];
	ui_escape_label(user->name, escaped, sizeof(escaped));
	// Shows the escaped name, then '#', then the numeric id, cut at 159 bytes.
	snprintf(text, sizeof(text), "%s#%u", escaped, user->id);
	ImGui::TextUnformatted(text);
}

void ui_apply_scroll(void)
{
	// ui_feed_input fills pending_scroll from the right stick and ui_clear_frame_input resets it.
	// Amounts of 0.1 or less are ignored.
	if (!ui_view || fabsf(ui_view->pending_scroll) <= 0.1f) return;
	ImGui::SetScrollY(ImGui::GetScrollY() + ui_view->pending_scroll);
}

} // namespace tovrin::app

// ------------------------------------------------------------------------------------------------
// Rounded images

namespace ImGui
{

void Image(ImTextureID texture, const ImVec2 &size, const ImVec2 &uv0, const ImVec2 &uv1, float rounding,
           const ImVec4 &tint, const ImVec4 &border)
{
	// A rounding of zero or less falls back to Dear ImGui's own Image.
	if (rounding <= 0.0f) {
		Image(texture, size, uv0, uv1, tint, border);
		return;
	}
	ImGuiWindow *window = GetCurrentWindow();
	if (window->SkipItems) return;
	ImRect box(window->DC.CursorPos,
	           ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
	// A visible border adds 2 px to each side length, so the rounded outline sits 1 px outside the
	// image.
	if (border.w > 0.0f) box.Max = ImVec2(box.Max.x + 2, box.Max.y + 2);
	ItemSize(box);
	// Added with id 0, so the image takes space but cannot be interacted with; a clipped item
	// draws nothing.
	if (!ItemAdd(box, 0)) return;
	if (border.w > 0.0f) {
		window->DrawList->AddRect(box.Min, box.Max, GetColorU32(border), rounding);
		window->DrawList->AddImageRounded(texture, ImVec2(box.Min.x + 1, box.Min.y + 1),
		                                  ImVec2(box.Max.x - 1, box.Max.y - 1), uv0, uv1,
		                                  GetColorU32(tint), rounding);
	} else {
		window->DrawList->AddImageRounded(texture, box.Min, box.Max, uv0, uv1, GetColorU32(tint),
		                                  rounding);
	}
}

bool ImageButton(ImTextureID texture, const ImVec2 &size, const ImVec2 &uv0, const ImVec2 &uv1,
                 float rounding, int frame_padding, const ImVec4 &background, const ImVec4 &tint)
{
	if (rounding <= 0.0f) return ImageButton(texture, size, uv0, uv1, frame_padding, background, tint);
	ImGuiContext &g = *GImGui;
	ImGuiWindow *window = GetCurrentWindow();
	if (window->SkipItems) return false;
	// The id comes from the texture pointer, so two buttons in one window that show the same
	// texture share an id.
	PushID(texture);
	const ImGuiID id = window->GetID("#image");
	PopID();
	// A negative frame_padding uses the style's frame padding instead.
	const ImVec2 padding = frame_padding >= 0 ? ImVec2(static_cast<float>(frame_padding),
	                                                   static_cast<float>(frame_padding))
	                                          : g.Style.FramePadding;
	const ImRect box(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x + padding.x * 2,
	                                              window->DC.CursorPos.y + size.y + padding.y * 2));
	ItemSize(box);
	if (!ItemAdd(box, id)) return false;
	bool hovered, held;
	const bool pressed = ButtonBehavior(box, id, &hovered, &held);
	// The pressed colour shows only while the button is held and the mouse is still over it.
	const ImU32 face = GetColorU32((held && hovered) ? ImGuiCol_ButtonActive
	                               : hovered         ? ImGuiCol_ButtonHovered
	                                                 : ImGuiCol_Button);
	RenderNavHighlight(box, id);
	window->DrawList->AddRectFilled(box.Min, box.Max, face, rounding);
	const ImVec2 image_min(box.Min.x + padding.x, box.Min.y + padding.y);
	const ImVec2 image_max(box.Max.x - padding.x, box.Max.y - padding.y);
	// The background is drawn under the image only when its alpha is positive.
	if (background.w > 0.0f)
		window->DrawList->AddRectFilled(image_min, image_max, GetColorU32(background), rounding);
	window->DrawList->AddImageRounded(texture, image_min, image_max, uv0, uv1, GetColorU32(tint),
	                                  rounding);
	return pressed;
}

} // namespace ImGui
