// The host's session from the service's seed file: the "session_id" of the user with that name.
#pragma once

#include <string>

namespace tovrin_host
{

// False with a message in *error when the file cannot be read, is not a seed file, or has no
// such user; the message never carries a session id.
bool session_from_seed(const std::string &path, const std::string &user, std::string *session,
                       std::string *error);

} // namespace tovrin_host
