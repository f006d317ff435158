// Friends: the sidebar's friends popup, the add-friend (user search), friend-requests and
// per-friend modals, and the per-frame upkeep that polls every friends request.
//
// Threads: everything runs on a view's render thread inside a UI frame; requests run on the web
// pool and are polled once per frame by ui_friends_upkeep.
#pragma once

#include "ui/ui.h"
#include "web.h"

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

constexpr double UI_FRIENDS_INTERVAL_MS = 20000.0;
constexpr size_t UI_SEARCH_TEXT_BYTES = 45;

struct UiSelectedUser {
	uint32_t id;
	char name[32];
};

// Friends state, kept in the UI root; ui_friends_clear empties it when the login mode is entered.
struct UiFriendsState {
	tovrin_app::WebFriendList friends;
	tovrin_app::WebFriendRequestList incoming;
	tovrin_app::WebFriendRequestList outgoing;
	char search_text[UI_SEARCH_TEXT_BYTES];
	char last_search[UI_SEARCH_TEXT_BYTES];
	tovrin_app::WebSearchList results;
	UiSelectedUser selected;
	bool search_focus;
	// Request slots
	tovrin_app::WebHandle friends_request;
	tovrin_app::WebHandle incoming_request;
	uint64_t incoming_last; // ms; 0: due now
	double incoming_interval;
	tovrin_app::WebHandle outgoing_request;
	tovrin_app::WebHandle search_request;
	tovrin_app::WebHandle send_request;
	tovrin_app::WebHandle answer_request; // accept, decline or withdraw
	tovrin_app::WebHandle permissions_request;
	tovrin_app::WebHandle unfriend_request;
	UiSelectedUser send_target;     // who the running send-request is for
	UiSelectedUser unfriend_target; // who the running unfriend is for
	// Where requests go (set by the root window before the upkeep).
	tovrin_app::WebPool *pool;
	tovrin_app::WebHost api;
	const tovrin_app::WebSession *web_session;
	uint64_t now_ms; // 0: the clock
};

// Empties every list, drops every request and puts the interval back to 20000 ms.
void ui_friends_clear(UiFriendsState *friends);
// Starts the friendships fetch (the sidebar's Friends button does this before opening the popup).
void ui_friends_fetch(UiFriendsState *friends);

// The popup ("FRIENDS_POPUP"), drawn every menu frame; the sidebar opens it.
void ui_friends_popup(UiFriendsState *friends, tovrin_app::WebPool *pool, const tovrin_app::WebHost &api,
                      const tovrin_app::WebSession *web_session);
// THE_MODAL contents; the argument is the UiFriendsState.
void ui_add_friend_modal(UiSession *session, void *friends, UiShared *shared);
void ui_friend_requests_modal(UiSession *session, void *friends, UiShared *shared);
void ui_friend_modal(UiSession *session, void *friends, UiShared *shared);

// Per-frame data upkeep. problems: a session-check failure or downtime notice is active.
void ui_friends_upkeep(UiFriendsState *friends, bool online, tovrin_app::WebPool *pool,
                       const tovrin_app::WebHost &api, const tovrin_app::WebSession *web_session,
                       bool problems);

} // namespace tovrin::app
