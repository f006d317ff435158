// Launch arguments and links: the overrides text fits its buffer and collects back to itself, and
// a link or hand-off changes nothing but the session keys, whatever separators it hides.
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"

#include <vyr/memory.h>

namespace
{

using namespace tovrin::app;

bool link_key(const std::string &key, bool at_start)
{
	return key == "peer_id" || key == "host_secret" || key == "connection_name" || key == "app_silent" ||
	       (at_start && key == "session_id");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) return 0;
	bool at_start = data[0] & 1;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

	char overrides[kOverridesBytes];
	config_launch_overrides(text.c_str(), overrides);
	size_t length = strnlen(overrides, sizeof overrides);
	if (length > kOverridesMax) __builtin_trap();
	// Well inside the limit no item was cut, so collecting the overrides again gives them back.
	if (length + 256 < kOverridesMax) {
		Settings scratch = {};
		char *again = config_load(nullptr, overrides, &scratch,
		                          kConfigFromText | kConfigSessionKeys | kConfigCollect);
		if (strcmp(again, overrides) != 0) __builtin_trap();
		VYR_Free(again);
	}

	// Only allowed keys survive the filter.
	std::string filtered(text.size() + 1, '\0');
	config_filter_link(text.c_str(), at_start, filtered.data(), filtered.size());
	Settings scratch = {};
	char *kept = config_load(nullptr, filtered.c_str(), &scratch,
	                         kConfigFromText | kConfigSessionKeys | kConfigCollect);
	for (char *item = strtok(kept, ":"); item; item = strtok(nullptr, ":")) {
		std::string key(item, strcspn(item, "="));
		if (!link_key(key, at_start)) __builtin_trap();
	}
	VYR_Free(kept);

	// Applied to a record, a link leaves every other setting as it was.
	Settings before;
	config_defaults(&before);
	Settings after = before;
	config_apply_link(text.c_str(), &after, at_start);
	memcpy(after.peer_id, before.peer_id, sizeof before.peer_id);
	memcpy(after.connection_name, before.connection_name, sizeof before.connection_name);
	memcpy(after.client.secret, before.client.secret, sizeof before.client.secret);
	after.app_silent = before.app_silent;
	if (at_start) memcpy(after.session_id, before.session_id, sizeof before.session_id);
	if (memcmp(&before, &after, sizeof before) != 0) __builtin_trap();
	return 0;
}
