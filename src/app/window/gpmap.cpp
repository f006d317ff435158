// Gamepad remapping: gpmap.json, the per-model remap entries and the per-instance table.
#include "hotkey.h"

#include "config.h"

#include <vyr/lock.h>
#include <vyr/memory.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tovrin::app
{

namespace
{

// Instance ids grow by one with every plug; beyond this the identity is used instead of a table
// that large.
constexpr int32_t kMaxInstanceId = 65536;

// Each button and axis maps to its own index; reverse stays false from the zeroing. Built at
// compile time into kIdentity.
constexpr GamepadRemap identity_remap()
{
	GamepadRemap entry = {};
	for (int32_t i = 0; i < kRemapButtons; i++)
		entry.button[i] = i;
	for (int32_t i = 0; i < kRemapAxes; i++)
		entry.axis[i] = i;
	return entry;
}
constexpr GamepadRemap kIdentity = identity_remap();

// Values of a JSON array of integers, each within [0, limit).
bool read_numbers(const VYR_JSON *array, int32_t count, int32_t limit, int32_t *out)
{
	// Needs exactly count readable integers. A short, absent or non-integer array fails, extra
	// items are ignored, and out may be partly written on failure.
	for (int32_t i = 0; i < count; i++) {
		int32_t value;
		if (!VYR_JSONGetInt(VYR_JSONArrayGetItem(array, i), &value)) return false;
		if (value < 0 || value >= limit) return false;
		out[i] = value;
	}
	return true;
}

std::string map_path(const char *dir)
{
	return std::string(dir) + "/" + kGamepadMapFileName;
}

bool is_object(const VYR_JSON *value)
{
	// Tells an object from other JSON by the first character of its serialized text.
	char *text = VYR_JSONSerialize(value);
	bool object = text && text[0] == '{';
	VYR_Free(text);
	return object;
}

} // namespace

void gpmap_identity(GamepadRemap *entry)
{
	*entry = kIdentity;
}

// Any failure leaves *out as the identity. Buttons and axes are all-or-nothing because they are
// read into a local copy.
void gpmap_remap_entry(const VYR_JSON *map, const char *name, GamepadRemap *out)
{
	*out = kIdentity;
	if (!map || !name) return;
	const VYR_JSON *member = VYR_JSONObjGetItem(map, name);
	GamepadRemap entry = kIdentity;
	if (!read_numbers(VYR_JSONObjGetItem(member, "button"), kRemapButtons, SDL_CONTROLLER_BUTTON_MAX,
	                  entry.button))
		return;
	if (!read_numbers(VYR_JSONObjGetItem(member, "axis"), kRemapAxes, SDL_CONTROLLER_AXIS_MAX,
	                  entry.axis))
		return;
	// reverse is optional. Flags are read until the first item that is not a bool; later axes keep
	// false.
	const VYR_JSON *reverse = VYR_JSONObjGetItem(member, "reverse");
	for (int32_t i = 0; i < kRemapAxes; i++)
		if (!VYR_JSONGetBool(VYR_JSONArrayGetItem(reverse, i), &entry.reverse[i])) break;
	*out = entry;
}

int32_t gpmap_button(const GamepadRemap *entry, int32_t raw)
{
	// A null entry or an out-of-range index passes the raw button through unchanged.
	if (!entry || raw < 0 || raw >= kRemapButtons) return raw;
	return entry->button[raw];
}

int32_t gpmap_axis(const GamepadRemap *entry, int32_t raw, int16_t value, int16_t *out_value)
{
	// The reverse flag is looked up by the target axis, not the raw one.
	int32_t axis = (entry && raw >= 0 && raw < kRemapAxes) ? entry->axis[raw] : raw;
	int32_t sent = value;
	if (entry && axis >= 0 && axis < kRemapAxes && entry->reverse[axis]) {
		// Negating -32768 gives 32768, which is clamped to 32767. 32767 becomes -32767.
		sent = -sent;
		if (sent > INT16_MAX) sent = INT16_MAX;
	}
	if (out_value) *out_value = static_cast<int16_t>(sent);
	return axis;
}

// Writes the same three arrays gpmap_remap_entry reads back, so a saved entry round-trips. entry
// must not be null.
void gpmap_set_entry(VYR_JSON *map, const char *name, const GamepadRemap *entry)
{
	if (!map || !name) return;
	VYR_JSON *member = VYR_JSONCreateObject();
	VYR_JSON *buttons = VYR_JSONCreateArray();
	for (int32_t i = 0; i < kRemapButtons; i++)
		VYR_JSONArrayAppendItem(buttons, VYR_JSONCreateInt(entry->button[i]));
	VYR_JSON *axes = VYR_JSONCreateArray();
	for (int32_t i = 0; i < kRemapAxes; i++)
		VYR_JSONArrayAppendItem(axes, VYR_JSONCreateInt(entry->axis[i]));
	VYR_JSON *reverse = VYR_JSONCreateArray();
	for (int32_t i = 0; i < kRemapAxes; i++)
		VYR_JSONArrayAppendItem(reverse, VYR_JSONCreateBool(entry->reverse[i]));
	VYR_JSONObjSetItem(member, "button", buttons);
	VYR_JSONObjSetItem(member, "axis", axes);
	VYR_JSONObjSetItem(member, "reverse", reverse);
	VYR_JSONObjSetItem(map, name, member);
}

VYR_JSON *gpmap_load(const char *dir)
{
	// A missing, unreadable or non-object file yields a fresh empty object. The caller always gets
	// an object it owns.
	VYR_JSON *map = dir ? VYR_JSONReadFile(map_path(dir).c_str()) : nullptr;
	if (map && is_object(map)) return map;
	VYR_JSONDestroy(&map);
	return VYR_JSONCreateObject();
}

bool gpmap_save(const char *dir, const VYR_JSON *map)
{
	if (!dir) return false;
	char *text = VYR_JSONSerialize(map);
	bool ok = config_write_file(dir, kGamepadMapFileName, text, strlen(text));
	VYR_Free(text);
	return ok;
}

// ---------------------------------------------------------------------------------------------
// Per-instance state

void gpmap_state_init(GamepadState *state)
{
	// Zeroing leaves map and remap null and changed 0 before the mutex and hash are made.
	memset(state, 0, sizeof(*state));
	state->mutex = VYR_MutexCreate();
	state->seen = VYR_HashCreate(20);
}

void gpmap_state_destroy(GamepadState *state)
{
	VYR_Free(state->remap);
	state->remap = nullptr;
	state->remap_length = 0;
	VYR_HashDestroy(&state->seen, nullptr);
	VYR_JSONDestroy(&state->map);
	VYR_MutexDestroy(&state->mutex);
}

void gpmap_state_install(GamepadState *state, const VYR_JSON *map)
{
	// Copy made and old map destroyed outside the lock, so the lock is held only for the swap.
	VYR_JSON *copy = VYR_JSONDuplicate(map);
	{
		vyr::LockGuard guard(state->mutex);
		VYR_JSON *old = state->map;
		state->map = copy;
		// Makes the next gpmap_state_entry drop every resolved entry so they are resolved again
		// from the new map.
		state->changed = 1;
		copy = old;
	}
	VYR_JSONDestroy(&copy);
}

void gpmap_state_mark_changed(GamepadState *state)
{
	vyr::LockGuard guard(state->mutex);
	state->changed = 1;
}

const GamepadRemap *gpmap_state_entry(GamepadState *state, int32_t instance_id, const char *name)
{
	bool changed;
	{
		vyr::LockGuard guard(state->mutex);
		// Only map and changed are read under the lock. seen and remap are touched without it
		// below.
		changed = state->changed;
		state->changed = 0;
	}
	if (changed) {
		VYR_HashDestroy(&state->seen, nullptr);
		state->seen = VYR_HashCreate(20);
		VYR_Free(state->remap);
		state->remap = nullptr;
		state->remap_length = 0;
	}
	// Ids out of range share the constant identity entry.
	if (instance_id < 0 || instance_id >= kMaxInstanceId) return &kIdentity;

	uint64_t key = static_cast<uint64_t>(instance_id);
	// seen records ids already resolved; state is stored only as a non-null marker. An id keeps
	// its entry until the next change, whatever name is later passed.
	if (!VYR_HashGetInt(state->seen, key)) {
		VYR_HashSetInt(state->seen, key, state);
		// Grows the table to id+1 and fills new slots with identity. Example: a length of 3 and id
		// 5 give needed 6, so slots 3 to 5 become identity.
		uint32_t needed = static_cast<uint32_t>(instance_id) + 1;
		if (needed > state->remap_length) {
			state->remap = static_cast<GamepadRemap *>(VYR_Realloc(
			        state->remap, needed, static_cast<uint32_t>(sizeof(GamepadRemap))));
			for (uint32_t i = state->remap_length; i < needed; i++)
				state->remap[i] = kIdentity;
			state->remap_length = needed;
		}
		// The lock guards map, which gpmap_state_install may swap at any time.
		vyr::LockGuard guard(state->mutex);
		gpmap_remap_entry(state->map, name, &state->remap[instance_id]);
	}
	// The pointer may be moved by a later reallocation or freed on a change, so it should not be
	// kept across calls.
	return &state->remap[instance_id];
}

// ---------------------------------------------------------------------------------------------
// Controller list

int32_t gpmap_list_controllers(ControllerListEntry *entries, int32_t capacity)
{
	// Fills at most capacity entries. device_index is SDL's joystick index at the time of the
	// call.
	int32_t count = 0;
	int32_t joysticks = SDL_NumJoysticks();
	for (int32_t i = 0; i < joysticks && count < capacity; i++) {
		// the window layer never opens this device as a controller
		if (SDL_JoystickGetDeviceVendor(i) == 0x045E && SDL_JoystickGetDeviceProduct(i) == 0x0867)
			continue;
		if (!SDL_IsGameController(i)) continue;
		const char *name = SDL_GameControllerNameForIndex(i);
		// A null name becomes empty. Longer names are cut to the entry's buffer.
		snprintf(entries[count].name, sizeof entries[count].name, "%s", name ? name : "");
		entries[count].device_index = i;
		count++;
	}
	return count;
}

} // namespace tovrin::app
