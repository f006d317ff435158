// test-labels: integration threads
// The web API over real TLS on loopback: sign-in with a second factor, sessions, hosts, friends,
// images, documents and the test switches, and how signalling decides offers from the same data.
#include "api.h"
#include "auth.h"
#include "command.h"
#include "service.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tarsk/tarsk.h>
#include <thread>
#include <vector>
#include <vyr/crypto.h>
#include <vyr/json.h>
#include <vyr/memory.h>
#include <zlib.h>

namespace
{

// What a request got back: status stays -1 when no answer was read, content_length -1 when the
// header was absent.
struct Answer {
	int32_t status = -1;
	std::string body;
	std::string content_encoding;
	int64_t content_length = -1;
};

// One request the way the program's web client makes it (a connection per request).
Answer request(const std::string &ca, uint16_t port, const std::string &method, const std::string &path,
               const std::string &session = std::string(), const std::string &body = std::string(),
               bool gzip = false)
{
	// Every call builds its own TLS context trusting only ca and its own connection, and frees
	// both before returning; on any failure the Answer keeps its defaults.
	Answer answer;
	tarsk_tls_ctx *tls = nullptr;
	if (tarsk_new_tls_ctx(&tls) != 0 || tarsk_set_cacert_file(tls, ca.c_str()) != 0) return answer;
	tarsk_conn *conn = tarsk_new_conn();
	if (tarsk_connect(tls, conn, TARSK_HTTPS, "127.0.0.1", port, true, nullptr, 0, 5000) == 0) {
		tarsk_set_header_str(conn, "Connection", "close");
		if (!session.empty())
			tarsk_set_header_str(conn, "Authorization", ("Bearer " + session).c_str());
		if (gzip) tarsk_set_header_str(conn, "Accept-Encoding", "gzip");
		// Content-Length and the JSON type are sent only with a body, so requests without one
		// carry neither.
		if (!body.empty()) {
			tarsk_set_header_str(conn, "Content-Type", "application/json");
			tarsk_set_header_int(conn, "Content-Length", static_cast<int32_t>(body.size()));
		}
		if (tarsk_write_header(conn, method.c_str(), path.c_str(), 0) == 0 &&
		    (body.empty() || tarsk_write_body(conn, body.data(), body.size()) == 0) &&
		    tarsk_read_header(conn, 5000) == 0 && tarsk_get_status_code(conn, &answer.status) == 0) {
			const char *encoding = nullptr;
			if (tarsk_get_header(conn, "Content-Encoding", nullptr, &encoding) == 0)
				answer.content_encoding = encoding;
			// Read as a number into content_length; it stays -1 when absent, and tests compare it
			// with the body size.
			tarsk_get_header(conn, "Content-Length", &answer.content_length, nullptr);
			uint8_t *data = nullptr;
			size_t length = 0;
			// HEAD answers have no body to read; others are read up to 1 << 24 = 16777216 bytes
			// within 5 s.
			if (method != "HEAD" && tarsk_read_body(conn, &data, &length, 5000, 1 << 24) == 0)
				answer.body.assign(reinterpret_cast<char *>(data), length);
			VYR_Free(data);
		}
	}
	tarsk_close(conn);
	tarsk_free_tls_ctx(tls);
	return answer;
}

std::string text_at(const std::string &json, const char *first, const char *second = nullptr)
{
	VYR_JSON *root = VYR_JSONParse(json.c_str());
	const VYR_JSON *item = VYR_JSONObjGetItem(root, first);
	if (second) item = VYR_JSONObjGetItem(item, second);
	char buffer[256] = {};
	bool ok = VYR_JSONGetString(item, buffer, sizeof(buffer));
	VYR_JSONDestroy(&root);
	return ok ? buffer : "<none>";
}

// Runs the external oathtool for a given Unix time and strips trailing newlines; callers check for
// six characters to be sure it ran.
std::string oathtool(const std::string &secret, int64_t at)
{
	std::string out = tovrin_test::command_output("oathtool --totp -b " + secret + " -N @" +
	                                              std::to_string(at) + " 2>/dev/null");
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

// Builds the sign-in JSON by plain concatenation with no escaping, so its arguments must hold no
// quotes or backslashes; tfa is added only when non-empty.
std::string sign_in_body(const std::string &email, const std::string &password, const std::string &tfa = "")
{
	std::string body =
	        R"({"email":")" + email + R"(","password":")" + password + R"(","auth_type":"credentials")";
	if (!tfa.empty()) body += R"(,"tfa":")" + tfa + "\"";
	return body + "}";
}

// Each test gets its own in-process service with test switches on, three users and one session
// each, so no state carries from one test to the next.
class Api : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// An ASSERT in SetUp stops the test when the service failed to start or a user could not
		// be added.
		ASSERT_EQ(svc.status(), 0);
		port = svc.port();
		ca = svc.ca_path();
		ann = svc.add_user("ann", "ann@example.org", "ann-password");
		bob = svc.add_user("bob", "bob@example.org", "bob-password");
		cat = svc.add_user("cat", "cat@example.org", "cat-password");
		ASSERT_TRUE(ann && bob && cat);
		ann_session = svc.session(ann);
		bob_session = svc.session(bob);
		cat_session = svc.session(cat);
	}
	Answer call(const std::string &method, const std::string &path,
	            const std::string &session = std::string(), const std::string &body = std::string(),
	            bool gzip = false)
	{
		return request(ca, port, method, path, session, body, gzip);
	}

	// test_hooks enables the /test/ switches the tests use to revoke sessions, force statuses, set
	// the downtime notice and approve sign-on.
	tovrin_test::InProcessService svc{"", /*insecure=*/false, /*stun=*/false, /*test_hooks=*/true};
	uint16_t port = 0;
	std::string ca;
	uint32_t ann = 0, bob = 0, cat = 0;
	std::string ann_session, bob_session, cat_session;
};

} // namespace

// RFC 6238's SHA-1 vectors (the last six digits), and agreement with oathtool on a fresh secret.
TEST(Totp, MatchesTheReferenceVectorsAndOathtool)
{
	// The vectors' ASCII seed, base32-encoded as the TOTP functions take it.
	const std::string secret = service::base32_encode("12345678901234567890");
	EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
	const struct {
		int64_t time;
		int32_t code;
	} vectors[] = {{59, 287082},       {1111111109, 81804},  {1111111111, 50471},
	               {1234567890, 5924}, {2000000000, 279037}, {20000000000, 353130}};
	for (const auto &v : vectors)
		EXPECT_EQ(service::totp_code(secret, v.time), v.code) << v.time;
	std::string fresh = service::base32_encode(service::random_token(20));
	for (int64_t at : {int64_t{0}, int64_t{1700000000}, static_cast<int64_t>(time(nullptr))}) {
		std::string expected = oathtool(fresh, at);
		ASSERT_EQ(expected.size(), 6u) << "oathtool did not run";
		char mine[8];
		// %06d restores leading zeros so the text matches oathtool's six characters.
		snprintf(mine, sizeof(mine), "%06d", service::totp_code(fresh, at));
		EXPECT_EQ(mine, expected) << at;
		// the neighbouring steps pass (clock drift), two steps away does not
		EXPECT_TRUE(service::totp_verify(fresh, expected, at + 30));
		EXPECT_FALSE(service::totp_verify(fresh, expected, at + 90));
	}
	// A secret that does not decode as base32 gives -1 rather than a code.
	EXPECT_EQ(service::totp_code("not base32!", 59), -1);
}

TEST_F(Api, SignInWithPasswordAndSecondFactor)
{
	std::string secret;
	// dan is made with a second factor; secret receives its base32 secret for oathtool.
	uint32_t dan = svc.add_user("dan", "dan@example.org", "dan-password", /*totp=*/true, &secret);
	ASSERT_NE(dan, 0u);
	const std::string now_code = oathtool(secret, static_cast<int64_t>(time(nullptr)));
	ASSERT_EQ(now_code.size(), 6u);
	// 600 s back is 20 steps away, far outside any accepted drift.
	const std::string stale_code = oathtool(secret, static_cast<int64_t>(time(nullptr)) - 600);
	const struct {
		const char *what;
		std::string body;
		int32_t status;
		bool session;
		// Per case: the expected status, whether a full-length session id comes back, and whether
		// the answer asks for the second factor.
		bool tfa_required;
	} cases[] = {
	        {"right password", sign_in_body("ann@example.org", "ann-password"), 201, true, false},
	        {"by name", sign_in_body("ann", "ann-password"), 201, true, false},
	        {"wrong password", sign_in_body("ann@example.org", "nope-nope"), 403, false, false},
	        {"unknown user", sign_in_body("zed@example.org", "whatever1"), 403, false, false},
	        {"no password", R"({"email":"ann@example.org"})", 400, false, false},
	        {"not json", "{email", 400, false, false},
	        {"other auth type", R"({"email":"a","password":"b","auth_type":"magic"})", 400, false, false},
	        {"second factor missing", sign_in_body("dan@example.org", "dan-password"), 403, false, true},
	        {"second factor stale", sign_in_body("dan@example.org", "dan-password", stale_code), 403,
	         false, true},
	        {"second factor right", sign_in_body("dan@example.org", "dan-password", now_code), 201, true,
	         false},
	        {"code without password", sign_in_body("dan@example.org", "bad-password", now_code), 403,
	         false, false},
	};
	// The last case shows a wrong password is refused before the second factor matters: even with
	// a good code it gets 403 without tfa_required.
	for (const auto &c : cases) {
		Answer a = call("POST", "/v1/auth", "", c.body);
		EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
		// A session counts only when session_id has the service's full session length.
		EXPECT_EQ(text_at(a.body, "session_id").size() == service::kSessionLength, c.session)
		        << c.what;
		EXPECT_EQ(a.body.find("\"tfa_required\":true") != std::string::npos, c.tfa_required)
		        << c.what;
		if (a.status != 201) {
			EXPECT_NE(text_at(a.body, "error"), "<none>") << c.what;
		}
		if (c.session) {
			// The session works at once, and names the user.
			Answer me = call("GET", "/me", text_at(a.body, "session_id"));
			EXPECT_EQ(me.status, 200) << c.what;
			EXPECT_EQ(text_at(me.body, "data", "host_peer_id"), text_at(a.body, "host_peer_id"));
		}
	}
	// A host signing in again with its peer id keeps it.
	Answer first = call("POST", "/v1/auth", "", sign_in_body("ann", "ann-password"));
	std::string peer = text_at(first.body, "host_peer_id");
	// The peer id from the first sign-in is sent back as host_peer_id; the second answer must keep
	// it while issuing a different session.
	Answer again = call("POST", "/v1/auth", "",
	                    R"({"email":"ann","password":"ann-password","host_peer_id":")" + peer + "\"}");
	EXPECT_EQ(text_at(again.body, "host_peer_id"), peer);
	EXPECT_NE(text_at(again.body, "session_id"), text_at(first.body, "session_id"));
}

// Guessing stops at the account's budget: even the right password then gets 429 for a while.
TEST_F(Api, SignInAttemptsAreLimitedPerAccount)
{
	int32_t last = 0;
	int tries = 0;
	// tries counts the refused attempt too, so 11 means ten wrong passwords went through and the
	// eleventh got 429.
	for (; tries < 30 && last != 429; tries++)
		last = call("POST", "/v1/auth", "",
		            sign_in_body("bob@example.org", "wrong-" + std::to_string(tries)))
		               .status;
	EXPECT_EQ(last, 429);
	EXPECT_EQ(tries, 11); // ten failures are allowed
	EXPECT_EQ(call("POST", "/v1/auth", "", sign_in_body("bob@example.org", "bob-password")).status, 429);
	// Upper-case e-mail and the bare name reach the same locked account, so the budget follows the
	// account, not the login text.
	EXPECT_EQ(call("POST", "/v1/auth", "", sign_in_body("BOB@example.org", "bob-password")).status, 429);
	EXPECT_EQ(call("POST", "/v1/auth", "", sign_in_body("bob", "bob-password")).status, 429);
	// other accounts are not locked by it
	EXPECT_EQ(call("POST", "/v1/auth", "", sign_in_body("cat@example.org", "cat-password")).status, 201);
}

TEST_F(Api, SessionsAuthoriseEveryListAndCanBeRevoked)
{
	// Rows run in order against one service; the three bad-session rows also count towards the
	// address's guess budget, well under its limit.
	const struct {
		const char *method;
		const char *path;
		const char *body;
		std::string session;
		int32_t status;
	} cases[] = {
	        {"GET", "/me", "", ann_session, 200},
	        {"GET", "/me", "", "", 401},
	        {"GET", "/me", "", std::string(64, 'x'), 401},
	        {"GET", "/me", "", "bad session\"", 401},
	        {"GET", "/v2/hosts?mode=desktop&public=false", "", ann_session, 200},
	        {"GET", "/v2/hosts?mode=game&public=true", "", ann_session, 200},
	        {"GET", "/v2/hosts?mode=tablet&public=false", "", ann_session, 400},
	        {"GET", "/v2/hosts?mode=desktop", "", ann_session, 400},
	        {"GET", "/v2/hosts?mode=desktop&public=false", "", "", 401},
	        {"GET", "/friendships", "", ann_session, 200},
	        {"GET", "/friend-requests?direction=incoming", "", ann_session, 200},
	        {"GET", "/friend-requests?direction=sideways", "", ann_session, 400},
	        {"GET", "/users?search=b", "", ann_session, 200},
	        {"GET", "/users", "", ann_session, 400},
	        {"POST", "/me/send-confirmation-email", "{}", ann_session, 204},
	        {"POST", "/me", "{}", ann_session, 405},
	        {"PUT", "/exit-codes",
	         R"({"attempt_id":"a1","exit_code":-3,"platform":"rpi","state_str":"LSC_EXIT"})", "", 200},
	        {"PUT", "/exit-codes", R"({"attempt_id":"a1","platform":"rpi"})", "", 400},
	        {"GET", "/nowhere", "", ann_session, 404},
	};
	for (const auto &c : cases) {
		Answer a = call(c.method, c.path, c.session, c.body);
		EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
		EXPECT_EQ(a.content_length, static_cast<int64_t>(a.body.size())) << c.path; // also on 204
	}
	Answer me = call("GET", "/me", ann_session);
	EXPECT_EQ(text_at(me.body, "data", "name"), "ann");
	EXPECT_NE(me.body.find("\"staff\":false"), std::string::npos);
	EXPECT_NE(me.body.find("\"app_config\":{}"), std::string::npos);
	// Revoked: the next request is refused.
	EXPECT_EQ(
	        call("POST", "/test/sessions/revoke", "", R"({"session_id":")" + ann_session + "\"}").status,
	        204);
	EXPECT_EQ(call("GET", "/me", ann_session).status, 401);
	// Revoking one session leaves other users' sessions working.
	EXPECT_EQ(call("GET", "/me", bob_session).status, 200);
}

// Session-id guessing from one address runs out of its budget.
TEST_F(Api, SessionGuessesAreLimitedPerAddress)
{
	int32_t last = 0;
	int tries = 0;
	for (; tries < 40 && last != 429; tries++)
		last = call("GET", "/me", service::random_token(64)).status;
	EXPECT_EQ(last, 429);
	EXPECT_EQ(tries, 21);
}

TEST_F(Api, FriendRequestsBecomeFriendshipsWithPermissions)
{
	const std::string ann_id = std::to_string(ann), bob_id = std::to_string(bob);
	// Steps run in order and each depends on those before: bob accepts ann's request, after which
	// asking again conflicts because they are friends.
	const struct {
		const char *what;
		std::string session;
		const char *method;
		const char *path;
		std::string body;
		int32_t status;
	} steps[] = {
	        {"ask bob", ann_session, "POST", "/friend-requests", R"({"user_id":)" + bob_id + "}", 201},
	        {"ask self", ann_session, "POST", "/friend-requests", R"({"user_id":)" + ann_id + "}", 400},
	        {"ask nobody", ann_session, "POST", "/friend-requests", R"({"user_id":999})", 404},
	        {"accept none", ann_session, "PUT", "/friend-requests", R"({"user_id":)" + bob_id + "}", 404},
	        {"bob accepts", bob_session, "PUT", "/friend-requests", R"({"user_id":)" + ann_id + "}", 204},
	        {"ask again", ann_session, "POST", "/friend-requests", R"({"user_id":)" + bob_id + "}", 409},
	        {"no keyboard for bob", ann_session, "PUT", "/friendships",
	         R"({"user_id":)" + bob_id +
	                 R"(,"permissions":{"gamepad":true,"keyboard":false,"mouse":true,"skip_approval":true}})",
	         200},
	        {"mistyped permission", ann_session, "PUT", "/friendships",
	         R"({"user_id":)" + bob_id + R"(,"permissions":{"mouse":"yes"}})", 400},
	        {"stranger's permissions", ann_session, "PUT", "/friendships",
	         R"({"user_id":)" + std::to_string(cat) + R"(,"permissions":{"mouse":true}})", 404},
	};
	// In "accept none" ann tries to accept a request from bob that was never sent, hence 404; the
	// stranger row shows permissions are only set between friends.
	for (const auto &s : steps) {
		Answer a = call(s.method, s.path, s.session, s.body);
		EXPECT_EQ(a.status, s.status) << s.what << ": " << a.body;
	}
	// Permissions come back in a fixed key order, so one substring checks the whole grant.
	Answer friends = call("GET", "/friendships", ann_session);
	EXPECT_NE(
	        friends.body.find(
	                R"("user_id":)" + bob_id +
	                R"(,"user_name":"bob","permissions":{"gamepad":true,"keyboard":false,"mouse":true,"skip_approval":true})"),
	        std::string::npos)
	        << friends.body;
	// Bob's view of what he grants Ann is his own, untouched.
	EXPECT_NE(call("GET", "/friendships", bob_session).body.find(R"("keyboard":true)"),
	          std::string::npos);
	// The program sends "a b&c" as "a+b%26c".
	const uint32_t odd = svc.add_user("a b&c", "odd@example.org", "odd-password");
	ASSERT_NE(odd, 0u);
	// The service must decode + as space and %26 as &; the whole body is compared, so only this
	// user may match, with no friendship or request to ann.
	Answer odd_search = call("GET", "/users?search=a+b%26c", ann_session);
	EXPECT_EQ(odd_search.body, R"({"data":[{"name":"a b&c","id":)" + std::to_string(odd) +
	                                   R"(,"is_friend":false,"is_friend_requested":false}]})");
	Answer search = call("GET", "/users?search=b", ann_session);
	// Search is by substring, so "b" can match other names too; only bob's entry and its is_friend
	// flag are looked for.
	EXPECT_NE(search.body.find(R"("name":"bob","id":)" + bob_id + R"(,"is_friend":true)"),
	          std::string::npos)
	        << search.body;
	// Cat asks Ann; Ann sees it incoming, Cat outgoing; Ann declines.
	EXPECT_EQ(call("POST", "/friend-requests", cat_session, R"({"user_id":)" + ann_id + "}").status, 201);
	EXPECT_NE(
	        call("GET", "/friend-requests?direction=incoming", ann_session).body.find(R"("name":"cat")"),
	        std::string::npos);
	EXPECT_NE(
	        call("GET", "/friend-requests?direction=outgoing", cat_session).body.find(R"("name":"ann")"),
	        std::string::npos);
	// The recipient declining with DELETE removes the request, leaving ann's incoming list empty.
	EXPECT_EQ(
	        call("DELETE", "/friend-requests", ann_session, R"({"user_id":)" + std::to_string(cat) + "}")
	                .status,
	        204);
	EXPECT_EQ(call("GET", "/friend-requests?direction=incoming", ann_session).body, R"({"data":[]})");
	// Unfriending ends it both ways.
	EXPECT_EQ(call("DELETE", "/friendships", bob_session, R"({"user_id":)" + ann_id + "}").status, 204);
	EXPECT_EQ(call("GET", "/friendships", ann_session).body, R"({"data":[]})");
	// A second unfriend finds nothing to end and gets 404.
	EXPECT_EQ(call("DELETE", "/friendships", bob_session, R"({"user_id":)" + ann_id + "}").status, 404);
}

TEST_F(Api, HostListsShowWhatEachUserMayReach)
{
	ASSERT_FALSE(svc.add_host(ann, "Ann's desk").empty());
	ASSERT_FALSE(svc.add_host(bob, "Bob's game", "game", /*is_public=*/true).empty());
	ASSERT_TRUE(svc.add_friendship(ann, bob));
	// Collects every "name" value in the body into an "a;b;" string; 8 is the length of "name":"
	// with its quotes.
	auto names = [&](const std::string &session, const char *query) {
		Answer a = call("GET", std::string("/v2/hosts?") + query, session);
		std::string out;
		for (size_t at = a.body.find("\"name\":\""); at != std::string::npos;
		     at = a.body.find("\"name\":\"", at + 1)) {
			size_t end = a.body.find('"', at + 8);
			std::string name = a.body.substr(at + 8, end - at - 8);
			// Only ann and bob own hosts here, so their user names are the only non-host names to
			// skip.
			if (name != "ann" && name != "bob") out += name + ";";
		}
		return out;
	};
	const struct {
		const std::string *session;
		const char *query;
		const char *expected;
	} cases[] = {
	        {&ann_session, "mode=desktop&public=false", "Ann's desk;"},
	        {&bob_session, "mode=desktop&public=false", "Ann's desk;"}, // a friend's computer
	        {&cat_session, "mode=desktop&public=false", ""},
	        {&cat_session, "mode=game&public=false", "Bob's game;"}, // public games may be reached
	        {&cat_session, "mode=game&public=true", ""}, // the directory lists those online only
	};
	for (const auto &c : cases)
		EXPECT_EQ(names(*c.session, c.query), c.expected) << c.query;
	// Team members reach each other's computers.
	ASSERT_EQ(tovrin_service_set_team(svc.get(), ann, "Acme"), 0);
	ASSERT_EQ(tovrin_service_set_team(svc.get(), cat, "Acme"), 0);
	EXPECT_EQ(names(cat_session, "mode=desktop&public=false"), "Ann's desk;");
	Answer own = call("GET", "/v2/hosts?mode=desktop&public=false", ann_session);
	// Ann's own listing marks the host as hers and embeds the owner with id, name and team.
	EXPECT_NE(own.body.find("\"self\":true"), std::string::npos);
	EXPECT_NE(own.body.find("\"user\":{\"id\":" + std::to_string(ann) +
	                        ",\"name\":\"ann\",\"team_id\":\"Acme\"}"),
	          std::string::npos);
}

// A host that runs in game mode without being public (as every host of this platform does) is one
// of its owner's computers: it shows in the computers list of those who may reach it.
TEST_F(Api, PrivateGameModeHostsAreListedAmongComputers)
{
	ASSERT_FALSE(svc.add_host(ann, "Ann's pattern", "game", /*is_public=*/false).empty());
	ASSERT_FALSE(svc.add_host(bob, "Bob's arcade", "game", /*is_public=*/true).empty());
	ASSERT_TRUE(svc.add_friendship(ann, bob));
	auto listed = [&](const std::string &session, const char *query, const char *name) {
		return call("GET", std::string("/v2/hosts?") + query, session)
		               .body.find(std::string("\"name\":\"") + name + "\"") != std::string::npos;
	};
	// A public game never shows among computers, even to its owner bob, while a private game shows
	// in both lists to its owner.
	const struct {
		const std::string *session;
		const char *query;
		const char *name;
		bool expected;
	} cases[] = {
	        {&ann_session, "mode=desktop&public=false", "Ann's pattern", true},
	        {&bob_session, "mode=desktop&public=false", "Ann's pattern", true}, // a friend's
	        {&cat_session, "mode=desktop&public=false", "Ann's pattern", false},
	        {&ann_session, "mode=game&public=false", "Ann's pattern", true},
	        {&bob_session, "mode=desktop&public=false", "Bob's arcade", false}, // public: a game
	        {&cat_session, "mode=game&public=false", "Bob's arcade", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(listed(*c.session, c.query, c.name), c.expected) << c.query << " " << c.name;
}

TEST_F(Api, ImageHostCropsAndScalesToJpeg)
{
	// 40 × 20: the left half red, the right half blue; a crop to a square keeps the middle.
	std::vector<uint8_t> rgba(40 * 20 * 4);
	// Pixel i sits in column i % 40: columns 0-19 red, 20-39 blue, all opaque, green left at 0.
	for (size_t i = 0; i < 40 * 20; i++) {
		bool left = (i % 40) < 20;
		rgba[i * 4 + 0] = left ? 255 : 0;
		rgba[i * 4 + 2] = left ? 0 : 255;
		rgba[i * 4 + 3] = 255;
	}
	size_t png_size = 0;
	uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 40, 20, &png_size);
	ASSERT_NE(png, nullptr);
	// The same PNG is stored twice: as ann's avatar under her id and as the portrait for the game
	// id chess.
	ASSERT_EQ(tovrin_service_put_image(svc.get(), "avatar", std::to_string(ann).c_str(), png, png_size),
	          0);
	ASSERT_EQ(tovrin_service_put_image(svc.get(), "portrait", "chess", png, png_size), 0);
	VYR_Free(png);
	const std::string opts = "/cdn-cgi/image/w=%d,h=%d,fit=crop,background=white,q=90,f=jpeg/";
	// Fills w and h into the image options and appends the source path; 128 bytes hold the longest
	// option string used.
	auto path = [&](int w, int h, const std::string &source) {
		char text[128];
		snprintf(text, sizeof(text), opts.c_str(), w, h);
		return text + source;
	};
	const std::string avatar = "avatars/" + std::to_string(ann) + "/avatar";
	const struct {
		std::string path;
		int32_t status;
		uint32_t width, height;
	} cases[] = {
	        {path(24, 24, avatar), 200, 24, 24},
	        {path(10, 20, avatar), 200, 10, 20},
	        {path(5000, 5000, avatar), 200, 1024, 1024}, // capped
	        {path(30, 40, "games_portrait/chess.jpg"), 200, 30, 40},
	        {path(24, 24, "avatars/999/avatar"), 404, 0, 0},
	        {path(24, 24, "games_portrait/../x.jpg"), 404, 0, 0},
	        {"/cdn-cgi/image/w=24,h=24,fit=teleport/" + avatar, 400, 0, 0},
	        {"/cdn-cgi/image/w=0,h=24/" + avatar, 400, 0, 0},
	};
	// A request for games_portrait/chess.jpg finds the portrait stored under chess; "..", a
	// missing avatar id, an unknown fit and a zero width are refused.
	for (const auto &c : cases) {
		Answer a = call("GET", c.path);
		ASSERT_EQ(a.status, c.status) << c.path;
		if (c.status != 200) continue;
		uint32_t w = 0, h = 0;
		uint8_t *pixels = VYR_DecompressImage(a.body.data(), a.body.size(), &w, &h);
		ASSERT_NE(pixels, nullptr) << c.path;
		EXPECT_EQ(w, c.width);
		EXPECT_EQ(h, c.height);
		// A square crop of the 40×20 source keeps columns 10-29, red 10-19 and blue 20-29, so the
		// middle row's pixel one in from the left is red and one in from the right blue.
		if (c.width == c.height && c.path.find("avatars") != std::string::npos) {
			// the square crop keeps the middle: red on the left, blue on the right
			const uint8_t *left = pixels + (h / 2 * w + 1) * 4,
			              *right = pixels + (h / 2 * w + w - 2) * 4;
			EXPECT_GT(left[0], 200);
			EXPECT_LT(left[2], 60);
			EXPECT_GT(right[2], 200);
			EXPECT_LT(right[0], 60);
		}
		VYR_Free(pixels);
	}
}

TEST_F(Api, DocumentsSwitchesAndGzip)
{
	// Before any switch, the downtime notice is off and the error codes document is an empty
	// object.
	EXPECT_EQ(call("GET", "/data/notifications/downtime.json").body, R"({"display":false})");
	EXPECT_EQ(call("GET", "/data/errors/codes.json").body, "{}");
	// 600 repeated letters make the document long and compressible, so a gzip answer must come out
	// smaller.
	const std::string downtime =
	        R"({"display":true,"title":"Upgrade","message":")" + std::string(600, 'm') +
	        R"(","type":"error","link_title":"More","link_url":"https://example.org"})";
	ASSERT_EQ(call("POST", "/test/downtime", "", downtime).status, 204);
	Answer plain = call("GET", "/data/notifications/downtime.json");
	EXPECT_EQ(plain.body, downtime);
	EXPECT_EQ(plain.content_encoding, "");
	Answer packed = call("GET", "/data/notifications/downtime.json", "", "", /*gzip=*/true);
	EXPECT_EQ(packed.content_encoding, "gzip");
	EXPECT_LT(packed.body.size(), downtime.size());
	// The buffer is 16 bytes larger than expected so inflate has room to reach the stream end; it
	// is trimmed to total_out after.
	std::string inflated(downtime.size() + 16, '\0');
	z_stream z{};
	// Window bits 15 plus 16 tells zlib to expect a gzip wrapper rather than a zlib one.
	ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
	z.next_in = reinterpret_cast<Bytef *>(packed.body.data());
	z.avail_in = static_cast<uInt>(packed.body.size());
	z.next_out = reinterpret_cast<Bytef *>(inflated.data());
	z.avail_out = static_cast<uInt>(inflated.size());
	EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
	inflated.resize(z.total_out);
	inflateEnd(&z);
	EXPECT_EQ(inflated, downtime);
	// Forced answers: each status once, then normal service.
	for (int32_t status : {401, 403, 429, 500}) {
		ASSERT_EQ(call("POST", "/test/force", "", R"({"status":)" + std::to_string(status) + "}")
		                  .status,
		          204);
		EXPECT_EQ(call("GET", "/me", ann_session).status, status);
		EXPECT_EQ(call("GET", "/me", ann_session).status, 200);
	}
}

// A service started without the test flag has no switches.
TEST(ApiWithoutTestFlag, HasNoSwitches)
{
	tovrin_test::InProcessService plain{"", false, false, /*test_hooks=*/false};
	ASSERT_EQ(plain.status(), 0);
	// One body carrying both status and display goes to every path, so a 404 cannot come from a
	// missing field.
	for (const char *path :
	     {"/test/force", "/test/downtime", "/test/sso/approve", "/test/sessions/revoke"})
		EXPECT_EQ(request(plain.ca_path(), plain.port(), "POST", path, "",
		                  R"({"status":500,"display":true})")
		                  .status,
		          404)
		        << path;
}

TEST_F(Api, SingleSignOnWaitsForApproval)
{
	ASSERT_EQ(tovrin_service_set_team(svc.get(), ann, "Acme"), 0);
	// Acme exists once set through tovrin_service_set_team and Nobody does not; a body without
	// team_id_set is rejected.
	EXPECT_EQ(call("POST", "/saml/login/Nobody", "", R"({"team_id_set":false})").status, 404);
	EXPECT_EQ(call("POST", "/saml/login/Acme", "", "{}").status, 400);
	Answer start = call("POST", "/saml/login/Acme", "", R"({"team_id_set":false})");
	ASSERT_EQ(start.status, 201) << start.body;
	const std::string code = text_at(start.body, "auth_code_hash");
	const std::string url = text_at(start.body, "sso_url");
	// The sign-on page lives under the API's own URL; the prefix is cut so request can fetch the
	// path.
	EXPECT_EQ(url.compare(0, svc.api_url().size(), svc.api_url()), 0) << url;
	EXPECT_EQ(call("GET", url.substr(svc.api_url().size())).status, 200); // the page the browser opens
	const std::string finish = R"({"grant_type":"auth_code","auth_code_hash":")" + code + "\"}";
	// Before approval, finishing with the code answers 202 and gives no session.
	EXPECT_EQ(call("POST", "/auth/sessions", "", finish).status, 202);
	// Approval names the team and user, not the code, and the pending code for Acme then yields
	// ann's session.
	ASSERT_EQ(call("POST", "/test/sso/approve", "",
	               R"({"team":"Acme","user_id":)" + std::to_string(ann) + "}")
	                  .status,
	          204);
	Answer done = call("POST", "/auth/sessions", "", finish);
	ASSERT_EQ(done.status, 201) << done.body;
	// The session id comes back as data.id here, not as session_id as in password sign-in.
	EXPECT_EQ(call("GET", "/me", text_at(done.body, "data", "id")).status, 200);
	EXPECT_EQ(call("POST", "/auth/sessions", "", finish).status, 404); // used once
}

namespace
{

// A signalling connection the way the SDK opens one.
struct Socket {
	tarsk_tls_ctx *tls = nullptr;
	// conn is created with the object, the TLS context in the constructor; http_status stays 0 if
	// the TLS connect fails and otherwise holds the upgrade's status, 101 on success.
	tarsk_conn *conn = tarsk_new_conn();
	int32_t http_status = 0;
	Socket(const std::string &ca, uint16_t port, const std::string &session, const char *role)
	{
		tarsk_new_tls_ctx(&tls);
		tarsk_set_cacert_file(tls, ca.c_str());
		// The query carries session, role and client versions; host listings later report build
		// 150-47 from it.
		std::string path = "/?session_id=" + session + "&role=" + role +
		                   "&version=1&build=150-47&sdk_version=327680";
		if (tarsk_connect(tls, conn, TARSK_WSS, "127.0.0.1", port, true, nullptr, 0, 5000) == 0)
			tarsk_ws_connect(conn, path.c_str(), nullptr, 5000, &http_status);
	}
	~Socket()
	{
		close();
		tarsk_free_tls_ctx(tls);
	}
	// Tests call this to end the connection early and watch the service react.
	void close()
	{
		tarsk_close(conn);
		conn = nullptr;
	}
	bool send(const std::string &text)
	{
		return tarsk_ws_write(conn, text.data(), text.size(), TARSK_WS_TEXT) == 0;
	}
	// The next text message within the limit, or "<none>".
	std::string next(int limit_ms = 3000)
	{
		std::vector<char> buffer(20000);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
		while (std::chrono::steady_clock::now() < end) {
			if (tarsk_poll(conn, 20) != 0) continue;
			uint8_t opcode = 0;
			int32_t n = tarsk_ws_read(conn, buffer.data(), buffer.size() - 1, &opcode, 1000);
			if (n < 0) return "<none>";
			if (opcode == TARSK_WS_TEXT)
				return std::string(buffer.data(), static_cast<size_t>(n));
		}
		return "<none>";
	}
};

// Polls done every 10 ms, up to 500 times: about five seconds before giving up.
bool wait_for(const std::function<bool()> &done)
{
	for (int i = 0; i < 500; i++) {
		if (done()) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace

// Who may offer to a host: its owner, friends (with the permissions they were given), anyone
// with the share link's secret; nobody else.
TEST_F(Api, SignallingOffersAreDecidedByOwnershipFriendshipAndSecret)
{
	const std::string host_peer = "ann-desk";
	// This session is bound to the peer id ann-desk, which guests address their offers to.
	const std::string host_session = svc.session(ann, host_peer);
	ASSERT_TRUE(svc.add_friendship(ann, bob));
	// Only keyboard and skip_approval are sent; the expected friend row shows gamepad and mouse
	// staying true.
	ASSERT_EQ(call("PUT", "/friendships", ann_session,
	               R"({"user_id":)" + std::to_string(bob) +
	                       R"(,"permissions":{"keyboard":false,"skip_approval":true}})")
	                  .status,
	          200);
	Socket host(ca, port, host_session, "host");
	ASSERT_EQ(host.http_status, 101);
	// The host announces itself with conn_update, including the share-link secret Sh4reKey the
	// link cases use.
	ASSERT_TRUE(host.send(
	        R"({"version":1,"action":"conn_update","payload":{"mode":"desktop","name":"Ann's desk",)"
	        R"("desc":"","game_id":"","secret":"Sh4reKey","max_players":4,"players":0,"public":false,"guests":[]}})"));
	// Registration happens on the service's side, so the test waits until it counts one host.
	ASSERT_TRUE(wait_for([&] { return tovrin_service_hosts(svc.get()) == 1; }));
	Answer listed = call("GET", "/v2/hosts?mode=desktop&public=false", ann_session);
	EXPECT_NE(listed.body.find(R"("peer_id":"ann-desk","build":"150-47")"), std::string::npos)
	        << listed.body;
	EXPECT_NE(listed.body.find(R"("name":"Ann's desk")"), std::string::npos);
	EXPECT_NE(listed.body.find(R"("online":true)"), std::string::npos);

	// A second session of ann without a peer id plays the owner connecting from another device.
	const std::string ann_phone = svc.session(ann);
	const struct {
		const char *what;
		std::string session;
		const char *secret;
		const char *expected; // in the host's offer_relay, or the guest's close reason
		bool relayed;
	} cases[] = {
	        {"owner", ann_phone, "",
	         R"("is_owner":true,"skip_approval":false,"permissions":{"gamepad":true,"keyboard":true,"mouse":true})",
	         true},
	        {"friend", bob_session, "",
	         R"("is_owner":false,"skip_approval":true,"permissions":{"gamepad":true,"keyboard":false,"mouse":true})",
	         true},
	        {"stranger", cat_session, "", "NO_PERMISSION", false},
	        {"stranger, wrong secret", cat_session, "Sh4reKeX", "NO_PERMISSION", false},
	        {"stranger with the link", cat_session, "Sh4reKey",
	         R"("is_owner":false,"skip_approval":false)", true},
	};
	// Each attempt id is unique so the relayed offer can be matched to its case.
	int attempt = 0;
	for (const auto &c : cases) {
		// A new guest connection per case, closed when the loop body ends.
		Socket guest(ca, port, c.session, "client");
		ASSERT_EQ(guest.http_status, 101) << c.what;
		const std::string id = "attempt-" + std::to_string(++attempt);
		ASSERT_TRUE(guest.send(R"({"version":1,"action":"offer","payload":{"to":")" + host_peer +
		                       R"(","attempt_id":")" + id + R"(","secret":")" + c.secret +
		                       R"(","access_link_id":"","data":{"ver_data":1,"mode":2}}})"));
		// Allowed offers reach the host with the decided permissions; refused ones close the guest
		// with a reason in the payload.
		if (c.relayed) {
			std::string relayed = host.next();
			EXPECT_NE(relayed.find(c.expected), std::string::npos) << c.what << ": " << relayed;
			EXPECT_NE(relayed.find(id), std::string::npos) << c.what;
		} else {
			std::string closed = guest.next();
			EXPECT_EQ(text_at(closed, "payload", "reason"), c.expected)
			        << c.what << ": " << closed;
		}
	}
	// The host's going away shows in the lists.
	host.close();
	// After the host disconnects the count falls to zero and the stored host stays listed, now
	// offline.
	ASSERT_TRUE(wait_for([&] { return tovrin_service_hosts(svc.get()) == 0; }));
	EXPECT_NE(call("GET", "/v2/hosts?mode=desktop&public=false", ann_session)
	                  .body.find(R"("online":false)"),
	          std::string::npos);
}

// curl as an independent client: headers as the program reads them, on every kind of answer.
TEST_F(Api, AnswersCarryContentLengthForAnIndependentClient)
{
	// -i makes curl print the status line and headers before the body.
	const std::string base = "curl -s -i --max-time 10 --cacert " + ca + " ";
	const std::string large = svc.dir().file("large.json");
	// 100000 spaces exceed what the sign-in endpoint accepts, giving 413.
	std::ofstream(large) << std::string(100000, ' ');
	const std::string bearer = " -H 'Authorization: Bearer " + ann_session + "'";
	const struct {
		std::string args;
		const char *status_line;
		const char *length;
	} cases[] = {
	        {svc.api_url() + "/me" + bearer, "HTTP/1.1 200", nullptr},
	        {"-X POST " + svc.api_url() + "/me/send-confirmation-email -d '{}'" + bearer, "HTTP/1.1 204",
	         "content-length: 0"},
	        {svc.api_url() + "/me", "HTTP/1.1 401", nullptr},
	        {"-X POST " + svc.api_url() + "/v1/auth -H 'Content-Type: application/json' --data-binary @" +
	                 large,
	         "HTTP/1.1 413", nullptr},
	};
	for (const auto &c : cases) {
		std::string out = tovrin_test::command_output(base + c.args + " 2>/dev/null");
		EXPECT_EQ(out.compare(0, strlen(c.status_line), c.status_line), 0) << c.args << "\n" << out;
		// Header names are compared in lower case, since HTTP header names are case-insensitive.
		std::string lower = out;
		for (char &ch : lower)
			ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
		// A null length means any Content-Length header will do; the 204 must state 0.
		EXPECT_NE(lower.find(c.length ? c.length : "content-length: "), std::string::npos) << out;
	}
}

// What the README walks a newcomer through: the administration commands on the running
// service's state folder, then sign-in with a code from oathtool, and a published build.
TEST_F(Api, AdministrationCommandsReachTheRunningService)
{
	// Runs the built service binary as an administration command against the running service's
	// state folder.
	const std::string tool =
	        std::string(TOVRIN_BINARY_DIR) + "/service/tovrin-service --state " + svc.dir().path;
	int status = -1;
	// The password reaches the command on standard input.
	tovrin_test::command_output("echo 'a long password' | " + tool + " user add eve eve@example.org",
	                            &status);
	ASSERT_EQ(status, 0);
	std::string totp = tovrin_test::command_output(tool + " user totp eve on", &status);
	ASSERT_EQ(status, 0) << totp;
	size_t at = totp.find(": ");
	ASSERT_NE(at, std::string::npos) << totp;
	// The secret is taken from after the first ": " to the end of that line.
	const std::string secret = totp.substr(at + 2, totp.find('\n') - at - 2);
	tovrin_test::command_output(tool + " host add eve 'Eve desk' 2>&1", &status);
	EXPECT_EQ(status, 0);
	// Standard input is /dev/null so the command cannot wait for a password.
	tovrin_test::command_output(tool + " user add nobody 2>&1 </dev/null", &status);
	EXPECT_NE(status, 0); // a missing e-mail is a usage error
	tovrin_test::command_output(tool + " friend add eve ghost 2>&1", &status);
	EXPECT_NE(status, 0);

	// The second factor just switched on from the command line is already required by the API.
	Answer asked = call("POST", "/v1/auth", "", sign_in_body("eve@example.org", "a long password"));
	EXPECT_EQ(asked.status, 403);
	EXPECT_NE(asked.body.find("\"tfa_required\":true"), std::string::npos);
	Answer signed_in = call("POST", "/v1/auth", "",
	                        sign_in_body("eve@example.org", "a long password",
	                                     oathtool(secret, static_cast<int64_t>(time(nullptr)))));
	ASSERT_EQ(signed_in.status, 201) << signed_in.body;
	const std::string session = text_at(signed_in.body, "session_id");
	EXPECT_EQ(text_at(call("GET", "/me", session).body, "data", "name"), "eve");
	EXPECT_NE(
	        call("GET", "/v2/hosts?mode=desktop&public=false", session).body.find(R"("name":"Eve desk")"),
	        std::string::npos);

	// A build published with the command is what the builds paths serve.
	const std::string so = svc.dir().file("tovrin-7.so");
	// 5000 identical bytes compress well, so the gzip download must be smaller.
	std::ofstream(so) << std::string(5000, 'b');
	tovrin_test::command_output(tool + " build publish beta " + so, &status);
	ASSERT_EQ(status, 0);
	Answer appdata = call("GET", "/channel/beta/appdata/rpi/latest");
	EXPECT_EQ(appdata.status, 200);
	EXPECT_EQ(text_at(appdata.body, "so_name"), "tovrin-7.so");
	Answer build = call("GET", "/channel/beta/binary/rpi/gz/tovrin-7.so", "", "", /*gzip=*/true);
	EXPECT_EQ(build.status, 200);
	EXPECT_EQ(build.content_encoding, "gzip"); // compressed once, as stored
	EXPECT_LT(build.body.size(), 5000u);
	// Only beta was published, so the release channel has no latest build.
	EXPECT_EQ(call("GET", "/channel/release/appdata/rpi/latest").status, 404);
}

// A revoked session's signalling connection ends at its next message (close code 1008), and it
// cannot come back.
TEST_F(Api, RevokedSessionsLoseTheirSignallingConnection)
{
	const std::string session = svc.session(bob);
	Socket client(ca, port, session, "client");
	ASSERT_EQ(client.http_status, 101);
	// Revoking by user id ends every session of bob, including the one this socket uses.
	ASSERT_EQ(call("POST", "/test/sessions/revoke", "", R"({"user_id":)" + std::to_string(bob) + "}")
	                  .status,
	          204);
	ASSERT_TRUE(client.send(R"({"version":1,"action":"telemetry","payload":{}})"));
	std::vector<char> buffer(256);
	uint8_t opcode = 0;
	int32_t n = -1;
	// Up to 100 polls of 30 ms, reading frames until a close frame arrives.
	for (int i = 0; i < 100 && opcode != TARSK_WS_CLOSE; i++)
		if (tarsk_poll(client.conn, 30) == 0)
			n = tarsk_ws_read(client.conn, buffer.data(), buffer.size(), &opcode, 1000);
	ASSERT_EQ(opcode, TARSK_WS_CLOSE);
	ASSERT_GE(n, 2);
	// A close frame's payload starts with the close code in two big-endian bytes.
	EXPECT_EQ((static_cast<uint8_t>(buffer[0]) << 8) | static_cast<uint8_t>(buffer[1]), 1008);
	Socket again(ca, port, session, "client");
	EXPECT_EQ(again.http_status, 401);
	// others keep theirs
	Socket other(ca, port, cat_session, "client");
	EXPECT_EQ(other.http_status, 101);
}

// The session a sign-in gives opens signalling for an independent WebSocket client too; an
// unknown one is refused with 401.
TEST_F(Api, SignedInSessionOpensSignallingForAnIndependentClient)
{
	Answer signed_in = call("POST", "/v1/auth", "", sign_in_body("cat@example.org", "cat-password"));
	ASSERT_EQ(signed_in.status, 201);
	const std::string session = text_at(signed_in.body, "session_id");
	const std::string script = svc.dir().file("connect.py");
	// A Python websockets client: it prints open once a ping is answered, or refused with the HTTP
	// status when the upgrade is denied.
	std::ofstream(script) << R"(import asyncio, ssl, sys
import websockets
async def main(port, ca, session):
    context = ssl.create_default_context(cafile=ca)
    path = "wss://127.0.0.1:%s/?session_id=%s&role=client&version=1&build=150-47&sdk_version=327680" % (port, session)
    try:
        async with websockets.connect(path, ssl=context, open_timeout=5) as ws:
            pong = await ws.ping()
            await asyncio.wait_for(pong, 5)
            print("open")
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused %d" % e.status_code)
asyncio.run(main(*sys.argv[1:]))
)";
	const struct {
		std::string session;
		const char *expected;
	} cases[] = {{session, "open\n"}, {std::string(64, 'Z'), "refused 401\n"}};
	for (const auto &c : cases)
		EXPECT_EQ(tovrin_test::command_output("timeout 20 /usr/bin/python3 " + script + " " +
		                                      std::to_string(port) + " " + ca + " " + c.session +
		                                      " 2>&1"),
		          c.expected);
}

// Spreading guesses over many accounts runs into the address's budget instead.
TEST_F(Api, SignInAttemptsAreLimitedPerAddress)
{
	int32_t last = 0;
	int tries = 0;
	// Every attempt names a different unknown account, so only the address's budget counts them;
	// tries includes the refused one.
	for (; tries < 60 && last != 429; tries++)
		last = call("POST", "/v1/auth", "",
		            sign_in_body("user" + std::to_string(tries) + "@example.org", "guess-1"))
		               .status;
	EXPECT_EQ(last, 429);
	EXPECT_EQ(tries, 31); // thirty failures are allowed
	// Every request comes from the same loopback address, so even cat's right password is now
	// refused.
	EXPECT_EQ(call("POST", "/v1/auth", "", sign_in_body("cat@example.org", "cat-password")).status, 429);
}

// The game directory lists public games while their host is connected, as its updates say.
TEST_F(Api, GameDirectoryFollowsTheHostsUpdates)
{
	// The host session is bound to peer id bob-games.
	Socket host(ca, port, svc.session(bob, "bob-games"), "host");
	ASSERT_EQ(host.http_status, 101);
	auto update = [&](int players) {
		return host.send(
		        R"({"version":1,"action":"conn_update","payload":{"mode":"game","name":"Chess night",)"
		        R"("desc":"","game_id":"chess","secret":"","max_players":3,"players":)" +
		        std::to_string(players) + R"(,"public":true,"guests":[]}})");
	};
	// The expected listing prefix; find(...) == 0 means the body starts with it, so bob's game is
	// the first entry and its fields come in this order.
	const std::string listed = R"({"data":[{"peer_id":"bob-games","build":"150-47","game_id":"chess",)";
	// Updates are applied on the service's side, hence waiting for each players value to appear.
	ASSERT_TRUE(update(1));
	ASSERT_TRUE(wait_for([&] {
		return call("GET", "/v2/hosts?mode=game&public=true", cat_session)
		               .body.find(listed + R"("players":1)") == 0;
	}));
	ASSERT_TRUE(update(2));
	ASSERT_TRUE(wait_for([&] {
		return call("GET", "/v2/hosts?mode=game&public=true", cat_session)
		               .body.find(listed + R"("players":2)") == 0;
	}));
	EXPECT_NE(call("GET", "/v2/hosts?mode=game&public=true", cat_session).body.find(R"("max_players":3)"),
	          std::string::npos);
	host.close();
	// After the disconnect the directory drops the game and returns an empty data array.
	EXPECT_TRUE(wait_for([&] {
		return call("GET", "/v2/hosts?mode=game&public=true", cat_session).body == R"({"data":[]})";
	}));
}
