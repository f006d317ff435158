// Seed file parsing and user lookup.
#include "seed.h"

#include "private_files.h"

#include <cstdio>
#include <cstring>
#include <openssl/rand.h>
#include <set>
#include <vyr/files.h>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace service
{
namespace
{

// A buffer of 65 bytes holds 64 characters and the terminator.
constexpr size_t kIdBytes = 65; // session and peer ids of at most 64 characters

// Every byte of the stored secret is compared whatever the position of the first mismatch, so the
// time depends on the stored length only. A length difference sets diff at the start: for stored
// "abc" and given "ab" the lengths already differ, and 'c' is compared against 0.
bool equal_secret(const std::string &stored, const char *given)
{
	size_t given_length = strlen(given);
	unsigned char diff = stored.size() == given_length ? 0 : 1;
	for (size_t i = 0; i < stored.size(); i++)
		diff |= static_cast<unsigned char>(stored[i] ^ (i < given_length ? given[i] : 0));
	return diff == 0;
}

// capacity counts the terminator: with capacity 32 a value of 31 characters passes and one of 32
// fails the length check. A missing key succeeds, leaving out untouched, unless the field is
// required.
bool text_field(const VYR_JSON *object, const char *key, size_t capacity, std::string *out, bool required)
{
	std::string buffer(capacity + 1, '\0');
	const VYR_JSON *item = VYR_JSONObjGetItem(object, key);
	if (!item) return !required;
	if (!VYR_JSONGetString(item, buffer.data(), buffer.size())) return false;
	buffer.resize(strlen(buffer.c_str()));
	if (buffer.size() >= capacity) return false; // too long to be a valid id
	*out = buffer;
	return true;
}

} // namespace

// The loop does not stop at a match, so all users are compared and the time does not reveal which
// one matched; the first match is returned.
const User *UserStore::by_session(const char *session_id) const
{
	const User *found = nullptr;
	for (const User &user : users)
		if (equal_secret(user.session_id, session_id) && !found) found = &user;
	return found;
}

const User *UserStore::by_peer(const std::string &peer_id) const
{
	for (const User &user : users)
		if (user.peer_id == peer_id) return &user;
	return nullptr;
}

bool seed_parse(const char *text, UserStore *store, std::string *error, bool sessions_optional)
{
	// The store is cleared first and again on any failure, so it never holds part of a seed.
	store->users.clear();
	VYR_JSON *root = VYR_JSONParse(text);
	const VYR_JSON *list = VYR_JSONObjGetItem(root, "users");
	int32_t count = VYR_JSONLength(list);
	// Besides a non-empty "users" array, its first element must be readable.
	bool ok = list && count > 0 && VYR_JSONArrayGetItem(list, 0);
	if (!ok) *error = "the seed needs a \"users\" array with at least one user";
	std::set<std::string> sessions, peers;
	for (int32_t i = 0; ok && i < count; i++) {
		const VYR_JSON *item = VYR_JSONArrayGetItem(list, i);
		User user;
		int32_t user_id = 0;
		// user_id must be a positive integer. A "session_id" key that is present but empty is
		// refused even when sessions are optional.
		ok = text_field(item, "name", 32, &user.name, true) &&
		     text_field(item, "session_id", kIdBytes, &user.session_id, !sessions_optional) &&
		     text_field(item, "peer_id", 32, &user.peer_id, true) &&
		     text_field(item, "external_id", 64, &user.external_id, false) &&
		     VYR_JSONGetInt(VYR_JSONObjGetItem(item, "user_id"), &user_id) && user_id > 0 &&
		     (!user.session_id.empty() || !VYR_JSONObjGetItem(item, "session_id")) &&
		     !user.peer_id.empty();
		if (ok) {
			user.user_id = static_cast<uint32_t>(user_id);
			uint8_t confirmed = 1;
			const VYR_JSON *flag = VYR_JSONObjGetItem(item, "confirmed");
			ok = !flag || VYR_JSONGetBool(flag, &confirmed);
			user.confirmed = confirmed != 0;
			const VYR_JSON *allowed = VYR_JSONObjGetItem(item, "allowed_peers");
			// Any "allowed_peers" key restricts the user, an empty array included.
			user.restricted = allowed != nullptr;
			for (int32_t j = 0; ok && allowed && j < VYR_JSONLength(allowed); j++) {
				char peer[33] = {};
				ok = VYR_JSONGetString(VYR_JSONArrayGetItem(allowed, j), peer, sizeof(peer));
				user.allowed_peers.emplace_back(peer);
			}
		}
		if (!ok) {
			*error = "user " + std::to_string(i) + " is incomplete or has a wrong type";
		} else if ((!user.session_id.empty() && !sessions.insert(user.session_id).second) ||
		           !peers.insert(user.peer_id).second) {
			ok = false;
			*error = "user " + std::to_string(i) + " repeats a session id or peer id";
		} else {
			store->users.push_back(user);
		}
	}
	VYR_JSONDestroy(&root);
	if (!ok) store->users.clear();
	return ok;
}

bool seed_load(const char *path, UserStore *store, std::string *error, bool sessions_optional)
{
	size_t size = 0;
	char *text = static_cast<char *>(VYR_ReadFile(path, &size));
	if (!text) {
		*error = "cannot read the seed file";
		return false;
	}
	bool ok = seed_parse(text, store, error, sessions_optional);
	VYR_Free(text);
	return ok;
}

// A missing file starts from an empty object. A file that is not JSON is refused rather than
// overwritten, since overwriting it would lose the ids already handed out.
bool sessions_fill(const std::string &path, UserStore *store, std::vector<std::string> *generated,
                   std::string *error)
{
	size_t size = 0;
	char *text = static_cast<char *>(VYR_ReadFile(path.c_str(), &size));
	VYR_JSON *known = text ? VYR_JSONParse(text) : nullptr;
	VYR_Free(text);
	if (text && !known) {
		*error = path + " is not valid JSON";
		return false;
	}
	if (!known) known = VYR_JSONCreateObject();
	for (User &user : store->users) {
		if (!user.session_id.empty()) continue;
		char stored[kIdBytes] = {};
		// The kept id is looked up by peer id; an empty stored string counts as none.
		if (VYR_JSONGetString(VYR_JSONObjGetItem(known, user.peer_id.c_str()), stored,
		                      sizeof(stored)) &&
		    stored[0]) {
			user.session_id = stored;
			continue;
		}
		// 16 random bytes become 32 lowercase hex characters.
		unsigned char bytes[16];
		if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
			*error = "no random bytes for a session id";
			VYR_JSONDestroy(&known);
			return false;
		}
		char hex[33] = {};
		for (size_t i = 0; i < sizeof(bytes); i++)
			snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
		user.session_id = hex;
		VYR_JSONObjSetItem(known, user.peer_id.c_str(), VYR_JSONCreateString(hex));
		generated->push_back(user.name);
	}
	bool ok = true;
	// The file is rewritten only when a new id was made.
	if (!generated->empty()) {
		char *out = VYR_JSONSerialize(known);
		ok = out && write_private(path, std::string(out) + "\n");
		VYR_Free(out);
		if (!ok) *error = "cannot write " + path;
	}
	VYR_JSONDestroy(&known);
	return ok;
}

} // namespace service
