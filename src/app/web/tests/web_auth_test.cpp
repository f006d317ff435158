// Sign-in, two-factor, single sign-on, the session check's back-off and the confirmation e-mail
// against a server that answers as the service documents it, so that every status the client must
// handle (403 with a two-factor demand, 429, 401 on the session check) can be produced on demand.
// test-labels: integration threads
#include "web.h"
#include "web_test_server.h"

#include <vyr/memory.h>

#include <memory>

namespace
{

using namespace tovrin::app;
using namespace web_test;

// The deleter hands web_pool_destroy the address of its own copy of the pointer, because that
// function takes a WebPool**; the unique_ptr then closes every pool these tests create, even when
// an ASSERT leaves the test early.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};
using PoolPtr = std::unique_ptr<WebPool, PoolDeleter>;

// The pool is given the text of the test certificate authority, so a server presenting a
// certificate from that authority can be reached.
PoolPtr trusting_pool()
{
	std::string ca = read_text(tovrin_test::certs().ca);
	return PoolPtr(web_pool_create(0, ca.data(), ca.size()));
}

// Every test server listens on the loopback address, on the port it reports.
WebHost local(uint16_t port)
{
	return WebHost{"127.0.0.1", port};
}

// A member of a JSON body as text ("" when absent), for checking what the client sent.
std::string member(const std::string &body, const char *key)
{
	VYR_JSON *json = VYR_JSONParse(body.c_str());
	VYR_JSON *item = VYR_JSONObjGetItem(json, key);
	std::string out;
	// The member is serialized back to JSON text, so a string comes with its quotes ("\"pw\"", not
	// "pw"), while an absent member gives "". The tests compare against quoted text for that
	// reason.
	if (item) {
		char *text = VYR_JSONSerialize(item);
		out = text;
		VYR_Free(text);
	}
	VYR_JSONDestroy(&json);
	return out;
}

// Each case is one canned answer plus every field the sign-in poll must report for it, including
// the pseudo statuses kWebBadAnswer (a 201 with no session id) and kWebNoResponse (an empty
// answer).
TEST(WebSignIn, AnswersToThePasswordSignIn)
{
	struct Case {
		const char *name;
		std::string answer;
		int32_t state, status;
		uint8_t tfa, robot;
		const char *error, *session, *peer;
	} cases[] = {
	        {"signed in", response(201, "{\"session_id\":\"sess-1\",\"host_peer_id\":\"pc-1\"}"),
	         WEB_SUCCEEDED, 201, 0, 0, "", "sess-1", "pc-1"},
	        {"201 without session", response(201, "{\"host_peer_id\":\"pc-1\"}"), WEB_FAILED,
	         kWebBadAnswer, 0, 0, "", "", ""},
	        {"two-factor demanded",
	         response(403, "{\"error\":\"Two-factor authentication required.\",\"tfa_required\":true}"),
	         WEB_FAILED, 403, 1, 0, "Two-factor authentication required.", "", ""},
	        {"wrong password", response(403, "{\"error\":\"Invalid e-mail or password.\"}"), WEB_FAILED,
	         403, 0, 0, "Invalid e-mail or password.", "", ""},
	        {"robot check", response(429, "{\"error\":\"Too many attempts.\"}"), WEB_FAILED, 429, 0, 1,
	         "Too many attempts.", "", ""},
	        {"other failure", response(500, "{\"error\":\"Oops\",\"tfa_required\":true}"), WEB_FAILED,
	         500, 0, 0, "Oops", "", ""},
	        {"no answer", "", WEB_FAILED, kWebNoResponse, 0, 0, "", "", ""},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh server for each case gives each case its own port and its own request count, so
		// the count of 1 below covers only that case.
		Server server([&](const Request &) { return c.answer; });
		WebHandle handle{};
		// The peer id is empty and the code is null here; the next test covers a named peer and an
		// empty code.
		ASSERT_EQ(web_sign_in_start(pool.get(), &handle, local(server.port()), "a@b.test", "pw", "",
		                            nullptr),
		          0);
		WebSignIn result{};
		EXPECT_EQ(poll_until_done([&] { return web_sign_in_poll(pool.get(), &handle, &result); }),
		          c.state);
		EXPECT_EQ(result.state, c.state);
		EXPECT_EQ(result.status, c.status);
		EXPECT_EQ(result.tfa_required, c.tfa);
		EXPECT_EQ(result.robot, c.robot);
		EXPECT_STREQ(result.error, c.error);
		EXPECT_STREQ(result.session.session_id, c.session);
		EXPECT_STREQ(result.session.host_peer_id, c.peer);
		// Every failure, including the two pseudo statuses, is titled "Error [status]" from the
		// same status the result carries.
		if (c.state == WEB_FAILED) {
			EXPECT_EQ(std::string(handle.title), "Error [" + std::to_string(c.status) + "]");
		}
		// Nothing is retried by itself.
		EXPECT_EQ(server.count(), 1u);
		web_release(pool.get(), &handle);
	}
	// These two texts are the ones shown when the sign-in answer sets robot, as the 429 case does.
	EXPECT_STREQ(kWebRobotTitle, "We think you're a robot.");
	EXPECT_STREQ(kWebRobotText, "Please click the \"Fix It\" button to prove you're human.");
}

TEST(WebSignIn, TwoFactorCodeRidesOnTheSecondSignIn)
{
	// Until the body carries the quoted code as its tfa member, the server keeps demanding
	// two-factor with a 403.
	Server server([](const Request &r) {
		if (member(r.body, "tfa") == "\"482913\"")
			return response(201, "{\"session_id\":\"tfa-ok\"}");
		return response(403, "{\"error\":\"Enter your code.\",\"tfa_required\":true}");
	});
	PoolPtr pool = trusting_pool();
	WebHandle handle{};
	WebSignIn result{};
	// The first attempt passes an empty code, which gives the 403 and sets tfa_required.
	ASSERT_EQ(web_sign_in_start(pool.get(), &handle, local(server.port()), "t@f.test", "pw", "my-pc", ""),
	          0);
	EXPECT_EQ(poll_until_done([&] { return web_sign_in_poll(pool.get(), &handle, &result); }),
	          WEB_FAILED);
	ASSERT_EQ(result.tfa_required, 1);
	// The same handle is started again once the first request has finished; only the code differs
	// between the two calls.
	ASSERT_EQ(web_sign_in_start(pool.get(), &handle, local(server.port()), "t@f.test", "pw", "my-pc",
	                            "482913"),
	          0);
	EXPECT_EQ(poll_until_done([&] { return web_sign_in_poll(pool.get(), &handle, &result); }),
	          WEB_SUCCEEDED);
	EXPECT_STREQ(result.session.session_id, "tfa-ok");

	// Both requests must be identical apart from tfa: same method, path and credentials, and no
	// Authorization line, because sign-in carries no session yet.
	std::vector<Request> seen = server.requests();
	ASSERT_EQ(seen.size(), 2u);
	for (const Request &r : seen) {
		EXPECT_EQ(r.method, "POST");
		EXPECT_EQ(r.path, "/v1/auth");
		EXPECT_EQ(r.header("Content-Type"), "application/json");
		EXPECT_EQ(r.header("Authorization"), "");
		EXPECT_EQ(member(r.body, "email"), "\"t@f.test\"");
		EXPECT_EQ(member(r.body, "password"), "\"pw\"");
		EXPECT_EQ(member(r.body, "auth_type"), "\"credentials\"");
		EXPECT_EQ(member(r.body, "host_peer_id"), "\"my-pc\"");
	}
	// An empty code leaves the member out entirely. A member holding an empty string would give
	// "\"\"" from member().
	EXPECT_EQ(member(seen[0].body, "tfa"), "") << "no code typed: no member";
	EXPECT_EQ(member(seen[1].body, "tfa"), "\"482913\"");
	web_release(pool.get(), &handle);
}

// Ticks at one moment until the try sent then has been answered: WEB_RUNNING when the next try
// waits for its interval, else the tick's final state.
int32_t sso_step(WebPool *pool, WebSso *sso, const WebHost &api, const char *peer, uint64_t now,
                 WebSession *out)
{
	// A tick that gives WEB_RUNNING while no task is in flight has sent nothing, because the next
	// try still waits for its interval. The sentinel ends the polling there instead of spinning at
	// an unchanged moment.
	constexpr int32_t kWaiting = -1;
	int32_t state = poll_until_done([&] {
		int32_t s = web_sso_tick(pool, sso, api, peer, now, out);
		return s == WEB_RUNNING && !sso->handle.task ? kWaiting : s;
	});
	return state == kWaiting ? WEB_RUNNING : state;
}

// The server answers the start at once, then answers "pending" to the first three session polls.
// Because ++finishes runs before the comparison, the fourth poll (finishes 4 > 3) gets the
// session.
TEST(WebSso, StartThenPollUntilTheSessionArrives)
{
	std::atomic<int> finishes{0};
	const int pending_answers = 3;
	Server server([&](const Request &r) {
		if (r.path.rfind("/saml/login/", 0) == 0)
			return response(
			        201,
			        "{\"sso_url\":\"https://idp.test/sso?r=1\",\"auth_code_hash\":\"hash-9\"}");
		if (r.path == "/auth/sessions" && ++finishes > pending_answers)
			return response(201, "{\"data\":{\"id\":\"sso-session\",\"host_peer_id\":\"pc-7\"}}");
		return response(400, "{\"error\":\"pending\"}");
	});
	PoolPtr pool = trusting_pool();
	WebSso sso{};
	const WebHost api = local(server.port());
	// The team name holds a space, a slash and dots, so the escaped path checked below shows that
	// the name cannot change the path's segments.
	ASSERT_EQ(web_sso_start(pool.get(), &sso, api, "Acme Corp/../x", true), 0);
	WebSession session{};
	// now is in microseconds: interval_ms 5000 is 5000 × 1000 units of now, which is why the steps
	// below multiply by 1000.
	uint64_t now = 1000000;
	// The start's answer brings the address to open; polling begins.
	poll_until_done([&] {
		web_sso_tick(pool.get(), &sso, api, "pc-7", now, &session);
		return sso.phase == 1 ? 2 : 0;
	});
	EXPECT_EQ(sso.phase, 2);
	EXPECT_STREQ(sso.sso_url, "https://idp.test/sso?r=1");
	// Each try waits its interval.
	int32_t state = WEB_RUNNING;
	// The loop is bounded at 20 steps so that a client that never succeeds fails the test instead
	// of hanging.
	for (int step = 0; step < 20 && state == WEB_RUNNING; step++) {
		const int sent = static_cast<int>(server.count());
		// One millisecond short of the 5000 ms interval, a tick must send nothing.
		EXPECT_EQ(web_sso_tick(pool.get(), &sso, api, "pc-7", now + 4999ull * 1000, &session),
		          WEB_RUNNING);
		EXPECT_EQ(static_cast<int>(server.count()), sent) << "asked again before the interval";
		now += 5000ull * 1000;
		state = sso_step(pool.get(), &sso, api, "pc-7", now, &session);
	}
	EXPECT_EQ(state, WEB_SUCCEEDED);
	EXPECT_STREQ(session.session_id, "sso-session");
	EXPECT_STREQ(session.host_peer_id, "pc-7");
	// tries counts session polls only: three pending answers plus the successful one make 4.
	EXPECT_EQ(sso.tries, pending_answers + 1);

	std::vector<Request> seen = server.requests();
	// The start request and the four polls give 5 requests.
	ASSERT_EQ(seen.size(), static_cast<size_t>(pending_answers + 2));
	EXPECT_EQ(seen[0].path, "/saml/login/Acme%20Corp%2F..%2Fx");
	EXPECT_EQ(seen[0].body, "{\"team_id_set\":true}");
	EXPECT_EQ(seen[1].path, "/auth/sessions");
	EXPECT_EQ(seen[1].body,
	          "{\"grant_type\":\"auth_code\",\"auth_code_hash\":\"hash-9\",\"host_peer_id\":\"pc-7\"}");
	web_sso_stop(pool.get(), &sso);
}

// Every session poll gets a 400, so only the try limit ends the run.
TEST(WebSso, StopsAfterItsTries)
{
	Server server([&](const Request &r) {
		if (r.path.rfind("/saml/login/", 0) == 0)
			return response(201, "{\"sso_url\":\"https://idp.test/\",\"auth_code_hash\":\"h\"}");
		return response(400, "{}");
	});
	PoolPtr pool = trusting_pool();
	WebSso sso{};
	// The default tuning is checked first, because the expected count of 62 below rests on 61
	// tries at 5000 ms apart.
	ASSERT_EQ(sso.tuning.max_tries, 61);
	ASSERT_EQ(sso.tuning.interval_ms, 5000u);
	const WebHost api = local(server.port());
	ASSERT_EQ(web_sso_start(pool.get(), &sso, api, "team", false), 0);
	WebSession session{};
	uint64_t now = 1000000;
	int32_t state = WEB_RUNNING;
	// Bounded: more steps than tries.
	for (int step = 0; step < 200 && state == WEB_RUNNING; step++) {
		state = sso_step(pool.get(), &sso, api, "", now, &session);
		now += 5000ull * 1000;
	}
	EXPECT_EQ(state, WEB_FAILED);
	EXPECT_EQ(server.count(), 62u) << "the start and 61 tries";
	// Giving up clears the stored auth_code_hash.
	EXPECT_EQ(sso.auth_code_hash[0], 0);
	EXPECT_EQ(member(server.requests()[1].body, "host_peer_id"), "") << "no stored peer id: no member";
	// A minute later the finished flow still reports WEB_FAILED and sends nothing more.
	EXPECT_EQ(web_sso_tick(pool.get(), &sso, api, "", now + 60000000ull, &session), WEB_FAILED);
	EXPECT_EQ(server.count(), 62u);
}

// Each case fails on the start's own answer: a 201 lacking the hash, a 201 whose address has a
// file scheme, and a 404. A bad 201 is reported as kWebBadAnswer.
TEST(WebSso, StartFailures)
{
	struct Case {
		const char *name;
		std::string answer;
		int32_t status;
	} cases[] = {
	        {"no hash", response(201, "{\"sso_url\":\"https://idp.test/\"}"), kWebBadAnswer},
	        {"unsafe url", response(201, "{\"sso_url\":\"file:///x\",\"auth_code_hash\":\"h\"}"),
	         kWebBadAnswer},
	        {"unknown team", response(404, "{\"error\":\"No such team.\"}"), 404},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Server server([&](const Request &) { return c.answer; });
		WebSso sso{};
		const WebHost api = local(server.port());
		ASSERT_EQ(web_sso_start(pool.get(), &sso, api, "t", false), 0);
		WebSession session{};
		EXPECT_EQ(poll_until_done(
		                  [&] { return web_sso_tick(pool.get(), &sso, api, "", 1000, &session); }),
		          WEB_FAILED);
		EXPECT_EQ(sso.handle.status, c.status);
		EXPECT_EQ(std::string(sso.handle.title), "Error [" + std::to_string(c.status) + "]");
		// A failed start leaves no address to open, and no poll follows it.
		EXPECT_EQ(sso.sso_url[0], 0);
		EXPECT_EQ(server.count(), 1u);
		web_sso_stop(pool.get(), &sso);
	}
}

TEST(WebMe, BackOffAfterFailuresAndSignOutOn401)
{
	std::atomic<int> status{200};
	Server server([&](const Request &r) {
		// Any bearer other than the signed-in session gets a 401; the revoked id later relies on
		// this.
		if (r.header("Authorization") != "Bearer me-session") return response(401, "{}");
		if (status == 200)
			return response(
			        200, "{\"data\":{\"id\":9,\"name\":\"ivy\",\"staff\":false,\"team_id\":\"\","
			             "\"app_config\":{\"client_vsync\":0}}}");
		return response(status, "{}");
	});
	PoolPtr pool = trusting_pool();
	const WebHost api = local(server.port());
	WebSession session{};
	snprintf(session.session_id, sizeof session.session_id, "me-session");
	WebMeCheck check{};
	web_me_init(&check);
	WebUser user{};
	uint64_t now = 1000000;
	auto run_at = [&](uint64_t t) {
		return poll_until_done(
		        [&] { return web_me_tick(pool.get(), &check, api, session, t, &user); });
	};
	// At once after sign-in.
	ASSERT_EQ(run_at(now), WEB_SUCCEEDED);
	EXPECT_EQ(user.id, 9u);
	EXPECT_STREQ(user.name, "ivy");
	char *config = VYR_JSONSerialize(user.app_config);
	EXPECT_STREQ(config, "{\"client_vsync\":0}");
	VYR_Free(config);
	// After a success the next check waits 240000 ms, four minutes.
	EXPECT_EQ(check.interval_ms, 240000u);

	// Then failures: the next checks follow after 10, 15, 22.5 and then every 30 s.
	status = 503;
	// The first wait is the regular 240000 ms left from the success. After that, each failure
	// grows the wait by half, up to 30000: 10000, 15000, 22500, then 22500 × 1.5 = 33750, which is
	// held at 30000.
	const uint32_t waits[] = {240000, 10000, 15000, 22500, 30000, 30000};
	for (uint32_t wait : waits) {
		SCOPED_TRACE(wait);
		const size_t before = server.count();
		// One millisecond before the due time the tick is idle and sends no request.
		EXPECT_EQ(web_me_tick(pool.get(), &check, api, session, now + (wait - 1) * 1000ull, &user),
		          WEB_IDLE);
		EXPECT_EQ(server.count(), before);
		now += wait * 1000ull;
		EXPECT_EQ(run_at(now), WEB_FAILED);
		EXPECT_EQ(server.count(), before + 1);
		EXPECT_STREQ(check.handle.title, "Error [503]");
		// A 503 is reported but does not ask for sign-out.
		EXPECT_EQ(check.signed_out, 0);
	}
	// A success resets the interval; a 401 asks for sign-out.
	status = 200;
	now += 30000 * 1000ull;
	EXPECT_EQ(run_at(now), WEB_SUCCEEDED);
	EXPECT_EQ(check.interval_ms, 240000u);
	// The success also clears the failing flag.
	EXPECT_EQ(check.failing, 0);
	// The server answers any id but "me-session" with 401.
	snprintf(session.session_id, sizeof session.session_id, "revoked");
	now += 240000 * 1000ull;
	EXPECT_EQ(run_at(now), WEB_FAILED);
	EXPECT_EQ(check.handle.status, 401);
	EXPECT_EQ(check.signed_out, 1);
	EXPECT_STREQ(check.handle.message,
	             "Failed request to 127.0.0.1. Please try logging out and logging back in.");
	// The 401 restarts the back-off at its first step of 10000 ms.
	EXPECT_EQ(check.interval_ms, 10000u);
	for (const Request &r : server.requests()) {
		EXPECT_EQ(r.method, "GET");
		EXPECT_EQ(r.path, "/me");
	}
	web_release(pool.get(), &check.handle);
	// The user holds a parsed app_config, which web_user_clear is given here along with the rest
	// of the user.
	web_user_clear(&user);
}

// Only 200 and 204 count as sent. 202, although a 2xx, fails.
TEST(WebConfirmEmail, AcceptsTwoStatuses)
{
	struct Case {
		int code;
		int32_t state;
	} cases[] = {{200, WEB_SUCCEEDED}, {204, WEB_SUCCEEDED}, {202, WEB_FAILED}, {401, WEB_FAILED}};
	PoolPtr pool = trusting_pool();
	WebSession session{};
	snprintf(session.session_id, sizeof session.session_id, "s-conf");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		Server server([&](const Request &) { return response(c.code, ""); });
		WebHandle handle{};
		ASSERT_EQ(web_confirm_email_start(pool.get(), &handle, local(server.port()), session), 0);
		EXPECT_EQ(poll_until_done([&] { return web_confirm_email_poll(pool.get(), &handle); }),
		          c.state);
		ASSERT_EQ(server.count(), 1u);
		Request r = server.requests()[0];
		EXPECT_EQ(r.method, "POST");
		EXPECT_EQ(r.path, "/me/send-confirmation-email");
		EXPECT_EQ(r.header("Authorization"), "Bearer s-conf");
		EXPECT_EQ(r.header("Content-Type"), "application/json");
		EXPECT_EQ(r.body, "{}");
	}
	// A session id that could break the header is never sent.
	snprintf(session.session_id, sizeof session.session_id, "bad\nid");
	WebHandle handle{};
	// The bad id is refused before any task is made, so handle.task stays 0 and nothing is sent to
	// the given host.
	EXPECT_EQ(web_confirm_email_start(pool.get(), &handle, WebHost{"127.0.0.1", 1}, session), WEB_FAILED);
	EXPECT_EQ(handle.task, 0u);
}

} // namespace
