// The web layer against the self-hosted service, in-process over TLS on loopback with the test CA:
// sign-in with password and with a two-factor code, single sign-on through the service's test
// switch, the session check's back-off and sign-out, hosts in both modes, friends, permissions,
// friend requests both ways, search, the exit-code report and the stored session.
// test-labels: integration threads
#include "temp_dir.h"
#include "tovrin_service.h"
#include "web.h"
#include "web_test_server.h"

#include <tarsk/tarsk.h>
#include <vyr/crypto.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace
{

using namespace tovrin::app;
using namespace web_test;
using tovrin_test::TempDir;

// Gives the pool's unique_ptr a deleter that hands web_pool_destroy the address of the pointer it
// owns, so the pool is destroyed whenever pool_ is reset or goes away.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};

// Output of a command (bounded by the command itself), without the final line end.
std::string command_output(const std::string &command)
{
	std::string out;
	// Reads the command's standard output through a pipe; if the pipe cannot be opened the result
	// is an empty string, which callers then reject through their own checks.
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe) return out;
	char buffer[256];
	while (fgets(buffer, sizeof buffer, pipe))
		out += buffer;
	pclose(pipe);
	// Strips every trailing newline and carriage return, so an output of "123456\n" becomes
	// "123456" and passes a six-character check.
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

// The team name holds a space, so it is wrapped in single quotes when passed to the administration
// command, and the same string is given to single sign-on.
constexpr const char *kTeam = "Acme Corp";

class WebService : public ::testing::Test
{
      protected:
	// The administration command runs against the state directory before the service starts on
	// that same directory, so sam, his team and his avatar are set up first. Any failed assertion
	// returns from SetUp early, leaving service_ null and pool_ empty for TearDown.
	void SetUp() override
	{
		const tovrin_test::Certs &certs = tovrin_test::certs();
		ASSERT_TRUE(certs.ok);
		// The single sign-on user belongs to a team, which only the administration command sets.
		const std::string admin = std::string(TOVRIN_BINARY_DIR) +
		                          "/service/tovrin-service --state '" + state_.path + "' ";
		// The password goes to the command's standard input through printf rather than as an
		// argument.
		const std::string added = command_output("printf 'sso-password-1\\n' | " + admin +
		                                         "user add sam sam@acme.test");
		// The new user's id is the number after the first '#' in the command's output, so an
		// output containing "#7" gives 7. strtoul gives 0 when no digits follow, which the next
		// assertion rejects.
		const size_t hash = added.find('#');
		ASSERT_NE(hash, std::string::npos) << added;
		sam_id_ = static_cast<uint32_t>(std::strtoul(added.c_str() + hash + 1, nullptr, 10));
		ASSERT_NE(sam_id_, 0u);
		// system returns 0 only when the command exits with status 0. Its output is discarded.
		ASSERT_EQ(std::system((admin + "user team sam '" + kTeam + "' >/dev/null").c_str()), 0);
		// sam's avatar, a 64 x 48 picture the image host crops to what is asked.
		std::vector<uint8_t> rgba(64 * 48 * 4, 0xc0);
		size_t png_size = 0;
		// The PNG buffer comes from the library and is released with VYR_Free once it has been
		// written to the file.
		uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 64, 48, &png_size);
		ASSERT_NE(png, nullptr);
		// The picture is written inside the state directory so the administration command can read
		// it by path.
		std::ofstream(state_.file("avatar.png"), std::ios::binary)
		        .write(reinterpret_cast<char *>(png), png_size);
		VYR_Free(png);
		ASSERT_EQ(std::system((admin + "image avatar " + std::to_string(sam_id_) + " '" +
		                       state_.file("avatar.png") + "' >/dev/null")
		                              .c_str()),
		          0);

		// Value-initialized, so every option not set below is zero.
		TovrinServiceOptions options{};
		options.state_dir = state_.path.c_str();
		options.cert_path = certs.localhost_cert.c_str();
		options.key_path = certs.localhost_key.c_str();
		options.quiet = true;
		options.test_hooks = true;
		ASSERT_EQ(tovrin_service_start(&options, &service_), 0);
		api_port_ = tovrin_service_port(service_);
		std::string ca = read_text(certs.ca);
		// The pool is given the test CA's text, so TLS to the service's localhost certificate can
		// be checked against it.
		pool_.reset(web_pool_create(0, ca.data(), ca.size()));
		ASSERT_TRUE(pool_);
	}
	// The pool is released before the service is stopped.
	void TearDown() override
	{
		pool_.reset();
		tovrin_service_stop(&service_);
	}

	WebHost api() const { return WebHost{"127.0.0.1", api_port_}; }
	WebPool *pool() const { return pool_.get(); }

	uint32_t add_user(const char *name, bool totp = false, std::string *secret = nullptr)
	{
		char totp_secret[64] = {};
		uint32_t id = 0;
		const std::string email = std::string(name) + "@example.test";
		EXPECT_EQ(tovrin_service_add_user(service_, name, email.c_str(), "password-123", totp,
		                                  totp_secret, sizeof totp_secret, &id),
		          0);
		if (secret) *secret = totp_secret;
		return id;
	}

	// Signs in through the layer; the result of the poll.
	WebSignIn sign_in(const char *name, const char *password, const char *tfa = nullptr)
	{
		const std::string email = std::string(name) + "@example.test";
		// The handle is released after polling, whatever the final state was.
		WebHandle handle{};
		WebSignIn result{};
		EXPECT_EQ(web_sign_in_start(pool(), &handle, api(), email.c_str(), password, "", tfa), 0);
		poll_until_done([&] { return web_sign_in_poll(pool(), &handle, &result); });
		web_release(pool(), &handle);
		return result;
	}

	// A failed sign-in is recorded without stopping the test, and an empty or partial session is
	// then returned.
	WebSession session_of(const char *name)
	{
		WebSignIn result = sign_in(name, "password-123");
		EXPECT_EQ(result.state, WEB_SUCCEEDED) << name << " " << result.error;
		return result.session;
	}

	// A test switch of the service, sent through the layer.
	int32_t test_switch(const char *what, const std::string &body)
	{
		WebHandle handle{};
		const std::string path = std::string("/test/") + what;
		EXPECT_EQ(web_start(pool(), &handle, "POST", api(), path.c_str(),
		                    "Content-Type:application/json\n", body.data(),
		                    static_cast<int32_t>(body.size())),
		          0);
		int32_t state = poll_until_done([&] { return web_poll(pool(), &handle, 204); });
		web_release(pool(), &handle);
		return state;
	}

	// A plain alias for poll_until_done, so each poll lambda runs until its request is no longer
	// running.
	template <typename Poll> int32_t finish(Poll poll) { return poll_until_done(poll); }

	TempDir state_{"web-service"};
	TovrinService *service_ = nullptr;
	uint16_t api_port_ = 0;
	uint32_t sam_id_ = 0;
	std::unique_ptr<WebPool, PoolDeleter> pool_;
};

TEST_F(WebService, PasswordSignInThenSessionCheck)
{
	const uint32_t id = add_user("pat");
	WebSignIn wrong = sign_in("pat", "not-the-password");
	EXPECT_EQ(wrong.state, WEB_FAILED);
	EXPECT_EQ(wrong.status, 403);
	// error[0] is non-zero only when the layer has copied some reason text from the failed answer.
	EXPECT_NE(wrong.error[0], 0) << "the service's reason is shown";
	EXPECT_EQ(wrong.tfa_required, 0);

	WebSignIn ok = sign_in("pat", "password-123");
	ASSERT_EQ(ok.state, WEB_SUCCEEDED) << ok.error;
	EXPECT_TRUE(web_session_id_ok(ok.session.session_id));
	// A session id is 64 characters.
	EXPECT_EQ(strlen(ok.session.session_id), 64u);

	WebMeCheck check{};
	web_me_init(&check);
	WebUser user{};
	// The first tick, given the clock value 1000, starts the check and waits for its answer. user
	// gets the fields that web_user_clear frees afterwards.
	ASSERT_EQ(finish([&] { return web_me_tick(pool(), &check, api(), ok.session, 1000, &user); }),
	          WEB_SUCCEEDED);
	EXPECT_EQ(user.id, id);
	EXPECT_STREQ(user.name, "pat");
	EXPECT_EQ(user.staff, 0);
	EXPECT_NE(user.app_config, nullptr);
	web_user_clear(&user);
}

TEST_F(WebService, RepeatedWrongPasswordsMeetTheRobotCheck)
{
	add_user("rob");
	WebSignIn result{};
	int tries = 0;
	// The service's budget of failures per account is small; bounded well above it.
	for (; tries < 40 && !result.robot; tries++)
		result = sign_in("rob", "wrong-password");
	ASSERT_EQ(result.robot, 1);
	EXPECT_EQ(result.status, 429);
	EXPECT_EQ(result.state, WEB_FAILED);
	EXPECT_STREQ(kWebRobotTitle, "We think you're a robot.");
	char url[256];
	web_page_url(url, sizeof url, api(), kWebRobotPath);
	EXPECT_EQ(std::string(url), "https://127.0.0.1:" + std::to_string(api_port_) + "/robot");
	// The page is the service's own.
	WebHandle handle{};
	ASSERT_EQ(web_start(pool(), &handle, "GET", api(), kWebRobotPath, nullptr, nullptr, 0), 0);
	EXPECT_EQ(finish([&] { return web_poll(pool(), &handle, 200); }), WEB_SUCCEEDED);
	web_release(pool(), &handle);
}

TEST_F(WebService, TwoFactorSignInWithATimeCode)
{
	std::string secret;
	add_user("tia", true, &secret);
	ASSERT_FALSE(secret.empty());
	WebSignIn first = sign_in("tia", "password-123");
	EXPECT_EQ(first.state, WEB_FAILED);
	EXPECT_EQ(first.status, 403);
	ASSERT_EQ(first.tfa_required, 1);

	// "000000x" has seven characters, so it cannot be the six-digit code and is refused with 403.
	WebSignIn bad_code = sign_in("tia", "password-123", "000000x");
	EXPECT_EQ(bad_code.state, WEB_FAILED);
	EXPECT_EQ(bad_code.status, 403);

	// oathtool computes the current time-based code from the base32 secret that the service
	// returned when the user was added.
	const std::string code = command_output("oathtool --totp -b '" + secret + "'");
	ASSERT_EQ(code.size(), 6u) << code;
	WebSignIn second = sign_in("tia", "password-123", code.c_str());
	ASSERT_EQ(second.state, WEB_SUCCEEDED) << second.error;
	EXPECT_TRUE(web_session_id_ok(second.session.session_id));
}

TEST_F(WebService, SingleSignOnThroughTheTeam)
{
	WebSso sso{};
	// With a 1 ms interval, each tick can move the exchange on without waiting for a long
	// schedule.
	sso.tuning.interval_ms = 1; // the schedule is tested elsewhere; here the exchange
	ASSERT_EQ(web_sso_start(pool(), &sso, api(), kTeam, false), 0);
	WebSession session{};
	int32_t state = WEB_RUNNING;
	bool approved = false;
	// Bounded by the tries (61) and by each poll's own bound.
	for (int step = 0; step < 200 && state == WEB_RUNNING; step++) {
		// This loop passes the real clock, unlike the fixed times given to the other ticks.
		state = web_sso_tick(pool(), &sso, api(), "", VYR_Timestamp(), &session);
		// Approval is sent once, when the exchange first reaches phase 2 and has its sso_url and
		// auth_code_hash. The flag keeps later ticks in that phase from sending it again.
		if (sso.phase == 2 && !approved) {
			EXPECT_TRUE(web_browser_url_ok(sso.sso_url)) << sso.sso_url;
			// The user finishes at the identity provider: the service's switch stands in.
			const std::string body = std::string("{\"auth_code_hash\":\"") + sso.auth_code_hash +
			                         "\",\"user_id\":" + std::to_string(sam_id_) + "}";
			ASSERT_EQ(test_switch("sso/approve", body), WEB_SUCCEEDED);
			approved = true;
		}
		// The pause between ticks lets the 1 ms interval pass before the next one.
		VYR_Sleep(2);
	}
	ASSERT_EQ(state, WEB_SUCCEEDED);
	EXPECT_TRUE(web_session_id_ok(session.session_id));
	// A single sign-on session also carries a host peer id, which the password path is not checked
	// for.
	EXPECT_NE(session.host_peer_id[0], 0);
	WebMeCheck check{};
	web_me_init(&check);
	WebUser user{};
	ASSERT_EQ(finish([&] { return web_me_tick(pool(), &check, api(), session, 1000, &user); }),
	          WEB_SUCCEEDED);
	EXPECT_STREQ(user.name, "sam");
	EXPECT_STREQ(user.team_id, kTeam);
	web_user_clear(&user);

	// An unknown team fails at the start.
	WebSso other{};
	ASSERT_EQ(web_sso_start(pool(), &other, api(), "No Such Team", false), 0);
	EXPECT_EQ(finish([&] { return web_sso_tick(pool(), &other, api(), "", 1000, &session); }),
	          WEB_FAILED);
	// The service answers an unknown team with 404, and the handle keeps that status.
	EXPECT_EQ(other.handle.status, 404);
	// Both exchanges are stopped to free their handles, including the one that succeeded.
	web_sso_stop(pool(), &other);
	web_sso_stop(pool(), &sso);
}

TEST_F(WebService, SessionCheckBacksOffAndSignsOutOnRevoke)
{
	add_user("max");
	WebSession session = session_of("max");
	WebMeCheck check{};
	web_me_init(&check);
	WebUser user{};
	// Times given to web_me_tick here count a thousand per millisecond: a wait of w ms is added as
	// w * 1000, and those waits match interval_ms.
	uint64_t now = 1000000;
	auto run_at = [&](uint64_t t) {
		return finish([&] { return web_me_tick(pool(), &check, api(), session, t, &user); });
	};
	ASSERT_EQ(run_at(now), WEB_SUCCEEDED);
	// The service is told to answer the next five requests with 503, one for each wait below.
	ASSERT_EQ(test_switch("force", "{\"status\":503,\"count\":5}"), WEB_SUCCEEDED);
	// After a success the next check is due in 240000 ms. Each failure then sets the wait to 1.5
	// times the previous one: 10000, 15000, 22500, then 33750, which is held at 30000.
	const uint32_t waits[] = {240000, 10000, 15000, 22500, 30000};
	for (uint32_t wait : waits) {
		SCOPED_TRACE(wait);
		// One millisecond before the check is due, a tick does nothing and reports WEB_IDLE.
		EXPECT_EQ(web_me_tick(pool(), &check, api(), session, now + (wait - 1) * 1000ull, &user),
		          WEB_IDLE);
		now += wait * 1000ull;
		EXPECT_EQ(run_at(now), WEB_FAILED);
		EXPECT_EQ(check.handle.status, 503);
		EXPECT_STREQ(check.handle.title, "Error [503]");
	}
	EXPECT_EQ(check.interval_ms, 30000u);
	// After the five forced failures, the next check succeeds and the interval goes back to
	// 240000.
	now += 30000 * 1000ull;
	EXPECT_EQ(run_at(now), WEB_SUCCEEDED);
	EXPECT_EQ(check.interval_ms, 240000u);

	const std::string revoke = std::string("{\"session_id\":\"") + session.session_id + "\"}";
	ASSERT_EQ(test_switch("sessions/revoke", revoke), WEB_SUCCEEDED);
	now += 240000 * 1000ull;
	// Once the session is revoked, the check gets 401 and marks the user as signed out, with the
	// message asking them to log in again.
	EXPECT_EQ(run_at(now), WEB_FAILED);
	EXPECT_EQ(check.handle.status, 401);
	EXPECT_EQ(check.signed_out, 1);
	EXPECT_STREQ(check.handle.message,
	             "Failed request to 127.0.0.1. Please try logging out and logging back in.");
	web_user_clear(&user);
}

TEST_F(WebService, HostsInBothModes)
{
	const uint32_t owner = add_user("hal");
	// Two desktop hosts, peer ids hal-desk-0 and hal-desk-1.
	for (int i = 0; i < 2; i++) {
		std::string peer = "hal-desk-" + std::to_string(i);
		std::string name = "Desk " + std::to_string(i);
		ASSERT_EQ(tovrin_service_add_host(service_, owner, peer.c_str(), name.c_str(), "desktop",
		                                  false, nullptr, 0),
		          0);
	}
	// Public games: a private game host would also be one of hal's computers.
	for (int i = 0; i < 130; i++) {
		std::string peer = "hal-game-" + std::to_string(i);
		ASSERT_EQ(tovrin_service_add_host(service_, owner, peer.c_str(), "Game", "game", true,
		                                  nullptr, 0),
		          0);
	}
	WebSession session = session_of("hal");
	struct Case {
		WebHostMode mode;
		bool is_public;
		int count;
		const char *prefix;
	} cases[] = {
	        {WEB_HOSTS_DESKTOP, false, 2, "hal-desk-"},
	        {WEB_HOSTS_GAME, false, 128, "hal-game-"},
	        {WEB_HOSTS_GAME, true, 0, ""}, // none of them is online
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		// A fresh list for each case, so counts from the previous case cannot carry over.
		auto list = std::make_unique<WebHostList>();
		WebHandle handle{};
		ASSERT_EQ(web_hosts_start(pool(), &handle, api(), session, c.mode, c.is_public), 0);
		ASSERT_EQ(finish([&] { return web_hosts_poll(pool(), &handle, list.get()); }), WEB_SUCCEEDED)
		        << handle.title << " " << handle.message;
		ASSERT_EQ(list->count, c.count);
		for (int i = 0; i < list->count; i++) {
			// rfind(prefix, 0) == 0 means the peer id begins with the prefix.
			EXPECT_EQ(std::string(list->hosts[i].peer_id).rfind(c.prefix, 0), 0u)
			        << list->hosts[i].peer_id;
			EXPECT_EQ(list->hosts[i].self, 1);
			EXPECT_EQ(list->hosts[i].user_id, owner);
			EXPECT_STREQ(list->hosts[i].user_name, "hal");
		}
		web_release(pool(), &handle);
	}
	// Without a valid session every list fails and is emptied.
	WebSession revoked{};
	// 64 'x' characters is the length of a session id, but no such session exists, so the service
	// answers 401.
	snprintf(revoked.session_id, sizeof revoked.session_id, "%s", std::string(64, 'x').c_str());
	auto list = std::make_unique<WebHostList>();
	// The count is set to 5 first, so the check shows that a failed poll empties the list.
	list->count = 5;
	WebHandle handle{};
	ASSERT_EQ(web_hosts_start(pool(), &handle, api(), revoked, WEB_HOSTS_DESKTOP, false), 0);
	EXPECT_EQ(finish([&] { return web_hosts_poll(pool(), &handle, list.get()); }), WEB_FAILED);
	EXPECT_EQ(list->count, 0);
	EXPECT_STREQ(handle.title, "Error [401]");
	EXPECT_STREQ(handle.message,
	             "Failed request to 127.0.0.1. Please try logging out and logging back in.");
	web_release(pool(), &handle);
}

TEST_F(WebService, PublicDirectoryListsTheGamesThatAreUp)
{
	uint32_t olga = add_user("olga");
	add_user("vic");
	char host_session[65] = {};
	// Makes a host session for olga's peer "olga-game", which the signalling connection below uses
	// to come up as a host.
	ASSERT_EQ(tovrin_service_new_session(service_, olga, "olga-game", host_session, sizeof host_session),
	          0);

	// The host comes up over signalling and says what it offers.
	tarsk_tls_ctx *tls = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&tls), TARSK_OK);
	const std::string ca = read_text(tovrin_test::certs().ca);
	ASSERT_EQ(tarsk_set_cacert(tls, ca.data(), ca.size()), TARSK_OK);
	tarsk_conn *ws = tarsk_new_conn();
	// A TLS WebSocket connection to the service's own port, checked against the test CA, with 5000
	// as its time bound.
	ASSERT_EQ(tarsk_connect(tls, ws, TARSK_WSS, "127.0.0.1", api_port_, true, nullptr, 0, 5000),
	          TARSK_OK);
	const std::string path = std::string("/?session_id=") + host_session + "&role=host&version=1";
	int32_t upgrade = 0;
	// upgrade receives the status of the upgrade answer, which is printed if the handshake fails.
	ASSERT_EQ(tarsk_ws_connect(ws, path.c_str(), nullptr, 5000, &upgrade), TARSK_OK) << upgrade;
	// The fields sent here (game id, player counts, name) are what the directory entry is checked
	// against below.
	const std::string update = "{\"version\":1,\"action\":\"conn_update\",\"payload\":{\"mode\":\"game\","
	                           "\"public\":true,\"game_id\":\"chess-9\",\"players\":2,\"max_players\":8,"
	                           "\"name\":\"Open Chess\"}}";
	ASSERT_EQ(tarsk_ws_write(ws, update.data(), update.size(), 1), TARSK_OK);

	WebSession viewer = session_of("vic");
	auto list = std::make_unique<WebHostList>();
	WebHandle handle{};
	// The update lands on the service's own thread: ask until it shows, bounded.
	for (int i = 0; i < 200 && list->count == 0; i++) {
		ASSERT_EQ(web_hosts_start(pool(), &handle, api(), viewer, WEB_HOSTS_GAME, true), 0);
		ASSERT_EQ(finish([&] { return web_hosts_poll(pool(), &handle, list.get()); }), WEB_SUCCEEDED);
		if (list->count == 0) VYR_Sleep(10);
	}
	ASSERT_EQ(list->count, 1);
	const WebHostRecord &h = list->hosts[0];
	EXPECT_STREQ(h.peer_id, "olga-game");
	EXPECT_STREQ(h.game_id, "chess-9");
	EXPECT_STREQ(h.name, "Open Chess");
	EXPECT_EQ(h.players, 2);
	EXPECT_EQ(h.max_players, 8);
	// self is 0 because the host is olga's, while vic is the one viewing.
	EXPECT_EQ(h.self, 0);
	EXPECT_EQ(h.user_id, olga);
	EXPECT_STREQ(h.user_name, "olga");
	// Not among the viewer's own computers, and not a desktop.
	ASSERT_EQ(web_hosts_start(pool(), &handle, api(), viewer, WEB_HOSTS_DESKTOP, true), 0);
	ASSERT_EQ(finish([&] { return web_hosts_poll(pool(), &handle, list.get()); }), WEB_SUCCEEDED);
	EXPECT_EQ(list->count, 0);
	web_release(pool(), &handle);
	// 1000 is the WebSocket close code for a normal closure. The connection is closed before the
	// TLS context is freed.
	tarsk_ws_close(ws, 1000);
	tarsk_close(ws);
	tarsk_free_tls_ctx(tls);
}

TEST_F(WebService, AvatarsAndTheDowntimeDocument)
{
	struct Case {
		uint32_t user;
		long side;
		int32_t status;
	} cases[] = {{sam_id_, 24, 200}, {sam_id_, 40, 200}, {sam_id_ + 1000, 24, 404}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.side);
		char path[256];
		web_avatar_path(path, sizeof path, c.side, c.side, c.user);
		uint8_t *pixels = nullptr;
		int32_t w = 0, h = 0;
		// web_fetch_image returns the HTTP status. On 200 it fills the pixels and size, and
		// otherwise it leaves the pixels null and the size at 0.
		EXPECT_EQ(web_fetch_image(pool()->tls, api(), path, &pixels, &w, &h), c.status);
		EXPECT_EQ(pixels != nullptr, c.status == 200);
		EXPECT_EQ(w, c.status == 200 ? c.side : 0);
		EXPECT_EQ(h, c.status == 200 ? c.side : 0);
		VYR_Free(pixels);
	}

	// Each field set here is read back from the parsed notification below.
	const std::string notice =
	        "{\"display\":true,\"title\":\"Maintenance\",\"message\":\"Back at noon.\","
	        "\"type\":\"warning\",\"link_title\":\"Status\",\"link_url\":\"https://status.test/\"}";
	ASSERT_EQ(test_switch("downtime", notice), WEB_SUCCEEDED);
	WebDocument doc{};
	web_document_init(&doc, api(), kWebDowntimePath);
	// The downtime document is fetched on its notice interval, and the first tick is given the
	// time 1000.
	ASSERT_EQ(finish([&] { return web_document_tick(pool(), &doc, kWebDowntimeNoticeIntervalMs, 1000); }),
	          WEB_SUCCEEDED);
	WebNotification n{};
	// 0 means the notification was parsed from the document's text.
	ASSERT_EQ(web_parse_notification(doc.value, &n), 0);
	EXPECT_STREQ(n.title, "Maintenance");
	EXPECT_STREQ(n.message, "Back at noon.");
	EXPECT_STREQ(n.type, "warning");
	EXPECT_STREQ(n.link_title, "Status");
	EXPECT_STREQ(n.link_url, "https://status.test/");
	web_document_free(pool(), &doc);
}

TEST_F(WebService, FriendsRequestsPermissionsAndSearch)
{
	const uint32_t ann = add_user("ann");
	const uint32_t bob = add_user("bob");
	const uint32_t cyd = add_user("cyd");
	WebSession as_ann = session_of("ann"), as_bob = session_of("bob");
	// One handle is shared by every request in this test, with each start reusing it. It is
	// released only at the end.
	WebHandle h{};
	// The method picks the change: POST sends a request, DELETE withdraws one, and PUT accepts
	// one. The expected status decides whether the poll succeeds.
	auto change = [&](const WebSession &s, const char *method, uint32_t user, int32_t expected) {
		EXPECT_EQ(web_friend_request_change_start(pool(), &h, api(), s, method, user), 0);
		return finish([&] { return web_poll(pool(), &h, expected); });
	};
	auto requests = [&](const WebSession &s, WebDirection d) {
		WebFriendRequestList list{};
		EXPECT_EQ(web_friend_requests_start(pool(), &h, api(), s, d), 0);
		EXPECT_EQ(finish([&] { return web_friend_requests_poll(pool(), &h, &list); }), WEB_SUCCEEDED);
		return list;
	};
	auto friends = [&](const WebSession &s) {
		auto list = std::make_unique<WebFriendList>();
		EXPECT_EQ(web_friends_start(pool(), &h, api(), s), 0);
		EXPECT_EQ(finish([&] { return web_friends_poll(pool(), &h, list.get()); }), WEB_SUCCEEDED);
		return list;
	};

	// Search: the typed text is encoded; the answer says who is a friend or asked already.
	WebSearchList found{};
	ASSERT_EQ(web_search_start(pool(), &h, api(), as_ann, "bo"), 0);
	ASSERT_EQ(finish([&] { return web_search_poll(pool(), &h, &found); }), WEB_SUCCEEDED);
	// At least one match for the partial text "bo", with bob listed first.
	ASSERT_GE(found.count, 1);
	EXPECT_STREQ(found.results[0].name, "bob");
	EXPECT_EQ(found.results[0].id, bob);
	EXPECT_EQ(found.results[0].is_friend, 0);
	WebSearchList none{};
	// The space and the '&' must be encoded in the query, and no user name matches, so the answer
	// is an empty list.
	ASSERT_EQ(web_search_start(pool(), &h, api(), as_ann, "zz top&"), 0);
	ASSERT_EQ(finish([&] { return web_search_poll(pool(), &h, &none); }), WEB_SUCCEEDED);
	EXPECT_EQ(none.count, 0);

	// Requests both ways: ann asks bob and cyd, withdraws cyd's; bob sees ann's and accepts.
	EXPECT_EQ(change(as_ann, "POST", bob, kWebFriendRequestSendStatus), WEB_SUCCEEDED);
	EXPECT_EQ(change(as_ann, "POST", cyd, kWebFriendRequestSendStatus), WEB_SUCCEEDED);
	WebFriendRequestList out = requests(as_ann, WEB_OUTGOING);
	ASSERT_EQ(out.count, 2);
	EXPECT_EQ(change(as_ann, "DELETE", cyd, kWebFriendRequestAnswerStatus), WEB_SUCCEEDED);
	out = requests(as_ann, WEB_OUTGOING);
	ASSERT_EQ(out.count, 1);
	EXPECT_STREQ(out.requests[0].name, "bob");
	EXPECT_EQ(out.requests[0].id, bob);
	WebFriendRequestList in = requests(as_bob, WEB_INCOMING);
	ASSERT_EQ(in.count, 1);
	EXPECT_STREQ(in.requests[0].name, "ann");
	EXPECT_EQ(in.requests[0].id, ann);
	EXPECT_EQ(change(as_bob, "PUT", ann, kWebFriendRequestAnswerStatus), WEB_SUCCEEDED);
	EXPECT_EQ(requests(as_bob, WEB_INCOMING).count, 0);

	auto ann_friends = friends(as_ann);
	ASSERT_EQ(ann_friends->count, 1);
	EXPECT_EQ(ann_friends->friends[0].user_id, bob);
	EXPECT_STREQ(ann_friends->friends[0].user_name, "bob");
	ASSERT_EQ(friends(as_bob)->count, 1);

	// Permissions: what was sent comes back as stored, and the list shows it.
	struct Perm {
		WebPermissions p;
	} perms[] = {{{1, 0, 1, 0}}, {{0, 1, 0, 1}}, {{1, 1, 1, 1}}};
	for (const Perm &c : perms) {
		// Every field starts at 9, so the comparison fails unless the poll filled in all four from
		// the answer.
		WebPermissions stored{9, 9, 9, 9};
		ASSERT_EQ(web_permissions_start(pool(), &h, api(), as_ann, bob, c.p), 0);
		ASSERT_EQ(finish([&] { return web_permissions_poll(pool(), &h, &stored); }), WEB_SUCCEEDED)
		        << h.title << " " << h.message;
		EXPECT_EQ(memcmp(&stored, &c.p, sizeof stored), 0);
		auto list = friends(as_ann);
		ASSERT_EQ(list->count, 1);
		EXPECT_EQ(list->friends[0].gamepad, c.p.gamepad);
		EXPECT_EQ(list->friends[0].keyboard, c.p.keyboard);
		EXPECT_EQ(list->friends[0].mouse, c.p.mouse);
		EXPECT_EQ(list->friends[0].skip_approval, c.p.skip_approval);
	}

	ASSERT_EQ(web_search_start(pool(), &h, api(), as_ann, "bob"), 0);
	ASSERT_EQ(finish([&] { return web_search_poll(pool(), &h, &found); }), WEB_SUCCEEDED);
	ASSERT_EQ(found.count, 1);
	// After the friendship, the search marks bob as a friend.
	EXPECT_EQ(found.results[0].is_friend, 1);

	// Unfriending ends it for both.
	ASSERT_EQ(web_unfriend_start(pool(), &h, api(), as_ann, bob), 0);
	EXPECT_EQ(finish([&] { return web_poll(pool(), &h, kWebUnfriendStatus); }), WEB_SUCCEEDED)
	        << h.title << " " << h.message;
	EXPECT_EQ(friends(as_ann)->count, 0);
	EXPECT_EQ(friends(as_bob)->count, 0);
	web_release(pool(), &h);
}

TEST_F(WebService, ExitCodeConfirmationAndStoredSession)
{
	add_user("eve");
	WebSession session = session_of("eve");
	// The exit code report returns its final state directly, with no handle to poll.
	EXPECT_EQ(web_report_exit_code(pool(), api(), "attempt-1", -24000), WEB_SUCCEEDED);

	WebHandle h{};
	ASSERT_EQ(web_confirm_email_start(pool(), &h, api(), session), 0);
	EXPECT_EQ(finish([&] { return web_confirm_email_poll(pool(), &h); }), WEB_SUCCEEDED) << h.title;

	// The session survives user.bin and still opens the service.
	TempDir data("web-data");
	// Saved to a fresh directory, so the load can only find what was saved just now.
	ASSERT_TRUE(web_session_save(data.path.c_str(), session));
	WebSession loaded{};
	ASSERT_TRUE(web_session_load(data.path.c_str(), &loaded));
	EXPECT_STREQ(loaded.session_id, session.session_id);
	WebMeCheck check{};
	web_me_init(&check);
	WebUser user{};
	EXPECT_EQ(finish([&] { return web_me_tick(pool(), &check, api(), loaded, 1000, &user); }),
	          WEB_SUCCEEDED);
	EXPECT_STREQ(user.name, "eve");
	web_user_clear(&user);
	// Forgetting also clears the id in the given session, as the next check shows.
	web_session_forget(data.path.c_str(), &loaded);
	EXPECT_EQ(loaded.session_id[0], 0);

	// A CDN document from the service.
	WebDocument doc{};
	// The error-codes document is fetched on its regular interval, starting at time 1000. Success
	// leaves its value set.
	web_document_init(&doc, api(), kWebErrorCodesPath);
	EXPECT_EQ(finish([&] { return web_document_tick(pool(), &doc, kWebDocumentIntervalMs, 1000); }),
	          WEB_SUCCEEDED);
	EXPECT_NE(doc.value, nullptr);
	web_document_free(pool(), &doc);
}

} // namespace
