// Hosts, friends, friend requests and user search: the requests, and the parsers of their answers.
// A list answer is read whole or not at all: a missing key in any element empties the list.
#include "web.h"

#include <vyr/memory.h>

#include <cstdio>
#include <cstring>

namespace tovrin::app
{

namespace
{

// The JSON interface has no type query: containers are told apart by their printed form, which
// is cheap for the empty ones that need it.
char printed_first(const VYR_JSON *item)
{
	// The whole item is printed just to read its first character, so callers use this only after
	// cheaper checks have not decided.
	char *text = VYR_JSONSerialize(item);
	char first = text[0];
	VYR_Free(text);
	return first;
}

bool is_array(const VYR_JSON *item)
{
	// An item with a key at index 0 is an object. A non-empty item without keys is an array, and
	// an empty one is recognised by printing "[".
	if (!item || VYR_JSONObjGetKey(item, 0)) return false;
	return VYR_JSONLength(item) > 0 || printed_first(item) == '[';
}

bool is_object(const VYR_JSON *item)
{
	if (!item) return false;
	// A keyed item is an object; an empty one is recognised by its printed "{".
	return VYR_JSONObjGetKey(item, 0) || printed_first(item) == '{';
}

bool get_uint(const VYR_JSON *item, uint32_t *out)
{
	int32_t value = 0;
	if (!VYR_JSONGetInt(item, &value)) return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

// A boolean that may be missing (false then).
uint8_t get_flag(const VYR_JSON *object, const char *key)
{
	uint8_t value = 0;
	return VYR_JSONGetBool(VYR_JSONObjGetItem(object, key), &value) ? value : 0;
}

// "data" of the answer when it is an array; the parsed root is returned for the caller to free.
const VYR_JSON *data_array(const char *body, VYR_JSON **root)
{
	*root = VYR_JSONParse(body);
	const VYR_JSON *data = VYR_JSONObjGetItem(*root, "data");
	return is_array(data) ? data : nullptr;
}

// Reads every element in order into `records` (up to `cap`); `read` fills one record and answers
// 1 (kept), 0 (skipped) or -1 (the whole answer fails).
template <typename Record, typename Read>
int32_t parse_list(const char *body, Record *records, int32_t cap, int32_t *count, Read read)
{
	// All cap slots are zeroed first, so unused slots read as empty.
	std::memset(static_cast<void *>(records), 0, sizeof(Record) * static_cast<size_t>(cap));
	*count = 0;
	VYR_JSON *root = nullptr;
	const VYR_JSON *data = data_array(body, &root);
	bool ok = data != nullptr;
	int32_t kept = 0;
	// Reading stops at cap without error, so later elements, even malformed ones, are never read.
	// A skipped element takes no slot: with [good, skipped, good], count is 2.
	for (int32_t i = 0; ok && kept < cap; i++) {
		const VYR_JSON *element = VYR_JSONArrayGetItem(data, i);
		if (!element) break;
		Record record{};
		int32_t r = read(element, &record);
		if (r < 0) ok = false;
		if (r > 0) records[kept++] = record;
	}
	VYR_JSONDestroy(&root);
	if (!ok) {
		// On failure every slot is cleared again and count stays 0, so no partial list survives.
		std::memset(static_cast<void *>(records), 0, sizeof(Record) * static_cast<size_t>(cap));
		return kWebBadAnswer;
	}
	*count = kept;
	return 0;
}

int32_t start_with_session(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                           const char *method, const char *path, bool json, const char *body)
{
	char headers[192];
	web_session_headers(headers, sizeof headers, session, json);
	int32_t rc = WEB_FAILED;
	// Without a valid session no request is made, and the handle is marked failed just as a failed
	// start would mark it. A body's length comes from strlen, so it must be NUL-terminated. json
	// only adds the Content-Type line.
	if (headers[0])
		rc = web_start(pool, handle, method, api, path, headers, body,
		               body ? static_cast<int32_t>(std::strlen(body)) : 0);
	if (rc != 0) {
		handle->status = kWebNoResponse;
		handle->state = WEB_FAILED;
		web_failure_text(handle, kWebNoResponse, api.name);
	}
	return rc;
}

// {"user_id": id} as text.
void user_id_body(char *out, size_t size, uint32_t user_id)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	// The id is sent as a signed 32-bit JSON number.
	VYR_JSONObjSetItem(body, "user_id", VYR_JSONCreateInt(static_cast<int32_t>(user_id)));
	char *text = VYR_JSONSerialize(body);
	// snprintf cuts the text if it does not fit size.
	std::snprintf(out, size, "%s", text);
	VYR_Free(text);
	VYR_JSONDestroy(&body);
}

// Polls a list request: on success the parser reads the body; on any failure the list is emptied.
template <typename List, typename Parse>
int32_t poll_list(WebPool *pool, WebHandle *handle, List *list, Parse parse)
{
	int32_t state = web_poll(pool, handle, 200);
	if (state == WEB_RUNNING || state == WEB_IDLE) return state;
	if (state == WEB_SUCCEEDED &&
	    parse(handle->body, static_cast<size_t>(handle->body_length), list) != 0)
		state = web_bad_answer(handle);
	// On success the parser has already filled the list; on any failure it is reset to empty.
	if (state != WEB_SUCCEEDED) *list = List{};
	return state;
}

} // namespace

// ---- parsers ----

int32_t web_parse_hosts(const char *body, size_t length, WebHostList *list)
{
	return parse_list(
	        body, list->hosts, kWebMaxHosts, &list->count,
	        [](const VYR_JSON *element, WebHostRecord *r) -> int32_t {
		        const VYR_JSON *user = VYR_JSONObjGetItem(element, "user");
		        // peer is one byte longer than r->peer_id, so a length of sizeof r->peer_id or
		        // more shows the id did not fit.
		        char peer[sizeof r->peer_id + 1] = {};
		        if (!VYR_JSONGetString(VYR_JSONObjGetItem(element, "peer_id"), peer, sizeof peer) ||
		            !VYR_JSONGetString(VYR_JSONObjGetItem(element, "name"), r->name,
		                               sizeof r->name) ||
		            !get_uint(VYR_JSONObjGetItem(user, "id"), &r->user_id) ||
		            !VYR_JSONGetString(VYR_JSONObjGetItem(user, "name"), r->user_name,
		                               sizeof r->user_name))
			        return -1;
		        // A peer id cut to fit would address another host: such an element is left out.
		        if (std::strlen(peer) >= sizeof r->peer_id) return 0;
		        std::memcpy(r->peer_id, peer, sizeof r->peer_id);
		        // build, game_id, players, max_players, self and team_id are optional; missing
		        // ones keep the zero from Record{}.
		        VYR_JSONGetString(VYR_JSONObjGetItem(element, "build"), r->build, sizeof r->build);
		        VYR_JSONGetString(VYR_JSONObjGetItem(element, "game_id"), r->game_id,
		                          sizeof r->game_id);
		        VYR_JSONGetInt(VYR_JSONObjGetItem(element, "players"), &r->players);
		        VYR_JSONGetInt(VYR_JSONObjGetItem(element, "max_players"), &r->max_players);
		        r->self = get_flag(element, "self");
		        VYR_JSONGetString(VYR_JSONObjGetItem(user, "team_id"), r->team_id, sizeof r->team_id);
		        return 1;
	        });
}

int32_t web_parse_friends(const char *body, size_t length, WebFriendList *list)
{
	return parse_list(body, list->friends, kWebMaxFriends, &list->count,
	                  [](const VYR_JSON *element, WebFriend *r) -> int32_t {
		                  // user_id and user_name are required; missing permission flags read as
		                  // false.
		                  if (!get_uint(VYR_JSONObjGetItem(element, "user_id"), &r->user_id) ||
		                      !VYR_JSONGetString(VYR_JSONObjGetItem(element, "user_name"),
		                                         r->user_name, sizeof r->user_name))
			                  return -1;
		                  const VYR_JSON *permissions = VYR_JSONObjGetItem(element, "permissions");
		                  r->gamepad = get_flag(permissions, "gamepad");
		                  r->keyboard = get_flag(permissions, "keyboard");
		                  r->mouse = get_flag(permissions, "mouse");
		                  r->skip_approval = get_flag(permissions, "skip_approval");
		                  return 1;
	                  });
}

int32_t web_parse_friend_requests(const char *body, size_t length, WebFriendRequestList *list)
{
	return parse_list(
	        body, list->requests, kWebMaxFriendRequests, &list->count,
	        [](const VYR_JSON *element, WebFriendRequest *r) -> int32_t {
		        const VYR_JSON *user = VYR_JSONObjGetItem(element, "user");
		        // Both name and id are required, and a missing one fails the whole answer.
		        if (!VYR_JSONGetString(VYR_JSONObjGetItem(user, "name"), r->name, sizeof r->name) ||
		            !get_uint(VYR_JSONObjGetItem(user, "id"), &r->id))
			        return -1;
		        return 1;
	        });
}

int32_t web_parse_search(const char *body, size_t length, WebSearchList *list)
{
	return parse_list(body, list->results, kWebMaxSearchResults, &list->count,
	                  [](const VYR_JSON *element, WebSearchResult *r) -> int32_t {
		                  // name and id are required; the two friendship flags are optional and
		                  // read as false when missing.
		                  if (!VYR_JSONGetString(VYR_JSONObjGetItem(element, "name"), r->name,
		                                         sizeof r->name) ||
		                      !get_uint(VYR_JSONObjGetItem(element, "id"), &r->id))
			                  return -1;
		                  r->is_friend = get_flag(element, "is_friend");
		                  r->is_friend_requested = get_flag(element, "is_friend_requested");
		                  return 1;
	                  });
}

int32_t web_parse_permissions(const char *body, size_t length, WebPermissions *out)
{
	*out = WebPermissions{};
	VYR_JSON *root = VYR_JSONParse(body);
	const VYR_JSON *permissions = VYR_JSONObjGetItem(VYR_JSONObjGetItem(root, "data"), "permissions");
	// data.permissions must be an object, even an empty one, and then each flag is optional. On
	// failure out stays all false.
	bool ok = is_object(permissions);
	if (ok) {
		out->gamepad = get_flag(permissions, "gamepad");
		out->keyboard = get_flag(permissions, "keyboard");
		out->mouse = get_flag(permissions, "mouse");
		out->skip_approval = get_flag(permissions, "skip_approval");
	}
	VYR_JSONDestroy(&root);
	return ok ? 0 : kWebBadAnswer;
}

// ---- requests ----

int32_t web_hosts_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                        WebHostMode mode, bool is_public)
{
	char path[96];
	// The longest result, "/v2/hosts?mode=desktop&public=false", fits easily.
	std::snprintf(path, sizeof path, "/v2/hosts?mode=%s&public=%s",
	              mode == WEB_HOSTS_GAME ? "game" : "desktop", is_public ? "true" : "false");
	return start_with_session(pool, handle, api, session, "GET", path, false, nullptr);
}

int32_t web_friends_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session)
{
	return start_with_session(pool, handle, api, session, "GET", "/friendships", false, nullptr);
}

int32_t web_permissions_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                              uint32_t user_id, const WebPermissions &permissions)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(body, "user_id", VYR_JSONCreateInt(static_cast<int32_t>(user_id)));
	VYR_JSON *p = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(p, "gamepad", VYR_JSONCreateBool(permissions.gamepad));
	VYR_JSONObjSetItem(p, "keyboard", VYR_JSONCreateBool(permissions.keyboard));
	VYR_JSONObjSetItem(p, "mouse", VYR_JSONCreateBool(permissions.mouse));
	VYR_JSONObjSetItem(p, "skip_approval", VYR_JSONCreateBool(permissions.skip_approval));
	VYR_JSONObjSetItem(body, "permissions", p);
	char *text = VYR_JSONSerialize(body);
	VYR_JSONDestroy(&body);
	// text is freed here however the start went.
	int32_t rc = start_with_session(pool, handle, api, session, "PUT", "/friendships", true, text);
	VYR_Free(text);
	return rc;
}

int32_t web_unfriend_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                           uint32_t user_id)
{
	char body[48];
	user_id_body(body, sizeof body, user_id);
	return start_with_session(pool, handle, api, session, "DELETE", "/friendships", true, body);
}

int32_t web_friend_requests_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                  const WebSession &session, WebDirection direction)
{
	char path[64];
	std::snprintf(path, sizeof path, "/friend-requests?direction=%s",
	              direction == WEB_OUTGOING ? "outgoing" : "incoming");
	return start_with_session(pool, handle, api, session, "GET", path, false, nullptr);
}

int32_t web_friend_request_change_start(WebPool *pool, WebHandle *handle, const WebHost &api,
                                        const WebSession &session, const char *method, uint32_t user_id)
{
	char body[48];
	user_id_body(body, sizeof body, user_id);
	// The method comes from the caller; every change sends the same {"user_id": id} body.
	return start_with_session(pool, handle, api, session, method, "/friend-requests", false, body);
}

int32_t web_search_start(WebPool *pool, WebHandle *handle, const WebHost &api, const WebSession &session,
                         const char *text)
{
	// Sized so that the whole path fits the request record: a cut path could end inside "%XX".
	constexpr char kPrefix[] = "/users?search=";
	// encoded has sizeof path − 14 bytes, so the 14 prefix characters, at most sizeof path − 15
	// encoded ones and the terminator exactly fill path.
	char encoded[sizeof WebRequest::path - (sizeof kPrefix - 1)];
	web_search_encode(text, encoded, sizeof encoded);
	char path[sizeof WebRequest::path];
	std::snprintf(path, sizeof path, "%s%s", kPrefix, encoded);
	return start_with_session(pool, handle, api, session, "GET", path, false, nullptr);
}

// ---- polls ----

int32_t web_hosts_poll(WebPool *pool, WebHandle *handle, WebHostList *list)
{
	return poll_list(pool, handle, list, web_parse_hosts);
}

int32_t web_friends_poll(WebPool *pool, WebHandle *handle, WebFriendList *list)
{
	return poll_list(pool, handle, list, web_parse_friends);
}

int32_t web_friend_requests_poll(WebPool *pool, WebHandle *handle, WebFriendRequestList *list)
{
	return poll_list(pool, handle, list, web_parse_friend_requests);
}

int32_t web_search_poll(WebPool *pool, WebHandle *handle, WebSearchList *list)
{
	return poll_list(pool, handle, list, web_parse_search);
}

int32_t web_permissions_poll(WebPool *pool, WebHandle *handle, WebPermissions *stored)
{
	// On failure the stored permissions are reset to all false.
	return poll_list(pool, handle, stored, web_parse_permissions);
}

// ---- texts ----

void web_search_encode(const char *text, char *out, size_t size)
{
	if (size == 0) return;
	// Output is capped at 1024 bytes. Alphanumerics and "*-._" are kept, a space becomes '+', and
	// everything else becomes "%XX", so "a b&" gives "a+b%26".
	if (size > 1024) size = 1024;
	size_t used = 0;
	for (const char *p = text ? text : ""; *p; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		bool keep = web_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
		size_t need = keep || c == ' ' ? 1 : 3;
		// As in web_path_encode, an escape is never cut: with size 5 and "ab&", 2 + 3 >= 5 stops
		// the loop and the result is "ab".
		if (used + need >= size) break;
		if (keep)
			out[used] = static_cast<char>(c);
		else if (c == ' ')
			out[used] = '+';
		else
			std::snprintf(out + used, 4, "%%%02X", c);
		used += need;
	}
	out[used] = 0;
}

} // namespace tovrin::app
