// hotkey.json: any file gives thirteen records with the default names, a lookup table that only
// ever answers a hotkey from 1 to 12, and descriptions that fit their buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hotkey.h"

namespace
{

using namespace tovrin::app;

const char *scratch_dir()
{
	static std::string dir = [] {
		char pattern[] = "/tmp/hotkey-fuzz-XXXXXX";
		const char *made = mkdtemp(pattern);
		return std::string(made ? made : "/tmp");
	}();
	return dir.c_str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string path = std::string(scratch_dir()) + "/" + kHotkeyFileName;
	FILE *file = fopen(path.c_str(), "wb");
	if (!file) return 0;
	fwrite(data, 1, size, file);
	fclose(file);

	Hotkey table[kHotkeyCount];
	hotkeys_load(scratch_dir(), table);
	for (int32_t h = 0; h < kHotkeyCount; h++)
		if (strcmp(table[h].name, kDefaultHotkeys[h].name) != 0) __builtin_trap();

	HotkeyLookup lookup;
	hotkeys_build(table, &lookup, nullptr);
	for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++) {
		int32_t found = hotkey_match(&lookup, table[h].key, table[h].mod);
		if (found < 0 || found > kHotkeyLast) __builtin_trap();
		// A hotkey that can trigger is found on its own key, as itself or a lower number.
		const Hotkey &k = table[h];
		bool entered = !k.global && k.key > 0 && k.key < kHotkeyScancodes && k.mod != 0;
		if (entered && found > h) __builtin_trap();
		char text[24];
		hotkey_describe(table[h].key, table[h].mod, text, sizeof text);
		if (strnlen(text, sizeof text) >= sizeof text) __builtin_trap();
	}
	return 0;
}
