// gpmap.json: whatever a member holds, its remap entry only names SDL's game-controller buttons
// and axes, and remapped values stay within 16 bits.
#include <cstdint>
#include <cstring>
#include <string>

#include "hotkey.h"

#include <SDL.h>

#include <vyr/json.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace tovrin::app;
	// The parser takes a NUL-terminated string, so the input is copied; a NUL byte inside it ends
	// the text there.
	std::string text(reinterpret_cast<const char *>(data), size);
	VYR_JSON *map = VYR_JSONParse(text.c_str());
	int32_t members = VYR_JSONLength(map);
	// At most eight members are checked, so each input stays quick however many members it has.
	for (int32_t i = 0; i < members && i < 8; i++) {
		GamepadRemap entry;
		gpmap_remap_entry(map, VYR_JSONObjGetKey(map, i), &entry);
		for (int32_t raw = 0; raw < SDL_CONTROLLER_BUTTON_MAX; raw++) {
			int32_t sent = gpmap_button(&entry, raw);
			if (sent < 0 || sent >= SDL_CONTROLLER_BUTTON_MAX) __builtin_trap();
		}
		for (int32_t raw = 0; raw < SDL_CONTROLLER_AXIS_MAX; raw++) {
			const int16_t values[] = {INT16_MIN, -1, 0, INT16_MAX};
			for (int16_t value : values) {
				int16_t sent = 0;
				int32_t axis = gpmap_axis(&entry, raw, value, &sent);
				if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) __builtin_trap();
				// A value must pass through unchanged or inverted; INT16_MIN has no 16-bit
				// negation, so its inverted form is INT16_MAX, while -1 inverts to 1.
				if (sent != value && sent != (value == INT16_MIN ? INT16_MAX : -value))
					__builtin_trap();
			}
		}
	}
	VYR_JSONDestroy(&map);
	return 0;
}
