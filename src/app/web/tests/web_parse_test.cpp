// The answer parsers and the texts the layer builds: lists read whole or not at all, the caps, the
// keys each element needs, and the encodings of search text, path segments and browser URLs.
#include "web.h"
#include "web_test_server.h"

#include <vyr/memory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <string>

namespace
{

using namespace tovrin::app;

std::string host_json(const std::string &peer, int32_t user_id, const std::string &extra = "")
{
	return "{\"peer_id\":\"" + peer + "\",\"build\":\"b1\",\"game_id\":\"g-" + peer +
	       "\",\"players\":2,\"max_players\":8,\"name\":\"Host " + peer +
	       "\",\"self\":true,\"user\":{\"id\":" + std::to_string(user_id) + ",\"name\":\"owner" +
	       std::to_string(user_id) + "\",\"team_id\":\"t9\"}" + extra + "}";
}

// Wraps comma-separated elements in the {"data":[...]} envelope that the list parsers expect; an
// empty argument gives an empty array, which still counts as a valid list.
std::string data_of(const std::string &elements)
{
	return "{\"data\":[" + elements + "]}";
}

// Produces n elements with peers "peer0" to "peer(n-1)" and user ids 1000 to 1000+n-1. The comma
// goes before every element except the first, so n = 0 yields {"data":[]}.
std::string hosts_json(int n)
{
	std::string elements;
	for (int i = 0; i < n; i++)
		elements += (i ? "," : "") + host_json("peer" + std::to_string(i), 1000 + i);
	return data_of(elements);
}

// The cases sit on both sides of the host cap. Up to 128 elements are all kept. With 130 the
// parser keeps the first 128 in answer order and still returns 0: an answer over the cap is cut,
// not refused.
TEST(WebParse, HostsAreReadInOrderUpToTheCap)
{
	struct Case {
		int given;
		int kept;
	} cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {130, 128}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.given);
		auto list = std::make_unique<WebHostList>();
		std::string body = hosts_json(c.given);
		// The parser takes an explicit length alongside the pointer, so the body is passed with
		// its size.
		ASSERT_EQ(web_parse_hosts(body.c_str(), body.size(), list.get()), 0);
		ASSERT_EQ(list->count, c.kept);
		for (int i = 0; i < c.kept; i++) {
			EXPECT_EQ(std::string(list->hosts[i].peer_id), "peer" + std::to_string(i));
			EXPECT_EQ(list->hosts[i].user_id, static_cast<uint32_t>(1000 + i));
			EXPECT_EQ(std::string(list->hosts[i].user_name), "owner" + std::to_string(1000 + i));
		}
	}
}

// A single element checked field by field: text fields are copied, players and max_players are
// read as integers, and team_id comes from inside the nested "user" object rather than from the
// element itself.
TEST(WebParse, HostFieldsAndTheirTypes)
{
	auto list = std::make_unique<WebHostList>();
	std::string body = data_of(host_json("abc", 7));
	ASSERT_EQ(web_parse_hosts(body.c_str(), body.size(), list.get()), 0);
	const WebHostRecord &h = list->hosts[0];
	EXPECT_STREQ(h.build, "b1");
	EXPECT_STREQ(h.game_id, "g-abc");
	EXPECT_EQ(h.players, 2);
	EXPECT_EQ(h.max_players, 8);
	EXPECT_STREQ(h.name, "Host abc");
	// JSON true for "self" is stored as 1.
	EXPECT_EQ(h.self, 1);
	EXPECT_STREQ(h.team_id, "t9");
}

// Each case either places a broken element after a good one or breaks the envelope. The whole
// answer must be refused with kWebBadAnswer; dropping only the bad element would not pass. "data"
// must be an array: an object, an empty object, a number and null all fail. A user id given as the
// text "5" counts as missing.
TEST(WebParse, AnswersThatFailTheWholeHostsList)
{
	const std::string good = host_json("ok", 1);
	struct Case {
		const char *name;
		std::string body;
	} cases[] = {
	        {"element without user", data_of(good + ",{\"peer_id\":\"x\",\"name\":\"n\"}")},
	        {"user without id",
	         data_of(good + ",{\"peer_id\":\"x\",\"name\":\"n\",\"user\":{\"name\":\"u\"}}")},
	        {"user id as text",
	         data_of(good +
	                 ",{\"peer_id\":\"x\",\"name\":\"n\",\"user\":{\"id\":\"5\",\"name\":\"u\"}}")},
	        {"element without peer id",
	         data_of(good + ",{\"name\":\"n\",\"user\":{\"id\":5,\"name\":\"u\"}}")},
	        {"element without name",
	         data_of(good + ",{\"peer_id\":\"x\",\"user\":{\"id\":5,\"name\":\"u\"}}")},
	        {"not JSON", "<html>"},
	        {"no data", "{\"hosts\":[]}"},
	        {"data is an object", "{\"data\":{\"a\":1}}"},
	        {"data is an empty object", "{\"data\":{}}"},
	        {"data is a number", "{\"data\":5}"},
	        {"data is null", "{\"data\":null}"},
	        {"empty body", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto list = std::make_unique<WebHostList>();
		// The list is filled with three hosts first. The checks below then show that a failed
		// parse empties what an earlier parse left, resetting both count and the first record,
		// rather than leaving stale hosts behind.
		std::string prior = hosts_json(3);
		ASSERT_EQ(web_parse_hosts(prior.c_str(), prior.size(), list.get()), 0);
		EXPECT_EQ(web_parse_hosts(c.body.c_str(), c.body.size(), list.get()), kWebBadAnswer);
		EXPECT_EQ(list->count, 0);
		EXPECT_EQ(list->hosts[0].peer_id[0], 0) << "records are cleared";
	}
}

// The longest peer id kept is 31 characters. A 32-character id would be cut short, so only that
// element is skipped and the parse still succeeds. This differs from a missing key, which fails
// the whole list. The third element therefore lands at index 1, carrying user id 3.
TEST(WebParse, APeerIdThatWouldBeCutLeavesItsElementOut)
{
	const std::string longest(31, 'p'), too_long(32, 'q');
	auto list = std::make_unique<WebHostList>();
	std::string body =
	        data_of(host_json("a", 1) + "," + host_json(too_long, 2) + "," + host_json(longest, 3));
	ASSERT_EQ(web_parse_hosts(body.c_str(), body.size(), list.get()), 0);
	ASSERT_EQ(list->count, 2);
	EXPECT_STREQ(list->hosts[0].peer_id, "a");
	EXPECT_EQ(std::string(list->hosts[1].peer_id), longest);
	EXPECT_EQ(list->hosts[1].user_id, 3u);
}

// Permission flags are optional booleans. An absent key, or a missing "permissions" object, gives
// 0. A non-boolean value such as 1 for mouse also gives 0 instead of failing the list. So eli ends
// with keyboard 1 and mouse 0, and fay ends with all four at 0.
TEST(WebParse, FriendsWithPermissions)
{
	auto list = std::make_unique<WebFriendList>();
	std::string body = data_of(
	        "{\"user_id\":4,\"user_name\":\"dana\",\"permissions\":{\"gamepad\":true,\"keyboard\":false,"
	        "\"mouse\":true,\"skip_approval\":true}},"
	        "{\"user_id\":5,\"user_name\":\"eli\",\"permissions\":{\"keyboard\":true,\"mouse\":1}},"
	        "{\"user_id\":6,\"user_name\":\"fay\"}");
	ASSERT_EQ(web_parse_friends(body.c_str(), body.size(), list.get()), 0);
	ASSERT_EQ(list->count, 3);
	struct Want {
		uint32_t id;
		const char *name;
		uint8_t gamepad, keyboard, mouse, skip;
	} want[] = {{4, "dana", 1, 0, 1, 1}, {5, "eli", 0, 1, 0, 0}, {6, "fay", 0, 0, 0, 0}};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const WebFriend &f = list->friends[i];
		EXPECT_EQ(f.user_id, want[i].id);
		EXPECT_STREQ(f.user_name, want[i].name);
		EXPECT_EQ(f.gamepad, want[i].gamepad);
		EXPECT_EQ(f.keyboard, want[i].keyboard);
		EXPECT_EQ(f.mouse, want[i].mouse) << "a number is not a boolean";
		EXPECT_EQ(f.skip_approval, want[i].skip);
	}
	// The second element lacks user_id, so the whole friends list fails. The count drops to 0 even
	// though the list held three friends a moment before.
	std::string missing = data_of("{\"user_id\":4,\"user_name\":\"dana\"},{\"user_name\":\"x\"}");
	EXPECT_EQ(web_parse_friends(missing.c_str(), missing.size(), list.get()), kWebBadAnswer);
	EXPECT_EQ(list->count, 0);
}

// Each of the three strings gets 200 elements, more than any cap, so every parser must stop at its
// own cap constant. Search results alternate is_friend: odd indexes are true and even ones false,
// while is_friend_requested is always true.
TEST(WebParse, ListCaps)
{
	std::string requests, results, friends;
	for (int i = 0; i < 200; i++) {
		std::string n = std::to_string(i);
		requests +=
		        (i ? "," : "") + std::string("{\"user\":{\"name\":\"r") + n + "\",\"id\":" + n + "}}";
		results += (i ? "," : "") + std::string("{\"name\":\"s") + n + "\",\"id\":" + n +
		           ",\"is_friend\":" + (i % 2 ? "true" : "false") + ",\"is_friend_requested\":true}";
		friends +=
		        (i ? "," : "") + std::string("{\"user_id\":") + n + ",\"user_name\":\"f" + n + "\"}";
	}
	auto r = std::make_unique<WebFriendRequestList>();
	std::string body = data_of(requests);
	ASSERT_EQ(web_parse_friend_requests(body.c_str(), body.size(), r.get()), 0);
	EXPECT_EQ(r->count, kWebMaxFriendRequests);
	// Index 31 still holds the 32nd element in answer order, so order is kept up to that position.
	EXPECT_STREQ(r->requests[31].name, "r31");
	EXPECT_EQ(r->requests[31].id, 31u);

	auto s = std::make_unique<WebSearchList>();
	body = data_of(results);
	ASSERT_EQ(web_parse_search(body.c_str(), body.size(), s.get()), 0);
	EXPECT_EQ(s->count, kWebMaxSearchResults);
	EXPECT_EQ(s->results[63].id, 63u);
	// 63 is odd, so is_friend is true; 62 is even, so it is false.
	EXPECT_EQ(s->results[63].is_friend, 1);
	EXPECT_EQ(s->results[62].is_friend, 0);
	EXPECT_EQ(s->results[62].is_friend_requested, 1);

	auto f = std::make_unique<WebFriendList>();
	body = data_of(friends);
	ASSERT_EQ(web_parse_friends(body.c_str(), body.size(), f.get()), 0);
	EXPECT_EQ(f->count, kWebMaxFriends);

	// A request whose user has no id fails, and so does a search result with an id but no name.
	// Both reset the count of the list that was filled above.
	std::string bad = data_of("{\"user\":{\"name\":\"r\"}}");
	EXPECT_EQ(web_parse_friend_requests(bad.c_str(), bad.size(), r.get()), kWebBadAnswer);
	EXPECT_EQ(r->count, 0);
	bad = data_of("{\"id\":3}");
	EXPECT_EQ(web_parse_search(bad.c_str(), bad.size(), s.get()), kWebBadAnswer);
	EXPECT_EQ(s->count, 0);
}

// The permissions answer is a single object at data.permissions. An empty permissions object is
// valid and gives all zeros. A missing or non-object "permissions", or a missing "data", fails.
TEST(WebParse, PermissionsAnswer)
{
	struct Case {
		const char *body;
		int32_t rc;
		WebPermissions want;
	} cases[] = {
	        {"{\"data\":{\"permissions\":{\"gamepad\":true,\"keyboard\":true,\"mouse\":false,"
	         "\"skip_approval\":true}}}",
	         0,
	         {1, 1, 0, 1}},
	        {"{\"data\":{\"permissions\":{}}}", 0, {0, 0, 0, 0}},
	        {"{\"data\":{}}", kWebBadAnswer, {0, 0, 0, 0}},
	        {"{\"data\":{\"permissions\":true}}", kWebBadAnswer, {0, 0, 0, 0}},
	        {"{}", kWebBadAnswer, {0, 0, 0, 0}},
	        {"", kWebBadAnswer, {0, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		// The flags start at 9, so every case, including the failing ones, shows that all four
		// flags are overwritten with 0 or the parsed value.
		WebPermissions p{9, 9, 9, 9};
		EXPECT_EQ(web_parse_permissions(c.body, strlen(c.body), &p), c.rc);
		EXPECT_EQ(p.gamepad, c.want.gamepad);
		EXPECT_EQ(p.keyboard, c.want.keyboard);
		EXPECT_EQ(p.mouse, c.want.mouse);
		EXPECT_EQ(p.skip_approval, c.want.skip_approval);
	}
}

// Sign-in reads session_id, and an optional host_peer_id, from the top level. A 64-character id is
// accepted and a 65-character one is refused outright rather than cut. Ids containing CR LF or a
// space are refused, as are empty and numeric ids. These are the same ids that web_session_headers
// later writes into an Authorization line.
TEST(WebParse, SessionAnswers)
{
	const std::string id64(64, 'k'), id65(65, 'k');
	struct Case {
		const char *name;
		std::string body;
		int32_t rc;
		std::string id, peer;
	} sign_in[] = {
	        {"id and peer", "{\"session_id\":\"abc-123\",\"host_peer_id\":\"pc1\"}", 0, "abc-123", "pc1"},
	        {"id only", "{\"session_id\":\"" + id64 + "\"}", 0, id64, ""},
	        {"no id", "{\"host_peer_id\":\"pc1\"}", kWebBadAnswer, "", ""},
	        {"id too long", "{\"session_id\":\"" + id65 + "\"}", kWebBadAnswer, "", ""},
	        {"id with a line break", "{\"session_id\":\"a\\r\\nX-Evil: 1\"}", kWebBadAnswer, "", ""},
	        {"id with a space", "{\"session_id\":\"a b\"}", kWebBadAnswer, "", ""},
	        {"empty id", "{\"session_id\":\"\"}", kWebBadAnswer, "", ""},
	        {"id as number", "{\"session_id\":5}", kWebBadAnswer, "", ""},
	};
	for (const Case &c : sign_in) {
		SCOPED_TRACE(c.name);
		WebSession s{};
		EXPECT_EQ(web_parse_sign_in(c.body.c_str(), c.body.size(), &s), c.rc);
		EXPECT_EQ(std::string(s.session_id), c.id);
		EXPECT_EQ(std::string(s.host_peer_id), c.peer);
	}
	// The single-sign-on session answer sits under "data", using the keys id and host_peer_id.
	// Unlike sign-in, both keys are required, and the same keys at the top level are not accepted.
	Case sso[] = {
	        {"both", "{\"data\":{\"id\":\"s1\",\"host_peer_id\":\"p1\"}}", 0, "s1", "p1"},
	        {"no peer", "{\"data\":{\"id\":\"s1\"}}", kWebBadAnswer, "", ""},
	        {"no id", "{\"data\":{\"host_peer_id\":\"p1\"}}", kWebBadAnswer, "", ""},
	        {"not in data", "{\"id\":\"s1\",\"host_peer_id\":\"p1\"}", kWebBadAnswer, "", ""},
	};
	for (const Case &c : sso) {
		SCOPED_TRACE(c.name);
		WebSession s{};
		EXPECT_EQ(web_parse_sso_session(c.body.c_str(), c.body.size(), &s), c.rc);
		EXPECT_EQ(std::string(s.session_id), c.id);
		EXPECT_EQ(std::string(s.host_peer_id), c.peer);
	}
}

// Starting single sign-on needs both sso_url and auth_code_hash. The URL must also pass the
// browser-URL check, so a file: URL or one containing "$(" is refused.
TEST(WebParse, SingleSignOnStart)
{
	struct Case {
		const char *body;
		int32_t rc;
		const char *url;
		const char *hash;
	} cases[] = {
	        {"{\"sso_url\":\"https://idp.test/login?x=1\",\"auth_code_hash\":\"h1\"}", 0,
	         "https://idp.test/login?x=1", "h1"},
	        {"{\"sso_url\":\"https://idp.test/\"}", kWebBadAnswer, "", ""},
	        {"{\"auth_code_hash\":\"h1\"}", kWebBadAnswer, "", ""},
	        {"{\"sso_url\":\"file:///etc/passwd\",\"auth_code_hash\":\"h1\"}", kWebBadAnswer, "", ""},
	        {"{\"sso_url\":\"https://a.test/$(reboot)\",\"auth_code_hash\":\"h1\"}", kWebBadAnswer, "",
	         ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		// Both buffers start as "old". The failing cases expect them to be emptied, not left
		// unchanged.
		char url[1024] = "old", hash[128] = "old";
		EXPECT_EQ(web_parse_sso_start(c.body, strlen(c.body), url, sizeof url, hash, sizeof hash),
		          c.rc);
		EXPECT_STREQ(url, c.url);
		EXPECT_STREQ(hash, c.hash);
	}
}

// web_parse_me needs data.id, name, a boolean staff (1 fails) and team_id, which may be the empty
// string. app_config is optional. Anything but an object, such as the array [1], becomes an empty
// object that serializes as "{}". On failure app_config stays null.
TEST(WebParse, UserRecord)
{
	struct Case {
		const char *body;
		int32_t rc;
		uint32_t id;
		const char *name;
		uint8_t staff;
		const char *team;
		const char *config;
	} cases[] = {
	        {"{\"data\":{\"id\":42,\"name\":\"ann\",\"staff\":true,\"team_id\":\"T1\",\"app_config\":{"
	         "\"a\":1}}}",
	         0, 42, "ann", 1, "T1", "{\"a\":1}"},
	        {"{\"data\":{\"id\":42,\"name\":\"ann\",\"staff\":false,\"team_id\":\"\"}}", 0, 42, "ann", 0,
	         "", "{}"},
	        {"{\"data\":{\"id\":42,\"name\":\"ann\",\"staff\":false,\"team_id\":\"\",\"app_config\":[1]}"
	         "}",
	         0, 42, "ann", 0, "", "{}"},
	        {"{\"data\":{\"id\":42,\"name\":\"ann\",\"staff\":false}}", kWebBadAnswer, 0, "", 0, "",
	         nullptr},
	        {"{\"data\":{\"name\":\"ann\",\"staff\":false,\"team_id\":\"\"}}", kWebBadAnswer, 0, "", 0,
	         "", nullptr},
	        {"{\"data\":{\"id\":42,\"name\":\"ann\",\"staff\":1,\"team_id\":\"\"}}", kWebBadAnswer, 0, "",
	         0, "", nullptr},
	        {"[]", kWebBadAnswer, 0, "", 0, "", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		WebUser user{};
		EXPECT_EQ(web_parse_me(c.body, strlen(c.body), &user), c.rc);
		EXPECT_EQ(user.id, c.id);
		EXPECT_STREQ(user.name, c.name);
		EXPECT_EQ(user.staff, c.staff);
		EXPECT_STREQ(user.team_id, c.team);
		if (c.config) {
			// VYR_JSONSerialize returns allocated text that is released with VYR_Free.
			char *text = VYR_JSONSerialize(user.app_config);
			EXPECT_STREQ(text, c.config);
			VYR_Free(text);
		} else {
			EXPECT_EQ(user.app_config, nullptr);
		}
		// web_user_clear runs in every case, failing ones included, to release whatever app_config
		// holds.
		web_user_clear(&user);
	}
}

// web_parse_error copies "error" into the buffer and sets tfa only for JSON true; the text "true"
// gives 0. A body that is not JSON gives an empty message and tfa 0.
TEST(WebParse, ErrorAnswers)
{
	struct Case {
		const char *body;
		const char *error;
		uint8_t tfa;
	} cases[] = {
	        {"{\"error\":\"Two-factor code required.\",\"tfa_required\":true}",
	         "Two-factor code required.", 1},
	        {"{\"error\":\"Wrong password.\",\"tfa_required\":false}", "Wrong password.", 0},
	        {"{\"error\":\"x\",\"tfa_required\":\"true\"}", "x", 0},
	        {"not json", "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		// The error buffer is left uninitialised and tfa starts at 7, so the test shows both are
		// written even when the body does not parse.
		char error[64];
		uint8_t tfa = 7;
		web_parse_error(c.body, strlen(c.body), error, sizeof error, &tfa);
		EXPECT_STREQ(error, c.error);
		EXPECT_EQ(tfa, c.tfa);
	}
}

// web_parse_notification takes an already parsed JSON value, not text, and needs title and
// message. link_url is kept only if it passes the browser-URL check. A javascript: link, or one
// containing a space, is dropped to "" while the notification itself still parses with 0.
TEST(WebParse, NotificationDocument)
{
	struct Case {
		const char *json;
		int32_t rc;
		const char *link;
	} cases[] = {
	        {"{\"title\":\"Down\",\"message\":\"Soon back\",\"type\":\"warn\",\"link_title\":\"More\","
	         "\"link_url\":\"https://status.test/a?b=c\"}",
	         0, "https://status.test/a?b=c"},
	        {"{\"title\":\"Down\",\"message\":\"m\",\"link_url\":\"javascript:alert(1)\"}", 0, ""},
	        {"{\"title\":\"Down\",\"message\":\"m\",\"link_url\":\"https://x.test/a b\"}", 0, ""},
	        {"{\"title\":\"Down\"}", kWebBadAnswer, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		VYR_JSON *value = VYR_JSONParse(c.json);
		WebNotification n{};
		EXPECT_EQ(web_parse_notification(value, &n), c.rc);
		EXPECT_STREQ(n.link_url, c.link);
		// On failure the title stays empty.
		EXPECT_STREQ(n.title, c.rc == 0 ? "Down" : "");
		VYR_JSONDestroy(&value);
	}
}

// web_gunzip inflates a gzip stream up to max bytes: exactly max succeeds and max + 1 fails. An
// empty gzip stream succeeds with empty output. A stream cut by six bytes, plain non-gzip text and
// empty input all fail.
TEST(WebText, InflationStopsAtItsMaximum)
{
	const size_t max = 1000;
	const std::string exact(max, 'e'), over(max + 1, 'o');
	const std::string whole = web_test::gzip("{\"a\":1}");
	struct Case {
		const char *name;
		std::string input;
		bool ok;
		std::string output;
	} cases[] = {
	        {"small", whole, true, "{\"a\":1}"},
	        {"exactly the maximum", web_test::gzip(exact), true, exact},
	        {"one byte over", web_test::gzip(over), false, ""},
	        {"empty stream", web_test::gzip(""), true, ""},
	        {"cut short", whole.substr(0, whole.size() - 6), false, ""},
	        {"not gzip", "{\"a\":1}", false, ""},
	        {"nothing", "", false, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// out and length start with the junk values 1 and 7, so each case proves that web_gunzip
		// writes both outputs: null and 0 on failure.
		char *out = reinterpret_cast<char *>(1);
		size_t length = 7;
		EXPECT_EQ(web_gunzip(reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size(), max,
		                     &out, &length),
		          c.ok);
		if (c.ok) {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(std::string(out, length), c.output);
			// The output carries a terminating zero one past length, so it can be read as a C
			// string.
			EXPECT_EQ(out[length], 0);
		} else {
			EXPECT_EQ(out, nullptr);
			EXPECT_EQ(length, 0u);
		}
		// The buffer is released with free, so on success it comes from the C allocator; on
		// failure out is null, which free accepts.
		free(out);
	}
}

// Query text is encoded with '+' for space. Letters, digits and "*-._" pass through unchanged.
// Every other byte, including '~' and each byte of a multi-byte UTF-8 character, becomes an
// uppercase "%XX".
TEST(WebText, SearchEncoding)
{
	struct Case {
		std::string in, out;
	} cases[] = {
	        {"a b&c", "a+b%26c"},
	        {"Az09*-._", "Az09*-._"},
	        {"~/?=%+", "%7E%2F%3F%3D%25%2B"},
	        {"\xc3\xa9", "%C3%A9"},
	        {"", ""},
	};
	for (const Case &c : cases) {
		char out[1024];
		web_search_encode(c.in.c_str(), out, sizeof out);
		EXPECT_EQ(std::string(out), c.out) << c.in;
	}
	// Cut at a whole character, never inside "%XX", and at most 1023 bytes.
	char small[6];
	// small has room for 5 characters: "ab" plus one "%26" fills it exactly, so the second "%26"
	// is left out whole rather than split.
	web_search_encode("ab&&", small, sizeof small);
	EXPECT_STREQ(small, "ab%26");
	char big[4096];
	// 2000 ampersands would need 6000 encoded bytes. The result still stops at 1023 even though
	// the buffer holds 4096.
	web_search_encode(std::string(2000, '&').c_str(), big, sizeof big);
	EXPECT_EQ(strlen(big), 1023u); // 341 whole "%26"
}

// Path segments use "%20" for space, keep "~_.-" (unlike the search encoding, which escapes '~'),
// and escape '/', '?' and '#'. A value can therefore neither add path levels nor start a query or
// fragment. In "../admin" the dots stay and only the slash becomes "%2F".
TEST(WebText, PathSegmentEncoding)
{
	struct Case {
		const char *in, *out;
	} cases[] = {
	        {"acme", "acme"},       {"Acme Corp", "Acme%20Corp"}, {"../admin", "..%2Fadmin"},
	        {"a?b#c", "a%3Fb%23c"}, {"x~y_z.w-v", "x~y_z.w-v"},
	};
	for (const Case &c : cases) {
		char out[64];
		web_path_encode(c.in, out, sizeof out);
		EXPECT_STREQ(out, c.out) << c.in;
	}
}

// Accepted URLs use only http or https, with the scheme in any case, and need a non-empty host; a
// bracketed IPv6 host is fine. Refused are: a user part before '@', quotes, backticks, "$(", ';',
// '|', backslash, space, newline, a '%' not followed by two hex digits, a leading '-', and the
// empty string.
TEST(WebText, BrowserUrls)
{
	struct Case {
		const char *url;
		bool ok;
	} cases[] = {
	        {"https://idp.test/sso?SAMLRequest=abc%2B&RelayState=x", true},
	        {"http://127.0.0.1:8443/a/b#frag", true},
	        {"HTTPS://Example.test/", true},
	        {"https://[::1]:8443/", true},
	        {"ftp://idp.test/", false},
	        {"javascript:alert(1)", false},
	        {"file:///etc/passwd", false},
	        {"https://", false},
	        {"https:///path", false},
	        {"https://user@evil.test/", false},
	        {"https://a.test/x y", false},
	        {"https://a.test/'x'", false},
	        {"https://a.test/\"x", false},
	        {"https://a.test/`id`", false},
	        {"https://a.test/$(id)", false},
	        {"https://a.test/a;b", false},
	        {"https://a.test/a|b", false},
	        {"https://a.test/a\\b", false},
	        {"https://a.test/a\nb", false},
	        {"https://a.test/%zz", false},
	        {"https://a.test/%4", false},
	        {"-https://a.test/", false},
	        {"", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(web_browser_url_ok(c.url), c.ok) << c.url;
	// A null pointer is refused rather than read.
	EXPECT_FALSE(web_browser_url_ok(nullptr));
	std::string long_url = "https://a.test/" + std::string(1100, 'a');
	EXPECT_FALSE(web_browser_url_ok(long_url.c_str()));
}

// web_page_url builds an https URL from the host and path. Port 0 and 443 are left out, and any
// other port is written as ":port". A host containing ';', or an empty host, gives an empty URL;
// the buffer starts as "old" to show it is overwritten.
TEST(WebText, PagesOfTheService)
{
	struct Case {
		WebHost host;
		const char *path;
		const char *url;
	} cases[] = {
	        {{"api.example.test", 0}, kWebRobotPath, "https://api.example.test/robot"},
	        {{"api.example.test", 443}, "/forgot", "https://api.example.test/forgot"},
	        {{"127.0.0.1", 8443}, kWebRobotPath, "https://127.0.0.1:8443/robot"},
	        {{"evil.test;reboot", 0}, kWebRobotPath, ""},
	        {{"", 0}, kWebRobotPath, ""},
	};
	for (const Case &c : cases) {
		char url[128] = "old";
		web_page_url(url, sizeof url, c.host, c.path);
		EXPECT_STREQ(url, c.url);
	}
}

// The header list is newline-terminated "Name:value" lines. With json set,
// "Content-Type:application/json" comes first, then "Authorization: Bearer <id>". Ids containing a
// newline or a colon, and empty ids, give an empty list. The characters "-._~+/=" are accepted.
TEST(WebText, SessionHeaders)
{
	struct Case {
		const char *id;
		bool json;
		const char *headers;
	} cases[] = {
	        {"abcDEF-123._~+/=", false, "Authorization: Bearer abcDEF-123._~+/=\n"},
	        {"abc", true, "Content-Type:application/json\nAuthorization: Bearer abc\n"},
	        {"a\nb", false, ""},
	        {"a:b", false, ""},
	        {"", true, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.id);
		WebSession s{};
		// snprintf with "%s" copies the id into the session buffer, cut to its size.
		snprintf(s.session_id, sizeof s.session_id, "%s", c.id);
		char out[256];
		web_session_headers(out, sizeof out, s, c.json);
		EXPECT_STREQ(out, c.headers);
	}
	// The length rule matches sign-in: 64 characters pass and 65 do not.
	EXPECT_TRUE(web_session_id_ok(std::string(64, 'a').c_str()));
	EXPECT_FALSE(web_session_id_ok(std::string(65, 'a').c_str()));
}

// The avatar path puts the requested width and height into the image options and the user id into
// "/avatars/<id>/avatar". The size word keeps width in the low 16 bits and height in the high 16,
// so 640 by 480 gives 640 | 480 << 16, and 4096 fits in the low half.
TEST(WebText, AvatarPathAndSizeWord)
{
	char path[256];
	web_avatar_path(path, sizeof path, 24, 24, 7);
	EXPECT_STREQ(path, "/cdn-cgi/image/w=24,h=24,fit=crop,background=white,q=90,f=jpeg/avatars/7/avatar");
	EXPECT_EQ(web_image_size_word(640, 480), 640u | (480u << 16));
	EXPECT_EQ(web_image_size_word(4096, 4096) & 0xffffu, 4096u);
}

} // namespace
