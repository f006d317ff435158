// Hotkeys (keyboard shortcuts the application keeps for itself, hotkey.json) and gamepad
// remapping (per controller model: buttons and axes renumbered, axes reversed, gpmap.json).
//
// Index: hotkey records and defaults, lookup table, hotkey.json, gamepad remap entries,
// gpmap.json, per-instance gamepad state, controller list.
//
// Threads: everything here runs on the caller's thread. GamepadState guards its map copy with its
// own mutex, so the user interface may install a map while the main thread remaps.
#pragma once

#include <vyr/containers.h>
#include <vyr/json.h>
#include <vyr/thread.h>

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// ---------------------------------------------------------------------------------------------
// Hotkeys

struct Hotkey {
	char name[16];
	int32_t key;    // SDL scancode, 0: none
	int32_t mod;    // SDL key-modifier mask
	uint8_t global; // global hotkeys have no effect on this platform
};
static_assert(sizeof(Hotkey) == 28, "Hotkey layout");
static_assert(offsetof(Hotkey, key) == 16, "Hotkey layout");

// Record 0 stays empty; 1 to 12 are the hotkeys, numbered by position.
constexpr int32_t kHotkeyCount = 13;
constexpr int32_t kHotkeyFirst = 1;
constexpr int32_t kHotkeyLast = 12;

enum : int32_t {
	kHotkeyDisconnect = 1,
	kHotkeyWindowMode = 2,
	kHotkeyMenu = 3,
	kHotkeyChat = 4,
	kHotkeyImmersive = 5,
	kHotkeyIgnore = 6,
	kHotkeyAcceptAll = 7,
	kHotkeyKickAll = 8,
	kHotkeyDetach = 9,
	kHotkeyDisplay = 10,
	kHotkeySas = 11,
	kHotkeyScreen = 12,
};

// Left-hand SDL modifier bits, as the defaults use them.
enum : int32_t {
	kModShift = 0x1,
	kModCtrl = 0x40,
	kModAlt = 0x100,
	// Shift, Ctrl, Alt or GUI on either side: a key down with none of them is never a hotkey
	kModAny = 0xFC3,
};

extern const Hotkey kDefaultHotkeys[kHotkeyCount];

constexpr const char *kHotkeyFileName = "hotkey.json";

// Lookup by scancode (0 to 255): how many hotkeys sit on the key and the modifier mask that each
// hotkey 1 to 12 needs there (mask[h - 1], 0 when h is not on this key).
constexpr int32_t kHotkeyScancodes = 256;
struct HotkeyEntry {
	int32_t present;
	int32_t mask[kHotkeyLast];
};
static_assert(sizeof(HotkeyEntry) == 52, "HotkeyEntry layout");
struct HotkeyLookup {
	HotkeyEntry keys[kHotkeyScancodes];
};

// Copies the default table over records 0 to 12.
void hotkeys_restore_defaults(Hotkey *table);

// Fills the 13 records from hotkey.json of the data directory; a damaged member gives that
// hotkey's default, a missing or unreadable file all defaults (and the file is written).
void hotkeys_load(const char *dir, Hotkey *table);

// Writes hotkey.json from records 1 to 12 (names are the default names). False on failure.
bool hotkeys_save(const char *dir, const Hotkey *table);

// Rebuilds the lookup table from the records; with a data directory also saves hotkey.json.
void hotkeys_build(const Hotkey *table, HotkeyLookup *lookup, const char *save_dir);

// The hotkey (1 to 12) that a key down of scancode with modifier state mod triggers, or 0.
int32_t hotkey_match(const HotkeyLookup *lookup, int32_t scancode, int32_t mod);

// The hotkey as text for the user interface ("Ctrl+Alt+`"); parts that do not fit are left out.
void hotkey_describe(int32_t key, int32_t mod, char *buffer, size_t size);

// ---------------------------------------------------------------------------------------------
// Gamepad remapping

constexpr int32_t kRemapButtons = 15;
constexpr int32_t kRemapAxes = 6;

// One controller model's map: sent button = button[raw], sent axis = axis[raw], and the value of a
// sent axis a is negated when reverse[a] is set.
struct GamepadRemap {
	int32_t button[kRemapButtons];
	int32_t axis[kRemapAxes];
	uint8_t reverse[kRemapAxes];
};
static_assert(sizeof(GamepadRemap) == 92, "GamepadRemap layout");
static_assert(offsetof(GamepadRemap, reverse) == 84, "GamepadRemap layout");

constexpr const char *kGamepadMapFileName = "gpmap.json";

void gpmap_identity(GamepadRemap *entry);

// The entry for a controller name from the gamepad map (an object of controller names); the
// identity when the member, "button" (15 integers) or "axis" (6 integers) is missing or damaged,
// or when a number is outside SDL's game-controller buttons or axes. "reverse" is optional and
// read up to its first missing boolean.
void gpmap_remap_entry(const VYR_JSON *map, const char *name, GamepadRemap *out);

// The button to send for SDL's raw button: the map's when raw is one of the first 15 buttons,
// else raw itself.
int32_t gpmap_button(const GamepadRemap *entry, int32_t raw);

// The axis to send for SDL's raw axis, with the value to send (negated and limited to 32767 when
// the sent axis is reversed).
int32_t gpmap_axis(const GamepadRemap *entry, int32_t raw, int16_t value, int16_t *out_value);

// Sets (adds or replaces) the member of a controller name to the entry's three arrays.
void gpmap_set_entry(VYR_JSON *map, const char *name, const GamepadRemap *entry);

// gpmap.json of the data directory, or an empty object when it is missing or not an object.
VYR_JSON *gpmap_load(const char *dir);
bool gpmap_save(const char *dir, const VYR_JSON *map);

// ---------------------------------------------------------------------------------------------
// Per-instance gamepad state (lives in the window context).

struct GamepadState {
	VYR_Mutex *mutex;    // guards map and changed
	VYR_Hash *seen;      // controller instance ids with an entry
	VYR_JSON *map;       // the window context's copy of the gamepad map
	GamepadRemap *remap; // indexed by instance id
	uint32_t remap_length;
	uint8_t changed; // a controller came or went, or a new map was installed
};

void gpmap_state_init(GamepadState *state);
void gpmap_state_destroy(GamepadState *state);

// Replaces the state's copy of the map with a duplicate of map and sets the changed mark.
void gpmap_state_install(GamepadState *state, const VYR_JSON *map);

// Sets the changed mark (a controller was added or removed).
void gpmap_state_mark_changed(GamepadState *state);

// The remap entry of a controller instance, computed from the map the first time the instance is
// seen after a change; name may be null (identity). Valid until the next call.
const GamepadRemap *gpmap_state_entry(GamepadState *state, int32_t instance_id, const char *name);

// ---------------------------------------------------------------------------------------------
// Controller list for the settings page.

struct ControllerListEntry {
	char name[128];
	int32_t device_index;
};

// Game controllers known to SDL, in joystick index order, at most capacity; returns the count.
int32_t gpmap_list_controllers(ControllerListEntry *entries, int32_t capacity);

} // namespace tovrin::app
