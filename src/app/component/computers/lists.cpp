/*
 * Draws the computers list and the public games list with Dear ImGui, keeps both fresh from a web
 * service, and turns share links or peer IDs into connections. A UiListState lives across frames.
 * ui_lists_refresh, called each frame, starts a host request when the interval has passed, polls
 * both requests into the lists, and backs off after failures. ui_host_list then lays out the
 * cards, clearing card_hovered first. A hovered game card sets that flag again, and the flag holds
 * back the next request. Calls to connect, disconnect and set the host configuration go through
 * context pointers, which fall back to the real functions when null.
 */
#include "lists.h"

#include "main/config.h"
#include "ui/widget_log.h"

#include <imgui_internal.h>

#include "vyr/crypto.h"
#include "vyr/thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tovrin::app
{

// Default hosts, used when the context gives none. The share host is used both to build links and
// to parse them.
const char *const ui_share_host = "tovrin.app";
const char *const ui_portrait_cdn_host = "cdn.tovrin.app";

namespace
{

using tovrin::app::WebHandle;
using tovrin::app::WebHostList;
using tovrin::app::WebHostRecord;

// A peer ID in a link is exactly this many bytes. The secret follows it after a slash.
constexpr size_t kPeerIdLength = 27;
constexpr size_t kSecretLength = 8;

// Milliseconds, as the intervals are: the clock counts microseconds, and read raw it made every
// list due again after 20 ms, so that a frame slower than that dropped each answer unread.
uint64_t now_of(const UiListContext *ctx)
{
	// A nonzero now_ms in the context replaces the clock, so a caller can fix the time.
	return ctx->now_ms ? ctx->now_ms : VYR_Timestamp() / 1000;
}

const char *share_host_of(const UiListContext *ctx)
{
	return ctx->share_host ? ctx->share_host : ui_share_host;
}

bool wide(void)
{
	// Below this scaled width, cards use the narrow layout: no picture block, with the name and
	// the action on one row.
	return ImGui::GetIO().DisplaySize.x > ui_px(768);
}

void failure_notice(const WebHandle *handle)
{
	// Notices need the shared UI. Without it, failures show nothing here.
	if (ui_shared)
		ui_notice(ui_shared, UI_NOTICE_ERROR, 4000, 255, handle->title, handle->message, nullptr,
		          nullptr, nullptr);
}

// Own host first, the others in the service's order.
void own_host_first(WebHostList *list)
{
	// The partition is stable, so the other hosts keep the service's order.
	std::stable_partition(list->hosts, list->hosts + list->count,
	                      [](const WebHostRecord &host) { return host.self != 0; });
}

void connect(const UiListContext *ctx, const char *peer_id, const char *secret, const char *name)
{
	// The session controller reports its own failures (notices and the console).
	UiConnectFunc fn = ctx->connect ? ctx->connect : client_connect;
	// The argument order differs from this function's: the name comes before the secret.
	fn(ctx->view_state, ctx->tovrin, ctx->settings, peer_id, name, secret, ctx->action, ctx->view);
}

// Stores the host secret in the SDK and applies a copy of the settings with it (not saved). False
// when the SDK refused it; the notice then says so.
bool set_host_secret(const UiListContext *ctx, const char *secret)
{
	// Without settings there is nothing to copy, so the SDK is not called and the result is false.
	if (!ctx->settings) return false;
	Settings copy = *ctx->settings;
	// The secret is cut to the size of the settings field.
	snprintf(copy.host.secret, sizeof(copy.host.secret), "%s", secret);
	UiHostSetConfigFunc fn = ctx->host_set_config ? ctx->host_set_config : TovrinHostSetConfig;
	// The session ID is passed as null when there is no web session.
	const TovrinStatus status =
	        fn(ctx->tovrin, &copy.host, ctx->web_session ? ctx->web_session->session_id : nullptr);
	if (status != TOVRIN_OK) {
		if (ui_shared) {
			char title[64];
			snprintf(title, sizeof(title), "Error [%d]", static_cast<int32_t>(status));
			ui_notice(ui_shared, UI_NOTICE_ERROR, 4000, 255, title,
			          "The host could not change its share link.", nullptr, nullptr, nullptr);
		}
		return false;
	}
	// The settings are applied only after the SDK accepted the secret.
	if (ctx->action) ctx->action(ctx->view, ACTION_APPLY, &copy);
	return true;
}

bool client_busy(const UiListState *list)
{
	return list->client_busy;
}

// Copies at most `characters` bytes of a name (cut on a whole character) and escapes it.
void short_label(const char *text, size_t characters, char *out, size_t size)
{
	char cut[300];
	// At most 299 bytes: the cut buffer minus its terminator.
	size_t n = strnlen(text, sizeof(cut) - 1);
	if (n > characters) {
		n = characters;
		// Backs up while text[n] is a UTF-8 continuation byte (10xxxxxx), so the cut lands before
		// a lead byte. With characters 17 and a two-byte character at bytes 16 and 17, n becomes
		// 16 and that character is dropped whole. The limit counts bytes, not characters.
		while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
			n--;
	}
	memcpy(cut, text, n);
	cut[n] = '\0';
	ui_escape_label(cut, out, size);
}

ImTextureID stored_picture(void)
{
	size_t size = 0;
	const uint8_t *bytes = ui_default_avatar(&size);
	return ui_stored_texture(bytes, size, 0, 0);
}

} // namespace

void ui_share_link(char *out, size_t size, const char *share_host, const char *peer_id, const char *secret)
{
	snprintf(out, size, "https://%s/g/%s/%s/", share_host, peer_id, secret);
}

bool ui_join_parse(const char *text, const char *share_host, char *peer_id, size_t peer_size, char *secret,
                   size_t secret_size)
{
	// The outputs start empty, so a false return leaves no stale text.
	if (peer_size) peer_id[0] = '\0';
	if (secret_size) secret[0] = '\0';
	const char *part = text;
	char marker[160];
	snprintf(marker, sizeof(marker), "%s/g/", share_host);
	const char *found = strstr(text, marker);
	// Without the marker, the whole text is taken as a bare peer ID, optionally followed by a
	// slash and a secret.
	if (found) part = found + strlen(marker);
	const size_t length = strlen(part);
	// At least 27 bytes are needed. Anything shorter is no peer ID.
	if (length <= kPeerIdLength - 1) return false;
	// Only the first 27 bytes form the peer ID. What follows them decides only the secret.
	snprintf(peer_id, peer_size, "%.*s", static_cast<int>(kPeerIdLength), part);
	// A secret needs a slash at byte 27 and a total length over 35. "<27 bytes>/abcdefgh" (36
	// bytes) yields abcdefgh, while a 7-byte secret (35 bytes) yields none. At most 8 bytes are
	// copied, so a trailing slash is left out.
	if (length > kPeerIdLength + kSecretLength && part[kPeerIdLength] == '/')
		snprintf(secret, secret_size, "%.*s", static_cast<int>(kSecretLength),
		         part + kPeerIdLength + 1);
	return true;
}

float ui_host_list_height(int32_t count, int32_t columns, float card_height, int32_t kind)
{
	// Guards the row division against zero columns.
	if (count <= 0 || columns <= 0) return 0;
	// Rows round up: 5 hosts in 2 columns make 3 rows.
	const int32_t rows = (count + columns - 1) / columns;
	// Three rows give two gaps of 20, three card heights, and 40 of padding at top and bottom, all
	// in scaled pixels. Game rows add 50 each for the title under the portrait.
	float height = static_cast<float>(rows - 1) * ui_px(20) + static_cast<float>(rows) * card_height +
	               2 * ui_px(40);
	if (kind == UI_LIST_GAMES) height += static_cast<float>(rows) * ui_px(50);
	return height;
}

void ui_lists_clear(UiListState *list, tovrin::app::WebPool *pool)
{
	// Both requests are released while their handles are still intact. The memset below zeroes
	// them.
	tovrin::app::web_release(pool, &list->computers_request);
	tovrin::app::web_release(pool, &list->games_request);
	memset(list, 0, sizeof(*list));
	// The memset zeroed the interval too, so it is made positive again.
	list->refresh_interval = UI_LIST_INTERVAL_MS;
}

void ui_lists_enter_page(UiListState *list)
{
	// Zero makes the next ui_lists_refresh due at once.
	list->last_refresh = 0;
}

void ui_lists_refresh(UiListState *list, const UiListContext *ctx, uint32_t page)
{
	// Guards against a zero or negative interval, which would make every frame due.
	if (list->refresh_interval <= 0) list->refresh_interval = UI_LIST_INTERVAL_MS;
	const uint64_t now = now_of(ctx);
	// Due when the timestamp is zero (first call, page entry, Reload) or when more than the
	// interval has passed since the last request.
	const bool due = list->last_refresh == 0 ||
	                 static_cast<double>(now - list->last_refresh) > list->refresh_interval;
	// Nothing starts while problems are shown, a game card is hovered, the app is offline, or
	// there is no session. The polling below still runs.
	if (!ctx->problems && !list->card_hovered && ctx->online && due && ctx->web_session) {
		if (page == UI_PAGE_COMPUTERS) {
			tovrin::app::web_hosts_start(ctx->pool, &list->computers_request, ctx->api,
			                             *ctx->web_session, tovrin::app::WEB_HOSTS_DESKTOP,
			                             false);
			// The timestamp is set only when a request starts, so on other pages the refresh stays
			// due.
			list->last_refresh = now;
		} else if (page == UI_PAGE_LUMARA) {
			tovrin::app::web_hosts_start(ctx->pool, &list->games_request, ctx->api,
			                             *ctx->web_session, tovrin::app::WEB_HOSTS_GAME, true);
			list->last_refresh = now;
		}
	}

	// Both requests are polled every frame whatever the page, so an answer is still taken after
	// the page changes.
	const int32_t computers =
	        tovrin::app::web_hosts_poll(ctx->pool, &list->computers_request, &list->computers);
	if (computers == tovrin::app::WEB_SUCCEEDED) {
		// Success resets the backoff and puts this computer first.
		list->refresh_interval = UI_LIST_INTERVAL_MS;
		own_host_first(&list->computers);
	} else if (computers == tovrin::app::WEB_FAILED) {
		list->refresh_interval = std::min(1.5 * list->refresh_interval, UI_LIST_INTERVAL_MAX_MS);
		failure_notice(&list->computers_request);
	}
	const int32_t games = tovrin::app::web_hosts_poll(ctx->pool, &list->games_request, &list->games);
	// A games failure only shows a notice; it does not back off.
	if (games == tovrin::app::WEB_FAILED) failure_notice(&list->games_request);
}

void ui_list_status_row(UiListState *list, const UiListContext *ctx, int32_t kind)
{
	// The waiting row has a Cancel button, which calls the disconnect override or the SDK's own
	// disconnect.
	if (ctx->waiting) {
		ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ui_px(3), 0));
		ImGui::Indent(ui_px(5));
		char text[320];
		if (ctx->waiting_name && ctx->waiting_name[0]) {
			char name[260];
			ui_escape_label(ctx->waiting_name, name, sizeof(name));
			snprintf(text, sizeof(text), "Waiting to connect to %s...", name);
		} else {
			snprintf(text, sizeof(text), "Waiting to connect...");
		}
		ImGui::TextUnformatted(text);
		ImGui::SameLine();
		ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
		if (ui_text_button("Cancel", 0, 0)) {
			UiDisconnectFunc fn = ctx->disconnect ? ctx->disconnect : TovrinClientDisconnect;
			fn(ctx->tovrin);
		}
		ImGui::PopFont();
		ImGui::Unindent(ui_px(5));
		ImGui::PopStyleVar();
		ImGui::SameLine();
	}

	const WebHandle *request = kind == UI_LIST_GAMES ? &list->games_request : &list->computers_request;
	const bool running = request->state == tovrin::app::WEB_RUNNING;
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	const char *label = running ? "Reloading" : "Reload";
	const float text_width = ImGui::CalcTextSize(label).x;
	const float right = ImGui::GetWindowContentRegionMax().x - ui_px(5) - text_width;
	// Right-aligns the label but never places it left of the current cursor, so it cannot overlap
	// the waiting text.
	ImGui::SameLine(std::max(right, ImGui::GetCursorPosX()));
	if (running) {
		ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
		ImGui::TextUnformatted(label);
		ImGui::PopStyleColor();
	} else {
		const ImVec2 start = ImGui::GetCursorPos();
		// Hover is tested by hand before the button exists, to pick the button's text colour.
		const bool hovered = ImGui::IsMouseHoveringRect(
		        ImGui::GetCursorScreenPos(),
		        ImVec2(ImGui::GetCursorScreenPos().x + text_width,
		               ImGui::GetCursorScreenPos().y + ImGui::GetTextLineHeight()));
		ImGui::PushStyleColor(ImGuiCol_Text, hovered ? colour::blue_hover : colour::blue);
		ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
		ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::transparent);
		ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::transparent);
		ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
		ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
		ImGui::SetCursorPos(start);
		// Zeroing last_refresh makes the next refresh due at once.
		if (ImGui::Button(label)) list->last_refresh = 0;
		ui_widget_log_item(label, true);
		// The pops must match the pushes above: two vars and four colours.
		ImGui::PopStyleVar(2);
		ImGui::PopStyleColor(4);
	}
	ImGui::PopFont();
}

void ui_join_box(UiListState *list, const UiListContext *ctx)
{
	ImGui::SetNextItemWidth(ui_px(240));
	const bool enter = ui_text_field("##26", nullptr, "Join with a share link or Peer ID.",
	                                 list->join_text, sizeof(list->join_text), 0, false, false);
	char peer_id[32], secret[16];
	// Parsed every frame, so the look of the Join button follows the text.
	const bool has_peer = ui_join_parse(list->join_text, share_host_of(ctx), peer_id, sizeof(peer_id),
	                                    secret, sizeof(secret));
	ImGui::SameLine();
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	const ImU32 text = has_peer ? colour::white : colour::white15;
	ImGui::PushStyleColor(ImGuiCol_Text, text);
	ImGui::PushStyleColor(ImGuiCol_Border, text);
	ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, has_peer ? colour::white15 : colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, has_peer ? colour::white15 : colour::transparent);
	ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, ui_border());
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, ui_px(8)));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	const bool clicked = ImGui::Button("Join##join", ImVec2(ui_px(60), 0));
	ui_widget_log_item("Join##join", has_peer);
	ImGui::PopStyleVar(3);
	ImGui::PopStyleColor(5);
	ImGui::PopFont();
	// Enter in the field or a click on Join both connect, and both need a parseable peer.
	if (has_peer && (clicked || enter)) {
		// An empty secret is passed as null.
		connect(ctx, peer_id, secret[0] ? secret : nullptr, nullptr);
		// The field is cleared so the same link is not joined again.
		list->join_text[0] = '\0';
	}
}

void ui_computer_card(UiListState *list, const UiListContext *ctx, const WebHostRecord *host,
                      ImVec2 card_size, int32_t index)
{
	const bool is_wide = wide();
	ImGui::PushStyleColor(ImGuiCol_Border, colour::grey_face);
	// This computer's own card gets a different background.
	ImGui::PushStyleColor(ImGuiCol_ChildBg, host->self ? colour::line : colour::field);
	ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, ui_px(1));
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui_px(20), 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_px(20), 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
	// IDs from 1000 keep computer cards apart from game cards (2000) and hover overlays (3000).
	ImGui::BeginChild(static_cast<ImGuiID>(1000 + index), card_size, true,
	                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
	ImGui::PushID(index);

	// Narrow cards skip the picture block and keep only the top space.
	if (!is_wide) {
		ImGui::Dummy(ImVec2(0, ui_px(20)));
	} else {
		if (host->players > 0) {
			// Guest count shown as an icon and a number. Hovering either one shows the tooltip,
			// with a plural s for more than one guest.
			const uint32_t guests = static_cast<uint32_t>(host->players);
			const ImVec2 start = ImGui::GetCursorPos();
			ImGui::PushFont(ui_font(UI_FONT_ICON_12));
			ImGui::SetCursorPosY(start.y + ui_px(19));
			ImGui::TextUnformatted(UI_ICON_OWNER);
			ImGui::PopFont();
			bool hovered = ImGui::IsItemHovered();
			ImGui::SameLine(0, ui_px(3));
			ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ui_px(1));
			char count[16];
			snprintf(count, sizeof(count), "%u", guests);
			ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
			ImGui::TextUnformatted(count);
			ImGui::PopFont();
			hovered = hovered || ImGui::IsItemHovered();
			if (hovered) {
				char tip[48];
				snprintf(tip, sizeof(tip), "%u guest%s connected", guests,
				         guests > 1 ? "s" : "");
				ui_tooltip(tip, false, 0, 0);
			}
			// The cursor is restored, so the count sits over the card's top without moving what
			// follows.
			ImGui::SetCursorPos(start);
		}
		ImGui::Dummy(ImVec2(0, ui_px(30)));
		const float picture = ui_px(110);
		const float x = (ImGui::GetWindowWidth() - picture) / 2;
		ImGui::SetCursorPosX(x);
		const ImVec2 corner = ImGui::GetCursorPos();
		ImGui::Image(stored_picture(), ImVec2(picture, picture), ImVec2(0, 0), ImVec2(1, 1), 0,
		             ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
		const bool right_click = ImGui::IsItemClicked(ImGuiMouseButton_Right);
		const ImVec2 after = ImGui::GetCursorPos();
		// Team hosts get a badge and other users' hosts get the owner's avatar over the picture.
		// This computer gets neither.
		if (host->team_id[0]) {
			ImGui::SetCursorPos(ImVec2(corner.x + ui_px(34), corner.y + picture - ui_px(10)));
			ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
			ImGui::TextUnformatted("TEAMS");
			ImGui::PopFont();
		} else if (!host->self) {
			const float avatar = ui_px(53);
			ImGui::SetCursorPos(ImVec2(corner.x + ui_px(12), corner.y + ui_px(36)));
			ImGui::Image(ui_avatar_texture(host->user_id, avatar), ImVec2(avatar, avatar),
			             ImVec2(0, 0), ImVec2(1, 1), avatar / 2, ImVec4(1, 1, 1, 1),
			             ImVec4(0, 0, 0, 0));
		}
		ImGui::SetCursorPos(after);
		if (right_click) {
			const ImVec2 mouse = ImGui::GetIO().MousePos, cursor = ImGui::GetCursorScreenPos();
			// The offsets store the mouse position relative to the cursor, so the popup opens near
			// the click.
			list->host_info_popup_offset[0] = mouse.x - cursor.x + ui_px(5);
			list->host_info_popup_offset[1] = mouse.y - cursor.y + ui_px(70);
			ImGui::OpenPopup("HOST_INFO_POPUP");
		}
		char peer[40], build[80];
		ui_escape_label(host->peer_id, peer, sizeof(peer));
		ui_escape_label(host->build, build, sizeof(build));
		const UiMenuItem items[] = {
		        {UI_FONT_REGULAR_16, nullptr, nullptr, "PEER ID", 0, colour::secondary, false},
		        {UI_FONT_REGULAR_16, nullptr, nullptr, peer, 1, colour::white, true},
		        {UI_FONT_REGULAR_16, nullptr, nullptr, "BUILD", 0, colour::secondary, false},
		        {UI_FONT_REGULAR_16, nullptr, nullptr, build, 2, colour::white, true},
		};
		const int32_t chosen = ui_popup_menu("HOST_INFO_POPUP", items, 4, ui_px(220), 0,
		                                     list->host_info_popup_offset[0],
		                                     list->host_info_popup_offset[1], 0, ui_px(5));
		// Choices 1 and 2 copy the raw peer ID or build, not the escaped label.
		if (chosen == 1) ImGui::SetClipboardText(host->peer_id);
		if (chosen == 2) ImGui::SetClipboardText(host->build);
		ImGui::Dummy(ImVec2(0, ui_px(30)));
	}

	// The name group.
	ImGui::BeginGroup();
	char name[300];
	// At most 17 bytes, cut on a whole character.
	short_label(host->name, 17, name, sizeof(name));
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::TextUnformatted(name);
	ui_widget_log_item(name, false);
	ImGui::PopFont();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	if (host->self) {
		ImGui::TextUnformatted("This Computer");
	} else if (host->user_id == ctx->user_id) {
		ImGui::TextUnformatted("Your Computer");
	} else {
		char owner[80], line[100];
		ui_escape_label(host->user_name, owner, sizeof(owner));
		snprintf(line, sizeof(line), "%s#%u", owner, host->user_id);
		ImGui::TextUnformatted(line);
	}
	ImGui::PopFont();
	ImGui::EndGroup();
	// Width of the name group, used to place the share field beside it in the narrow layout.
	const float group_width = ImGui::GetItemRectSize().x;
	ImGui::Dummy(ImVec2(0, ui_px(15)));

	// Sharing means this computer with a nonempty host secret in the settings.
	const bool sharing = host->self && ctx->settings && ctx->settings->host.secret[0];
	float action_width = ImGui::GetContentRegionAvail().x;
	// In the narrow layout the action goes on the name's row: either a share field starting past
	// the name, or a 95 px button at the right edge.
	if (!is_wide) {
		ImGui::SameLine();
		action_width = ImGui::GetWindowWidth() - ImGui::GetCursorPosX() - ui_px(40);
		if (sharing) {
			ImGui::SetCursorPosX(group_width + ui_px(20) + ui_px(20));
			action_width = ImGui::GetWindowWidth() - ImGui::GetCursorPosX() - ui_px(20);
		} else {
			ImGui::SetCursorPosX(ImGui::GetWindowWidth() - ui_px(40) - ui_px(95));
			action_width = ui_px(95);
		}
	}
	if (sharing) {
		char link[160];
		ui_share_link(link, sizeof(link), share_host_of(ctx), host->peer_id,
		              ctx->settings->host.secret);
		ImGui::PushStyleColor(ImGuiCol_FrameBg, colour::white15);
		ImGui::PushStyleColor(ImGuiCol_Border, colour::white15);
		// Leaves room for the close icon after the field.
		ImGui::SetNextItemWidth(action_width - ui_px(26));
		ui_text_field("##30", nullptr, nullptr, link, sizeof(link), ImGuiInputTextFlags_ReadOnly,
		              false, true);
		ImGui::PopStyleColor(2);
		ImGui::SameLine();
		// Stop Sharing sets an empty secret. The notice shows only if the SDK accepted it.
		if (ui_link(UI_ICON_CLOSE, colour::red, colour::red, 1) && set_host_secret(ctx, "")) {
			if (ui_shared)
				ui_notice(ui_shared, UI_NOTICE_SUCCESS, 5000, 255, nullptr,
				          "Your share link has been invalidated.", nullptr, nullptr, nullptr);
		}
		if (ImGui::IsItemHovered()) ui_tooltip("Stop Sharing", false, 0, 0);
	} else if (host->self) {
		if (ui_button("Share", UI_BUTTON_PRIMARY, client_busy(list), action_width)) {
			char secret[16], link[160];
			// A random value printed in hex becomes the new secret.
			snprintf(secret, sizeof(secret), "%x", VYR_RandomUInt(0x7fffffff, 0xffffffff));
			// The link is copied and announced only after the SDK accepted the secret.
			if (set_host_secret(ctx, secret)) {
				ui_share_link(link, sizeof(link), share_host_of(ctx), host->peer_id, secret);
				ImGui::SetClipboardText(link);
				if (ui_shared)
					ui_notice(ui_shared, UI_NOTICE_SUCCESS, 10000, 255,
					          "Share link generated and copied to clipboard.",
					          "Give it to friends to let them connect to your computer.",
					          "Got It", nullptr, nullptr);
			}
		}
	} else {
		// Other hosts connect without a secret, passing the host's name.
		if (ui_button("Connect", UI_BUTTON_OUTLINE, client_busy(list), action_width))
			connect(ctx, host->peer_id, nullptr, host->name);
	}

	ImGui::PopID();
	ImGui::EndChild();
	// The pops match the five vars and two colours pushed above.
	ImGui::PopStyleVar(5);
	ImGui::PopStyleColor(2);
}

void ui_game_card(UiListState *list, const UiListContext *ctx, float card_width, float card_height,
                  const WebHostRecord *host, int32_t index)
{
	const bool is_wide = wide();
	// Full when players equals max_players. A full card dims its portrait and disables Join.
	const bool full = host->players == host->max_players;
	const bool busy = client_busy(list);
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::transparent);
	ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
	ImGui::BeginChild(static_cast<ImGuiID>(2000 + index), ImVec2(card_width, card_height + ui_px(50)),
	                  false, ImGuiWindowFlags_NoScrollbar);
	ImGui::PushID(index);

	ImTextureID portrait = nullptr;
	// The portrait is fetched only for a game ID and an open window, sized to the card in whole
	// pixels by lrintf.
	if (host->game_id[0] && !ImGui::IsWindowCollapsed()) {
		char url[512];
		snprintf(url, sizeof(url),
		         "https://%s/cdn-cgi/image/w=%ld,h=%ld,fit=crop,background=white,q=90,f=jpeg/"
		         "games_portrait/"
		         "%s.jpg",
		         ctx->cdn_host ? ctx->cdn_host : ui_portrait_cdn_host, lrintf(card_width),
		         lrintf(card_height), host->game_id);
		portrait = ui_url_texture(url);
	}
	// The stored picture is used when there is no game ID, the window is collapsed, or
	// ui_url_texture returns null.
	if (!portrait) portrait = stored_picture();
	const ImVec2 top = ImGui::GetCursorPos();
	ImGui::PushID(host->game_id);
	ImGui::ImageButton(portrait, ImVec2(card_width, card_height), ImVec2(0, 0), ImVec2(1, 1),
	                   card_width / 24, -1, ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, full ? 0.3f : 1.0f));
	ImGui::PopID();
	// The overlay is a child window above the portrait: hovering either counts.
	const bool hovered = ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) &&
	                     ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
	                                            ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
	// The position after the portrait, restored below so the overlay does not shift the title.
	const ImVec2 below = ImGui::GetCursorPos();

	if (hovered) {
		// Holds back the next list request while the pointer is on a card.
		list->card_hovered = true;
		ImGui::SetCursorPos(top);
		ImGui::PushStyleColor(ImGuiCol_ChildBg, 0xd91a1818);
		ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(12, 12));
		ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, card_width / 24 - ui_px(1));
		ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(15, 8));
		ImGui::BeginChild(static_cast<ImGuiID>(3000 + index), ImVec2(card_width, card_height), false,
		                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
		const float avatar = ui_px(24);
		ImGui::Image(ui_avatar_texture(host->user_id, avatar), ImVec2(avatar, avatar), ImVec2(0, 0),
		             ImVec2(1, 1), avatar / 2, ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
		ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x - ui_px(2));
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(2));
		char owner[80];
		ui_escape_label(host->user_name, owner, sizeof(owner));
		ImGui::TextUnformatted(owner);
		ImGui::SameLine(0, ui_px(4));
		ImGui::PushFont(ui_font(UI_FONT_ICON_16));
		ImGui::TextUnformatted(UI_ICON_SEAT);
		ImGui::PopFont();
		ImGui::SameLine(0, ui_px(2));
		char seats[48];
		// The shown counts are one more than the record's players and max_players.
		snprintf(seats, sizeof(seats), "%u/%u Seats", static_cast<uint32_t>(host->players + 1),
		         static_cast<uint32_t>(host->max_players + 1));
		ImGui::TextUnformatted(seats);
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(is_wide ? 208 : 100));
		const char *label = full ? "Full" : busy ? "Connecting..." : "Join";
		const bool clicked = ui_primary_button(label, full || busy, ImGui::GetContentRegionAvail().x);
		// Space or the nav activate input joins the hovered card as a click does, with the same
		// full and busy checks.
		const bool key = !full && !busy &&
		                 (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false) ||
		                  ImGui::IsNavInputTest(ImGuiNavInput_Activate, ImGuiInputReadMode_Pressed));
		if ((clicked && !full && !busy) || key) connect(ctx, host->peer_id, nullptr, host->name);
		ImGui::EndChild();
		ImGui::PopStyleVar(3);
		ImGui::PopStyleColor();
	}

	ImGui::SetCursorPos(below);
	ImGui::Dummy(ImVec2(0, ui_px(5)));
	char name[300];
	// Titles get up to 44 bytes, wrapped inside the card width.
	short_label(host->name, 44, name, sizeof(name));
	ImGui::PushTextWrapPos(card_width - ui_px(5));
	ImGui::TextUnformatted(name);
	ImGui::PopTextWrapPos();

	ImGui::PopID();
	ImGui::EndChild();
	ImGui::PopStyleVar(4);
	ImGui::PopStyleColor();
}

void ui_host_list(UiListState *list, const UiListContext *ctx, float row_width, float card_width,
                  float card_height, int32_t kind, int32_t columns)
{
	// Reset each frame. A hovered game card sets it again before the next refresh reads it.
	list->card_hovered = false;
	const WebHostList *hosts = kind == UI_LIST_GAMES ? &list->games : &list->computers;
	// At least one column, so the modulo below never divides by zero.
	if (columns < 1) columns = 1;
	const int32_t count = hosts->count;
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(20, 20));
	if (count > 0) {
		const float window_width = ImGui::GetWindowWidth();
		const float height = ui_host_list_height(count, columns, card_height, kind);
		const bool is_wide = wide();
		float width = window_width;
		// Narrow: the panel takes the full window width and padding centres the row. Wide: a
		// rounded panel of row_width, centred by moving the cursor.
		ImVec2 padding((window_width - row_width) / 2, ui_px(40));
		float rounding = 0;
		if (is_wide) {
			ImGui::SetCursorPosX(ImGui::GetCursorPosX() + window_width / 2 - row_width / 2);
			width = row_width;
			padding = ui_px2(40, 40);
			rounding = ui_px(12);
		}
		ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::field);
		ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
		ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
		ImGui::BeginChild(static_cast<ImGuiID>(32), ImVec2(width, height), false,
		                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
		// Cards out of sight keep their place but are not drawn: each drawn card is a child
		// window, and a page of them costs time and, past 127, a heap sort buffer every frame.
		const ImVec2 card(card_width, kind == UI_LIST_GAMES ? card_height + ui_px(50) : card_height);
		for (int32_t i = 0; i < count; i++) {
			if (!ImGui::IsRectVisible(card))
				ImGui::Dummy(card);
			else if (kind == UI_LIST_GAMES)
				ui_game_card(list, ctx, card_width, card_height, &hosts->hosts[i], i);
			else
				ui_computer_card(list, ctx, &hosts->hosts[i], ImVec2(card_width, card_height),
				                 i);
			// A new row starts after every columns-th card. After the last card, nothing follows
			// on its line.
			if ((i + 1) % columns != 0 && i + 1 < count) ImGui::SameLine();
		}
		ImGui::EndChild();
		ImGui::PopStyleVar(2);
		ImGui::PopStyleColor();
	} else {
		ImGui::Dummy(ImVec2(0, ui_px(30)));
		// Shows "Loading..." while either request runs, even the one for the other list.
		const bool loading = list->computers_request.state == tovrin::app::WEB_RUNNING ||
		                     list->games_request.state == tovrin::app::WEB_RUNNING;
		const char *text = loading                     ? "Loading..."
		                   : kind == UI_LIST_COMPUTERS ? "You have no computers available right now."
		                                               : "There are no public games right now.";
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_24));
		ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
		ImGui::SetCursorPosX((ImGui::GetWindowWidth() - ImGui::CalcTextSize(text).x) / 2);
		ImGui::TextUnformatted(text);
		ui_widget_log_item(text, false);
		ImGui::PopStyleColor();
		ImGui::PopFont();
	}
	ImGui::PopStyleVar();

	ImGui::Dummy(ImVec2(0, ui_px(20)));
	// The Lumara link appears only under the computers list when app_lumara is set. Clicking it
	// sets ui_nav to switch pages.
	if (kind == UI_LIST_COMPUTERS && ctx->settings && ctx->settings->app_lumara) {
		ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
		ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
		ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
		// Measures the whole sentence, so its three pieces are centred together.
		const float width =
		        ImGui::CalcTextSize("You can find more people to play with in the Lumara!").x;
		ImGui::SetCursorPosX((ImGui::GetWindowWidth() - width) / 2);
		ImGui::TextUnformatted("You can find more people to play with in the ");
		ImGui::SameLine();
		ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
		if (ui_text_button("Lumara", 0, 0)) ui_nav = {UI_PAGE_LUMARA, UI_MODE_MENU};
		ImGui::PopFont();
		ImGui::SameLine();
		ImGui::TextUnformatted("!");
		ImGui::PopStyleColor();
		ImGui::PopStyleVar();
		ImGui::PopFont();
		ImGui::Dummy(ImVec2(0, ui_px(30)));
	}
}

} // namespace tovrin::app
