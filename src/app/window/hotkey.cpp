// Hotkeys: the default table, hotkey.json, the scancode lookup and the description for the UI.
#include "hotkey.h"

#include "config.h"

#include <vyr/files.h>
#include <vyr/memory.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tovrin::app
{

// Indexed by hotkey id; slot 0 is a placeholder. Entries with key 0 or mod 0 are never entered in
// the lookup by hotkeys_build, and neither are those flagged global.
const Hotkey kDefaultHotkeys[kHotkeyCount] = {
        {"", 0, 0, 0},
        {"disconnect", 53, kModCtrl | kModAlt, 0},
        {"window_mode", 26, kModCtrl | kModShift, 0},
        {"menu", 16, kModCtrl | kModShift, 0},
        {"chat", 6, kModCtrl | kModShift, 0},
        {"immersive", 12, kModCtrl | kModShift, 0},
        {"ignore", 0, 0, 0},
        {"accept_all", 58, kModCtrl, 1},
        {"kick_all", 60, kModCtrl, 1},
        {"detach", 29, kModCtrl | kModAlt, 0},
        {"display", 7, kModCtrl | kModShift, 0},
        {"sas", 77, kModCtrl | kModAlt, 0},
        {"screen", 22, kModCtrl | kModShift, 0},
};

namespace
{

std::string hotkey_path(const char *dir)
{
	return std::string(dir) + "/" + kHotkeyFileName;
}

// The record of hotkey h from its hotkey.json member, or false when the member is damaged.
bool read_member(const VYR_JSON *root, int32_t h, Hotkey *out)
{
	const VYR_JSON *member = VYR_JSONObjGetItem(root, kDefaultHotkeys[h].name);
	Hotkey record = {};
	snprintf(record.name, sizeof record.name, "%s", kDefaultHotkeys[h].name);
	if (!VYR_JSONGetInt(VYR_JSONObjGetItem(member, "key"), &record.key)) return false;
	if (!VYR_JSONGetInt(VYR_JSONObjGetItem(member, "mod"), &record.mod)) return false;
	if (!VYR_JSONGetBool(VYR_JSONObjGetItem(member, "global"), &record.global)) return false;
	*out = record;
	return true;
}

} // namespace

void hotkeys_restore_defaults(Hotkey *table)
{
	memcpy(table, kDefaultHotkeys, sizeof(kDefaultHotkeys));
}

// With no readable file the defaults are used and written out, so the file exists next time.
// Otherwise each damaged member falls back to its own default alone.
void hotkeys_load(const char *dir, Hotkey *table)
{
	VYR_JSON *root = dir ? VYR_JSONReadFile(hotkey_path(dir).c_str()) : nullptr;
	if (!root) {
		hotkeys_restore_defaults(table);
		if (dir) hotkeys_save(dir, table);
		return;
	}
	table[0] = kDefaultHotkeys[0];
	for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++)
		if (!read_member(root, h, &table[h])) table[h] = kDefaultHotkeys[h];
	VYR_JSONDestroy(&root);
}

// Slot 0 is never saved. Members are keyed by the default names that read_member looks up.
bool hotkeys_save(const char *dir, const Hotkey *table)
{
	VYR_JSON *root = VYR_JSONCreateObject();
	for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++) {
		VYR_JSON *member = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(member, "key", VYR_JSONCreateInt(table[h].key));
		VYR_JSONObjSetItem(member, "mod", VYR_JSONCreateInt(table[h].mod));
		VYR_JSONObjSetItem(member, "global", VYR_JSONCreateBool(table[h].global));
		VYR_JSONObjSetItem(root, kDefaultHotkeys[h].name, member);
	}
	char *text = VYR_JSONSerialize(root);
	VYR_JSONDestroy(&root);
	bool ok = config_write_file(dir, kHotkeyFileName, text, strlen(text));
	VYR_Free(text);
	return ok;
}

void hotkeys_build(const Hotkey *table, HotkeyLookup *lookup, const char *save_dir)
{
	// Zeroing makes every mask 0, which hotkey_match reads as no hotkey.
	memset(lookup, 0, sizeof(*lookup));
	for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++) {
		const Hotkey &hotkey = table[h];
		// Global hotkeys have no effect on this platform; key 0 is SDL's unknown key.
		if (hotkey.global || hotkey.key <= 0 || hotkey.key >= kHotkeyScancodes || hotkey.mod == 0)
			continue;
		HotkeyEntry &entry = lookup->keys[hotkey.key];
		if (entry.mask[h - 1] != 0) continue;
		entry.mask[h - 1] = hotkey.mod;
		// Counts how many hotkeys share this scancode. hotkey_match uses zero to return early.
		entry.present++;
	}
	if (save_dir) hotkeys_save(save_dir, table);
}

// Returns 0 without some modifier in kModAny. Otherwise it returns the lowest id whose whole mask
// is held; extra modifiers are allowed. Example: with Ctrl on one id and Ctrl+Shift on a higher id
// for the same key, pressing Ctrl+Shift returns the lower id.
int32_t hotkey_match(const HotkeyLookup *lookup, int32_t scancode, int32_t mod)
{
	if (scancode < 0 || scancode >= kHotkeyScancodes || (mod & kModAny) == 0) return 0;
	const HotkeyEntry &entry = lookup->keys[scancode];
	if (entry.present == 0) return 0;
	for (int32_t h = kHotkeyFirst; h <= kHotkeyLast; h++) {
		int32_t mask = entry.mask[h - 1];
		if (mask != 0 && (mask & mod) == mask) return h;
	}
	return 0;
}

void hotkey_describe(int32_t key, int32_t mod, char *buffer, size_t size)
{
	if (size == 0) return;
	buffer[0] = '\0';
	// A part that would not fit whole is dropped, so the buffer always stays terminated.
	auto append = [&](const char *part) {
		size_t used = strlen(buffer);
		size_t length = strlen(part);
		if (used + length < size) memcpy(buffer + used, part, length + 1);
	};
	if (mod & 0xC00) append("Win+");
	if (mod & 0xC0) append("Ctrl+");
	if (mod & 0x300) append("Alt+");
	if (mod & 0x3) append("Shift+");
	// A key out of range leaves only the modifiers, such as "Ctrl+Shift+".
	if (key > 0 && key < SDL_NUM_SCANCODES) append(SDL_GetScancodeName(static_cast<SDL_Scancode>(key)));
}

} // namespace tovrin::app
