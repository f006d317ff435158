// The Computers and Lumara pages: the user's computers and the public games as cards in a grid,
// the status row under the page header, the join box, and the periodic refresh of both lists.
//
// Threads: everything runs on a view's render thread inside a UI frame (the root window calls
// these functions); requests run on the web pool and are polled once per frame.
#pragma once

#include "main/session.h"
#include "ui/ui.h"
#include "web.h"

#include <tovrin.h>

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

enum UiListKind : int32_t { UI_LIST_COMPUTERS = 7, UI_LIST_GAMES = 8 };

constexpr double UI_LIST_INTERVAL_MS = 20000.0;
constexpr double UI_LIST_INTERVAL_MAX_MS = 60000.0;
constexpr size_t UI_JOIN_TEXT_BYTES = 1024;

// List state, kept in the UI root; ui_lists_clear empties it when the login mode is entered.
struct UiListState {
	tovrin_app::WebHostList computers;
	tovrin_app::WebHostList games;
	tovrin_app::WebHandle computers_request;
	tovrin_app::WebHandle games_request;
	uint64_t last_refresh; // ms of the last fetch start; 0: due now (shared by both pages)
	double refresh_interval;
	bool card_hovered; // a game card is under the pointer (cleared by the grid each frame)
	bool client_busy;  // set each frame by the root window
	char join_text[UI_JOIN_TEXT_BYTES];
	float host_info_popup_offset[2];
};

// The operations of the program that the lists call; tests point them at stand-ins for the SDK.
using UiConnectFunc = int32_t (*)(ViewState *state, Tovrin *tovrin, const Settings *settings,
                                  const char *peer_id, const char *connection_name, const char *host_secret,
                                  ActionFunc action, const ViewHandle *view);
using UiHostSetConfigFunc = TovrinStatus (*)(Tovrin *tovrin, const TovrinHostConfig *cfg,
                                             const char *session_id);
using UiDisconnectFunc = void (*)(Tovrin *tovrin);

// What the lists read of the root and the session each frame (filled by the root window).
struct UiListContext {
	tovrin_app::WebPool *pool;
	tovrin_app::WebHost api;
	const tovrin_app::WebSession *web_session;
	uint32_t user_id;
	bool online;   // signed in and the service reachable
	bool problems; // a session-check failure or a downtime notice is active
	// The session controller and the settings it connects with.
	Tovrin *tovrin;
	const Settings *settings;
	ViewState *view_state;
	ActionFunc action;
	const ViewHandle *view;
	// The connection attempt: waiting for a host to accept, and that host's name (may be empty).
	bool waiting;
	const char *waiting_name;
	// Hosts of share links and game portraits (null: the built-in ones).
	const char *share_host;
	const char *cdn_host;
	// Null: client_connect, TovrinHostSetConfig, TovrinClientDisconnect.
	UiConnectFunc connect;
	UiHostSetConfigFunc host_set_config;
	UiDisconnectFunc disconnect;
	uint64_t now_ms; // 0: the clock
};

// Empties both lists, drops their requests and puts the interval back to 20000 ms.
void ui_lists_clear(UiListState *list, tovrin_app::WebPool *pool);
// Entering the Computers or Lumara page: its list is due at once.
void ui_lists_enter_page(UiListState *list);
// Per-frame refresh: starts the page's fetch when due and polls both requests.
void ui_lists_refresh(UiListState *list, const UiListContext *ctx, uint32_t page);

void ui_host_list(UiListState *list, const UiListContext *ctx, float row_width, float card_width,
                  float card_height, int32_t kind, int32_t columns);
void ui_computer_card(UiListState *list, const UiListContext *ctx, const tovrin_app::WebHostRecord *host,
                      ImVec2 card_size, int32_t index);
void ui_game_card(UiListState *list, const UiListContext *ctx, float card_width, float card_height,
                  const tovrin_app::WebHostRecord *host, int32_t index);
void ui_list_status_row(UiListState *list, const UiListContext *ctx, int32_t kind);
void ui_join_box(UiListState *list, const UiListContext *ctx);

// The grid's child-frame height for `count` cards in `columns` columns (0 when empty).
float ui_host_list_height(int32_t count, int32_t columns, float card_height, int32_t kind);

// Reads a share link or a peer id: true with the peer id (27 characters) and the secret (8, or
// empty) when the text holds one.
bool ui_join_parse(const char *text, const char *share_host, char *peer_id, size_t peer_size, char *secret,
                   size_t secret_size);
// "https://<share host>/g/<peer id>/<secret>/".
void ui_share_link(char *out, size_t size, const char *share_host, const char *peer_id, const char *secret);

// The built-in hosts.
extern const char *const ui_share_host;
extern const char *const ui_portrait_cdn_host;

} // namespace tovrin::app
