/*
 * Looks the host's session up in the service's seed JSON: the user's own session_id when
 * non-empty, otherwise the id stored under the user's peer_id in sessions.json, read by
 * generated_session from the state folder or the seed's folder.
 */
#include "seed.h"

#include <vyr/json.h>

namespace tovrin_host
{

namespace
{

// The session the service generated for peer in <state_dir>/sessions.json, if any.
bool generated_session(const std::string &state_dir, const char *peer, std::string *session)
{
	VYR_JSON *known = VYR_JSONReadFile((state_dir + "/sessions.json").c_str());
	char id[256];
	// A missing file, a missing peer key or an empty string all count as not found, leaving
	// *session unchanged.
	bool found = known && VYR_JSONGetString(VYR_JSONObjGetItem(known, peer), id, sizeof id) && *id;
	if (found) *session = id;
	VYR_JSONDestroy(&known);
	return found;
}

} // namespace

bool session_from_seed(const std::string &path, const std::string &user, const std::string &state_dir,
                       std::string *session, std::string *error)
{
	VYR_JSON *root = VYR_JSONReadFile(path.c_str());
	if (!root) {
		*error = path + ": not readable as JSON";
		return false;
	}
	const VYR_JSON *users = VYR_JSONObjGetItem(root, "users");
	const int32_t count = users ? VYR_JSONLength(users) : 0;
	bool found = false;
	// Only the first entry with a matching name is used; setting found ends the loop after it.
	for (int32_t i = 0; i < count && !found; i++) {
		const VYR_JSON *entry = VYR_JSONArrayGetItem(users, i);
		char name[256], id[256];
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(entry, "name"), name, sizeof name) || user != name)
			continue;
		found = true;
		if (VYR_JSONGetString(VYR_JSONObjGetItem(entry, "session_id"), id, sizeof id) && *id) {
			*session = id;
			continue;
		}
		const size_t slash = path.rfind('/');
		// With no state folder the seed's own folder is used, for example "seeds/demo.json" gives
		// "seeds" and a bare "demo.json" gives ".".
		const std::string folder = !state_dir.empty()           ? state_dir
		                           : slash == std::string::npos ? "."
		                                                        : path.substr(0, slash);
		char peer[256];
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(entry, "peer_id"), peer, sizeof peer) ||
		    !generated_session(folder, peer, session)) {
			*error = path;
			error->append(": user \"").append(user).append("\" has no session_id, nor one in ");
			error->append(folder).append("/sessions.json");
			VYR_JSONDestroy(&root);
			return false;
		}
	}
	VYR_JSONDestroy(&root);
	if (!found) {
		*error = path;
		error->append(": no user \"").append(user).append("\"");
	}
	return found;
}

} // namespace tovrin_host
