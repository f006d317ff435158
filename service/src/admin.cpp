// Administration commands over the store.
#include "admin.h"

#include "api.h"
#include "auth.h"
#include "builds.h"

#include <cstdio>
#include <cstring>
#include <openssl/rand.h>
#include <vyr/json.h>

namespace service
{
namespace
{

// Enabling two-factor sign-in makes this many backup codes; only their digests are stored.
constexpr int kBackupCodes = 10;
// Length handed to random_token for each backup code.
constexpr size_t kBackupCodeLength = 10;
// 20 bytes are 160 bits, which encode to exactly 32 Base32 characters with no padding, since 160
// is a multiple of 40.
constexpr size_t kTotpSecretBytes = 20; // 160 bits, as RFC 4226 recommends

// Resolves a login given as a decimal user id first, then as a name or e-mail through
// user_by_login. "42" finds user 42 when that id exists. "42abc" leaves end on 'a' and "0" gives
// id 0, so both fall through to the login lookup. A name made only of digits matching an existing
// id resolves to that id. On failure *error names the login.
bool find_user(Store *store, const std::string &login, UserRecord *user, std::string *error)
{
	char *end = nullptr;
	unsigned long id = strtoul(login.c_str(), &end, 10);
	// The whole text must be consumed by strtoul (*end is NUL), and the empty string is ruled out
	// first because strtoul would accept it as 0 with end at the terminator.
	if (!login.empty() && *end == '\0' && id > 0 && store->user_get(static_cast<uint32_t>(id), user))
		return true;
	if (store->user_by_login(login, user)) return true;
	*error = "no user " + login;
	return false;
}

// Accepts 1 to max bytes and refuses control bytes, DEL, '#' and '/'. Bytes of 0x80 and above
// pass, so UTF-8 text is allowed, but max counts bytes rather than characters. Refusing '#' keeps
// the name#id form that admin_main prints unambiguous.
bool plain_name(const std::string &text, size_t max)
{
	if (text.empty() || text.size() > max) return false;
	for (char c : text)
		if (static_cast<unsigned char>(c) < 0x20 || c == '#' || c == '/' || c == 0x7f) return false;
	return true;
}

} // namespace

// Checks the name and e-mail, hashes the password and lets the store assign the id. An empty hash
// means hashing failed, and user_add fails on a clash with an existing user, so both give the same
// error.
bool admin_user_add(Store *store, const std::string &name, const std::string &email,
                    const std::string &password, uint32_t *id, std::string *error)
{
	if (!plain_name(name, 31) || !plain_name(email, 255)) {
		*error = "a name of 1 to 31 characters and an e-mail are needed";
		return false;
	}
	// Length is counted in bytes, so eight multi-byte characters pass easily.
	if (password.size() < 8) {
		*error = "the password needs at least 8 characters";
		return false;
	}
	UserRecord user;
	user.name = name;
	user.email = email;
	user.password_hash = password_hash(password);
	if (user.password_hash.empty() || !store->user_add(&user)) {
		*error = "cannot add " + name + " (is the name or e-mail taken?)";
		return false;
	}
	if (id) *id = user.id;
	return true;
}

// The user is looked up before the password is checked, so an unknown login is reported even when
// the password is also too short.
bool admin_user_passwd(Store *store, const std::string &login, const std::string &password,
                       std::string *error)
{
	UserRecord user;
	if (!find_user(store, login, &user, error)) return false;
	if (password.size() < 8) {
		*error = "the password needs at least 8 characters";
		return false;
	}
	user.password_hash = password_hash(password);
	if (user.password_hash.empty() || !store->user_put(user)) {
		*error = "cannot store the password";
		return false;
	}
	// This runs only after the new hash is stored; if user_put fails, the old sessions stay valid.
	store->session_remove_user(user.id); // a new password ends every session
	return true;
}

// Both "on" and "off" first clear the secret. "off" therefore stores an empty secret and an empty
// digest list, dropping any earlier backup codes. "on" stores a fresh Base32 secret and the
// digests of ten new codes, and the plain codes reach the caller only through backup_codes.
bool admin_user_totp(Store *store, const std::string &login, bool enable, std::string *secret,
                     std::vector<std::string> *backup_codes, std::string *error)
{
	UserRecord user;
	if (!find_user(store, login, &user, error)) return false;
	std::vector<std::string> codes, digests;
	user.totp_secret.clear();
	if (enable) {
		unsigned char bytes[kTotpSecretBytes];
		// On a failed RAND_bytes nothing has been written yet, so the user keeps the earlier
		// second factor.
		if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
			*error = "no random bytes";
			return false;
		}
		user.totp_secret = base32_encode(std::string(reinterpret_cast<char *>(bytes), sizeof(bytes)));
		for (int i = 0; i < kBackupCodes; i++) {
			codes.push_back(random_token(kBackupCodeLength));
			digests.push_back(secret_digest(codes.back()));
		}
	}
	// The secret and the backup codes are two separate store writes, made in this order.
	if (!store->user_put(user) || !store->backup_codes_set(user.id, digests)) {
		*error = "cannot store the second factor";
		return false;
	}
	if (secret) *secret = user.totp_secret;
	if (backup_codes) *backup_codes = codes;
	return true;
}

bool admin_user_confirm(Store *store, const std::string &login, bool confirmed, std::string *error)
{
	UserRecord user;
	if (!find_user(store, login, &user, error)) return false;
	user.confirmed = confirmed;
	if (!store->user_put(user)) {
		*error = "cannot store the user";
		return false;
	}
	return true;
}

// An empty team clears team_id. An existing team, found by name, gives its stored id. An unknown
// name creates a team whose id is the name itself; for example "red" makes team id "red".
bool admin_user_team(Store *store, const std::string &login, const std::string &team, std::string *error)
{
	UserRecord user;
	if (!find_user(store, login, &user, error)) return false;
	std::string id;
	if (!team.empty() && !store->team_find(team, &id)) {
		if (!plain_name(team, 31)) {
			*error = "a team name has 1 to 31 characters";
			return false;
		}
		id = team;
		store->team_put(id, team);
	}
	user.team_id = id;
	if (!store->user_put(user)) {
		*error = "cannot store the user";
		return false;
	}
	return true;
}

// Adds or overwrites a host of owner_login. The mode must be "desktop" or "game". An empty peer id
// gets a random one of kPeerIdLength, and an empty name takes the peer id. A peer id already
// stored under another owner is refused, while the owner's own peer id is rewritten with the new
// fields.
bool admin_host_add(Store *store, const std::string &owner_login, const std::string &peer_id,
                    const std::string &name, const std::string &mode, bool is_public, std::string *peer_out,
                    std::string *error)
{
	UserRecord owner;
	if (!find_user(store, owner_login, &owner, error)) return false;
	if (mode != "desktop" && mode != "game") {
		*error = "the mode is desktop or game";
		return false;
	}
	HostRecord host;
	host.peer_id = peer_id.empty() ? random_token(kPeerIdLength) : peer_id;
	HostRecord existing;
	if (store->host_get(host.peer_id, &existing) && existing.owner != owner.id) {
		*error = "peer id " + host.peer_id + " belongs to another user";
		return false;
	}
	host.owner = owner.id;
	host.name = name.empty() ? host.peer_id : name;
	host.mode = mode;
	host.is_public = is_public;
	// The name goes through the same byte rules as user names, with up to 255 bytes, so a name
	// with '/' or '#' is refused after the mode and owner checks.
	if (!plain_name(host.name, 255) || !store->host_put(host)) {
		*error = "cannot store the host";
		return false;
	}
	if (peer_out) *peer_out = host.peer_id;
	return true;
}

bool admin_host_remove(Store *store, const std::string &peer_id, std::string *error)
{
	if (!store->host_remove(peer_id)) {
		*error = "no host " + peer_id;
		return false;
	}
	return true;
}

// A friendship is a pair of grants, one in each direction. Pending requests both ways are dropped
// first. Each grant is written with default permissions only when grant_get finds none, so adding
// an existing friendship keeps the permissions already set.
bool admin_friend_add(Store *store, const std::string &a, const std::string &b, std::string *error)
{
	UserRecord first, second;
	// When the first login fails, the second is not looked up, so *error names the first missing
	// user.
	if (!find_user(store, a, &first, error) || !find_user(store, b, &second, error)) return false;
	if (first.id == second.id) {
		*error = "a user cannot befriend itself";
		return false;
	}
	store->friend_request_remove(first.id, second.id);
	store->friend_request_remove(second.id, first.id);
	Grant existing;
	bool ok = (store->grant_get(first.id, second.id, &existing) ||
	           store->grant_put(first.id, second.id, Grant{})) &&
	          (store->grant_get(second.id, first.id, &existing) ||
	           store->grant_put(second.id, first.id, Grant{}));
	if (!ok) *error = "cannot store the friendship";
	return ok;
}

// friendship_remove decides what counts as friends; a false result gives the same message whether
// nothing or only one direction was stored.
bool admin_friend_remove(Store *store, const std::string &a, const std::string &b, std::string *error)
{
	UserRecord first, second;
	if (!find_user(store, a, &first, error) || !find_user(store, b, &second, error)) return false;
	if (!store->friendship_remove(first.id, second.id)) {
		*error = "they are not friends";
		return false;
	}
	return true;
}

namespace
{

void admin_usage()
{
	fprintf(stderr,
	        "administration (on the state folder's database):\n"
	        "  tovrin-service [--state DIR] user add NAME EMAIL      (password from standard input)\n"
	        "  tovrin-service [--state DIR] user passwd NAME         (password from standard input)\n"
	        "  tovrin-service [--state DIR] user totp NAME on|off    (prints the secret and backup "
	        "codes)\n"
	        "  tovrin-service [--state DIR] user confirm NAME yes|no\n"
	        "  tovrin-service [--state DIR] user team NAME TEAM      (\"\" leaves the team)\n"
	        "  tovrin-service [--state DIR] user session NAME        (prints a new session id)\n"
	        "  tovrin-service [--state DIR] host add OWNER NAME [desktop|game] [public] [PEER_ID]\n"
	        "  tovrin-service [--state DIR] host remove PEER_ID\n"
	        "  tovrin-service [--state DIR] host list\n"
	        "  tovrin-service [--state DIR] friend add|remove NAME NAME\n"
	        "  tovrin-service [--state DIR] image avatar|portrait|image KEY FILE\n"
	        "  tovrin-service [--state DIR] document errors|downtime FILE.json\n"
	        "  tovrin-service [--state DIR] build publish CHANNEL FILE.so [sign]\n");
}

// Reads a single line of at most 1099 bytes from standard input; anything longer is split and the
// rest stays unread. Trailing CR and LF are stripped, so "secret99\r\n" gives "secret99". End of
// input gives "", which the 8-byte minimum then refuses.
std::string read_password()
{
	char line[1100] = {};
	if (!fgets(line, sizeof(line), stdin)) return std::string();
	std::string text(line);
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.pop_back();
	return text;
}

// Reads in 64 KiB chunks until end of file or until at least 16 MiB are collected. The limit is
// checked before each append, so the result stays under 16 MiB plus 64 KiB. A short read ends the
// loop, and the function still returns true; it fails only when the file cannot be opened.
bool read_file(const char *path, std::string *out)
{
	FILE *file = fopen(path, "rb");
	if (!file) return false;
	char buffer[65536];
	size_t n;
	out->clear();
	while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0 && out->size() < 16 * 1024 * 1024)
		out->append(buffer, n);
	fclose(file);
	return true;
}

} // namespace

// argv holds the noun first, with the program name and options already removed. Returns 2 with the
// usage text for an unknown command or a wrong argument count, 1 with the error on standard error
// when the command fails, and 0 on success. The database is opened before the command is matched.
int admin_main(const std::string &db_path, int argc, char **argv)
{
	if (argc < 2) {
		admin_usage();
		return 2;
	}
	std::string error;
	std::unique_ptr<Store> store = store_open(db_path, &error);
	if (!store) {
		fprintf(stderr, "database: %s\n", error.c_str());
		return 1;
	}
	const std::string noun = argv[0], verb = argv[1];
	// A missing argument reads as "", which the host branch uses for its optional mode, "public"
	// and peer id slots.
	auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
	bool ok = false, known = true;
	if (noun == "user" && verb == "add" && argc == 4) {
		uint32_t id = 0;
		ok = admin_user_add(store.get(), arg(2), arg(3), read_password(), &id, &error);
		if (ok) printf("user %s#%u added\n", arg(2).c_str(), id);
	} else if (noun == "user" && verb == "passwd" && argc == 3) {
		ok = admin_user_passwd(store.get(), arg(2), read_password(), &error);
		if (ok) printf("password of %s set; its sessions ended\n", arg(2).c_str());
	} else if (noun == "user" && verb == "totp" && argc == 4 && (arg(3) == "on" || arg(3) == "off")) {
		std::string secret;
		std::vector<std::string> codes;
		ok = admin_user_totp(store.get(), arg(2), arg(3) == "on", &secret, &codes, &error);
		// The secret is non-empty only after "on", which picks the enabling printout over the
		// "off" message.
		if (ok && !secret.empty()) {
			printf("secret (Base32, for an authenticator app): %s\n", secret.c_str());
			printf("otpauth://totp/Tovrin:%s?secret=%s&issuer=Tovrin\n", arg(2).c_str(),
			       secret.c_str());
			printf("backup codes (each works once):\n");
			for (const std::string &code : codes)
				printf("  %s\n", code.c_str());
		} else if (ok) {
			printf("two-factor sign-in of %s is off\n", arg(2).c_str());
		}
	} else if (noun == "user" && verb == "confirm" && argc == 4) {
		// Any word except "no" confirms the user, so "yes", "y" and "true" all set confirmed.
		ok = admin_user_confirm(store.get(), arg(2), arg(3) != "no", &error);
	} else if (noun == "user" && verb == "team" && argc == 4) {
		ok = admin_user_team(store.get(), arg(2), arg(3), &error);
	} else if (noun == "user" && verb == "session" && argc == 3) {
		// Unlike the other user commands, this one looks the user up by login only, not by numeric
		// id. It makes a random peer id and session and stores only the session's digest, so the
		// printed session id cannot be shown again.
		UserRecord user;
		ok = store->user_by_login(arg(2), &user);
		std::string peer = random_token(kPeerIdLength), session = random_token(kSessionLength);
		// When the user is unknown, short-circuiting skips session_put and the error reads "no
		// user".
		ok = ok && store->session_put(secret_digest(session), SessionRecord{user.id, peer, 0});
		if (ok)
			printf("session_id %s\nhost_peer_id %s\n", session.c_str(), peer.c_str());
		else
			error = "no user " + arg(2);
	} else if (noun == "host" && verb == "add" && argc >= 4) {
		// Positions are OWNER NAME [mode] [public] [PEER_ID]. A peer id therefore needs the two
		// slots before it: "host add alice den game x pc1" adds a private game host pc1, since
		// only the exact word "public" sets is_public.
		std::string mode = argc > 4 ? arg(4) : "desktop", peer;
		ok = admin_host_add(store.get(), arg(2), arg(6), arg(3), mode, arg(5) == "public", &peer,
		                    &error);
		if (ok) printf("host %s (%s) added\n", arg(3).c_str(), peer.c_str());
	} else if (noun == "host" && verb == "remove" && argc == 3) {
		ok = admin_host_remove(store.get(), arg(2), &error);
	} else if (noun == "host" && verb == "list") {
		// host_list(0) is printed with each owner's name. A missing owner leaves owner.name empty
		// instead of failing the listing.
		for (const HostRecord &h : store->host_list(0)) {
			UserRecord owner;
			store->user_get(h.owner, &owner);
			printf("%-27s %-8s %-7s %s#%u %s%s\n", h.peer_id.c_str(), h.mode.c_str(),
			       h.online ? "online" : "offline", owner.name.c_str(), h.owner, h.name.c_str(),
			       h.is_public ? " (public)" : "");
		}
		ok = true;
	} else if (noun == "friend" && (verb == "add" || verb == "remove") && argc == 4) {
		ok = verb == "add" ? admin_friend_add(store.get(), arg(2), arg(3), &error)
		                   : admin_friend_remove(store.get(), arg(2), arg(3), &error);
	} else if (noun == "image" && argc == 4 &&
	           (verb == "avatar" || verb == "portrait" || verb == "image")) {
		std::string bytes;
		// The bytes are stored as read under the verb as kind and KEY as key; they are not checked
		// as an image here.
		ok = read_file(argv[3], &bytes) && store->blob_put(verb, arg(2), bytes);
		if (!ok) error = "cannot read or store " + arg(3);
	} else if (noun == "document" && argc == 3 && (verb == "errors" || verb == "downtime")) {
		std::string text;
		// The file must parse as JSON, but the stored blob is the original text, not a
		// re-serialised form.
		VYR_JSON *parsed = read_file(argv[2], &text) ? VYR_JSONParse(text.c_str()) : nullptr;
		ok = parsed && store->blob_put("document", verb, text);
		VYR_JSONDestroy(&parsed);
		if (!ok) error = "cannot read " + arg(2) + " as JSON, or store it";
	} else if (noun == "build" && verb == "publish" && (argc == 4 || argc == 5)) {
		// The builds root is the database's folder, for example "/srv/t/tovrin.db" gives "/srv/t".
		// A path without '/' gives "", which becomes ".".
		std::string root =
		        db_path.substr(0, db_path.rfind('/') == std::string::npos ? 0 : db_path.rfind('/'));
		BuildsPublishResult result =
		        builds_publish(root.empty() ? "." : root, arg(2), arg(3), arg(4) == "sign");
		ok = result.ok;
		error = result.error;
		if (ok)
			printf("published %s (%s) on %s\n", result.so_name.c_str(), result.hash.c_str(),
			       arg(2).c_str());
	} else {
		known = false;
	}
	if (!known) {
		admin_usage();
		return 2;
	}
	if (!ok) {
		fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	return 0;
}

} // namespace service
