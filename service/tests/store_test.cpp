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
