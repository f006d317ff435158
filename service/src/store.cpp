// The embedded store on SQLite: one connection in WAL mode behind one mutex (the loop thread does
// nearly all the work; administration commands open the file from another process, which WAL
// lets read and write beside it). Every statement is prepared with bound values.
#include "store.h"

#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <vyr/lock.h>
#include <vyr/thread.h>

namespace service
{
namespace
{

// Each entry moves the schema one version up; the versions table says how far a file has come.
const char *const kMigrations[] = {
        R"(CREATE TABLE users (
	id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, email TEXT NOT NULL UNIQUE,
	password_hash TEXT NOT NULL DEFAULT '', totp_secret TEXT NOT NULL DEFAULT '',
	team_id TEXT NOT NULL DEFAULT '', external_id TEXT NOT NULL DEFAULT '',
	app_config TEXT NOT NULL DEFAULT '{}', staff INTEGER NOT NULL DEFAULT 0,
	confirmed INTEGER NOT NULL DEFAULT 1, open_hosts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE backup_codes (user_id INTEGER NOT NULL, digest TEXT NOT NULL, PRIMARY KEY (user_id, digest));
CREATE TABLE sessions (digest TEXT PRIMARY KEY, user_id INTEGER NOT NULL, peer_id TEXT NOT NULL,
	created INTEGER NOT NULL);
CREATE INDEX sessions_user ON sessions (user_id);
CREATE TABLE teams (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE sso_codes (digest TEXT PRIMARY KEY, team TEXT NOT NULL, user_id INTEGER NOT NULL DEFAULT 0,
	created INTEGER NOT NULL);
CREATE TABLE hosts (peer_id TEXT PRIMARY KEY, owner INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '',
	descr TEXT NOT NULL DEFAULT '', build TEXT NOT NULL DEFAULT '', game_id TEXT NOT NULL DEFAULT '',
	mode TEXT NOT NULL DEFAULT 'desktop', secret TEXT NOT NULL DEFAULT '', players INTEGER NOT NULL DEFAULT 0,
	max_players INTEGER NOT NULL DEFAULT 0, public INTEGER NOT NULL DEFAULT 0, online INTEGER NOT NULL DEFAULT 0);
CREATE INDEX hosts_owner ON hosts (owner);
CREATE TABLE grants (owner INTEGER NOT NULL, other INTEGER NOT NULL, access INTEGER NOT NULL,
	gamepad INTEGER NOT NULL, keyboard INTEGER NOT NULL, mouse INTEGER NOT NULL,
	skip_approval INTEGER NOT NULL, PRIMARY KEY (owner, other));
CREATE TABLE friend_requests (sender INTEGER NOT NULL, recipient INTEGER NOT NULL, created INTEGER NOT NULL,
	PRIMARY KEY (sender, recipient));
CREATE TABLE blobs (kind TEXT NOT NULL, key TEXT NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (kind, key));
CREATE TABLE exit_codes (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, attempt_id TEXT NOT NULL,
	code INTEGER NOT NULL, platform TEXT NOT NULL, state TEXT NOT NULL, created INTEGER NOT NULL);)",
        // The host lists pick by mode before anything else.
        "CREATE INDEX hosts_mode ON hosts (mode, online);",
};

// Whole seconds since the epoch; the put methods fall back to it when a record's created is 0, and
// the friend request and exit code rows always use it.
int64_t now_s()
{
	return static_cast<int64_t>(time(nullptr));
}

// One prepared statement, reset and finalised by its scope.
class Stmt
{
      public:
	// A failed prepare leaves stmt_ null, so step() then reports SQLITE_ERROR and run() false; the
	// caller sees the failure only through those results.
	Stmt(sqlite3 *db, const char *sql)
	{
		if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
	}
	~Stmt() { sqlite3_finalize(stmt_); }
	Stmt(const Stmt &) = delete;
	Stmt &operator=(const Stmt &) = delete;

	// Each bind takes the next parameter index, starting at 1, so calls must follow the order of
	// the placeholders. With numbered placeholders like ?1 used twice, one bind fills every use.
	// SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries may be passed.
	Stmt &text(const std::string &value)
	{
		sqlite3_bind_text(stmt_, ++index_, value.data(), static_cast<int>(value.size()),
		                  SQLITE_TRANSIENT);
		return *this;
	}
	Stmt &blob(const std::string &value)
	{
		sqlite3_bind_blob(stmt_, ++index_, value.data(), static_cast<int>(value.size()),
		                  SQLITE_TRANSIENT);
		return *this;
	}
	Stmt &num(int64_t value)
	{
		sqlite3_bind_int64(stmt_, ++index_, value);
		return *this;
	}
	// SQLITE_ROW, SQLITE_DONE or an error.
	int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
	// True only when the statement finished without a row; a statement that yields a row counts as
	// not run.
	bool run() { return step() == SQLITE_DONE; }
	// A NULL column gives an empty string. The length comes from sqlite3_column_bytes rather than
	// a terminator, so embedded zero bytes are kept.
	std::string col_text(int i)
	{
		const unsigned char *value = sqlite3_column_text(stmt_, i);
		return value ? std::string(reinterpret_cast<const char *>(value),
		                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
		             : std::string();
	}
	// A NULL column, or a zero-length blob, for which SQLite returns no pointer, both give an
	// empty string.
	std::string col_blob(int i)
	{
		const void *value = sqlite3_column_blob(stmt_, i);
		return value ? std::string(static_cast<const char *>(value),
		                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
		             : std::string();
	}
	int64_t col_num(int i) { return sqlite3_column_int64(stmt_, i); }

      private:
	// Null when preparing failed; finalised by the destructor either way.
	sqlite3_stmt *stmt_ = nullptr;
	// The last parameter index bound; the next bind uses one more.
	int index_ = 0;
};

// The order here fixes the column indexes read_user reads (0 to 10) and the eleven placeholders
// write_user binds, so all three must change together.
constexpr const char *kUserColumns = "id, name, email, password_hash, totp_secret, team_id, external_id, "
                                     "app_config, staff, confirmed, open_hosts";

// The id is narrowed from SQLite's 64-bit integer to uint32_t; the three flag columns count as
// true for any non-zero value.
UserRecord read_user(Stmt &s)
{
	UserRecord u;
	u.id = static_cast<uint32_t>(s.col_num(0));
	u.name = s.col_text(1);
	u.email = s.col_text(2);
	u.password_hash = s.col_text(3);
	u.totp_secret = s.col_text(4);
	u.team_id = s.col_text(5);
	u.external_id = s.col_text(6);
	u.app_config = s.col_text(7);
	u.staff = s.col_num(8) != 0;
	u.confirmed = s.col_num(9) != 0;
	u.open_hosts = s.col_num(10) != 0;
	return u;
}

// Twelve columns, indexes 0 to 11, in the order read_host reads them; the joined form names the
// same columns through the alias h.
constexpr const char *kHostColumns =
        "peer_id, owner, name, descr, build, game_id, mode, secret, players, max_players, public, online";
constexpr const char *kJoinedHostColumns = "h.peer_id, h.owner, h.name, h.descr, h.build, h.game_id, h.mode, "
                                           "h.secret, h.players, h.max_players, h.public, h.online";
constexpr const char *kOwnerColumns = "u.id, u.name, u.team_id"; // columns 12 to 14 after a host

// read_host reads only columns 0 to 11, so it also serves joined rows whose owner columns follow
// at 12.
HostRecord read_host(Stmt &s)
{
	HostRecord h;
	h.peer_id = s.col_text(0);
	h.owner = static_cast<uint32_t>(s.col_num(1));
	h.name = s.col_text(2);
	h.desc = s.col_text(3);
	h.build = s.col_text(4);
	h.game_id = s.col_text(5);
	h.mode = s.col_text(6);
	h.secret = s.col_text(7);
	h.players = static_cast<int32_t>(s.col_num(8));
	h.max_players = static_cast<int32_t>(s.col_num(9));
	h.is_public = s.col_num(10) != 0;
	h.online = s.col_num(11) != 0;
	return h;
}

// Owns the connection and the mutex, and every public method takes the mutex for its whole run, so
// the statements of one call never interleave with another thread's.
class SqliteStore final : public Store
{
      public:
	// Takes ownership of an open, migrated connection from store_open; the destructor closes it.
	SqliteStore(sqlite3 *db) : db_(db), mutex_(VYR_MutexCreate()) {}
	~SqliteStore() override
	{
		sqlite3_close(db_);
		VYR_MutexDestroy(&mutex_);
	}

	// An id of 0 asks for one past the highest existing id. For example, with ids 1, 2 and 5 in
	// the table the user gets 6, and with an empty table 1. The choice and the insert happen
	// within one hold of the mutex.
	bool user_add(UserRecord *user) override
	{
		vyr::LockGuard hold(mutex_);
		if (user->id == 0) {
			Stmt next(db_, "SELECT COALESCE(MAX(id), 0) + 1 FROM users");
			if (next.step() != SQLITE_ROW) return false;
			user->id = static_cast<uint32_t>(next.col_num(0));
		}
		// A plain INSERT, so an id, name or email already present makes it fail and return false.
		return write_user(*user, false);
	}
	// INSERT OR REPLACE: a row with the same id is overwritten, and SQLite also deletes any other
	// row whose name or email collides with the new one.
	bool user_put(const UserRecord &user) override
	{
		vyr::LockGuard hold(mutex_);
		return write_user(user, true);
	}
	bool user_get(uint32_t id, UserRecord *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
		s.num(id);
		if (s.step() != SQLITE_ROW) return false;
		*out = read_user(s);
		return true;
	}
	// The email matches without regard to case, the name only exactly. The ORDER BY compares the
	// email with the default binary collation, so a row whose email equals the login byte for byte
	// wins over a row that matched by name.
	bool user_by_login(const std::string &login, UserRecord *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, (std::string("SELECT ") + kUserColumns +
		             " FROM users WHERE email = ?1 COLLATE NOCASE OR name = ?1 ORDER BY email = ?1 "
		             "DESC LIMIT 1")
		                    .c_str());
		s.text(login);
		if (s.step() != SQLITE_ROW) return false;
		*out = read_user(s);
		return true;
	}
	// Returns at most limit users whose name contains the text. An exact name match comes first,
	// the rest follow by id; a limit of 0 returns nothing.
	std::vector<UserRecord> user_search(const std::string &text, size_t limit) override
	{
		vyr::LockGuard hold(mutex_);
		// LIKE's own wildcards in the text are matched literally.
		std::string pattern = "%";
		// For example, the text a_b becomes the pattern %a\_b%, so the underscore matches only
		// itself.
		for (char c : text) {
			if (c == '%' || c == '_' || c == '\\') pattern += '\\';
			pattern += c;
		}
		pattern += "%";
		Stmt s(db_,
		       (std::string("SELECT ") + kUserColumns +
		        " FROM users WHERE name LIKE ?1 ESCAPE '\\' ORDER BY name = ?2 DESC, id LIMIT ?3")
		               .c_str());
		// ?1 is the pattern for LIKE, ?2 the raw text for the exact-match ordering, ?3 the limit.
		s.text(pattern).text(text).num(static_cast<int64_t>(limit));
		std::vector<UserRecord> out;
		while (s.step() == SQLITE_ROW)
			out.push_back(read_user(s));
		return out;
	}
	// Also 0 when the query fails, which callers cannot tell apart from an empty table.
	int32_t user_count() override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT COUNT(*) FROM users");
		return s.step() == SQLITE_ROW ? static_cast<int32_t>(s.col_num(0)) : 0;
	}

	// Replaces the user's whole set in one transaction: an empty list only deletes, and a digest
	// given twice breaks the primary key, rolls everything back and returns false.
	bool backup_codes_set(uint32_t user_id, const std::vector<std::string> &digests) override
	{
		vyr::LockGuard hold(mutex_);
		exec("BEGIN");
		bool ok = Stmt(db_, "DELETE FROM backup_codes WHERE user_id = ?").num(user_id).run();
		// Once ok is false, the && skips building the remaining statements.
		for (const std::string &digest : digests)
			ok = ok && Stmt(db_, "INSERT INTO backup_codes (user_id, digest) VALUES (?, ?)")
			                   .num(user_id)
			                   .text(digest)
			                   .run();
		exec(ok ? "COMMIT" : "ROLLBACK");
		return ok;
	}
	// True only when exactly one row was deleted, so each code works once; a second use of the
	// same digest finds nothing.
	bool backup_code_take(uint32_t user_id, const std::string &digest) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM backup_codes WHERE user_id = ? AND digest = ?")
		               .num(user_id)
		               .text(digest)
		               .run() &&
		       sqlite3_changes(db_) == 1;
	}

	// Keyed by the digest, so putting a digest again overwrites its user, peer and time.
	bool session_put(const std::string &digest, const SessionRecord &session) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR REPLACE INTO sessions (digest, user_id, peer_id, created) VALUES "
		                 "(?, ?, ?, ?)")
		        .text(digest)
		        .num(session.user_id)
		        .text(session.peer_id)
		        .num(session.created ? session.created : now_s())
		        .run();
	}
	bool session_get(const std::string &digest, SessionRecord *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT user_id, peer_id, created FROM sessions WHERE digest = ?");
		s.text(digest);
		if (s.step() != SQLITE_ROW) return false;
		out->user_id = static_cast<uint32_t>(s.col_num(0));
		out->peer_id = s.col_text(1);
		out->created = s.col_num(2);
		return true;
	}
	// True only if a row was deleted; an unknown digest gives false.
	bool session_remove(const std::string &digest) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM sessions WHERE digest = ?").text(digest).run() &&
		       sqlite3_changes(db_) > 0;
	}
	// Returns how many sessions were deleted, or 0 on failure.
	int32_t session_remove_user(uint32_t user_id) override
	{
		vyr::LockGuard hold(mutex_);
		if (!Stmt(db_, "DELETE FROM sessions WHERE user_id = ?").num(user_id).run()) return 0;
		return sqlite3_changes(db_);
	}

	bool team_put(const std::string &id, const std::string &name) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR REPLACE INTO teams (id, name) VALUES (?, ?)")
		        .text(id)
		        .text(name)
		        .run();
	}
	// Either an exact id or a name compared without regard to case; when both match different
	// rows, LIMIT 1 picks one of them.
	bool team_find(const std::string &id_or_name, std::string *id) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT id FROM teams WHERE id = ?1 OR name = ?1 COLLATE NOCASE LIMIT 1");
		s.text(id_or_name);
		if (s.step() != SQLITE_ROW) return false;
		*id = s.col_text(0);
		return true;
	}
	// A user_id of 0 marks a code no user has approved yet; sso_pending and sso_approve rely on
	// that.
	bool sso_put(const std::string &digest, const SsoRecord &record) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR REPLACE INTO sso_codes (digest, team, user_id, created) VALUES "
		                 "(?, ?, ?, ?)")
		        .text(digest)
		        .text(record.team)
		        .num(record.user_id)
		        .num(record.created ? record.created : now_s())
		        .run();
	}
	bool sso_get(const std::string &digest, SsoRecord *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT team, user_id, created FROM sso_codes WHERE digest = ?");
		s.text(digest);
		if (s.step() != SQLITE_ROW) return false;
		out->team = s.col_text(0);
		out->user_id = static_cast<uint32_t>(s.col_num(1));
		out->created = s.col_num(2);
		return true;
	}
	// True only if exactly one code was updated; an unknown digest gives false.
	bool sso_approve(const std::string &digest, uint32_t user_id) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "UPDATE sso_codes SET user_id = ? WHERE digest = ?")
		               .num(user_id)
		               .text(digest)
		               .run() &&
		       sqlite3_changes(db_) == 1;
	}
	// Unlike the other removals, true even when no row had the digest.
	bool sso_remove(const std::string &digest) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM sso_codes WHERE digest = ?").text(digest).run();
	}
	// Digests of the team's codes still waiting for approval, the oldest first.
	std::vector<std::string> sso_pending(const std::string &team) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT digest FROM sso_codes WHERE team = ? AND user_id = 0 ORDER BY created");
		s.text(team);
		std::vector<std::string> out;
		while (s.step() == SQLITE_ROW)
			out.push_back(s.col_text(0));
		return out;
	}

	// Writes every column, so a partial record overwrites stored values with its own fields.
	bool host_put(const HostRecord &h) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR REPLACE INTO hosts (peer_id, owner, name, descr, build, game_id, "
		                 "mode, "
		                 "secret, players, max_players, public, online) VALUES (?, ?, ?, ?, ?, ?, ?, "
		                 "?, ?, ?, ?, ?)")
		        .text(h.peer_id)
		        .num(h.owner)
		        .text(h.name)
		        .text(h.desc)
		        .text(h.build)
		        .text(h.game_id)
		        .text(h.mode)
		        .text(h.secret)
		        .num(h.players)
		        .num(h.max_players)
		        .num(h.is_public)
		        .num(h.online)
		        .run();
	}
	bool host_get(const std::string &peer_id, HostRecord *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_,
		       (std::string("SELECT ") + kHostColumns + " FROM hosts WHERE peer_id = ?").c_str());
		s.text(peer_id);
		if (s.step() != SQLITE_ROW) return false;
		*out = read_host(s);
		return true;
	}
	bool host_remove(const std::string &peer_id) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM hosts WHERE peer_id = ?").text(peer_id).run() &&
		       sqlite3_changes(db_) > 0;
	}
	// True even when no host has that peer id, since an UPDATE that touches no row still finishes.
	bool host_set_online(const std::string &peer_id, bool online) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "UPDATE hosts SET online = ? WHERE peer_id = ?")
		        .num(online)
		        .text(peer_id)
		        .run();
	}
	// Marks every host offline in one statement; the result is not reported.
	void hosts_all_offline() override
	{
		vyr::LockGuard hold(mutex_);
		exec("UPDATE hosts SET online = 0");
	}
	// An owner of 0 makes ?1 = 0 true and lists every host. Online hosts come first, then by name,
	// with peer id breaking ties.
	std::vector<HostRecord> host_list(uint32_t owner) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, (std::string("SELECT ") + kHostColumns +
		             " FROM hosts WHERE ?1 = 0 OR owner = ?1 ORDER BY online DESC, name, peer_id")
		                    .c_str());
		s.num(owner);
		std::vector<HostRecord> out;
		while (s.step() == SQLITE_ROW)
			out.push_back(read_host(s));
		return out;
	}

	// Each row pairs a host with its owner, of which only id, name and team_id are filled.
	std::vector<std::pair<HostRecord, UserRecord>>
	host_list_for(const UserRecord &user, const std::string &mode, bool directory, size_t limit) override
	{
		vyr::LockGuard hold(mutex_);
		// ?1 is the viewing user's id, used both for the grant that owner gave this user and for
		// the own-host test; ?2 the mode; ?3 the user's team; ?4 the limit. The directory takes
		// only public online hosts of the mode. Otherwise a host is visible if it is the user's
		// own, its owner granted access, the owner opens all hosts, it is public, or both share a
		// non-empty team. For example, a non-public host in game mode appears when mode is
		// desktop.
		std::string sql =
		        std::string("SELECT ") + kJoinedHostColumns + ", " + kOwnerColumns +
		        " FROM hosts h JOIN users u ON u.id = h.owner"
		        " LEFT JOIN grants g ON g.owner = h.owner AND g.other = ?1"
		        " WHERE " +
		        // A host that hosts in game mode but is not public is still someone's computer:
		        // hosts on this platform never run the desktop mode, so the computers list takes
		        // them.
		        (directory ? "h.mode = ?2 AND h.public = 1 AND h.online = 1"
		                   : "(h.mode = ?2 OR (?2 = 'desktop' AND h.public = 0)) AND"
		                     " (h.owner = ?1 OR g.access = 1 OR u.open_hosts = 1 OR h.public = 1 OR"
		                     " (u.team_id != '' AND u.team_id = ?3))") +
		        " ORDER BY h.online DESC, h.name, h.peer_id LIMIT ?4";
		Stmt s(db_, sql.c_str());
		// The binds run in order and so fill ?1 to ?4; in the directory branch ?1 and ?3 are bound
		// but unused.
		s.num(user.id).text(mode).text(user.team_id).num(static_cast<int64_t>(limit));
		std::vector<std::pair<HostRecord, UserRecord>> out;
		while (s.step() == SQLITE_ROW) {
			HostRecord host = read_host(s);
			UserRecord owner;
			// Owner columns 12 to 14 follow the twelve host columns that read_host took.
			owner.id = static_cast<uint32_t>(s.col_num(12));
			owner.name = s.col_text(13);
			owner.team_id = s.col_text(14);
			out.emplace_back(std::move(host), std::move(owner));
		}
		return out;
	}

	// A grant is one-way, from owner to other; putting the same pair again replaces all five
	// flags.
	bool grant_put(uint32_t owner, uint32_t other, const Grant &g) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_,
		            "INSERT OR REPLACE INTO grants (owner, other, access, gamepad, keyboard, mouse, "
		            "skip_approval) VALUES (?, ?, ?, ?, ?, ?, ?)")
		        .num(owner)
		        .num(other)
		        .num(g.access)
		        .num(g.gamepad)
		        .num(g.keyboard)
		        .num(g.mouse)
		        .num(g.skip_approval)
		        .run();
	}
	bool grant_get(uint32_t owner, uint32_t other, Grant *out) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT access, gamepad, keyboard, mouse, skip_approval FROM grants WHERE owner "
		            "= ? AND other = ?");
		s.num(owner).num(other);
		if (s.step() != SQLITE_ROW) return false;
		out->access = s.col_num(0) != 0;
		out->gamepad = s.col_num(1) != 0;
		out->keyboard = s.col_num(2) != 0;
		out->mouse = s.col_num(3) != 0;
		out->skip_approval = s.col_num(4) != 0;
		return true;
	}
	// Deletes the grants in both directions; true if at least one row went.
	bool friendship_remove(uint32_t a, uint32_t b) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM grants WHERE (owner = ?1 AND other = ?2) OR (owner = ?2 AND "
		                 "other = ?1)")
		               .num(a)
		               .num(b)
		               .run() &&
		       sqlite3_changes(db_) > 0;
	}
	// A friend is only someone with grants in both directions; the grant returned for each is the
	// one this user gave that friend. Friends sort by name, then id.
	std::vector<FriendRecord> friends_of(uint32_t user_id) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_,
		       "SELECT g.other, u.name, g.access, g.gamepad, g.keyboard, g.mouse, g.skip_approval "
		       "FROM grants g JOIN grants back ON back.owner = g.other AND back.other = g.owner "
		       "JOIN users u ON u.id = g.other WHERE g.owner = ? ORDER BY u.name, u.id");
		s.num(user_id);
		std::vector<FriendRecord> out;
		while (s.step() == SQLITE_ROW) {
			FriendRecord f;
			f.user_id = static_cast<uint32_t>(s.col_num(0));
			f.name = s.col_text(1);
			f.granted = Grant{s.col_num(2) != 0, s.col_num(3) != 0, s.col_num(4) != 0,
			                  s.col_num(5) != 0, s.col_num(6) != 0};
			out.push_back(f);
		}
		return out;
	}
	// A request already present is ignored and keeps its first creation time, yet the call still
	// returns true.
	bool friend_request_put(uint32_t from, uint32_t to) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR IGNORE INTO friend_requests (sender, recipient, created) VALUES "
		                 "(?, ?, ?)")
		        .num(from)
		        .num(to)
		        .num(now_s())
		        .run();
	}
	bool friend_request_exists(uint32_t from, uint32_t to) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT 1 FROM friend_requests WHERE sender = ? AND recipient = ?");
		s.num(from).num(to);
		return s.step() == SQLITE_ROW;
	}
	bool friend_request_remove(uint32_t from, uint32_t to) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "DELETE FROM friend_requests WHERE sender = ? AND recipient = ?")
		               .num(from)
		               .num(to)
		               .run() &&
		       sqlite3_changes(db_) > 0;
	}
	// Incoming lists the users who sent requests to this user, otherwise the users this user sent
	// to; oldest requests first.
	std::vector<UserRecord> friend_requests(uint32_t user_id, bool incoming) override
	{
		vyr::LockGuard hold(mutex_);
		// kUserColumns stays unqualified here because friend_requests has no column of the same
		// names.
		std::string sql =
		        std::string("SELECT ") + kUserColumns +
		        " FROM friend_requests r JOIN users ON users.id = " +
		        (incoming ? "r.sender WHERE r.recipient = ?" : "r.recipient WHERE r.sender = ?") +
		        " ORDER BY r.created, users.id";
		Stmt s(db_, sql.c_str());
		s.num(user_id);
		std::vector<UserRecord> out;
		while (s.step() == SQLITE_ROW)
			out.push_back(read_user(s));
		return out;
	}

	// Stored with a blob bind, so the bytes need not be valid text.
	bool blob_put(const std::string &kind, const std::string &key, const std::string &bytes) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_, "INSERT OR REPLACE INTO blobs (kind, key, bytes) VALUES (?, ?, ?)")
		        .text(kind)
		        .text(key)
		        .blob(bytes)
		        .run();
	}
	bool blob_get(const std::string &kind, const std::string &key, std::string *bytes) override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT bytes FROM blobs WHERE kind = ? AND key = ?");
		s.text(kind).text(key);
		if (s.step() != SQLITE_ROW) return false;
		*bytes = s.col_blob(0);
		return true;
	}

	// The row id comes from SQLite as the next INTEGER PRIMARY KEY; the time is always now.
	bool exit_code_add(uint32_t user_id, const std::string &attempt_id, int32_t code,
	                   const std::string &platform, const std::string &state) override
	{
		vyr::LockGuard hold(mutex_);
		return Stmt(db_,
		            "INSERT INTO exit_codes (user_id, attempt_id, code, platform, state, created) "
		            "VALUES (?, ?, ?, ?, ?, ?)")
		        .num(user_id)
		        .text(attempt_id)
		        .num(code)
		        .text(platform)
		        .text(state)
		        .num(now_s())
		        .run();
	}
	int32_t exit_code_count() override
	{
		vyr::LockGuard hold(mutex_);
		Stmt s(db_, "SELECT COUNT(*) FROM exit_codes");
		return s.step() == SQLITE_ROW ? static_cast<int32_t>(s.col_num(0)) : 0;
	}

      private:
	// Runs SQL with no bound values and discards any error message; only for fixed statements.
	bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

	// Binds in kUserColumns order, eleven values for eleven placeholders; replace picks between
	// user_put's overwrite and user_add's strict insert.
	bool write_user(const UserRecord &u, bool replace)
	{
		std::string sql = std::string(replace ? "INSERT OR REPLACE" : "INSERT") + " INTO users (" +
		                  kUserColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
		return Stmt(db_, sql.c_str())
		        .num(u.id)
		        .text(u.name)
		        .text(u.email)
		        .text(u.password_hash)
		        .text(u.totp_secret)
		        .text(u.team_id)
		        .text(u.external_id)
		        .text(u.app_config)
		        .num(u.staff)
		        .num(u.confirmed)
		        .num(u.open_hosts)
		        .run();
	}

	sqlite3 *db_;
	VYR_Mutex *mutex_;
};

// Brings a file from the version it records up to the number of entries in kMigrations, one
// transaction per step; a failure leaves the file at the last step that committed.
bool migrate(sqlite3 *db, std::string *error)
{
	// Copies SQLite's message into error before freeing it; a missing message gets a generic one.
	auto exec = [&](const char *sql) {
		char *message = nullptr;
		if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
		*error = message ? message : "SQLite failed";
		sqlite3_free(message);
		return false;
	};
	if (!exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return false;
	int64_t version = 0;
	{
		// A new file has no version rows, so COALESCE makes it version 0 and every migration runs.
		Stmt s(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
		if (s.step() == SQLITE_ROW) version = s.col_num(0);
	}
	// The count of migration entries is the latest version; with the two entries above it is 2.
	const int64_t latest = static_cast<int64_t>(sizeof(kMigrations) / sizeof(kMigrations[0]));
	// A file made by a later schema is refused rather than used with columns this code does not
	// know.
	if (version > latest) {
		*error = "the database was made by a newer service (schema " + std::to_string(version) + ")";
		return false;
	}
	// Entry index next moves the file to version next + 1; for example, a file at version 1 runs
	// only kMigrations[1] and records 2.
	for (int64_t next = version; next < latest; next++) {
		// IMMEDIATE takes the write lock at the start, so an administration process cannot run the
		// same step between the check and the insert; the busy timeout makes it wait rather than
		// fail at once.
		if (!exec("BEGIN IMMEDIATE")) return false;
		// sqlite3_exec runs every statement in a multi-statement entry such as the first one; the
		// version row is written in the same transaction, so a step and its record commit
		// together.
		if (!exec(kMigrations[next]) ||
		    !Stmt(db, "INSERT INTO schema_version (version) VALUES (?)").num(next + 1).run()) {
			exec("ROLLBACK");
			return false;
		}
		if (!exec("COMMIT")) return false;
	}
	return true;
}

} // namespace

// The version a fully migrated file records.
int32_t store_schema_version()
{
	return static_cast<int32_t>(sizeof(kMigrations) / sizeof(kMigrations[0]));
}

// Returns null with a reason in error when the file cannot be opened or migrated; on success the
// store owns the connection.
std::unique_ptr<Store> store_open(const std::string &path, std::string *error)
{
	sqlite3 *db = nullptr;
	// FULLMUTEX puts the connection in serialized mode, on top of the store's own mutex.
	int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
	// Even a failed open may leave a handle, whose message is read before closing; no handle at
	// all means SQLite could not allocate one.
	if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
		*error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
		sqlite3_close(db);
		return nullptr;
	}
	sqlite3_busy_timeout(db, 5000); // an administration command may hold the file briefly
	// Results are ignored; WAL mode, once set, stays recorded in the file, and NORMAL syncs less
	// often than the default under WAL.
	sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON",
	             nullptr, nullptr, nullptr);
	// The connection is closed here on failure, since no store takes it over.
	if (!migrate(db, error)) {
		sqlite3_close(db);
		return nullptr;
	}
	return std::make_unique<SqliteStore>(db);
}

} // namespace service
