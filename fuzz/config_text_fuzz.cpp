// The settings parser: any text leaves every text field terminated, collects at most 2047
// characters, and a record it produced survives config.txt unchanged once empty texts have taken
// their defaults.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"

#include <vyr/memory.h>

namespace
{

using namespace tovrin::app;

// A private folder for config.txt, made once per process.
const char *scratch_dir()
{
	static std::string dir = [] {
		char pattern[] = "/tmp/config-fuzz-XXXXXX";
		const char *made = mkdtemp(pattern);
		return std::string(made ? made : "/tmp");
	}();
	return dir.c_str();
}

void check_terminated(const Settings &s)
{
	size_t count = 0;
	const SettingDesc *table = config_table(&count);
	for (size_t i = 0; i < count; i++) {
		const SettingDesc &row = table[i];
		if (row.type != SettingType::Text) continue;
		for (uint32_t entry = 0; entry <= row.twice; entry++) {
			const char *text =
			        reinterpret_cast<const char *>(&s) + row.offset + entry * row.stride;
			if (strnlen(text, row.size) >= row.size) __builtin_trap();
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) return 0;
	static const uint32_t kFlags[] = {
	        kConfigFromText | kConfigSessionKeys | kConfigCollect,                   // launch arguments
	        kConfigFromText | kConfigDefaults | kConfigSessionKeys,                  // like config.txt
	        kConfigFromText | kConfigSessionKeys,                                    // links
	        kConfigFromText,                                                         // overrides
	        kConfigFromText | kConfigDefaults | kConfigSessionKeys | kConfigCollect, // everything
	};
	uint32_t flags = kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])];
	bool round_trip = (data[0] & 0x80) != 0;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

	Settings settings;
	config_defaults(&settings);
	char *collected = config_load(nullptr, text.c_str(), &settings, flags);
	if ((collected != nullptr) != ((flags & kConfigCollect) != 0)) __builtin_trap();
	if (collected && strnlen(collected, kOverridesBytes) > kOverridesMax) __builtin_trap();
	VYR_Free(collected);
	check_terminated(settings);

	if (round_trip) {
		config_save(scratch_dir(), &settings, true);
		Settings loaded;
		config_load(scratch_dir(), nullptr, &loaded, kConfigFromFile | kConfigDefaults);
		// Session keys are never written.
		memcpy(loaded.peer_id, settings.peer_id, sizeof settings.peer_id);
		memcpy(loaded.session_id, settings.session_id, sizeof settings.session_id);
		memcpy(loaded.connection_name, settings.connection_name, sizeof settings.connection_name);
		memcpy(loaded.client.secret, settings.client.secret, sizeof settings.client.secret);
		// Compare field by field through the table: padding and non-settings may differ.
		size_t count = 0;
		const SettingDesc *table = config_table(&count);
		for (size_t i = 0; i < count; i++) {
			const SettingDesc &row = table[i];
			if (!row.stored) continue;
			for (uint32_t entry = 0; entry <= row.twice; entry++) {
				size_t at = row.offset + entry * row.stride;
				const char *a = reinterpret_cast<const char *>(&settings) + at;
				const char *b = reinterpret_cast<const char *>(&loaded) + at;
				bool same = row.type == SettingType::Text ? strncmp(a, b, row.size) == 0
				                                          : memcmp(a, b, row.size) == 0;
				if (!same) __builtin_trap();
			}
		}
	}
	return 0;
}
