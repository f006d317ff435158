// The login screen: e-mail and password, the two-factor code, the team id for single sign-on and
// the wait for it; the checks before anything is sent, and the sign-in requests' upkeep.
#pragma once

#include "component/root/ui_session.h"
#include "ui/ui.h"

#include <cstdint>

namespace tovrin::app
{

// The login steps, by page word in login mode.
constexpr uint32_t UI_LOGIN_EMAIL = 0x10000000;
constexpr uint32_t UI_LOGIN_CODE = 0x20000000;
constexpr uint32_t UI_LOGIN_TEAM = 0x40000000;
constexpr uint32_t UI_LOGIN_WAITING = 0x80000000;

struct UiLogin {
	bool focus;
	char email[256];
	char password[256];
	char code[9];
	char team[32];
	tovrin::app::WebHandle sign_in;
	tovrin::app::WebSso sso;
	uint32_t step; // the step of the previous frame, to see steps being entered
};

// Drops the requests and clears every field.
void ui_login_clear(UiLogin *login, tovrin::app::WebPool *pool);
// The screen, inside the root's page frame.
void ui_login_screen(UiLogin *login, UiSession *session);
// An icon and a label side by side; true when either was clicked.
bool ui_footer_link(const char *glyph, const char *label);
// Advances the sign-in requests (each frame in login mode). True once *out holds a new session:
// the caller stores it and moves to the menus.
bool ui_login_upkeep(UiLogin *login, UiSession *session, tovrin::app::WebSession *out);

// Input checks.
bool ui_login_credentials_ok(const UiLogin *login);
bool ui_login_code_ok(const UiLogin *login);
bool ui_login_team_ok(const UiLogin *login);

} // namespace tovrin::app
