// The host's session from the service's seed file: the "session_id" of the user with that name, or,
// when the seed holds none for that user, the one the service made for the user's "peer_id" in
// sessions.json of its state folder.
#pragma once

#include <string>

namespace tovrin_host
{

// state_dir: the service's state folder; empty means the seed file's folder (as the service does).
// False with a message in *error when the file cannot be read, is not a seed file, or has no such
// user or session; the message never carries a session id.
bool session_from_seed(const std::string &path, const std::string &user, const std::string &state_dir,
                       std::string *session, std::string *error);

} // namespace tovrin_host
