// The store on a real SQLite file, the administration helpers, backup codes and what a seed
// file puts into the database.
#include "admin.h"
#include "api.h"
#include "auth.h"
#include "store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

namespace
{

service::ApiResponse handle(service::Api *api, const std::string &method, const std::string &path,
                            const std::string &body, const std::string &session = std::string())
{
	service::ApiRequest request;
	request.method = method;
	request.path = path;
	request.body = body;
	request.address = "192.0.2.1";
	if (!session.empty()) request.headers.emplace_back("authorization", "Bearer " + session);
	service::ApiResponse response;
	service::api_handle(api, request, &response);
	return response;
}

} // namespace

// What was stored survives a reopen; the schema is migrated once and a newer one is refused.
TEST(Store, KeepsDataAcrossReopeningAndKnowsItsSchema)
{
	tovrin_test::TempDir dir("store");
	const std::string path = dir.file("tovrin.db");
	std::string error, peer;
	{
		auto store = service::store_open(path, &error);
		ASSERT_TRUE(store) << error;
		uint32_t id = 0;
		ASSERT_TRUE(service::admin_user_add(store.get(), "ann", "ann@example.org", "long-enough", &id,
		                                    &error));
		ASSERT_TRUE(service::admin_host_add(store.get(), "ann", "", "desk", "desktop", false, &peer,
		                                    &error));
		EXPECT_EQ(peer.size(), service::kPeerIdLength);
		EXPECT_FALSE(service::admin_user_add(store.get(), "ann", "other@example.org", "long-enough",
		                                     &id, &error));
		EXPECT_FALSE(
		        service::admin_user_add(store.get(), "eve", "eve@example.org", "short", &id, &error));
	}
	{
		auto store = service::store_open(path, &error);
		ASSERT_TRUE(store) << error;
		service::UserRecord ann;
		ASSERT_TRUE(store->user_by_login("ANN@example.org", &ann)); // e-mails ignore case
		EXPECT_TRUE(service::password_verify(ann.password_hash, "long-enough"));
		EXPECT_EQ(ann.password_hash.compare(0, 10, "$argon2id$"), 0);
		service::HostRecord host;
		ASSERT_TRUE(store->host_get(peer, &host));
		EXPECT_EQ(host.owner, ann.id);
	}
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
	sqlite3_stmt *stmt = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &stmt, nullptr),
	          SQLITE_OK);
	ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
	EXPECT_EQ(sqlite3_column_int(stmt, 0), service::store_schema_version());
	sqlite3_finalize(stmt);
	ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version (version) VALUES (999)", nullptr, nullptr,
	                       nullptr),
	          SQLITE_OK);
	sqlite3_close(db);
	EXPECT_FALSE(service::store_open(path, &error));
	EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// A file left by the previous schema version is migrated on opening: its data stays, the new
// indexes exist, and the host lists still pick exactly the hosts each rule reaches.
TEST(Store, MigratesAFileOfThePreviousSchemaAndKeepsItsData)
{
	tovrin_test::TempDir dir("store-migrate");
	const std::string path = dir.file("tovrin.db");
	const int32_t previous = service::store_schema_version() - 1;
	std::string error;
	auto user = [](uint32_t id, const char *name, const char *team = "", bool open = false) {
		service::UserRecord u;
		u.id = id;
		u.name = name;
		u.email = std::string(name) + "@Example.org";
		u.team_id = team;
		u.open_hosts = open;
		return u;
	};
	{
		auto old = service::store_open_at_version(path, previous, &error);
		ASSERT_TRUE(old) << error;
		const service::UserRecord users[] = {
		        user(1, "me", "acme"),     user(2, "friend"),       user(3, "stranger"),
		        user(4, "open", "", true), user(5, "mate", "acme"), user(6, "shy"),
		};
		for (const auto &u : users)
			ASSERT_TRUE(old->user_put(u)) << u.name;
		service::Grant yes, no;
		no.access = false;
		ASSERT_TRUE(old->grant_put(2, 1, yes));
		ASSERT_TRUE(old->grant_put(6, 1, no));
		ASSERT_TRUE(old->friend_request_put(3, 1));
		const struct {
			const char *peer;
			uint32_t owner;
			const char *mode;
			bool is_public, online;
		} hosts[] = {
		        {"own-desk", 1, "desktop", false, false},
		        {"own-game", 1, "game", false, true},
		        {"friend-desk", 2, "desktop", false, true},
		        {"stranger-desk", 3, "desktop", false, true},
		        {"stranger-pub", 3, "desktop", true, true},
		        {"stranger-pub-off", 3, "desktop", true, false},
		        {"open-desk", 4, "desktop", false, false},
		        {"mate-desk", 5, "desktop", false, false},
		        {"shy-desk", 6, "desktop", false, true},
		};
		for (const auto &h : hosts) {
			service::HostRecord record;
			record.peer_id = h.peer;
			record.owner = h.owner;
			record.name = h.peer;
			record.mode = h.mode;
			record.is_public = h.is_public;
			record.online = h.online;
			ASSERT_TRUE(old->host_put(record)) << h.peer;
		}
	}
	auto store = service::store_open(path, &error);
	ASSERT_TRUE(store) << error;
	service::UserRecord me;
	ASSERT_TRUE(store->user_by_login("ME@example.ORG", &me));
	EXPECT_EQ(me.id, 1u);
	ASSERT_TRUE(store->user_by_login("mate", &me)); // by name, exactly
	EXPECT_EQ(me.id, 5u);
	EXPECT_FALSE(store->user_by_login("MATE", &me));
	ASSERT_TRUE(store->user_get(1, &me));
	ASSERT_EQ(store->friend_requests(1, true).size(), 1u);
	EXPECT_EQ(store->friend_requests(1, true)[0].id, 3u);
	EXPECT_EQ(store->host_list(3).size(), 3u);
	EXPECT_EQ(store->host_list(0).size(), 9u);

	auto listed = [&](const std::string &mode, bool directory, size_t limit = 64) {
		std::string peers;
		for (const auto &entry : store->host_list_for(me, mode, directory, limit))
			peers += entry.first.peer_id + " ";
		return peers;
	};
	// Online first, then by name; the private game host is one of my computers too.
	EXPECT_EQ(listed("desktop", false),
	          "friend-desk own-game stranger-pub mate-desk open-desk own-desk stranger-pub-off ");
	EXPECT_EQ(listed("game", false), "own-game ");
	EXPECT_EQ(listed("desktop", true), "stranger-pub ");
	// A short list keeps the head of the same order, public hosts included.
	EXPECT_EQ(listed("desktop", false, 1), "friend-desk ");
	EXPECT_EQ(listed("desktop", false, 3), "friend-desk own-game stranger-pub ");

	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
	sqlite3_stmt *stmt = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &stmt, nullptr),
	          SQLITE_OK);
	ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
	EXPECT_EQ(sqlite3_column_int(stmt, 0), service::store_schema_version());
	sqlite3_finalize(stmt);
	sqlite3_close(db);
}

// The queries every request or connection makes find their rows through indexes: none of them
// reads a whole table of users, hosts, grants or friend requests.
TEST(Store, HotQueriesUseIndexesInsteadOfScanningTables)
{
	std::string error;
	auto store = service::store_open(":memory:", &error);
	ASSERT_TRUE(store) << error;
	auto plans = store->query_plans();
	ASSERT_FALSE(plans.empty());
	for (const auto &plan : plans) {
		ASSERT_FALSE(plan.second.empty()) << plan.first;
		size_t at = 0;
		while (at < plan.second.size()) {
			size_t end = plan.second.find('\n', at);
			std::string line = plan.second.substr(at, end - at);
			at = end == std::string::npos ? plan.second.size() : end + 1;
			// A table walked without an index; the few rows a query gathered itself may be.
			bool table_scan = false;
			for (const char *table : {"users", "hosts", "grants", "friend_requests", "h", "u"})
				table_scan =
				        table_scan || (line.rfind(std::string("SCAN ") + table, 0) == 0 &&
				                       line.find(" USING ") == std::string::npos);
			EXPECT_FALSE(table_scan) << plan.first << ": " << line << "\n" << plan.second;
			// Hosts are reached by owner, by peer id or as public ones, never by mode alone (most
			// hosts share one).
			const std::string padded = line + " ";
			bool hosts = padded.find(" hosts ") != std::string::npos ||
			             padded.find(" h ") != std::string::npos;
			bool keyed = line.find("owner=?") != std::string::npos ||
			             line.find("peer_id=?") != std::string::npos ||
			             line.find("hosts_public") != std::string::npos;
			EXPECT_TRUE(!hosts || keyed) << plan.first << ": " << line << "\n" << plan.second;
		}
	}
}

// Search text is matched literally, wildcards included.
TEST(Store, UserSearchTakesWildcardsLiterally)
{
	std::string error;
	auto store = service::store_open(":memory:", &error);
	ASSERT_TRUE(store);
	for (const char *name : {"al_ice", "alfice", "bob%", "bobby"}) {
		uint32_t id = 0;
		ASSERT_TRUE(service::admin_user_add(store.get(), name, std::string(name) + "@x",
		                                    "long-enough", &id, &error));
	}
	const struct {
		const char *text;
		size_t count;
	} cases[] = {{"al_", 1}, {"al", 2}, {"bob%", 1}, {"bob", 2}, {"%", 1}, {"zed", 0}};
	for (const auto &c : cases)
		EXPECT_EQ(store->user_search(c.text, 64).size(), c.count) << c.text;
}

// Backup codes stand in for a one-time code, each once; a new password ends every session.
TEST(Accounts, BackupCodesWorkOnceAndNewPasswordsEndSessions)
{
	std::string error;
	service::ApiPtr api =
	        service::api_create(service::store_open(":memory:", &error), service::ApiOptions{});
	service::Store *store = service::api_store(api.get());
	uint32_t id = 0;
	ASSERT_TRUE(service::admin_user_add(store, "ann", "ann@example.org", "long-enough", &id, &error));
	std::string secret;
	std::vector<std::string> codes;
	ASSERT_TRUE(service::admin_user_totp(store, "ann", true, &secret, &codes, &error));
	ASSERT_EQ(codes.size(), 10u);
	const std::string body = R"({"email":"ann","password":"long-enough","tfa":")";
	EXPECT_EQ(handle(api.get(), "POST", "/v1/auth", body + codes[3] + "\"}").status, 201);
	EXPECT_EQ(handle(api.get(), "POST", "/v1/auth", body + codes[3] + "\"}").status, 403); // used
	EXPECT_EQ(handle(api.get(), "POST", "/v1/auth", body + codes[4] + "\"}").status, 201);
	service::ApiResponse signed_in = handle(api.get(), "POST", "/v1/auth", body + codes[5] + "\"}");
	std::string session = signed_in.body.substr(signed_in.body.find("\"session_id\":\"") + 14, 64);
	EXPECT_EQ(handle(api.get(), "GET", "/me", "", session).status, 200);
	ASSERT_TRUE(service::admin_user_passwd(store, "ann", "another-one", &error));
	EXPECT_EQ(handle(api.get(), "GET", "/me", "", session).status, 401);
	// Turning the second factor off signs in with the password alone.
	ASSERT_TRUE(service::admin_user_totp(store, "ann", false, nullptr, nullptr, &error));
	EXPECT_EQ(handle(api.get(), "POST", "/v1/auth", R"({"email":"ann","password":"another-one"})").status,
	          201);
}

// A seed keeps its old meaning: a user without "allowed_peers" is open to every signed-in user;
// with it, only the listed peers' users may offer.
TEST(Accounts, SeedDecidesWhoMayOffer)
{
	service::UserStore seed;
	seed.users.push_back(service::User{"open", 1, "s-open", "open-pc", "", true, false, {}});
	seed.users.push_back(service::User{"shut", 2, "s-shut", "shut-pc", "", true, true, {"friend-pc"}});
	seed.users.push_back(service::User{"friend", 3, "s-friend", "friend-pc", "", true, false, {}});
	seed.users.push_back(service::User{"other", 4, "s-other", "other-pc", "", true, false, {}});
	std::string error;
	service::ApiPtr api = service::api_from_seed(seed, service::ApiOptions{}, &error);
	ASSERT_TRUE(api) << error;
	auto caller = [&](const char *session) {
		service::Caller c;
		EXPECT_EQ(service::api_authenticate(api.get(), session, "192.0.2.1", &c), 200) << session;
		return c;
	};
	for (const char *host : {"s-open", "s-shut"}) {
		service::Caller h = caller(host);
		service::api_host_update(api.get(), h, R"({"name":"pc"})");
	}
	const struct {
		const char *guest;
		const char *host_peer;
		const char *refusal;
	} cases[] = {
	        {"s-friend", "open-pc", nullptr}, {"s-other", "open-pc", nullptr},
	        {"s-friend", "shut-pc", nullptr}, {"s-other", "shut-pc", "NO_PERMISSION"},
	        {"s-shut", "shut-pc", nullptr},   {"s-other", "nobody-pc", "HOST_NOT_FOUND"},
	};
	for (const auto &c : cases) {
		service::OfferDecision d =
		        service::api_decide_offer(api.get(), caller(c.guest), c.host_peer, "");
		EXPECT_STREQ(d.refusal ? d.refusal : "allowed", c.refusal ? c.refusal : "allowed")
		        << c.guest << " -> " << c.host_peer;
	}
}
