// The service's user store, read from the seed file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace service
{

struct User {
	std::string name;
	uint32_t user_id = 0;
	std::string session_id; // secret: compared, never logged
	std::string peer_id;
	std::string external_id;
	bool confirmed = true;
	bool restricted = false; // allowed_peers was given
	std::vector<std::string> allowed_peers;
};

struct UserStore {
	std::vector<User> users;

	// The user whose session id equals the given one (compared in constant time), or null.
	const User *by_session(const char *session_id) const;
	const User *by_peer(const std::string &peer_id) const;
};

// false with a reason when the file is missing or malformed; duplicate session or peer ids are
// refused because they would make routing ambiguous.
// sessions_optional: a user may leave "session_id" out; sessions_fill gives it one.
bool seed_load(const char *path, UserStore *store, std::string *error, bool sessions_optional = false);
bool seed_parse(const char *text, UserStore *store, std::string *error, bool sessions_optional = false);

// Gives every user without a session id the one kept for its peer id in the file at path, or a
// new random one that is added to the file (created private). generated gets the users' names.
bool sessions_fill(const std::string &path, UserStore *store, std::vector<std::string> *generated,
                   std::string *error);

} // namespace service
