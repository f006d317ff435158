// The web layer's list answers (hosts, friends, friend requests, user search, stored permissions):
// whatever the service sends, a list is read whole or emptied, and every text in it is terminated.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "web.h"

using namespace tovrin::app;

namespace
{

// Checks one parsed list: the count stays within the array's capacity, a failed parse leaves the
// list empty, and each kept record passes the given check.
template <typename Record, typename Check>
void check_list(int32_t rc, const Record *records, int32_t count, int32_t cap, Check check)
{
	// A negative count or one above cap would send the loop below outside the records array.
	if (count < 0 || count > cap) abort();
	if (rc != 0 && count != 0) abort(); // a failed answer leaves nothing behind
	for (int32_t i = 0; i < count; i++)
		check(records[i]);
}

// Traps unless a NUL lies within the field's full size, so a later string read stays inside the
// field.
void terminated(const char *text, size_t size)
{
	if (!memchr(text, 0, size)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size); // NUL after it
	// make_unique value-initializes the list, as {} does for the others, so each count starts at
	// zero and a parser that never writes it reports an empty list.
	auto hosts = std::make_unique<WebHostList>();
	int32_t rc = web_parse_hosts(text.c_str(), size, hosts.get());
	check_list(rc, hosts->hosts, hosts->count, kWebMaxHosts, [](const WebHostRecord &h) {
		terminated(h.peer_id, sizeof h.peer_id);
		terminated(h.build, sizeof h.build);
		terminated(h.game_id, sizeof h.game_id);
		terminated(h.name, sizeof h.name);
		terminated(h.user_name, sizeof h.user_name);
		terminated(h.team_id, sizeof h.team_id);
	});
	auto friends = std::make_unique<WebFriendList>();
	rc = web_parse_friends(text.c_str(), size, friends.get());
	check_list(rc, friends->friends, friends->count, kWebMaxFriends,
	           [](const WebFriend &f) { terminated(f.user_name, sizeof f.user_name); });
	WebFriendRequestList requests{};
	rc = web_parse_friend_requests(text.c_str(), size, &requests);
	check_list(rc, requests.requests, requests.count, kWebMaxFriendRequests,
	           [](const WebFriendRequest &r) { terminated(r.name, sizeof r.name); });
	WebSearchList search{};
	rc = web_parse_search(text.c_str(), size, &search);
	check_list(rc, search.results, search.count, kWebMaxSearchResults,
	           [](const WebSearchResult &r) { terminated(r.name, sizeof r.name); });
	WebPermissions permissions{};
	rc = web_parse_permissions(text.c_str(), size, &permissions);
	// Permission fields are flags and must end up 0 or 1, whether or not the parse succeeded.
	if (permissions.gamepad > 1 || permissions.keyboard > 1 || permissions.mouse > 1 ||
	    permissions.skip_approval > 1)
		abort();
	return 0;
}
