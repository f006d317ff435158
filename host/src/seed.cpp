#include "seed.h"

#include <vyr/json.h>

namespace tovrin_host
{

bool session_from_seed(const std::string &path, const std::string &user, std::string *session,
                       std::string *error)
{
	VYR_JSON *root = VYR_JSONReadFile(path.c_str());
	if (!root) {
		*error = path + ": not readable as JSON";
		return false;
	}
	const VYR_JSON *users = VYR_JSONObjGetItem(root, "users");
	const int32_t count = users ? VYR_JSONLength(users) : 0;
	bool found = false;
	for (int32_t i = 0; i < count && !found; i++) {
		const VYR_JSON *entry = VYR_JSONArrayGetItem(users, i);
		char name[256], id[256];
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(entry, "name"), name, sizeof name) || user != name)
			continue;
		if (!VYR_JSONGetString(VYR_JSONObjGetItem(entry, "session_id"), id, sizeof id) || !*id) {
			*error = path;
			error->append(": user \"").append(user).append("\" has no session_id");
			VYR_JSONDestroy(&root);
			return false;
		}
		*session = id;
		found = true;
	}
	VYR_JSONDestroy(&root);
	if (!found) {
		*error = path;
		error->append(": no user \"").append(user).append("\"");
	}
	return found;
}

} // namespace tovrin_host
