// The root window: modes, sidebar, top bar, pages, the modal and the notice banner.
#include "root.h"

#include "ui/widget_log.h"

#include <imgui_internal.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

#include "tovrin.h"

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

constexpr float kNarrowDisplay = 768.0f;
constexpr uint32_t kNoTask = 0;
constexpr const char *kSupportSite = "https://support.tovrin.net";
constexpr const char *kCommunityInvite = "https://chat.tovrin.net/invite";

// Per-frame state for the modal. back holds the back request taken from the view this frame, and
// back_used records that the modal used it, so that ui_root_window does not also forward it as
// UI_ACTION_BACK.
struct Frame {
	UiRoot *root;
	UiSession *session;
	bool back;
	bool back_used;
};

// True only on the frame where the mode bit is set in ui_nav but was clear in ui_nav_previous.
// ui_root_window copies the frame's starting words into ui_nav_previous at its end, so each change
// is seen as an edge by exactly one frame.
bool entered(uint32_t mode)
{
	return (ui_nav.mode & mode) && !(ui_nav_previous.mode & mode);
}

// The mirror of entered: true only on the frame where the bit was set in the previous words and is
// now clear.
bool left(uint32_t mode)
{
	return !(ui_nav.mode & mode) && (ui_nav_previous.mode & mode);
}

// Overwrites both words rather than OR-ing bits in, so every other mode bit is dropped. The
// session bit is recomputed from session_running at the start of each ui_root_window call.
void go(uint32_t page, uint32_t mode)
{
	ui_nav.page = page;
	ui_nav.mode = mode;
}

bool narrow_display()
{
	// The threshold is scaled by ui_px before comparing, so the narrow layout tracks the UI scale
	// as well as the raw display width.
	return ImGui::GetIO().DisplaySize.x <= ui_px(kNarrowDisplay);
}

void open_url(const char *url)
{
	// Does nothing when there is no view or the view has no open_url callback.
	if (ui_view && ui_view->open_url) ui_view->open_url(ui_view->opaque, url);
}

// Forgets the stored session on disk and in root, releases the /me request handle when a pool
// exists, and resets the /me state. The switch to login mode makes state_changes see login being
// entered on the next frame, which then clears the console, lists, friends and settings.
void sign_out(UiRoot *root, UiSession *session)
{
	tovrin::app::web_session_forget(session->data_dir, &root->session);
	if (session->web) tovrin::app::web_release(session->web, &root->me.handle);
	tovrin::app::web_me_init(&root->me);
	root->checked_once = false;
	go(UI_PAGE_COMPUTERS, UI_MODE_LOGIN);
}

// Built fresh on each call from the current root and session. online means the session id's first
// byte is nonzero, and problems means the /me check reports failures.
UiListContext list_context(UiRoot *root, UiSession *session)
{
	UiListContext ctx{};
	ctx.pool = session->web;
	ctx.api = session->api;
	ctx.web_session = &root->session;
	ctx.user_id = root->user.id;
	ctx.online = root->session.session_id[0] != 0;
	ctx.problems = root->me.failing != 0;
	ctx.tovrin = session->tovrin;
	ctx.settings = session->settings;
	ctx.view_state = session->view_state;
	ctx.action = session->action;
	ctx.view = session->view;
	return ctx;
}

// ---- state changes and data upkeep -----------------------------------------------------------------

void state_changes(UiRoot *root, UiSession *session)
{
	// Entering login clears the per-account state: console, lists, friends, settings state and
	// login form. It also zeroes me.last_start.
	if (entered(UI_MODE_LOGIN)) {
		ui_console_clear(&root->console);
		ui_lists_clear(&root->lists, session->web);
		ui_friends_clear(&root->friends);
		root->settings = SettingsState{};
		ui_login_clear(&root->login, session->web);
		root->me.last_start = 0;
	}
	// The login state is cleared on leaving login as well, so a half-finished form is dropped
	// whichever way the mode ends.
	if (left(UI_MODE_LOGIN)) ui_login_clear(&root->login, session->web);
	// The gamepad tab counts as shown only when menu mode is on and both the settings page bit and
	// the gamepad tab bit are set. The same test on the previous words finds the edge.
	const bool gamepad_now = (ui_nav.mode & UI_MODE_MENU) && (ui_nav.page & UI_PAGE_SETTINGS) &&
	                         (ui_nav.page & UI_SETTINGS_GAMEPAD);
	const bool gamepad_before = (ui_nav_previous.mode & UI_MODE_MENU) &&
	                            (ui_nav_previous.page & UI_PAGE_SETTINGS) &&
	                            (ui_nav_previous.page & UI_SETTINGS_GAMEPAD);
	// The gamepad page captures buttons: navigation would eat them.
	if (ui_view && gamepad_now != gamepad_before) ui_view->nav_enabled = !gamepad_now;
	// Opening the gamepad tab resets the remap kind and target to zero, so no earlier selection
	// survives into a new visit.
	if (gamepad_now && !gamepad_before) {
		root->settings.remap_kind = 0;
		root->settings.remap_target = 0;
	}
	const bool menu = (ui_nav.mode & UI_MODE_MENU) != 0;
	// A page also counts as changed when the previous frame was not in menu mode, so arriving at
	// Computers or Lumara from another mode enters the page too.
	const bool page_changed =
	        ui_nav.page != ui_nav_previous.page || !(ui_nav_previous.mode & UI_MODE_MENU);
	if (menu && page_changed && (ui_nav.page == UI_PAGE_COMPUTERS || ui_nav.page == UI_PAGE_LUMARA))
		ui_lists_enter_page(&root->lists);
}

// Runs the /me check each frame through web_me_tick with the current timestamp. Success marks the
// check done and the session online and pushes overrides. Failure raises an error notice and signs
// out when the response says the user is signed out.
void session_check(UiRoot *root, UiSession *session)
{
	using namespace tovrin::app;
	const uint32_t before = root->me.interval_ms;
	const int32_t state = web_me_tick(session->web, &root->me, session->api, root->session,
	                                  VYR_Timestamp(), &root->user);
	if (state == WEB_SUCCEEDED) {
		root->checked_once = true;
		session->online = true;
		// The service's settings for this user become overrides (an empty object: none).
		char overrides[kOverridesBytes] = "";
		// The buffer stays as initialised when the user has no app_config. The overrides action is
		// sent on every successful check either way.
		if (root->user.app_config)
			config_pushed_text(root->user.app_config, root->user.staff != 0, overrides,
			                   sizeof(overrides));
		ui_session_action(session, UI_ACTION_OVERRIDES, overrides);
	} else if (state == WEB_FAILED) {
		ui_request_failure(ui_shared, root->me.handle.status, "/me");
		if (root->me.signed_out) sign_out(root, session);
	}
	(void)before;
}

// Needs a CDN name. The error-codes and downtime documents are set up once, guarded by
// documents_set, and then ticked every frame with their intervals.
void documents(UiRoot *root, UiSession *session)
{
	using namespace tovrin::app;
	if (!session->cdn.name) return;
	if (!root->documents_set) {
		web_document_init(&root->codes, session->cdn, kWebErrorCodesPath);
		web_document_init(&root->downtime, session->cdn, kWebDowntimePath);
		root->documents_set = true;
	}
	const uint64_t now = VYR_Timestamp();
	web_document_tick(session->web, &root->codes, kWebDocumentIntervalMs, now);
	// While the downtime notice is up, the downtime document is polled at the notice interval
	// rather than the ordinary document interval.
	const uint32_t every = root->downtime_shown ? kWebDowntimeNoticeIntervalMs : kWebDocumentIntervalMs;
	// Only a tick that returns WEB_SUCCEEDED re-reads the display flag. Every other frame leaves
	// the notice as it is.
	if (web_document_tick(session->web, &root->downtime, every, now) != WEB_SUCCEEDED) return;
	uint8_t display = 0;
	const VYR_JSON *flag =
	        root->downtime.value ? VYR_JSONObjGetItem(root->downtime.value, "display") : nullptr;
	// A missing flag and a value that is not a boolean both count as not displaying.
	if (flag && !VYR_JSONGetBool(flag, &display)) display = 0;
	if (display) {
		// downtime_shown is set only when ui_downtime_notice reports that it showed the notice, so
		// a refused notice is tried again on the next successful fetch.
		if (ui_downtime_notice(&root->errors, ui_shared, root->downtime.value))
			root->downtime_shown = true;
	} else if (root->downtime_shown) {
		// Clears the shared notice outright, whatever it shows by then, but only when this code
		// had shown the downtime notice.
		ui_notice(ui_shared, UI_NOTICE_NONE, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
		root->downtime_shown = false;
	}
}

// The notice button asks for the e-mail; the request starts on the next frame's upkeep, where the
// pool, the host and the session are at hand.
void resend_confirmation(void *argument)
{
	// The argument is the UiRoot that take_view_notice registers as the callback argument for the
	// Re-send button.
	static_cast<UiRoot *>(argument)->confirm_wanted = true;
}

void confirmation(UiRoot *root, UiSession *session)
{
	using namespace tovrin::app;
	// Each click starts at most one request, because the flag is cleared before the start call.
	if (root->confirm_wanted) {
		root->confirm_wanted = false;
		web_confirm_email_start(session->web, &root->confirm, session->api, root->session);
	}
	// The poll runs every frame whether or not a request was started. Its success or failure is
	// each reported once as a notice.
	const int32_t state = web_confirm_email_poll(session->web, &root->confirm);
	if (state == WEB_SUCCEEDED)
		ui_notice(ui_shared, UI_NOTICE_SUCCESS, 5000, 255, nullptr,
		          "Confirmation email has be re-sent, please check your inbox.", "Dismiss", nullptr,
		          nullptr);
	else if (state == WEB_FAILED)
		ui_request_failure(ui_shared, root->confirm.status, "/me/send-confirmation-email");
}

// The session controller's notice for this view (connection failures, the e-mail confirmation,
// guest failures, notifications) becomes the shared notice once.
void take_view_notice(UiRoot *root, UiSession *session)
{
	const ViewState *state = session->view_state;
	// notice.start serves as the notice's identity. A start already taken is skipped, so each
	// notice is shown once even though the view state keeps holding it.
	if (!state || state->notice.kind == NOTICE_NONE || state->notice.start == root->notice_taken) return;
	const Notice &n = state->notice;
	root->notice_taken = n.start;
	const VYR_JSON *codes = root->codes.value;
	switch (n.kind) {
	case NOTICE_CONFIRM:
		// The button label falls back to "Re-send" when the notice's button text is empty. A click
		// calls resend_confirmation with root.
		ui_notice(ui_shared, UI_NOTICE_WARNING, UI_ERROR_NOTICE_MS, 255, n.title, n.text,
		          n.button[0] ? n.button : "Re-send", resend_confirmation, root);
		break;
	case NOTICE_ERROR:
		// An error tied to a guest id goes through the guest-failure path with the guest's name.
		// Otherwise the code is shown with the codes document, and empty text is passed as null.
		if (n.guest_id)
			ui_guest_failure(&root->errors, ui_shared, codes, n.guest_name, n.guest_id, n.code);
		else
			ui_error_notice(&root->errors, ui_shared, codes, n.code, n.title,
			                n.text[0] ? n.text : nullptr);
		break;
	default: {
		// Levels below UI_NOTICE_SUCCESS become UI_NOTICE_INFO and levels above UI_NOTICE_ERROR
		// become UI_NOTICE_ERROR; any other level is used as it is. A zero duration falls back to
		// UI_ERROR_NOTICE_MS and a zero alpha to 255.
		const int32_t kind = n.level < UI_NOTICE_SUCCESS ? UI_NOTICE_INFO
		                     : n.level > UI_NOTICE_ERROR ? UI_NOTICE_ERROR
		                                                 : n.level;
		const double duration = n.duration_ms ? n.duration_ms : UI_ERROR_NOTICE_MS;
		ui_notice(ui_shared, kind, duration, n.alpha ? n.alpha : 255, n.title, n.text, nullptr,
		          nullptr, nullptr);
		break;
	}
	}
}

void upkeep(UiRoot *root, UiSession *session)
{
	// In login mode only the login upkeep runs. When it yields a fresh session, that session
	// replaces root's, is saved if a data directory exists, and the login state is cleared.
	if (ui_nav.mode & UI_MODE_LOGIN) {
		tovrin::app::WebSession fresh{};
		if (ui_login_upkeep(&root->login, session, &fresh)) {
			root->session = fresh;
			if (session->data_dir) tovrin::app::web_session_save(session->data_dir, fresh);
			root->me.last_start = 0;
			ui_login_clear(&root->login, session->web);
		}
		return;
	}
	// The documents, the /me check and the e-mail confirmation run only with a pool and a
	// non-empty session id.
	if (session->web && root->session.session_id[0]) {
		documents(root, session);
		session_check(root, session);
		confirmation(root, session);
	}
	// Friends upkeep runs even without a session id. It is told whether one exists and whether
	// problems are showing: a failing /me check or the downtime notice.
	if (session->web && session->friends)
		ui_friends_upkeep(&root->friends, root->session.session_id[0] != 0, session->web,
		                  session->api, &root->session,
		                  root->me.failing != 0 || root->downtime_shown);
	TovrinClientStatus status{};
	// The client counts as busy when a client exists and its status is anything other than
	// TOVRIN_NOT_RUNNING.
	root->lists.client_busy =
	        session->tovrin && TovrinClientGetStatus(session->tovrin, &status) != TOVRIN_NOT_RUNNING;
	const UiListContext ctx = list_context(root, session);
	if (session->web) ui_lists_refresh(&root->lists, &ctx, ui_nav.page);
}

// ---- sidebar ------------------------------------------------------------------------------------------

void help_popup()
{
	// Ids 1 to 3 are what ui_popup_menu returns when an item is picked. Any other value, such as
	// nothing picked, falls to the default branch.
	const UiMenuItem items[] = {
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Help", 1, colour::white, true},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Discord", 2, colour::white, true},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Console", 3, colour::white, true},
	};
	switch (ui_popup_menu("HELP_POPUP", items, 3, ui_px(150), 0, ui_px(60), ui_px(-10), ui_px(3),
	                      ui_px(5))) {
	case 1:
		open_url(kSupportSite);
		break;
	case 2:
		open_url(kCommunityInvite);
		break;
	case 3:
		go(UI_PAGE_CONSOLE, UI_MODE_MENU);
		break;
	default:
		break;
	}
}

void logout_popup(UiRoot *root, UiSession *session)
{
	const UiMenuItem items[] = {
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Quit", 1, colour::white, true},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Log Out", 2, colour::white, true},
	        {UI_FONT_REGULAR_20, nullptr, nullptr, "Cancel", 3, colour::white, true},
	};
	switch (ui_popup_menu("LOGOUT_POPUP", items, 3, ui_px(100), 0, ui_px(60), ui_px(-40), ui_px(3),
	                      ui_px(5))) {
	case 1:
		// Quit hands UI_ACTION_END to the session. Cancel, id 3, takes the default branch and does
		// nothing.
		ui_session_action(session, UI_ACTION_END, nullptr);
		break;
	case 2:
		// Hosting is stopped before the account is signed out.
		if (session->tovrin) TovrinHostStop(session->tovrin);
		sign_out(root, session);
		go(UI_PAGE_COMPUTERS, UI_MODE_LOGIN);
		break;
	default:
		break;
	}
}

uint32_t connected_guests(UiSession *session)
{
	if (!session->tovrin) return 0;
	TovrinGuest *guests = nullptr;
	// Only the count is used. The guest array is freed straight away whenever one was returned.
	const uint32_t count = TovrinHostGetGuests(session->tovrin, 0, &guests);
	if (guests) TovrinFree(guests);
	return count;
}

// The count of incoming friend requests over the Friends button; a click acts like the button's.
bool friends_badge(UiRoot *root, ImVec2 below)
{
	char count[16];
	snprintf(count, sizeof(count), "%u##friend_requests",
	         static_cast<unsigned>(root->friends.incoming.count));
	// The badge is placed relative to the cursor after the Friends button: 24 px right and 34 px
	// up, so it sits over the button's upper part.
	ImGui::SetCursorPos(ImVec2(below.x + ui_px(24), below.y - ui_px(34)));
	ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
	ImGui::PushStyleColor(ImGuiCol_Button, colour::red);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::red);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::red);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::red);
	ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.55f, 0.2f));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
	// NoNav keeps the badge out of keyboard and gamepad navigation, so focus moves between the
	// side buttons only.
	ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
	const bool clicked = ImGui::Button(count, ui_px2(17, 17));
	ui_widget_log_item("friend requests badge", true);
	ImGui::PopItemFlag();
	ImGui::PopStyleVar(2);
	ImGui::PopStyleColor(4);
	ImGui::PopFont();
	return clicked;
}

void sidebar(UiRoot *root, UiSession *session)
{
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::field);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(7, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(7, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
	const float height = ImGui::GetWindowHeight();
	// A child frame without a border ignores the window padding unless told to keep it: without
	// the flag the buttons would hug the left edge instead of sitting centred.
	if (ImGui::BeginChild(2, ImVec2(ui_px(UI_SIDEBAR_WIDTH), height), false,
	                      ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_AlwaysUseWindowPadding)) {
		ui_apply_scroll();
		// Half the stack's height in unscaled pixels: 140 as a base, plus 20 for each optional
		// Lumara or Friends button. Subtracting it from half the window height centres the stack.
		// With both buttons on, buttons is 180, so at scale 1 and a 1000 px window the stack
		// starts 500 - 180 = 320 px down.
		const float buttons =
		        140.0f + (session->lumara ? 20.0f : 0.0f) + (session->friends ? 20.0f : 0.0f);
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height / 2 - ui_px(buttons));
		ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(0, 12));
		const bool menu = (ui_nav.mode & UI_MODE_MENU) != 0;
		if (ui_side_button(colour::white, "Computers", UI_ICON_COMPUTER,
		                   menu && ui_nav.page == UI_PAGE_COMPUTERS, ImVec2(0.51f, 0.43f)))
			go(UI_PAGE_COMPUTERS, UI_MODE_MENU);
		if (session->lumara && ui_side_button(colour::white, "Lumara", UI_ICON_LUMARA,
		                                      ui_nav.page == UI_PAGE_LUMARA, ImVec2(0.52f, 0.40f)))
			go(UI_PAGE_LUMARA, UI_MODE_MENU);
		if (ui_side_button(colour::white, "Settings", UI_ICON_SETTINGS,
		                   (ui_nav.page & UI_PAGE_SETTINGS) != 0, ImVec2(0.52f, 0.45f)))
			go(UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU);
		if (session->friends) {
			const bool open = ImGui::IsPopupOpen("FRIENDS_POPUP");
			// The Friends button is drawn active while its popup is open. A click on the badge is
			// ORed in, so it acts like a click on the button.
			bool clicked = ui_side_button(open ? colour::blue : colour::white, "Friends",
			                              UI_ICON_USERS, open, ImVec2(0.5f, 0.35f));
			const ImVec2 after = ImGui::GetCursorPos();
			if (root->friends.incoming.count > 0) clicked |= friends_badge(root, after);
			// Restores the cursor the badge moved, so the next button follows the Friends button.
			ImGui::SetCursorPos(after);
			if (clicked) {
				// The friends list is fetched at the moment the popup opens.
				ui_friends_fetch(&root->friends);
				ImGui::OpenPopup("FRIENDS_POPUP");
			}
			ui_friends_popup(&root->friends, session->web, session->api, &root->session);
		}
		if (ui_side_button(colour::white, "Help", UI_ICON_HELP, ImGui::IsPopupOpen("HELP_POPUP"),
		                   ImVec2(0.52f, 0.45f)))
			ImGui::OpenPopup("HELP_POPUP");
		help_popup();
		if (ui_side_button(colour::red, "Log Out", UI_ICON_LEAVE, ImGui::IsPopupOpen("LOGOUT_POPUP"),
		                   ImVec2(0.58f, 0.45f))) {
			// Logging out is refused while any guest is connected: a warning notice appears
			// instead of the popup.
			if (connected_guests(session) > 0)
				ui_notice(ui_shared, UI_NOTICE_WARNING, 5000, 255,
				          "Can not log out while guests are connected.",
				          "Disconnect or kick all guests before logging out.", "Dismiss",
				          nullptr, nullptr);
			else
				ImGui::OpenPopup("LOGOUT_POPUP");
		}
		logout_popup(root, session);
		ImGui::PopStyleVar();
	}
	ImGui::EndChild();
	ImGui::PopStyleVar(3);
	ImGui::PopStyleColor();
}

// ---- content ----------------------------------------------------------------------------------------

void top_bar(UiRoot *root, float width)
{
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::header);
	if (ImGui::BeginChild(3, ImVec2(width, ui_px(64)), false, ImGuiWindowFlags_NoScrollbar)) {
		char name[40], label[96];
		ui_escape_label(root->user.name, name, sizeof(name));
		// The label is the escaped name, cut to 40 bytes, followed by "#" and the user id.
		snprintf(label, sizeof(label), "%s#%u", name, root->user.id);
		ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
		const float text = ImGui::CalcTextSize(label).x;
		const float padding = ImGui::GetStyle().WindowPadding.x;
		// Right-aligns the avatar and label by subtracting the padding on both sides, the text
		// width and 56 px for the avatar, gap and margin. The result is clamped at 0, so a narrow
		// bar never places the cursor at a negative position.
		ImGui::SetCursorPos(ImVec2(fmaxf(0.0f, width - 2 * padding - text - ui_px(56)), ui_px(20)));
		const ImTextureID avatar = ui_avatar_texture(root->user.id, ui_px(24));
		// A dummy of the same size stands in while there is no avatar texture, so the label keeps
		// its place.
		if (avatar)
			ImGui::Image(avatar, ui_px2(24, 24), ImVec2(0, 0), ImVec2(1, 1), ui_px(12),
			             ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
		else
			ImGui::Dummy(ui_px2(24, 24));
		ImGui::SameLine(0, ui_px(8));
		ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(4));
		ImGui::TextUnformatted(label);
		ui_widget_log_item(label, true);
		ImGui::PopFont();
	}
	ImGui::EndChild();
	ImGui::PopStyleColor();
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::line);
	// A child one border tall, in the line colour, serves as the divider under the bar.
	ImGui::BeginChild(22, ImVec2(width, ui_border()), false, ImGuiWindowFlags_NoScrollbar);
	ImGui::EndChild();
	ImGui::PopStyleColor();
}

// The bottom bar: the guests while hosting, and the join box on the right.
void guests_bar(UiRoot *root, UiSession *session, float width)
{
	// The guests panel needs a tovrin instance, but the join box is drawn in every case.
	if (session->tovrin) ui_guests_panel(&root->guests, session->tovrin, width, nullptr);
	ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
	ImGui::Dummy(ImVec2(0, ui_px(5)));
	const float padding = ImGui::GetStyle().WindowPadding.x;
	// The join box sits 323 px for its width plus 20 px from the right edge, but never left of
	// where the cursor already is after the guests panel.
	ImGui::SetCursorPosX(fmaxf(ImGui::GetCursorPosX(),
	                           ImGui::GetWindowWidth() - 2 * padding - ui_px(323) - ui_px(20)));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ui_px(20), 0));
	const UiListContext ctx = list_context(root, session);
	ui_join_box(&root->lists, &ctx);
	ImGui::PopStyleVar();
	ImGui::PopItemFlag();
}

void content(UiRoot *root, UiSession *session)
{
	const float W = ImGui::GetWindowWidth() - ui_px(UI_SIDEBAR_WIDTH);
	ImGui::BeginGroup();
	top_bar(root, W);
	const bool wide = !narrow_display();
	// C is the card width, O the extra space at each outer edge, G the gap and M a margin of 6% of
	// W. N = floor((W - 2M) / (C + G/2)), clamped to 1..5. T is the row width and L centres it. At
	// scale 1 with W = 1200 in the wide layout: M = 72, (1200 - 144) / 230 = 4.59, so N = 4, T =
	// 60 + 880 + 80 = 1020 and L = 89.5.
	const float C = wide ? ui_px(220) : ui_px(150), O = wide ? ui_px(40) : 0.0f, G = ui_px(20);
	const float M = 0.06f * W;
	int32_t N = static_cast<int32_t>(floorf((W - 2 * M) / (C + G / 2)));
	N = N < 1 ? 1 : N > 5 ? 5 : N;
	const float T = (N - 1) * G + N * C + 2 * O;
	const float L = (W - T) / 2 - 0.5f;
	const float spacing = ui_px(15);
	ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::header);
	const float page_h = ImGui::GetWindowHeight() - ui_px(64) - ImGui::GetCursorPosY();
	// ImGui reads a zero or negative child size as relative to the remaining space, so the height
	// is kept at least 1.
	if (ImGui::BeginChild(6, ImVec2(W, fmaxf(page_h, 1.0f)), false, ImGuiWindowFlags_NavFlattened)) {
		ui_apply_scroll();
		// Any change of page or mode scrolls the page back to its top.
		if (ui_nav.page != ui_nav_previous.page || ui_nav.mode != ui_nav_previous.mode)
			ImGui::SetScrollY(0);
		const UiListContext ctx = list_context(root, session);
		if (ui_nav.page == UI_PAGE_COMPUTERS) {
			ui_page_header(root, session, "Computers",
			               "Connect to your computer or a friend's computer in low latency "
			               "desktop mode.",
			               T, L, spacing);
			// In the narrow layout the list becomes a single column as wide as the space between
			// the margins, with 75 px rows.
			if (wide)
				ui_host_list(&root->lists, &ctx, T, C, ui_px(280), UI_LIST_COMPUTERS, N);
			else
				ui_host_list(&root->lists, &ctx, W - 2 * L, W - 2 * L, ui_px(75),
				             UI_LIST_COMPUTERS, 1);
		} else if (ui_nav.page == UI_PAGE_LUMARA) {
			ui_page_header(root, session, "Lumara",
			               "Explore, host, and share games with everyone around the world.", T, L,
			               spacing);
			ui_host_list(&root->lists, &ctx, T, C, wide ? ui_px(330) : ui_px(225), UI_LIST_GAMES,
			             N);
		} else if (ui_nav.page & UI_PAGE_SETTINGS) {
			ui_page_header(root, session, "Settings", "Customize your Tovrin experience.",
			               W - 2 * M, M, spacing);
			SettingsContext settings{};
			settings.settings = session->settings;
			settings.hotkeys = session->hotkeys;
			settings.view_state = session->view_state;
			settings.gpmap = session->gpmap;
			settings.overrides = session->overrides;
			settings.data_dir = session->data_dir;
			settings.staff = root->user.staff != 0;
			settings.action = session->action;
			settings.view = session->view;
			settings.gamepad = session->gamepad;
			// The current client port is read from the live tovrin config, not from the saved
			// settings.
			if (session->tovrin) {
				TovrinConfig config{};
				TovrinGetConfig(session->tovrin, &config);
				settings.current_client_port = config.clientPort;
			}
			// The settings body is drawn only when settings exist. The header is still shown
			// without them.
			if (session->settings) {
				ImGui::Indent(M);
				ui_settings_body(&root->settings, &settings, W - 2 * M);
				ImGui::Unindent(M);
			}
		} else if (ui_nav.page == UI_PAGE_CONSOLE) {
			ui_page_header(root, session, "Console", "Debugging information.", W - 2 * M, M,
			               spacing);
			ImGui::Indent(M);
			ui_console_list(&root->console);
			ImGui::Unindent(M);
		}
		guests_bar(root, session, W);
	}
	ImGui::EndChild();
	ImGui::PopStyleColor();
	ImGui::EndGroup();
}

// ---- welcome tour --------------------------------------------------------------------------------------

// Below level 2 the first tour runs, at 2 the tour of what is new; the saved level 3 ends both. The
// level comes back from the main loop a little later, so a root starts the tour once.
void tour_check(UiRoot *root, UiSession *session)
{
	if (root->tour_started || ui_tour_position != -1 || session->run_level > 2) return;
	root->tour_started = true;
	// Run level 2 starts the tour at position 2, and anything lower starts it at 0.
	ui_tour_position = session->run_level == 2 ? 2 : 0;
	// modal_open is a one-shot request: the_modal turns it into OpenPopup and clears it.
	ui_shared->modal_open = true;
	ui_shared->modal_width = ui_px(400);
	ui_shared->modal_height = ui_px(550);
	ui_shared->modal_draw = ui_tour;
	ui_shared->modal_arg = nullptr;
	if (session->settings) {
		// The settings are copied, the copy's run level is set to 3 and the copy is sent to be
		// applied and saved, so session->settings itself is not written here.
		Settings copy;
		memcpy(&copy, session->settings, sizeof(copy));
		copy.app_run_level = 3;
		ui_session_action(session, UI_ACTION_APPLY_SAVE, &copy);
	}
}

// ---- in-session ----------------------------------------------------------------------------------

bool notice_showing(const UiShared *shared)
{
	// A notice counts as showing while its kind is not none and the time since shown_at, taken as
	// the timestamp divided by 1000, is within duration_ms.
	return shared && shared->kind != UI_NOTICE_NONE &&
	       static_cast<double>(VYR_Timestamp() / 1000 - shared->shown_at) <= shared->duration_ms;
}

void session_mode(UiRoot *root, UiSession *session)
{
	// The first frame in session, found because the previous words lacked the session bit, resets
	// the overlay and lists the decoders again. The menu-hotkey hint is shown only when no other
	// notice is still up, so it never replaces one.
	if (!(ui_nav_previous.mode & UI_MODE_SESSION)) {
		root->overlay = OverlayState{};
		if (session->settings) overlay_reset(&root->overlay, session->settings);
		overlay_list_decoders(&root->overlay);
		if (session->hotkeys && !notice_showing(ui_shared)) {
			char name[64] = "", message[160];
			const Hotkey &menu = session->hotkeys[kHotkeyMenu];
			hotkey_describe(menu.key, menu.mod, name, sizeof(name));
			snprintf(message, sizeof(message), "Access the menu at any time by pressing %s.",
			         name);
			ui_notice(ui_shared, UI_NOTICE_INFO, 5000, 204,
			          "Press the overlay button to disconnect or for more options.", message,
			          nullptr, nullptr, nullptr);
		}
	}
	if (!session->settings) return;
	OverlayContext context{};
	context.tovrin = session->tovrin;
	context.settings = session->settings;
	context.view_state = session->view_state;
	context.hotkeys = session->hotkeys;
	context.action = session->action;
	context.view = session->view;
	context.session_id = root->session.session_id;
	context.host_config = session->host_config;
	context.outputs = session->outputs;
	// The count is zeroed when there is no outputs array, so the overlay never gets a count
	// without the array it describes.
	context.output_count = session->outputs ? session->output_count : 0;
	context.muted = session->muted;
	context.stream = session->stream;
	context.now_ms = VYR_Timestamp() / 1000;
	// host_busy is updated only when a view state exists; otherwise it keeps its last value.
	if (session->view_state) root->overlay.host_busy = session->view_state->host_state != 0;
	if (session->tovrin) {
		context.client_status = TovrinClientGetStatus(session->tovrin, &context.status);
		context.owner = context.status.self.owner != 0;
	}
	ui_overlay(&root->overlay, &context, root->user.staff != 0, root->user.team_id[0] != 0);
}

// ---- modal -------------------------------------------------------------------------------------------

void the_modal(Frame *f)
{
	UiShared *shared = ui_shared;
	if (shared->modal_open) {
		ImGui::OpenPopup("THE_MODAL");
		shared->modal_open = false;
	}
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	const bool narrow = narrow_display();
	const bool open = ImGui::IsPopupOpen("THE_MODAL");
	// On wide displays a full-screen child dims everything behind the open modal. NoInputs keeps
	// it from taking clicks.
	if (open && !narrow) {
		ImGui::SetCursorPos(ImVec2(0, 0));
		ImGui::PushStyleColor(ImGuiCol_ChildBg, 0xd91a1818u);
		ImGui::BeginChild(9, display, false, ImGuiWindowFlags_NoInputs);
		ImGui::EndChild();
		ImGui::PopStyleColor();
	}
	// On narrow displays the modal fills the screen. Otherwise it is centred, with pivot 0.5, at
	// the size the requester set.
	if (narrow) {
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(display);
	} else {
		ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always,
		                        ImVec2(0.5f, 0.5f));
		ImGui::SetNextWindowSize(ImVec2(shared->modal_width, shared->modal_height));
	}
	ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, narrow ? 0.0f : ui_px(8));
	ImGui::PushStyleColor(ImGuiCol_PopupBg, colour::modal);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::line);
	ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, ui_border());
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui_px2(20, 20));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(20, 20));
	if (ImGui::BeginPopup("THE_MODAL", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
	                                           ImGuiWindowFlags_NoMove)) {
		// A back press closes the modal instead of drawing it this frame, and is marked used so it
		// is not forwarded to the session as well.
		if (f->back) {
			ImGui::CloseCurrentPopup();
			f->back_used = true;
		} else {
			const ImVec2 start = ImGui::GetCursorPos();
			// The close cross sits 40 px from the right edge. The cursor then goes back to the
			// start, so the draw callback's content begins at the top left.
			ImGui::SetCursorPosX(ImGui::GetWindowWidth() - ui_px(40));
			if (ui_link(UI_ICON_CLOSE, colour::secondary, colour::white, narrow ? 2 : 1))
				ImGui::CloseCurrentPopup();
			ImGui::SetCursorPos(start);
			if (shared->modal_draw) shared->modal_draw(f->session, shared->modal_arg, shared);
		}
		ImGui::EndPopup();
	}
	// However the modal closed (its cross, the back key, a click beside it), a tour shown in it
	// ends there, or it would resume at the closed slide.
	if (shared->modal_draw == ui_tour && !ImGui::IsPopupOpen("THE_MODAL")) ui_tour_position = -1;
	// These pops match the four style variables and two colours pushed above.
	ImGui::PopStyleVar(4);
	ImGui::PopStyleColor(2);
}

} // namespace

namespace
{

// The red "Beta" mark beside the Lumara page's title.
void beta_badge()
{
	ImGui::SameLine(0, ui_px(8));
	// Moves the badge down 15 px so it lines up with the much larger title text beside it.
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(15));
	ImGui::PushFont(ui_font(UI_FONT_BOLD_20));
	ImGui::PushStyleColor(ImGuiCol_Button, colour::red);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::red);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::red);
	ImGui::PushStyleColor(ImGuiCol_Border, colour::red);
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui_px2(3, 1));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui_px(4));
	ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
	ImGui::Button("Beta");
	ui_widget_log_item("Beta", true);
	if (ImGui::IsItemHovered())
		ui_tooltip("The Lumara is currently in beta and receiving regular improvements.\nYou may run "
		           "into "
		           "undocumented errors, blank screens, and audio issues.",
		           false, 0, 0);
	ImGui::PopItemFlag();
	ImGui::PopStyleVar(2);
	ImGui::PopStyleColor(4);
	ImGui::PopFont();
}

} // namespace

void ui_request_failure(UiShared *shared, int32_t status, const char *description)
{
	// 401 and 403 suggest logging in again, -800 suggests checking the connection, and any other
	// status suggests waiting. For status 403 and "/me", the title is "Error [403]" and the
	// message is "Failed request to /me. Please try logging out and logging back in." A null
	// description becomes empty.
	const char *hint = status == 401 || status == 403 ? "Please try logging out and logging back in."
	                   : status == -800               ? "Please check your internet connection."
	                                                  : "Please wait a moment and try again.";
	char title[32], message[256];
	snprintf(title, sizeof(title), "Error [%d]", status);
	snprintf(message, sizeof(message), "Failed request to %s. %s", description ? description : "", hint);
	ui_notice(shared, UI_NOTICE_ERROR, 4000, 255, title, message, nullptr, nullptr, nullptr);
}

void ui_page_header(UiRoot *root, UiSession *session, const char *title, const char *description, float width,
                    float margin, float spacing)
{
	// Everything is indented by margin and unindented at the end. List pages pass T and L, and the
	// other pages pass W - 2M and M.
	ImGui::Indent(margin);
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(10));
	const bool lumara = ui_nav.page == UI_PAGE_LUMARA;
	if (lumara) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ui_px(5));
	ImGui::PushFont(ui_font(UI_FONT_LIGHT_68));
	ImGui::TextUnformatted(title);
	ui_widget_log_item(title, false);
	ImGui::PopFont();
	if (lumara) beta_badge();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(0, 15));
	ImGui::Indent(ui_px(5));
	// The wrap position is measured from the window's left edge, so margin is added to reach the
	// right edge of the indented text.
	ImGui::PushTextWrapPos(width + margin);
	ImGui::TextUnformatted(description);
	ImGui::PopTextWrapPos();
	ImGui::Unindent(ui_px(5));
	if (ui_nav.page & UI_PAGE_SETTINGS) {
		const char *build = "Build 150-47";
		const float right = ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x - ui_px(10);
		// The build label is right-aligned on the description's line, but never placed left of
		// where the description ended.
		ImGui::SameLine(fmaxf(ImGui::GetCursorPosX(), right - ImGui::CalcTextSize(build).x));
		ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
		ImGui::TextUnformatted(build);
		ui_widget_log_item(build, false);
		ImGui::PopStyleColor();
	}
	ImGui::PopStyleVar();
	ImGui::PopFont();
	// The rule under the header is drawn only in the wide layout.
	if (!narrow_display()) {
		ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::line);
		ImGui::BeginChild("rule", ImVec2(width, fmaxf(1.0f, ui_px(3))), false,
		                  ImGuiWindowFlags_NoScrollbar);
		ImGui::EndChild();
		ImGui::PopStyleColor();
	}
	ImGui::Dummy(ImVec2(0, spacing));
	// Each page adds its own row: the list status for Computers and Lumara, the tabs for settings,
	// and the toolbar for the console.
	if (ui_nav.page == UI_PAGE_COMPUTERS || ui_nav.page == UI_PAGE_LUMARA) {
		const UiListContext ctx = list_context(root, session);
		ui_list_status_row(&root->lists, &ctx,
		                   ui_nav.page == UI_PAGE_COMPUTERS ? UI_LIST_COMPUTERS : UI_LIST_GAMES);
	}
	if (ui_nav.page & UI_PAGE_SETTINGS) ui_settings_tabs(root->user.staff != 0);
	if (ui_nav.page == UI_PAGE_CONSOLE) ui_console_toolbar(&root->console, ui_shared);
	ImGui::Dummy(ImVec2(0, spacing));
	ImGui::Unindent(margin);
}

void ui_settings_tabs(bool staff)
{
	// Each tab's page word combines UI_PAGE_SETTINGS with its own tab bit. The Staff tab appears
	// only for staff.
	ui_settings_tab("Client", "Settings that affect your connection to other computers or games.",
	                UI_PAGE_SETTINGS | UI_SETTINGS_CLIENT, UI_MODE_MENU, ui_px(5));
	ui_settings_tab("Network", "Advanced network connectivity settings.",
	                UI_PAGE_SETTINGS | UI_SETTINGS_NETWORK, UI_MODE_MENU, ui_px(20));
	if (staff)
		ui_settings_tab("Staff", nullptr, UI_PAGE_SETTINGS | UI_SETTINGS_STAFF, UI_MODE_MENU,
		                ui_px(20));
	ui_settings_tab("Hotkeys", nullptr, UI_PAGE_SETTINGS | UI_SETTINGS_HOTKEYS, UI_MODE_MENU, ui_px(20));
	ui_settings_tab("Gamepad", nullptr, UI_PAGE_SETTINGS | UI_SETTINGS_GAMEPAD, UI_MODE_MENU, ui_px(20));
	ui_settings_tab("Account (Web)", nullptr, UI_PAGE_SETTINGS | UI_SETTINGS_ACCOUNT_WEB, UI_MODE_MENU,
	                ui_px(20));
	ImGui::NewLine();
}

bool ui_root_window(UiRoot *root, UiSession *session)
{
	Frame f{root, session, false, false};
	// The words this frame started with become the next frame's previous words, so that a change
	// made while drawing is seen as one by exactly one frame.
	const UiNav start = ui_nav;
	// The session bit follows session_running on every frame, whatever go calls made before.
	if (session->session_running)
		ui_nav.mode |= UI_MODE_SESSION;
	else
		ui_nav.mode &= ~UI_MODE_SESSION;
	// The back flag is read and cleared on the view, so each press is handled in one frame only.
	if (ui_view) {
		f.back = ui_view->back;
		ui_view->back = false;
	}
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	const bool narrow = narrow_display();
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_20));
	ImGui::PushStyleColor(ImGuiCol_Separator, colour::line);
	ImGui::PushStyleColor(ImGuiCol_Header, colour::line);
	ImGui::PushStyleColor(ImGuiCol_HeaderHovered, colour::line);
	ImGui::PushStyleColor(ImGuiCol_HeaderActive, colour::line);
	ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, narrow ? colour::transparent : colour::line);
	ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, narrow ? ui_px(1) : ui_px(12));
	ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, ui_px(4));
	ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_IndentSpacing, 0.0f);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
	ImGui::SetNextWindowPos(ImVec2(0, 0));
	ImGui::SetNextWindowSize(display);
	ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
	                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
	                         ImGuiWindowFlags_NoBackground;
	const bool in_session = (ui_nav.mode & UI_MODE_SESSION) != 0;
	// In session the overlay's own window lies beneath this one: the mouse must reach it.
	if (in_session) flags |= ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMouseInputs;
	ImGui::Begin("ROOT_WINDOW", nullptr, flags);
	if (in_session) {
		session_mode(root, session);
	} else {
		// Mode edges are handled before upkeep and drawing, so a page entered this frame is set up
		// before it is drawn.
		state_changes(root, session);
		upkeep(root, session);
		const bool login = (ui_nav.mode & UI_MODE_LOGIN) != 0;
		ImGui::PushStyleColor(ImGuiCol_ChildBg, login ? colour::panel : colour::header);
		if (ImGui::BeginChild(1, display, false,
		                      ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollbar |
		                              ImGuiWindowFlags_NoScrollWithMouse)) {
			if (login) {
				ui_login_screen(&root->login, session);
			} else {
				sidebar(root, session);
				ImGui::SameLine();
				content(root, session);
				tour_check(root, session);
			}
		}
		ImGui::EndChild();
		ImGui::PopStyleColor();
	}
	// The view notice, the modal and the banner come after the content, in this order, so they are
	// drawn over it. They also run while in session.
	take_view_notice(root, session);
	the_modal(&f);
	ui_notice_banner(ui_shared);
	ImGui::End();
	// These pops must match the nine style variables and eight colours pushed above.
	ImGui::PopStyleVar(9);
	ImGui::PopStyleColor(8);
	ImGui::PopFont();
	// Only changes in WantTextInput produce actions. text_input remembers the last state that was
	// sent.
	const bool wants_text = ImGui::GetIO().WantTextInput;
	if (wants_text && !root->text_input) ui_session_action(session, UI_ACTION_TEXT_INPUT_ON, nullptr);
	if (!wants_text && root->text_input) ui_session_action(session, UI_ACTION_TEXT_INPUT_OFF, nullptr);
	root->text_input = wants_text;
	// A back press the modal did not use is forwarded to the session.
	if (f.back && !f.back_used) ui_session_action(session, UI_ACTION_BACK, nullptr);
	// The words captured before drawing become the previous words, so changes made during this
	// frame appear as edges on the next one.
	ui_nav_previous = start;
	return in_session;
}

UiRoot *ui_root_create(const char *data_dir)
{
	// Starts on the Computers page, in menu mode when a stored session was loaded and in login
	// mode otherwise.
	UiRoot *root = new UiRoot();
	root->copy = ui_draw_copy_create();
	tovrin::app::web_me_init(&root->me);
	const bool stored = data_dir && tovrin::app::web_session_load(data_dir, &root->session);
	root->nav = {UI_PAGE_COMPUTERS, stored ? UI_MODE_MENU : UI_MODE_LOGIN};
	// The previous words are the same, so that starting in the login mode does not count as entering it.
	root->previous = root->nav;
	return root;
}

void ui_root_destroy(UiRoot **root, tovrin::app::WebPool *pool)
{
	// Does nothing for a null pointer or an already-destroyed root. *root is set to null at the
	// end, so a second call is harmless.
	if (!root || !*root) return;
	UiRoot *r = *root;
	ui_login_clear(&r->login, pool);
	ui_lists_clear(&r->lists, pool);
	// The /me and confirmation request handles are released only when a pool is given.
	if (pool) tovrin::app::web_release(pool, &r->me.handle);
	if (pool) tovrin::app::web_release(pool, &r->confirm);
	tovrin::app::web_user_clear(&r->user);
	tovrin::app::web_document_free(pool, &r->codes);
	tovrin::app::web_document_free(pool, &r->downtime);
	ui_draw_copy_destroy(&r->copy);
	r->session = tovrin::app::WebSession{};
	delete r;
	*root = nullptr;
}

bool ui_frame(UiView *view, UiSession *session, UiRoot *root, ImGuiContext *context, const UiFonts *fonts,
              bool *changed)
{
	// The lambda captures nothing, so it converts to a plain function pointer. The root and
	// session reach it through the void pointer to this struct.
	struct Call {
		UiRoot *root;
		UiSession *session;
	} call{root, session};
	auto run = [](void *argument) {
		Call *c = static_cast<Call *>(argument);
		return ui_root_window(c->root, c->session);
	};
	// Root's own nav words, previous words, shared state and draw copy are handed to ui_frame_run
	// together with the callback. The callback returns ui_root_window's in-session result.
	return ui_frame_run(view, context, fonts, &root->nav, &root->previous, &root->shared, root->copy, run,
	                    &call, changed);
}

} // namespace tovrin::app
