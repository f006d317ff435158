// The guests panel of the bottom bar.
#include "guests.h"

#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <cstdio>

namespace tovrin::app
{

namespace
{

constexpr ImU32 kWaitingColour = 0xff97edfa;
constexpr ImU32 kShade = 0xa61a1818;
constexpr ImU32 kOpenFace = 0xd91a1818;
constexpr uint32_t kWaiting = 1;
constexpr uint32_t kConnected = 4;
constexpr uint32_t kFilterWaitingAndConnected = 5;

enum GuestChoice : int32_t {
	CHOICE_GAMEPAD = 1,
	CHOICE_KEYBOARD = 2,
	CHOICE_MOUSE = 3,
	CHOICE_KICK = 4,
	CHOICE_ACCEPT = 5,
	CHOICE_REJECT = 6,
};

UiMenuItem permission_item(const char *label, int32_t id, bool on)
{
	return UiMenuItem{UI_FONT_REGULAR_18_ICONS,
	                  nullptr,
	                  on ? UI_ICON_CHECK : UI_ICON_CLOSE,
	                  label,
	                  id,
	                  on ? colour::white : colour::grey_text,
	                  false};
}

void guest_menu(Tovrin *tovrin, const TovrinGuest *guest, const char *popup)
{
	char name[96];
	char escaped[64];
	ui_escape_label(guest->name, escaped, sizeof(escaped));
	snprintf(name, sizeof(name), "%s#%u", escaped, guest->userID);
	UiMenuItem items[6];
	int32_t count = 0;
	float offset_y = 0;
	if (guest->state == kConnected) {
		items[count++] = {UI_FONT_BOLD_20, nullptr, nullptr, name, 0, colour::white, false};
		items[count++] = {UI_FONT_REGULAR_16, nullptr, nullptr, "CONNECTED", 0, colour::green, false};
		items[count++] = permission_item("Gamepad", CHOICE_GAMEPAD, guest->perms.gamepad != 0);
		items[count++] = permission_item("Keyboard", CHOICE_KEYBOARD, guest->perms.keyboard != 0);
		items[count++] = permission_item("Mouse", CHOICE_MOUSE, guest->perms.mouse != 0);
		items[count++] = {UI_FONT_REGULAR_18_ICONS,
		                  nullptr,
		                  UI_ICON_LEAVE,
		                  "Kick",
		                  CHOICE_KICK,
		                  colour::red,
		                  true};
		offset_y = -195;
	} else if (guest->state == kWaiting) {
		items[count++] = {UI_FONT_BOLD_20, nullptr, nullptr, name, 0, colour::white, false};
		items[count++] = {UI_FONT_REGULAR_16, nullptr, nullptr, "WAITING TO CONNECT", 0,
		                  kWaitingColour,     false};
		items[count++] = {UI_FONT_REGULAR_18_ICONS,
		                  nullptr,
		                  nullptr,
		                  "Accept",
		                  CHOICE_ACCEPT,
		                  colour::white,
		                  true};
		items[count++] = {UI_FONT_REGULAR_18_ICONS,
		                  nullptr,
		                  nullptr,
		                  "Reject",
		                  CHOICE_REJECT,
		                  colour::red,
		                  true};
		offset_y = -135;
	}
	const int32_t chosen =
	        ui_popup_menu(popup, items, count, ui_px(200), 0, 0, ui_px(offset_y), ui_px(3), ui_px(5));
	TovrinPermissions perms = guest->perms;
	switch (chosen) {
	case CHOICE_GAMEPAD:
	case CHOICE_KEYBOARD:
	case CHOICE_MOUSE:
		if (chosen == CHOICE_GAMEPAD) perms.gamepad = perms.gamepad ? 0 : 1;
		if (chosen == CHOICE_KEYBOARD) perms.keyboard = perms.keyboard ? 0 : 1;
		if (chosen == CHOICE_MOUSE) perms.mouse = perms.mouse ? 0 : 1;
		TovrinHostSetPermissions(tovrin, guest->id, &perms);
		break;
	case CHOICE_KICK:
		TovrinHostKickGuest(tovrin, guest->id);
		break;
	case CHOICE_ACCEPT:
	case CHOICE_REJECT:
		TovrinHostAllowGuest(tovrin, guest->id, chosen == CHOICE_ACCEPT);
		break;
	default:
		break;
	}
}

void guest_avatar(GuestsPanelState *state, Tovrin *tovrin, const TovrinGuest *guest)
{
	char popup[32];
	snprintf(popup, sizeof(popup), "GUEST_POPUP_%u", guest->id);
	ImGui::PushID(static_cast<int>(guest->id + 4000));
	const ImGuiID popup_id = ImGui::GetID(popup);
	const bool open = ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None);
	guest_menu(tovrin, guest, popup);
	const float size = ui_px(32);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(7, 7));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(7, 7));
	ImGui::PushStyleColor(ImGuiCol_Button, open ? kOpenFace : colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kShade);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, kOpenFace);
	const bool clicked =
	        ImGui::ImageButton(ui_avatar_texture(guest->userID, size), ImVec2(size, size), ImVec2(0, 0),
	                           ImVec2(1, 1), ui_px(16), -1, ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1));
	char escaped[64];
	ui_escape_label(guest->name, escaped, sizeof(escaped));
	ui_widget_log_item(escaped, true);
	const bool right = ImGui::IsItemClicked(ImGuiMouseButton_Right);
	const bool hovered = ImGui::IsItemHovered();
	ImGui::PopStyleColor(3);
	ImGui::PopStyleVar(2);
	bool open_now = clicked || right;
	// A waiting guest's menu opens by itself once, until the list has been empty.
	if (guest->state == kWaiting && !state->waiting_menu_shown) {
		state->waiting_menu_shown = true;
		open_now = true;
	}
	if (open_now) ImGui::OpenPopup(popup);
	if (hovered) {
		char tip[128];
		snprintf(tip, sizeof(tip), "%s#%u  -  %.1fms", escaped, guest->userID,
		         static_cast<double>(guest->metrics[0].networkLatency));
		ui_tooltip(tip, false, 0, 0);
	}
	ImGui::PopID();
}

} // namespace

void ui_guests_panel(GuestsPanelState *state, Tovrin *tovrin, float width, const char *hosting_name)
{
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::line);
	ImGui::BeginChild(24, ImVec2(width, ui_border()), false, ImGuiWindowFlags_NoNav);
	ImGui::EndChild();
	ImGui::PopStyleColor();
	ImGui::Dummy(ImVec2(0, ui_px(10)));
	ImGui::Indent(ui_px(20));
	TovrinGuest *guests = nullptr;
	const uint32_t count = tovrin ? TovrinHostGetGuests(tovrin, kFilterWaitingAndConnected, &guests) : 0;
	if (count > 0 && guests) {
		ImGui::Dummy(ImVec2(0, ui_px(16)));
		ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
		ImGui::TextUnformatted("GUESTS");
		ImGui::PopFont();
		ImGui::SameLine(0, ui_px(12));
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui_px(16) + ui_px(2));
		ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(4, 0));
		for (uint32_t i = 0; i < count; i++) {
			guest_avatar(state, tovrin, &guests[i]);
			if (i + 1 < count) ImGui::SameLine();
		}
		ImGui::PopStyleVar();
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui_px(2));
	} else {
		state->waiting_menu_shown = false;
		if (hosting_name) {
			ImGui::Dummy(ImVec2(0, ui_px(11)));
			char escaped[256];
			ui_escape_label(hosting_name, escaped, sizeof(escaped));
			ImGui::Text("Attempting to host %s...", escaped);
		}
	}
	if (guests) TovrinFree(guests);
	ImGui::Unindent(ui_px(20));
	ImGui::Dummy(ImVec2(0, ui_px(5)));
}

} // namespace tovrin::app
