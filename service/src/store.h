// The service's storage interface. Everything the service keeps goes through it, so that a larger
// deployment can put another database behind the same calls; store_open gives the embedded SQLite
// one. Every call is safe from any thread. Secrets arrive here already hashed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service
{

struct UserRecord {
	uint32_t id = 0;
	std::string name;
	std::string email;
	std::string password_hash; // Argon2id encoded; empty: no password sign-in
	std::string totp_secret;   // Base32; empty: no second factor
	std::string team_id;
	std::string external_id;
	std::string app_config = "{}"; // a JSON object
	bool staff = false;
	bool confirmed = true;
	bool open_hosts = false; // every signed-in user may offer to this user's hosts
};

struct SessionRecord {
	uint32_t user_id = 0;
	std::string peer_id;
	int64_t created = 0; // seconds since the epoch
};

struct HostRecord {
	std::string peer_id;
	uint32_t owner = 0;
	std::string name;
	std::string desc;
	std::string build;
	std::string game_id;
	std::string mode = "desktop";
	std::string secret; // share-link secret; empty: no share link
	int32_t players = 0;
	int32_t max_players = 0;
	bool is_public = false;
	bool online = false;
};

// What one user allows another on the first one's hosts.
struct Grant {
	bool access = true;
	bool gamepad = true;
	bool keyboard = true;
	bool mouse = true;
	bool skip_approval = false;
};

struct FriendRecord {
	uint32_t user_id = 0;
	std::string name;
	Grant granted; // what this user was granted by the one asking
};

struct SsoRecord {
	std::string team;
	uint32_t user_id = 0; // 0 until approved
	int64_t created = 0;
};

class Store
{
      public:
	virtual ~Store() = default;

	// Users. user_add gives a new id when the record's is 0; names and e-mails are unique.
	virtual bool user_add(UserRecord *user) = 0;
	virtual bool user_put(const UserRecord &user) = 0; // insert or replace by id
	virtual bool user_get(uint32_t id, UserRecord *out) = 0;
	virtual bool user_by_login(const std::string &email_or_name, UserRecord *out) = 0;
	virtual std::vector<UserRecord> user_search(const std::string &text, size_t limit) = 0;
	virtual int32_t user_count() = 0;

	// Backup codes, by their digests; using one removes it.
	virtual bool backup_codes_set(uint32_t user_id, const std::vector<std::string> &digests) = 0;
	virtual bool backup_code_take(uint32_t user_id, const std::string &digest) = 0;

	// Sessions, by the digest of their id.
	virtual bool session_put(const std::string &digest, const SessionRecord &session) = 0;
	virtual bool session_get(const std::string &digest, SessionRecord *out) = 0;
	virtual bool session_remove(const std::string &digest) = 0;
	virtual int32_t session_remove_user(uint32_t user_id) = 0;

	// Teams and pending single sign-on codes (by the digest of the code).
	virtual bool team_put(const std::string &id, const std::string &name) = 0;
	virtual bool team_find(const std::string &id_or_name, std::string *id) = 0;
	virtual bool sso_put(const std::string &digest, const SsoRecord &record) = 0;
	virtual bool sso_get(const std::string &digest, SsoRecord *out) = 0;
	virtual bool sso_approve(const std::string &digest, uint32_t user_id) = 0;
	virtual bool sso_remove(const std::string &digest) = 0;
	virtual std::vector<std::string> sso_pending(const std::string &team) = 0; // digests

	// Hosts, by peer id.
	virtual bool host_put(const HostRecord &host) = 0;
	virtual bool host_get(const std::string &peer_id, HostRecord *out) = 0;
	virtual bool host_remove(const std::string &peer_id) = 0;
	virtual bool host_set_online(const std::string &peer_id, bool online) = 0;
	virtual void hosts_all_offline() = 0;
	virtual std::vector<HostRecord> host_list(uint32_t owner) = 0; // 0: every host
	// The hosts of a mode that the user may reach (own, granted by a friend, open owners, public,
	// same team), or with directory the public ones online; with their owners, at most limit.
	virtual std::vector<std::pair<HostRecord, UserRecord>>
	host_list_for(const UserRecord &user, const std::string &mode, bool directory, size_t limit) = 0;

	// Friendships: a pair of grants, one each way. friends_of lists those whom the user granted
	// something and who granted the user something back.
	virtual bool grant_put(uint32_t owner, uint32_t other, const Grant &grant) = 0;
	virtual bool grant_get(uint32_t owner, uint32_t other, Grant *out) = 0;
	virtual bool friendship_remove(uint32_t a, uint32_t b) = 0;
	virtual std::vector<FriendRecord> friends_of(uint32_t user_id) = 0;
	virtual bool friend_request_put(uint32_t from, uint32_t to) = 0;
	virtual bool friend_request_exists(uint32_t from, uint32_t to) = 0;
	virtual bool friend_request_remove(uint32_t from, uint32_t to) = 0;
	// incoming: requests to user_id (gives the senders), else from it (gives the recipients).
	virtual std::vector<UserRecord> friend_requests(uint32_t user_id, bool incoming) = 0;

	// Images (avatars by user id, game portraits by game id) and documents, stored whole.
	virtual bool blob_put(const std::string &kind, const std::string &key, const std::string &bytes) = 0;
	virtual bool blob_get(const std::string &kind, const std::string &key, std::string *bytes) = 0;

	virtual bool exit_code_add(uint32_t user_id, const std::string &attempt_id, int32_t code,
	                           const std::string &platform, const std::string &state) = 0;
	virtual int32_t exit_code_count() = 0;

	// How the database runs each query that a request or a connection makes, by name, one step
	// a line (for tests and the benchmark's note); empty where a store cannot tell.
	virtual std::vector<std::pair<std::string, std::string>> query_plans() { return {}; }
};

// Opens (and creates or migrates) the database at path; ":memory:" gives a private one. Null with
// a reason on failure.
std::unique_ptr<Store> store_open(const std::string &path, std::string *error);

// As store_open, but migrates no further than schema version up_to: how an older service left
// the file, for tests of the migrations.
std::unique_ptr<Store> store_open_at_version(const std::string &path, int32_t up_to, std::string *error);

// The schema version a fresh database reaches.
int32_t store_schema_version();

} // namespace service
