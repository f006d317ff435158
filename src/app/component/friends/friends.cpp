/*
 * Drives the friends UI: a popup menu lists friends and opens one of three modals (add friend,
 * friend requests, or one friend's permissions), each drawn with a shared UiFriendsState as the
 * modal argument. Every web call starts on a WebHandle kept in that state, and only when a session
 * is signed in. ui_friends_upkeep polls all handles once per frame, turns failures and successes
 * into notices, refetches the request lists and times the incoming-request refresh with backoff.
 * The popup and upkeep store the pool, host and session in the state on each call, and
 * ui_friends_clear keeps those three while wiping everything else.
 */
#include "friends.h"

#include "ui/widget_log.h"

#include "vyr/thread.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

using tovrin::app::WebHandle;

// Glyphs the toolkit's table does not name.
constexpr const char *kIconAddFriend = "\xee\xa8\xa2";
constexpr const char *kIconRequests = "\xee\xa8\xa3";

// Text colour for the FRIENDS header and the friend rows.
constexpr ImU32 kFriendText = 0xffdad7d7;

// Milliseconds, as the intervals are (the clock counts microseconds).
uint64_t now_of(const UiFriendsState *f)
{
	// A non-zero now_ms replaces the clock reading, so timing follows that field when it is set.
	return f->now_ms ? f->now_ms : VYR_Timestamp() / 1000;
}

// Every request start checks this: there must be a pool, a session, and a non-empty session id.
bool signed_in(const UiFriendsState *f)
{
	return f->pool && f->web_session && f->web_session->session_id[0];
}

// Shows a four-second error notice with the handle's title and message and no button; it is
// skipped when there is no shared UI state.
void failure_notice(const WebHandle *handle)
{
	if (ui_shared)
		ui_notice(ui_shared, UI_NOTICE_ERROR, 4000, 255, handle->title, handle->message, nullptr,
		          nullptr, nullptr);
}

// Hands the modal to the shared UI state: sizes are scaled by ui_px, and f becomes modal_arg,
// which reaches draw as its argument.
void open_modal(UiModalDraw draw, UiFriendsState *f, float width, float height)
{
	if (!ui_shared) return;
	ui_shared->modal_open = true;
	ui_shared->modal_width = ui_px(width);
	ui_shared->modal_height = ui_px(height);
	ui_shared->modal_draw = draw;
	ui_shared->modal_arg = f;
}

// Starts the chosen request-list fetches. Only the incoming fetch stamps incoming_last, which the
// upkeep timer measures from.
void fetch_requests(UiFriendsState *f, bool incoming, bool outgoing)
{
	if (!signed_in(f)) return;
	if (incoming) {
		tovrin::app::web_friend_requests_start(f->pool, &f->incoming_request, f->api, *f->web_session,
		                                      tovrin::app::WEB_INCOMING);
		f->incoming_last = now_of(f);
	}
	if (outgoing)
		tovrin::app::web_friend_requests_start(f->pool, &f->outgoing_request, f->api, *f->web_session,
		                                      tovrin::app::WEB_OUTGOING);
}

// Refetches both lists, so the modal fills with fresh data as the answers arrive.
void open_requests_modal(UiFriendsState *f)
{
	fetch_requests(f, true, true);
	open_modal(ui_friend_requests_modal, f, 560, 500);
}

// Finds the selected friend by id in the current list, or returns null when the id is not there;
// the permissions code reads and writes through this pointer.
tovrin::app::WebFriend *selected_friend(UiFriendsState *f)
{
	for (int32_t i = 0; i < f->friends.count; i++)
		if (f->friends.friends[i].user_id == f->selected.id) return &f->friends.friends[i];
	return nullptr;
}

// Draws the icon and the bold title on one line; the leading spaces in the format keep them apart.
void modal_title(const char *icon, const char *title)
{
	ImGui::PushFont(ui_font(UI_FONT_ICON_20));
	ImGui::TextUnformatted(icon);
	ImGui::PopFont();
	ImGui::SameLine();
	ImGui::PushFont(ui_font(UI_FONT_BOLD_24));
	ImGui::Text("   %s", title);
	ImGui::PopFont();
	ImGui::Dummy(ImVec2(0, ui_px(30)));
}

void centred_secondary(const char *text)
{
	ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
	ImGui::SetCursorPosX((ImGui::GetWindowWidth() - ImGui::CalcTextSize(text).x) / 2);
	ImGui::TextUnformatted(text);
	ui_widget_log_item(text, false);
	ImGui::PopStyleColor();
}

// A glyph link with its own id (the glyph repeats on every row).
bool row_link(const char *glyph, ImU32 colour_normal, ImU32 colour_hover, uint32_t id)
{
	// Callers offset the id by 5000 or 5500, so the check and close links on one row get different
	// ids.
	ImGui::PushID(static_cast<int>(id));
	const bool clicked = ui_link(glyph, colour_normal, colour_hover, 1);
	ImGui::PopID();
	return clicked;
}

// Accept, decline and cancel all share answer_request, so upkeep handles their result as an
// answer.
void start_change(UiFriendsState *f, const char *method, uint32_t user_id)
{
	if (!signed_in(f)) return;
	tovrin::app::web_friend_request_change_start(f->pool, &f->answer_request, f->api, *f->web_session,
	                                            method, user_id);
}

} // namespace

// Releases every handle before the wipe, then restores pool, host and session so later calls still
// reach the service. The interval is reset because memset zeroed it.
void ui_friends_clear(UiFriendsState *f)
{
	WebHandle *handles[] = {&f->friends_request,     &f->incoming_request, &f->outgoing_request,
	                        &f->search_request,      &f->send_request,     &f->answer_request,
	                        &f->permissions_request, &f->unfriend_request};
	for (WebHandle *h : handles)
		tovrin::app::web_release(f->pool, h);
	tovrin::app::WebPool *pool = f->pool;
	const tovrin::app::WebHost api = f->api;
	const tovrin::app::WebSession *session = f->web_session;
	memset(f, 0, sizeof(*f));
	f->pool = pool;
	f->api = api;
	f->web_session = session;
	f->incoming_interval = UI_FRIENDS_INTERVAL_MS;
}

void ui_friends_fetch(UiFriendsState *f)
{
	if (signed_in(f))
		tovrin::app::web_friends_start(f->pool, &f->friends_request, f->api, *f->web_session);
}

// Stores the connection fields, builds the menu and acts on the chosen item. Item 1 opens add
// friend with a cleared search, 2 opens the requests modal, and 4 + i opens friend i's modal; 0 is
// the FRIENDS header.
void ui_friends_popup(UiFriendsState *f, tovrin::app::WebPool *pool, const tovrin::app::WebHost &api,
                      const tovrin::app::WebSession *web_session)
{
	f->pool = pool;
	f->api = api;
	f->web_session = web_session;

	// The menu items point at these copies, which stay valid through the ui_popup_menu call below.
	char names[tovrin::app::kWebMaxFriends][80];
	UiMenuItem items[3 + tovrin::app::kWebMaxFriends];
	char requests[64];
	snprintf(requests, sizeof(requests), "View Friend Requests (%d)", f->incoming.count);
	int32_t count = 0;
	items[count++] = {
	        UI_FONT_REGULAR_18_ICONS, nullptr, kIconAddFriend, "Add Friend", 1, colour::white, true};
	items[count++] = {UI_FONT_REGULAR_18_ICONS, nullptr, kIconRequests, requests, 2, colour::white, true};
	items[count++] = {UI_FONT_REGULAR_16, nullptr, nullptr, "FRIENDS", 0, kFriendText, false};
	for (int32_t i = 0; i < f->friends.count; i++) {
		const tovrin::app::WebFriend &fr = f->friends.friends[i];
		snprintf(names[i], sizeof(names[i]), "%s", fr.user_name);
		items[count++] = {UI_FONT_REGULAR_20,
		                  ui_avatar_texture(fr.user_id, ui_px(32)),
		                  nullptr,
		                  names[i],
		                  4 + i,
		                  kFriendText,
		                  false};
	}
	const float cursor_y = ImGui::GetCursorScreenPos().y;
	// The menu opens upward by up to 230 px, but never past 20 px below the screen top. For
	// example, a cursor at y 100 gives min(230, 80) = 80.
	const float up = std::min(ui_px(230), std::max(0.0f, cursor_y - ui_px(20)));
	const int32_t chosen = ui_popup_menu("FRIENDS_POPUP", items, count, ui_px(320), -1, ui_px(60), -up,
	                                     ui_px(8), ui_px(10));
	if (chosen == 1) {
		f->search_text[0] = '\0';
		f->last_search[0] = '\0';
		memset(&f->results, 0, sizeof(f->results));
		f->search_focus = true;
		open_modal(ui_add_friend_modal, f, 450, 500);
	} else if (chosen == 2) {
		open_requests_modal(f);
	} else if (chosen >= 4 && chosen - 4 < f->friends.count) {
		const tovrin::app::WebFriend &fr = f->friends.friends[chosen - 4];
		f->selected.id = fr.user_id;
		snprintf(f->selected.name, sizeof(f->selected.name), "%s", fr.user_name);
		open_modal(ui_friend_modal, f, 500, 320);
	}
}

// A search starts only for three or more characters, when no search is running and the text
// differs from the last one searched; shorter text clears the results.
void ui_add_friend_modal(UiSession *, void *argument, UiShared *)
{
	UiFriendsState *f = static_cast<UiFriendsState *>(argument);
	modal_title(kIconAddFriend, "ADD FRIEND");

	ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
	ui_text_field("##27", nullptr, "Type friend name or id.", f->search_text, sizeof(f->search_text), 0,
	              f->search_focus, false);
	ImGui::Dummy(ImVec2(0, ui_px(30)));

	if (strlen(f->search_text) < 3) {
		memset(&f->results, 0, sizeof(f->results));
	} else if (f->search_request.state != tovrin::app::WEB_RUNNING &&
	           strcmp(f->search_text, f->last_search) != 0 && signed_in(f)) {
		// last_search is set when a search starts, so text typed while it runs is searched after
		// it finishes, because the text then differs.
		snprintf(f->last_search, sizeof(f->last_search), "%s", f->search_text);
		tovrin::app::web_search_start(f->pool, &f->search_request, f->api, *f->web_session,
		                             f->search_text);
	}

	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(10, 10));
	ImGui::BeginChild(static_cast<ImGuiID>(28), ImVec2(0, 0), false);
	ui_apply_scroll();
	ImGui::Indent(ui_px(10));
	bool close = false;
	for (int32_t i = 0; i < f->results.count; i++) {
		const tovrin::app::WebSearchResult &r = f->results.results[i];
		const UiUser user{r.id, r.name};
		ui_user_label(&user);
		ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ui_px(45));
		// Each row ends in one link: a check for friends, the requests modal when a request is
		// pending, or add to send a request. Only one is drawn per row, so all three share offset
		// 5000.
		if (r.is_friend) {
			row_link(UI_ICON_CHECK, colour::white, colour::white, r.id + 5000);
		} else if (r.is_friend_requested) {
			if (row_link(UI_ICON_MENU, colour::secondary, colour::white, r.id + 5000)) {
				close = true;
				open_requests_modal(f);
			}
		} else if (row_link(kIconAddFriend, colour::secondary, colour::white, r.id + 5000)) {
			close = true;
			// The target is remembered so that upkeep's success notice can name it.
			f->send_target.id = r.id;
			snprintf(f->send_target.name, sizeof(f->send_target.name), "%s", r.name);
			if (signed_in(f))
				tovrin::app::web_friend_request_change_start(f->pool, &f->send_request, f->api,
				                                            *f->web_session, "POST", r.id);
		}
		ImGui::Dummy(ImVec2(0, ui_px(10)));
	}
	if (f->results.count == 0) centred_secondary("No results.");
	ImGui::Unindent(ui_px(10));
	ImGui::EndChild();
	ImGui::PopStyleVar();
	// Focus is requested on a single frame only.
	f->search_focus = false;
	// The requests modal replaces this one on the next frame; a send just closes it.
	if (close && !(ui_shared && ui_shared->modal_open)) ImGui::CloseCurrentPopup();
}

// Lists incoming requests, then outgoing ones, in one scrolling child. Incoming rows offer accept
// (PUT) and decline (DELETE), and outgoing rows offer cancel (DELETE).
void ui_friend_requests_modal(UiSession *, void *argument, UiShared *)
{
	UiFriendsState *f = static_cast<UiFriendsState *>(argument);
	modal_title(kIconRequests, "FRIEND REQUESTS");
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(10, 10));
	ImGui::BeginChild(static_cast<ImGuiID>(29), ImVec2(0, 0), false);
	ui_apply_scroll();
	ImGui::Indent(ui_px(10));
	// Column for the INCOMING/OUTGOING tag, at least 250 px from the row start. For example, 600
	// px available puts it at 430.
	const float column = std::max(ImGui::GetContentRegionAvail().x - ui_px(170), ui_px(250));
	for (int32_t pass = 0; pass < 2; pass++) {
		const bool incoming = pass == 0;
		const tovrin::app::WebFriendRequestList &list = incoming ? f->incoming : f->outgoing;
		for (int32_t i = 0; i < list.count; i++) {
			const tovrin::app::WebFriendRequest &r = list.requests[i];
			const UiUser user{r.id, r.name};
			const float row_x = ImGui::GetCursorPosX();
			ui_user_label(&user);
			const float x = row_x + column;
			ImGui::SameLine(x);
			ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
			ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
			ImGui::TextUnformatted(incoming ? "INCOMING" : "OUTGOING");
			ImGui::PopStyleColor();
			ImGui::PopFont();
			if (incoming) {
				ImGui::SameLine(x + ui_px(90));
				if (row_link(UI_ICON_CHECK, colour::secondary, colour::white, r.id + 5000))
					start_change(f, "PUT", r.id);
				ImGui::SameLine(x + ui_px(90 + 40));
				if (row_link(UI_ICON_CLOSE, colour::secondary, colour::white, r.id + 5500))
					start_change(f, "DELETE", r.id);
			} else {
				// 130 = 90 + 40, which lines the cancel link up with the decline link on incoming
				// rows.
				ImGui::SameLine(x + ui_px(130));
				if (row_link(UI_ICON_CLOSE, colour::secondary, colour::white, r.id + 5500))
					start_change(f, "DELETE", r.id);
			}
			ImGui::Dummy(ImVec2(0, ui_px(10)));
		}
	}
	if (f->incoming.count == 0 && f->outgoing.count == 0)
		centred_secondary("No pending friend requests.");
	ImGui::Unindent(ui_px(10));
	ImGui::EndChild();
	ImGui::PopStyleVar();
}

// Shows one friend with four permission boxes and Close and Unfriend buttons. A changed box is
// written to the friend entry at once, and all four values are then sent.
void ui_friend_modal(UiSession *, void *argument, UiShared *)
{
	UiFriendsState *f = static_cast<UiFriendsState *>(argument);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ui_px(20)));
	const float avatar = ui_px(30);
	ImGui::Image(ui_avatar_texture(f->selected.id, avatar), ImVec2(avatar, avatar), ImVec2(0, 0),
	             ImVec2(1, 1), avatar / 2, ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
	ImGui::SameLine(0, ui_px(5));
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(3));
	char name[80], line[100];
	ui_escape_label(f->selected.name, name, sizeof(name));
	snprintf(line, sizeof(line), "%s#%u", name, f->selected.id);
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_24));
	ImGui::TextUnformatted(line);
	ImGui::PopFont();
	ImGui::Dummy(ImVec2(0, ui_px(10)));

	tovrin::app::WebFriend *fr = selected_friend(f);
	// When the selected id is not in the list, the boxes read this zeroed local entry, stay
	// disabled, and nothing is sent.
	tovrin::app::WebFriend none{};
	if (!fr) fr = &none;
	const bool running = f->permissions_request.state == tovrin::app::WEB_RUNNING;
	struct Box {
		const char *label;
		uint8_t *value;
	} boxes[] = {{"Gamepad Control", &fr->gamepad},
	             {"Keyboard Control", &fr->keyboard},
	             {"Mouse Control", &fr->mouse},
	             {"Can connect without your approval (careful!)", &fr->skip_approval}};
	bool changed = false;
	for (const Box &box : boxes) {
		bool value = *box.value != 0;
		// The boxes are also disabled while a permissions request is running.
		if (ui_checkbox(box.label, &value, running || fr == &none)) {
			*box.value = value ? 1 : 0;
			changed = true;
		}
	}
	// Only a friend from the list is sent, and only when signed in; the values were already
	// written to the entry above.
	if (changed && fr != &none && signed_in(f)) {
		const tovrin::app::WebPermissions p{fr->gamepad, fr->keyboard, fr->mouse, fr->skip_approval};
		tovrin::app::web_permissions_start(f->pool, &f->permissions_request, f->api, *f->web_session,
		                                  fr->user_id, p);
	}
	ImGui::Dummy(ImVec2(0, ui_px(10)));

	ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, ui_px(1));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(20, 8));
	ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::line);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::line);
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::white);
	const bool close = ImGui::Button("Close");
	ui_widget_log_item("Close", true);
	// Pops only the text and border colours so Unfriend can take red ones. The later pops undo the
	// rest of the button styling and the item spacing pushed at the top.
	ImGui::PopStyleColor(2);
	ImGui::SameLine(0, ui_px(10));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::red);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::red);
	const bool unfriend = ImGui::Button("Unfriend");
	ui_widget_log_item("Unfriend", true);
	ImGui::PopStyleColor(5);
	ImGui::PopStyleVar(3);
	ImGui::PopStyleVar();

	if (unfriend && signed_in(f)) {
		// The target is copied because selected may change before the result arrives; upkeep names
		// it in the success notice.
		f->unfriend_target = f->selected;
		tovrin::app::web_unfriend_start(f->pool, &f->unfriend_request, f->api, *f->web_session,
		                               f->selected.id);
	}
	if (close || unfriend) ImGui::CloseCurrentPopup();
}

// Runs once per frame: it stores the connection fields, polls each handle in turn, raises notices
// and starts follow-up fetches; the incoming list is also refetched on a timer.
void ui_friends_upkeep(UiFriendsState *f, bool online, tovrin::app::WebPool *pool,
                       const tovrin::app::WebHost &api, const tovrin::app::WebSession *web_session,
                       bool problems)
{
	f->pool = pool;
	f->api = api;
	f->web_session = web_session;
	if (f->incoming_interval <= 0) f->incoming_interval = UI_FRIENDS_INTERVAL_MS;
	using namespace tovrin::app;

	if (web_friends_poll(pool, &f->friends_request, &f->friends) == WEB_FAILED)
		failure_notice(&f->friends_request);

	WebPermissions stored{};
	// A finished permissions request, whether it succeeded or failed, writes the returned values
	// into the selected friend; on failure all four are then cleared and an error notice is shown.
	const int32_t permissions = web_permissions_poll(pool, &f->permissions_request, &stored);
	if (permissions == WEB_SUCCEEDED || permissions == WEB_FAILED) {
		WebFriend *fr = selected_friend(f);
		if (fr) {
			fr->gamepad = stored.gamepad;
			fr->keyboard = stored.keyboard;
			fr->mouse = stored.mouse;
			fr->skip_approval = stored.skip_approval;
			if (permissions == WEB_FAILED)
				fr->gamepad = fr->keyboard = fr->mouse = fr->skip_approval = 0;
		}
		if (permissions == WEB_FAILED) failure_notice(&f->permissions_request);
	}

	const int32_t unfriend = web_poll(pool, &f->unfriend_request, kWebUnfriendStatus);
	if (unfriend == WEB_FAILED) {
		failure_notice(&f->unfriend_request);
	} else if (unfriend == WEB_SUCCEEDED && ui_shared) {
		char name[80], title[128];
		ui_escape_label(f->unfriend_target.name, name, sizeof(name));
		snprintf(title, sizeof(title), kWebUnfriendTitle, name, f->unfriend_target.id);
		ui_notice(ui_shared, UI_NOTICE_SUCCESS, 10000, 255, title, kWebUnfriendText, "Dismiss",
		          nullptr, nullptr);
	}

	if (web_search_poll(pool, &f->search_request, &f->results) == WEB_FAILED) {
		WebHandle *h = &f->search_request;
		char error[256] = {};
		// The body is parsed for the service's error text only when there is a body and a positive
		// status; otherwise the handle's own title and message are shown.
		if (h->body && h->body_length > 0 && h->status > 0)
			web_parse_error(h->body, static_cast<size_t>(h->body_length), error, sizeof(error),
			                nullptr);
		if (error[0] && ui_shared) {
			char title[64];
			snprintf(title, sizeof(title), "Error [%d]", h->status);
			ui_notice(ui_shared, UI_NOTICE_ERROR, 4000, 255, title, error, nullptr, nullptr,
			          nullptr);
		} else {
			failure_notice(h);
		}
	}

	const int32_t sent = web_poll(pool, &f->send_request, kWebFriendRequestSendStatus);
	if (sent == WEB_FAILED) {
		failure_notice(&f->send_request);
	} else if (sent == WEB_SUCCEEDED) {
		if (ui_shared) {
			char name[80], title[128];
			ui_escape_label(f->send_target.name, name, sizeof(name));
			snprintf(title, sizeof(title), kWebRequestSentTitle, name, f->send_target.id);
			ui_notice(ui_shared, UI_NOTICE_INFO, 10000, 255, title, kWebRequestSentText,
			          "Dismiss", nullptr, nullptr);
		}
		// A sent request appears in the outgoing list, so that list is refetched.
		fetch_requests(f, false, true);
	}

	const int32_t answered = web_poll(pool, &f->answer_request, kWebFriendRequestAnswerStatus);
	if (answered == WEB_FAILED) {
		failure_notice(&f->answer_request);
	} else if (answered == WEB_SUCCEEDED) {
		// Zeroing incoming_last makes the timer check below fetch the incoming list in this same
		// call; the outgoing list is refetched directly.
		f->incoming_last = 0;
		fetch_requests(f, false, true);
	}

	const uint64_t now = now_of(f);
	// Fetches incoming requests when signed in, online, with no problems and no fetch running, and
	// either never fetched before or the interval has passed.
	if (signed_in(f) && online && !problems &&
	    (f->incoming_last == 0 || static_cast<double>(now - f->incoming_last) > f->incoming_interval) &&
	    f->incoming_request.state != WEB_RUNNING)
		fetch_requests(f, true, false);

	const int32_t incoming = web_friend_requests_poll(pool, &f->incoming_request, &f->incoming);
	if (incoming == WEB_SUCCEEDED) {
		f->incoming_interval = UI_FRIENDS_INTERVAL_MS;
	} else if (incoming == WEB_FAILED) {
		// Each failure stretches the interval by half, capped at 60000 ms; for example, 10000
		// becomes 15000, then 22500. A success restores UI_FRIENDS_INTERVAL_MS.
		f->incoming_interval = std::min(1.5 * f->incoming_interval, 60000.0);
		failure_notice(&f->incoming_request);
	}
	if (web_friend_requests_poll(pool, &f->outgoing_request, &f->outgoing) == WEB_FAILED)
		failure_notice(&f->outgoing_request);
}

} // namespace tovrin::app
