// The login screen and the sign-in requests it starts.
#include "login.h"

#include "ui/assets.h"

#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <vyr/thread.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

// Background colour of the login panel's child frame.
constexpr ImU32 kPanelFace = colour::modal;
// A display no wider than this, in scaled pixels, gets the narrow layout: no backdrop, the panel
// fills the available region, and the wide logo is used.
constexpr float kNarrowDisplay = 768.0f;
// Inclusive byte-length bounds for the team field: "ab" (2) passes, while 28 bytes fail.
constexpr size_t kTeamMin = 2, kTeamMax = 27;

void input_notice(const char *message)
{
	// The error notice has no title and a Dismiss button; only the message text varies between
	// callers.
	ui_notice(ui_shared, UI_NOTICE_ERROR, 5000, 255, nullptr, message, "Dismiss", nullptr, nullptr);
}

void open_page(const UiSession *session, const char *path)
{
	// Does nothing without the view's open_url or the session's site; longer URLs are cut at 1099
	// characters by snprintf.
	if (!ui_view || !ui_view->open_url || !session || !session->web_site) return;
	char url[1100];
	snprintf(url, sizeof(url), "%s%s", session->web_site, path);
	ui_view->open_url(ui_view->opaque, url);
}

void go(uint32_t page, uint32_t mode)
{
	// Only the navigation is changed here; ui_login_upkeep notices the new page on its next call
	// and updates the step and focus.
	ui_nav.page = page;
	ui_nav.mode = mode;
}

void centred_text(const char *text, float panel_inner)
{
	const float width = ImGui::CalcTextSize(text).x;
	// The text is offset by half the free space, clamped at zero: an inner width of 300 and text
	// of 100 moves it 100 right, and text wider than the panel starts at the left edge.
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (panel_inner - width) / 2));
	ImGui::TextUnformatted(text);
}

void down(float px)
{
	// The value is scaled, and negative values move the cursor up, as the email step does with
	// -15.
	ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui_px(px));
}

void sign_in(UiLogin *login, UiSession *session, bool with_code)
{
	// Nothing starts without the session's web pool; the code is passed only when with_code is
	// set, otherwise null.
	if (!session || !session->web) return;
	tovrin::app::web_sign_in_start(session->web, &login->sign_in, session->api, login->email,
	                               login->password, nullptr, with_code ? login->code : nullptr);
}

void start_sso(UiLogin *login, UiSession *session)
{
	if (!session || !session->web) return;
	// The SSO exchange runs on login->sso, which ui_login_upkeep then ticks while its phase is 1
	// or 2.
	tovrin::app::web_sso_start(session->web, &login->sso, session->api, login->team, true);
}

void leave_sso(UiLogin *login, UiSession *session)
{
	if (session && session->web) tovrin::app::web_sso_stop(session->web, &login->sso);
	// Resetting the whole WebSso returns its phase to zero, so the upkeep stops ticking it and the
	// team step's Log In is no longer blocked.
	login->sso = tovrin::app::WebSso{};
	login->team[0] = 0;
	go(UI_LOGIN_EMAIL, UI_MODE_LOGIN);
}

bool running(const tovrin::app::WebHandle &handle)
{
	return handle.state == tovrin::app::WEB_RUNNING;
}

void two_line_title(const char *first, const char *second, float inner)
{
	ImGui::PushFont(ui_font(UI_FONT_BOLD_24));
	centred_text(first, inner);
	down(8);
	centred_text(second, inner);
	ImGui::PopFont();
	down(25);
}

// The centred "Back" / "Log In" row of the code and team steps; returns 1 for Back, 2 for Log In.
int32_t back_row(float inner, bool login_disabled)
{
	int32_t result = 0;
	// The row is centred as if it were 210 px wide; if both buttons report a click in one frame,
	// Log In's 2 wins because it is assigned last.
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (inner - ui_px(210)) / 2));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(10, 0));
	if (ui_text_button("Back", ui_px(20), ui_px(8))) result = 1;
	ImGui::SameLine();
	if (ui_primary_button("Log In", login_disabled, ui_px(125))) result = 2;
	ImGui::PopStyleVar();
	return result;
}

void step_email(UiLogin *login, UiSession *session, float inner)
{
	down(-15);
	ImGui::SetNextItemWidth(inner);
	bool enter = ui_text_field("15", "Email", nullptr, login->email, sizeof(login->email),
	                           ImGuiInputTextFlags_CharsNoBlank, login->focus, false);
	down(30);
	ImGui::SetNextItemWidth(inner);
	enter |= ui_text_field("16", "Password", nullptr, login->password, sizeof(login->password),
	                       ImGuiInputTextFlags_Password, false, false);
	// Valid means an email of at least 3 bytes and a password of at least 6.
	const bool valid = ui_login_credentials_ok(login);
	if (enter) {
		// Enter from either field either shows the input notice or starts a sign-in without a
		// code.
		if (!valid)
			input_notice("Please supply a valid email address and password.");
		else
			sign_in(login, session, false);
	}
	down(4);
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	if (ui_text_button("Forgot your password?", 0, 0)) open_page(session, "/forgot");
	ImGui::PopFont();
	down(30);
	// The button is disabled while a sign-in is running or the fields are not valid.
	if (ui_primary_button("Log In", running(login->sign_in) || !valid, inner))
		sign_in(login, session, false);
	down(12);
	ImGui::PushFont(ui_font(UI_FONT_REGULAR_16));
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(3, 0));
	const float row = ImGui::CalcTextSize("Need an account? Sign Up").x;
	// The two-part row is centred by measuring "Need an account? Sign Up" as one string.
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (inner - row) / 2));
	ImGui::TextUnformatted("Need an account?");
	ImGui::SameLine();
	if (ui_text_button("Sign Up", 0, 0)) open_page(session, "/signup");
	ImGui::PopStyleVar();
	down(12);
	const char *saml = "Teams customer? Log in with SAML";
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (inner - ImGui::CalcTextSize(saml).x) / 2));
	// The team page is not one the upkeep focuses, so its field starts without focus.
	if (ui_text_button(saml, 0, 0)) go(UI_LOGIN_TEAM, UI_MODE_LOGIN);
	ImGui::PopFont();
	down(16);
}

void step_code(UiLogin *login, UiSession *session, float inner)
{
	two_line_title("Enter a code from your", "authenticator app or backup code.", inner);
	ImGui::SetNextItemWidth(inner);
	const bool enter = ui_text_field("17", "Code", nullptr, login->code, sizeof(login->code),
	                                 ImGuiInputTextFlags_CharsDecimal, login->focus, false);
	// Only lengths 6 and 8 pass; CharsDecimal keeps the field to digits.
	const bool valid = ui_login_code_ok(login);
	if (enter) {
		if (!valid)
			input_notice("Please supply a valid six digit MFA code.");
		else
			sign_in(login, session, true);
	}
	down(30);
	const int32_t row = back_row(inner, running(login->sign_in) || !valid);
	// Going back leaves the code step, so the upkeep clears the whole login, email and password
	// included, and releases the sign-in handle.
	if (row == 1) go(UI_LOGIN_EMAIL, UI_MODE_LOGIN);
	if (row == 2) sign_in(login, session, true);
	down(82);
}

void step_team(UiLogin *login, UiSession *session, float inner)
{
	two_line_title("Enter your Team ID supplied", "by your team administrator.", inner);
	ImGui::SetNextItemWidth(inner);
	const bool enter = ui_text_field("18", "Team ID", nullptr, login->team, sizeof(login->team),
	                                 ImGuiInputTextFlags_CharsNoBlank, login->focus, false);
	const bool valid = ui_login_team_ok(login);
	if (enter) {
		if (!valid)
			input_notice("Please supply a valid Team ID or Team Alias.");
		else
			start_sso(login, session);
	}
	down(30);
	// Log In stays disabled while the SSO exchange is in phase 1 or 2, which are the phases the
	// upkeep ticks.
	const int32_t row = back_row(inner, login->sso.phase == 1 || login->sso.phase == 2 || !valid);
	if (row == 1) leave_sso(login, session);
	if (row == 2) start_sso(login, session);
	down(82);
}

void step_waiting(UiLogin *login, UiSession *session, float inner)
{
	two_line_title("Waiting for you to", "complete SAML authentication.", inner);
	down(40);
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (inner - ui_px(125)) / 2));
	// Cancel stops the SSO exchange, empties the team and returns to the email page.
	if (ui_primary_button("Cancel", false, ui_px(125))) leave_sso(login, session);
	down(128);
}

void footer(UiSession *session, float inner)
{
	// The three links are centred as a 220 px row, with gaps of 35 and 30 px.
	ImGui::SetCursorPosX(ImGui::GetCursorPosX() + fmaxf(0.0f, (inner - ui_px(220)) / 2));
	if (ui_footer_link(UI_ICON_HELP, "Help")) open_page(session, "/help");
	ImGui::SameLine(0, ui_px(35));
	if (ui_footer_link(UI_ICON_LAW, "Terms")) open_page(session, "/terms");
	ImGui::SameLine(0, ui_px(30));
	if (ui_footer_link(UI_ICON_LOCK, "Privacy")) open_page(session, "/privacy-policy");
}

// A stored logo at its drawn size, centred in the panel's inner width.
void logo(float inner, const unsigned char *bytes, unsigned int size, float width, float height)
{
	const ImVec2 start = ImGui::GetCursorPos();
	ImGui::SetCursorPosX(start.x + fmaxf(0.0f, (inner - width) / 2));
	const ImTextureID texture = ui_stored_texture(bytes, size, 0, 0);
	// A missing texture still takes its space through Dummy, so the layout below does not move.
	if (texture)
		ImGui::Image(texture, ImVec2(width, height));
	else
		ImGui::Dummy(ImVec2(width, height));
	// The cursor is put back at the start x, just below the logo, whatever Image or Dummy left it
	// at.
	ImGui::SetCursorPos(ImVec2(start.x, start.y + height));
}

// The background picture, cut to the display's shape, over the whole display.
void backdrop(ImVec2 display)
{
	// The texture is requested at the display's size in whole pixels and drawn from the window's
	// origin to the display's corner.
	const ImTextureID texture =
	        ui_stored_texture(assets::background, assets::background_size,
	                          static_cast<int32_t>(display.x), static_cast<int32_t>(display.y));
	if (texture) ImGui::GetWindowDrawList()->AddImage(texture, ImVec2(0, 0), display);
}

} // namespace

void ui_login_clear(UiLogin *login, tovrin::app::WebPool *pool)
{
	// Handles are released only when a pool is given; without one, the struct is still reset.
	if (pool) {
		tovrin::app::web_release(pool, &login->sign_in);
		tovrin::app::web_sso_stop(pool, &login->sso);
	}
	// The buffers held the password: wipe them.
	*login = UiLogin{};
}

bool ui_login_credentials_ok(const UiLogin *login)
{
	// strlen counts bytes, so "a@b" (3) with a six-byte password passes.
	return strlen(login->email) >= 3 && strlen(login->password) >= 6;
}

bool ui_login_code_ok(const UiLogin *login)
{
	const size_t length = strlen(login->code);
	// A length of 7 fails, as does any length other than 6 or 8.
	return length == 6 || length == 8;
}

bool ui_login_team_ok(const UiLogin *login)
{
	const size_t length = strlen(login->team);
	return length >= kTeamMin && length <= kTeamMax;
}

// The hover state is learned first from an invisible button over the area, and then the glyph and
// label are drawn as transparent buttons on top; a click on either one counts.
bool ui_footer_link(const char *glyph, const char *label)
{
	ImGui::PushID(label);
	ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui_px2(5, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
	ImGui::PushStyleColor(ImGuiCol_Button, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::transparent);
	ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::transparent);
	ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
	const ImVec2 label_size = ImGui::CalcTextSize(label);
	ImGui::PopFont();
	// Learn whether the pair is hovered before drawing it.
	const ImVec2 start = ImGui::GetCursorPos();
	ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
	// The hit area is the label width plus 12 px, and at least 16 px tall.
	ImGui::InvisibleButton("area", ImVec2(label_size.x + ui_px(12), fmaxf(label_size.y, ui_px(16))));
	const bool hovered = ImGui::IsItemHovered();
	ImGui::SetCursorPos(start);
	ImGui::PushFont(ui_font(UI_FONT_ICON_12));
	ImGui::PushStyleColor(ImGuiCol_Text, hovered ? colour::white : colour::grey_text);
	bool clicked = ImGui::Button(glyph, ImVec2(0, ui_px(16)));
	ImGui::PopStyleColor();
	ImGui::PopFont();
	ImGui::SameLine();
	ImGui::PushFont(ui_font(UI_FONT_BOLD_16));
	ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
	clicked |= ImGui::Button(label);
	// The label is recorded in the widget log so tests can find and click it.
	ui_widget_log_item(label, true);
	ImGui::PopStyleColor();
	ImGui::PopFont();
	ImGui::PopItemFlag();
	// The pop counts must match the pushes above: three colours and four style vars.
	ImGui::PopStyleColor(3);
	ImGui::PopStyleVar(4);
	ImGui::PopID();
	return clicked;
}

void ui_login_screen(UiLogin *login, UiSession *session)
{
	const ImVec2 display = ImGui::GetIO().DisplaySize;
	// Wide layouts draw the backdrop and a fixed 340 by 560 panel centred in the window.
	const bool narrow = display.x <= ui_px(kNarrowDisplay);
	const float padding = ui_px(20);
	ImVec2 panel = ImGui::GetContentRegionAvail();
	if (!narrow) {
		backdrop(display);
		panel = ui_px2(340, 560);
		const ImVec2 window = ImGui::GetWindowSize();
		ImGui::SetCursorPos(ImVec2((window.x - panel.x) / 2, (window.y - panel.y) / 2));
	}
	ImGui::PushStyleColor(ImGuiCol_ChildBg, kPanelFace);
	ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padding, 0));
	ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui_px(8));
	// A child frame without a border ignores the window padding unless told to keep it.
	if (ImGui::BeginChild(10, panel, false,
	                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened |
	                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
		ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
		// The inner width leaves the padding on both sides of the panel.
		const float inner = panel.x - 2 * padding;
		down(40);
		if (narrow) {
			logo(inner, assets::logo_wide, assets::logo_wide_size, ui_px(240),
			     ui_px(240 * 0.2423f));
			down(35);
		} else {
			logo(inner, assets::logo_tall, assets::logo_tall_size, ui_px(181), ui_px(142));
			down(55);
		}
		// Any page other than code, team or waiting shows the email step.
		switch (ui_nav.page) {
		case UI_LOGIN_CODE:
			step_code(login, session, inner);
			break;
		case UI_LOGIN_TEAM:
			step_team(login, session, inner);
			break;
		case UI_LOGIN_WAITING:
			step_waiting(login, session, inner);
			break;
		default:
			step_email(login, session, inner);
			break;
		}
		footer(session, inner);
		// Pops the zero FramePadding pushed inside the child.
		ImGui::PopStyleVar();
	}
	// EndChild runs whatever BeginChild returned, as Dear ImGui requires.
	ImGui::EndChild();
	ImGui::PopStyleVar(3);
	ImGui::PopStyleColor();
	// Focus lasts one frame: the upkeep sets it on entering a step, and the fields use it on this
	// frame.
	login->focus = false;
	if (!narrow) {
		// The Quit button sits at the bottom right only in the wide layout and ends the session.
		ImGui::SetCursorScreenPos(ImVec2(display.x - ui_px(100), display.y - ui_px(50)));
		if (ui_button("Quit", UI_BUTTON_TRANSLUCENT, false, ui_px(80)))
			ui_session_action(session, UI_ACTION_END, nullptr);
	}
}

// The steps run in order: track the page, poll the sign-in, tick SSO. A success fills out, moves
// to the computers page and returns true.
bool ui_login_upkeep(UiLogin *login, UiSession *session, tovrin::app::WebSession *out)
{
	using namespace tovrin::app;
	// A step being entered: the code step's leaving empties the state; the new step takes focus.
	if (ui_nav.mode == UI_MODE_LOGIN && ui_nav.page != login->step) {
		// Leaving the code step clears everything and releases the sign-in handle, even when the
		// new page is the email page.
		if (login->step == UI_LOGIN_CODE) {
			ui_login_clear(login, session ? session->web : nullptr);
		}
		// Only the email and code steps take focus on entry.
		if (ui_nav.page == UI_LOGIN_EMAIL || ui_nav.page == UI_LOGIN_CODE) login->focus = true;
		login->step = ui_nav.page;
	}
	if (!session || !session->web) return false;
	bool signed_in = false;
	// Polling happens only while a task exists, and the state is written back so running() sees
	// it.
	if (login->sign_in.task) {
		WebSignIn result{};
		const int32_t state = web_sign_in_poll(session->web, &login->sign_in, &result);
		login->sign_in.state = state;
		if (state == WEB_SUCCEEDED) {
			*out = result.session;
			signed_in = true;
		} else if (state == WEB_FAILED) {
			// A required second factor moves to the code page only from the email page; on other
			// pages it falls through to the notices.
			if (result.tfa_required && ui_nav.page == UI_LOGIN_EMAIL) {
				go(UI_LOGIN_CODE, UI_MODE_LOGIN);
			} else if (result.robot) {
				ui_notice(ui_shared, UI_NOTICE_ERROR, 10000, 255, kWebRobotTitle,
				          kWebRobotText, kWebRobotButton, nullptr, nullptr);
			} else {
				char title[32];
				// A status of 401, for instance, gives the title "Error [401]"; the buffer holds
				// 32 bytes.
				snprintf(title, sizeof(title), "Error [%d]", result.status);
				// The service's error text is preferred, and the handle's message is used when
				// that text is empty.
				ui_notice(ui_shared, UI_NOTICE_ERROR, 5000, 255, title,
				          result.error[0] ? result.error : login->sign_in.message, "Dismiss",
				          nullptr, nullptr);
			}
		}
	}
	if (login->sso.phase == 1 || login->sso.phase == 2) {
		const int32_t before = login->sso.phase;
		WebSession session_out{};
		const int32_t state = web_sso_tick(session->web, &login->sso, session->api, nullptr,
		                                   VYR_Timestamp(), &session_out);
		// The move from phase 1 to 2 happens once, so the SSO page opens once when its URL is
		// non-empty and the screen switches to waiting.
		if (before == 1 && login->sso.phase == 2) {
			if (ui_view && ui_view->open_url && login->sso.sso_url[0])
				ui_view->open_url(ui_view->opaque, login->sso.sso_url);
			go(UI_LOGIN_WAITING, UI_MODE_LOGIN);
		}
		if (state == WEB_SUCCEEDED) {
			*out = session_out;
			signed_in = true;
		} else if (state == WEB_FAILED) {
			// A failure while waiting returns to the email page; a failure in phase 1 leaves the
			// team page showing.
			if (before == 2) go(UI_LOGIN_EMAIL, UI_MODE_LOGIN);
			char title[32];
			snprintf(title, sizeof(title), "Error [%d]", login->sso.handle.status);
			ui_notice(ui_shared, UI_NOTICE_ERROR, 5000, 255, title, login->sso.handle.message,
			          "Dismiss", nullptr, nullptr);
			// The exchange is stopped after a failure so it is not ticked again.
			web_sso_stop(session->web, &login->sso);
		}
	}
	if (signed_in) go(UI_PAGE_COMPUTERS, UI_MODE_MENU);
	return signed_in;
}

} // namespace tovrin::app
