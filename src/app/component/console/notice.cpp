// The notice banner and the notices built from the service's documents.
#include "console.h"

#include "ui/widget_log.h"

#include <vyr/thread.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Icon and colours for one notice kind; the text colour carries its own full alpha, while the
// banner adds its alpha to the background when it draws.
struct NoticeLook {
	const char *icon;
	ImU32 text;
	ImU32 background; // without alpha
};

// Success, warning and error get their own look; any other kind, none included, falls through to
// the info look.
NoticeLook notice_look(int32_t kind)
{
	switch (kind) {
	case UI_NOTICE_SUCCESS:
		return {UI_ICON_CHECK, 0xff143522, 0x8ad6ab};
	case UI_NOTICE_WARNING:
		return {UI_ICON_WARNING, 0xff138b9b, 0x97edfa};
	case UI_NOTICE_ERROR:
		return {UI_ICON_BAN, 0xff2831c3, 0xc6cafa};
	default:
		return {UI_ICON_INFO, 0xffa36d19, 0xffe7c3};
	}
}

// Sets the kind to none and empties every string, so the banner stops drawing on its next call;
// shown_at becomes the current time in milliseconds.
void clear_notice(UiShared *shared)
{
	shared->kind = UI_NOTICE_NONE;
	shared->shown_at = VYR_Timestamp() / 1000;
	shared->duration_ms = 0;
	shared->action = nullptr;
	shared->action_arg = nullptr;
	shared->alpha = 0;
	shared->action_label[0] = 0;
	shared->title[0] = 0;
	shared->message[0] = 0;
}

// Button callback for notices that carry a link. The argument is the UiErrorContext whose url was
// filled when the notice was raised, so that context must still exist when the button is clicked.
// It does nothing without a url or an open_url hook.
void open_context_url(void *argument)
{
	const UiErrorContext *context = static_cast<const UiErrorContext *>(argument);
	if (context && context->url[0] && ui_view && ui_view->open_url)
		ui_view->open_url(ui_view->opaque, context->url);
}

// Copies a string member into out and always leaves it terminated: empty when the object is null,
// the key is absent or the value cannot be read as a string into size bytes.
void json_text(const VYR_JSON *object, const char *key, char *out, size_t size)
{
	out[0] = 0;
	const VYR_JSON *item = object ? VYR_JSONObjGetItem(object, key) : nullptr;
	if (item && !VYR_JSONGetString(item, out, size)) out[0] = 0;
}

} // namespace

// Draws the current notice as a banner 60% of the display wide, centred 30 px from the top, until
// more milliseconds than duration_ms have passed since shown_at. Every height is measured first so
// the child window can be sized before anything is drawn in it.
void ui_notice_banner(UiShared *shared)
{
	if (!shared || shared->kind == UI_NOTICE_NONE) return;
	const uint64_t now = VYR_Timestamp() / 1000;
	// A zero duration hides the notice once one millisecond has passed.
	if (static_cast<double>(now - shared->shown_at) > shared->duration_ms) return;
	const NoticeLook look = notice_look(shared->kind);
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	// S is the banner width, P its inner padding and G the gap around the icon; B and H are the
	// button's width and height, both zero without a label.
	const float S = 0.6f * display.x;
	const float P = ui_px(12), G = ui_px(18);
	const bool button = shared->action_label[0] != 0;
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
	const ImVec2 label = button ? ImGui::CalcTextSize(shared->action_label) : ImVec2(0, 0);
	const float B = button ? label.x + ui_px(32) : 0.0f;
	const float H = button ? label.y + ui_px(18) : 0.0f;
	ImGui::PushFont(ui_font(UI_FONT_ICON_16));
	const float icon_w = ImGui::CalcTextSize(look.icon).x;
	ImGui::PopFont();
	// Wrap width left for the text after the icon, the button and the gaps. For example, with S
	// 768, a 16 px icon, no button and G 18 this is 768 - 16 - 54 - 20 = 678.
	const float text_w = S - icon_w - B - G * (button ? 4.0f : 3.0f) - ui_px(20);
	float title_h = 0.0f;
	if (shared->title[0]) {
		ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
		title_h = ImGui::CalcTextSize(shared->title, nullptr, false, text_w).y;
		ImGui::PopFont();
	}
	const float message_h = ImGui::CalcTextSize(shared->message, nullptr, false, text_w).y;
	// The banner is tall enough for the title plus the message, or for the button if that is
	// taller, with P above and below.
	const float height = 2 * P + fmaxf(title_h + message_h, H);

	ImGui::SetCursorPos(ImVec2((display.x - S) / 2, ui_px(30)));
	// shared->alpha, masked to one byte, becomes the top (alpha) byte of the packed colour, above
	// the background's 24 colour bits.
	ImGui::PushStyleColor(ImGuiCol_ChildBg,
	                      (static_cast<ImU32>(shared->alpha & 0xff) << 24) + look.background);
	ImGui::PushStyleColor(ImGuiCol_Text, look.text);
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui_px(4));
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
	// EndChild runs whether or not BeginChild returned true, as ImGui requires; the three style
	// vars and two colours pushed above are popped after it.
	if (ImGui::BeginChild(14, ImVec2(S, height), false,
	                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
		ImGui::PushFont(ui_font(UI_FONT_ICON_16));
		ImGui::SetCursorPos(ImVec2(G, (height - ImGui::GetTextLineHeight()) / 2));
		ImGui::TextUnformatted(look.icon);
		ImGui::PopFont();
		ImGui::SameLine(0, G);
		// Centres the title-and-message block vertically in the banner.
		ImGui::SetCursorPosY((height - title_h - message_h) / 2);
		ImGui::BeginGroup();
		ImGui::PushTextWrapPos(button ? S - B - 2 * G : S - G);
		if (shared->title[0]) {
			ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
			ImGui::TextWrapped("%s", shared->title);
			ImGui::PopFont();
		}
		ImGui::TextWrapped("%s", shared->message);
		ImGui::PopTextWrapPos();
		ImGui::EndGroup();
		if (button) {
			// The button's right edge lands P inside the banner's right edge.
			ImGui::SameLine(S - B - P);
			ImGui::SetCursorPosY(P);
			ImGui::PushStyleColor(ImGuiCol_Text, look.text);
			ImGui::PushStyleColor(ImGuiCol_Button, 0x261a1818u);
			ImGui::PushStyleColor(ImGuiCol_ButtonHovered, 0x1a1a1818u);
			ImGui::PushStyleColor(ImGuiCol_ButtonActive, 0x1a1a1818u);
			ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
			ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(16, 9));
			ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
			char id[64];
			// The ##notice suffix gives the button an id of its own, while only the label is
			// shown.
			snprintf(id, sizeof(id), "%s##notice", shared->action_label);
			const bool clicked = ImGui::Button(id);
			ui_widget_log_item(id, true);
			// The action runs before clear_notice, because clear_notice nulls the callback and its
			// argument.
			if (clicked) {
				if (shared->action) shared->action(shared->action_arg);
				clear_notice(shared);
			}
			ImGui::PopStyleVar(3);
			ImGui::PopStyleColor(4);
		}
	}
	ImGui::EndChild();
	ImGui::PopStyleVar(3);
	ImGui::PopStyleColor(2);
	ImGui::PopFont();
}

// Builds an error or warning notice for code from a document whose members are keyed by the code
// in decimal and may hold url, type, title, desc or a link to another code.
void ui_error_notice(UiErrorContext *context, UiShared *shared, const VYR_JSON *codes, int32_t code,
                     const char *default_message, const char *title)
{
	char key[32];
	snprintf(key, sizeof(key), "%d", code);
	const VYR_JSON *member = codes ? VYR_JSONObjGetItem(codes, key) : nullptr;
	// The document is the service's: a chain that loops or runs on is cut off, not followed.
	for (int32_t hops = 0; member; hops++) {
		// Each hop writes the linked code into key and looks it up; a member without a link ends
		// the walk. Reaching UI_ERROR_LINK_LIMIT hops, or a link that cannot be read into key,
		// drops the member so the defaults apply, as with codes 11 and 12 linking to each other.
		const VYR_JSON *link = VYR_JSONObjGetItem(member, "link");
		if (!link) break;
		if (hops >= UI_ERROR_LINK_LIMIT || !VYR_JSONGetString(link, key, sizeof(key))) {
			member = nullptr;
			break;
		}
		member = VYR_JSONObjGetItem(codes, key);
	}
	char url[1024], type[32], member_title[128], desc[128];
	json_text(member, "url", url, sizeof(url));
	json_text(member, "type", type, sizeof(type));
	json_text(member, "title", member_title, sizeof(member_title));
	json_text(member, "desc", desc, sizeof(desc));
	// The member's type decides the kind. Without a type, a negative code gives an error and any
	// other code a warning; for example, -9 with no member gives an error.
	const int32_t kind = strcmp(type, "warning") == 0 ? UI_NOTICE_WARNING
	                     : strcmp(type, "error") == 0 ? UI_NOTICE_ERROR
	                     : code < 0                   ? UI_NOTICE_ERROR
	                                                  : UI_NOTICE_WARNING;
	// A caller's title overrides the member's. An empty name falls back to Error or Warning, and
	// the code is appended, as in Warning [9].
	const char *name = title ? title : member_title;
	if (!name[0]) name = kind == UI_NOTICE_ERROR ? "Error" : "Warning";
	char shown[160];
	snprintf(shown, sizeof(shown), "%s [%d]", name, code);
	const char *message = desc;
	const char *button = url[0] ? "Read More" : "Dismiss";
	// For an unknown code, or a link chain that was cut off, the notice uses the caller's message
	// and the support article behind Read More.
	if (!member) {
		message = default_message ? default_message : "";
		snprintf(url, sizeof(url), "%s", UI_SUPPORT_ARTICLE);
		button = "Read More";
	}
	// The url is stored in the context because the button's callback reads it from there at click
	// time; without a context no action is attached.
	if (context) snprintf(context->url, sizeof(context->url), "%s", url);
	ui_notice(shared, kind, UI_ERROR_NOTICE_MS, 255, shown, message, button,
	          url[0] && context ? open_context_url : nullptr, context);
}

// Raises a notice from a downtime notification. Without a readable message it returns false and
// leaves shared unchanged. Only type error gives an error notice, every other type a warning, and
// an empty link_title leaves the banner without a button.
bool ui_downtime_notice(UiErrorContext *context, UiShared *shared, const VYR_JSON *notification)
{
	char message[512], title[128], type[32], link_title[32];
	const VYR_JSON *item = notification ? VYR_JSONObjGetItem(notification, "message") : nullptr;
	if (!item || !VYR_JSONGetString(item, message, sizeof(message))) return false;
	json_text(notification, "title", title, sizeof(title));
	json_text(notification, "type", type, sizeof(type));
	json_text(notification, "link_title", link_title, sizeof(link_title));
	char url[1024];
	json_text(notification, "link_url", url, sizeof(url));
	if (context) snprintf(context->url, sizeof(context->url), "%s", url);
	ui_notice(shared, strcmp(type, "error") == 0 ? UI_NOTICE_ERROR : UI_NOTICE_WARNING,
	          UI_DOWNTIME_NOTICE_MS, 255, title, message, link_title,
	          url[0] && context ? open_context_url : nullptr, context);
	return true;
}

// Raises a guest-connection notice for negative codes other than -13014, titled with the guest's
// name and id. For example, name ann, id 42 and code -1 give "ann#42 had a problem with their
// connection [-1]".
void ui_guest_failure(UiErrorContext *context, UiShared *shared, const VYR_JSON *codes, const char *name,
                      uint32_t id, int32_t code)
{
	if (code >= 0 || code == -13014) return;
	char title[128];
	snprintf(title, sizeof(title), "%s#%u had a problem with their connection", name ? name : "", id);
	ui_error_notice(context, shared, codes, code, "Guest connection failure.", title);
}

} // namespace tovrin::app
