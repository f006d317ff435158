// The built-in controller database (data/gamecontrollerdb.txt, zlib-compressed into the program at
// build time) and its loader. SDL skips a line it cannot read without saying which, so each line is
// checked here first: a damaged one is reported with its number and left out, the rest go to SDL.
#include "window/window.h"

#include "main/log.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tovrin::app
{

extern const uint8_t kControllerDb[];
extern const size_t kControllerDbSize;

namespace
{

// Names a mapping key may take. A key that matches none of them, once a leading + or - is dropped,
// faults the whole line.
constexpr std::string_view kElements[] = {"a",
                                          "b",
                                          "x",
                                          "y",
                                          "back",
                                          "guide",
                                          "start",
                                          "leftstick",
                                          "rightstick",
                                          "leftshoulder",
                                          "rightshoulder",
                                          "dpup",
                                          "dpdown",
                                          "dpleft",
                                          "dpright",
                                          "leftx",
                                          "lefty",
                                          "rightx",
                                          "righty",
                                          "lefttrigger",
                                          "righttrigger",
                                          "misc1",
                                          "paddle1",
                                          "paddle2",
                                          "paddle3",
                                          "paddle4",
                                          "touchpad"};
// Fields that qualify a line rather than map an element.
constexpr std::string_view kQualifiers[] = {"platform", "crc", "hint", "sdk>=", "sdk<="};

// An empty run fails, so an input with no number, such as "b" or "h.4", is rejected.
bool all_digits(std::string_view text)
{
	if (text.empty()) return false;
	for (char c : text)
		if (c < '0' || c > '9') return false;
	return true;
}

// b<n>, a<n> with an optional half (+/-) before and inversion (~) after, h<n>.<mask>.
bool valid_input(std::string_view value)
{
	// Walkthrough: "-a3~" drops the sign to give "a3~". The kind is 'a', so the trailing ~ is
	// dropped and "3" is checked. "h0.4" splits at the dot into "0" and "4". "h0" has no dot and
	// fails. A ~ is only stripped for axes, so "b3~" fails.
	if (!value.empty() && (value[0] == '+' || value[0] == '-')) value.remove_prefix(1);
	if (value.empty()) return false;
	const char kind = value[0];
	value.remove_prefix(1);
	if (kind == 'a' && !value.empty() && value.back() == '~') value.remove_suffix(1);
	if (kind == 'a' || kind == 'b') return all_digits(value);
	if (kind != 'h') return false;
	const size_t dot = value.find('.');
	return dot != std::string_view::npos && all_digits(value.substr(0, dot)) &&
	       all_digits(value.substr(dot + 1));
}

bool valid_guid(std::string_view guid)
{
	// Exactly 32 hex digits, in either case. The cast keeps std::isxdigit away from negative char
	// values.
	if (guid.size() != 32) return false;
	for (char c : guid)
		if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
	return true;
}

} // namespace

// Returns nullptr for an acceptable line, otherwise a fixed message naming the first fault. Checks
// run in this order: GUID, non-empty name, each remaining field, then at least one mapping, then a
// platform field.
const char *controller_db_line_fault(std::string_view line)
{
	size_t comma = line.find(',');
	if (comma == std::string_view::npos) return "no fields";
	if (!valid_guid(line.substr(0, comma))) return "not a GUID";
	line.remove_prefix(comma + 1);
	comma = line.find(',');
	// The name may hold any text but a comma. A comma right after the GUID's comma means an empty
	// name.
	if (comma == 0 || comma == std::string_view::npos) return "no name";
	line.remove_prefix(comma + 1);
	bool platform = false, mapped = false;
	while (!line.empty()) {
		comma = line.find(',');
		std::string_view field = line.substr(0, comma);
		line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
		// Doubled or trailing commas give empty fields, which are passed over rather than faulted.
		if (field.empty()) continue;
		const size_t colon = field.find(':');
		// "a:" (colon last) and "leftx" (no colon) both fault here.
		if (colon == std::string_view::npos || colon + 1 == field.size())
			return "a field without a value";
		std::string_view key = field.substr(0, colon);
		const std::string_view value = field.substr(colon + 1);
		bool qualifier = false;
		for (std::string_view q : kQualifiers)
			qualifier = qualifier || key == q;
		// Qualifier values are not checked. Only the presence of "platform" is recorded, for the
		// final test.
		if (qualifier) {
			platform = platform || key == "platform";
			continue;
		}
		if (!key.empty() && (key[0] == '+' || key[0] == '-')) key.remove_prefix(1);
		bool known = false;
		for (std::string_view e : kElements)
			known = known || key == e;
		if (!known) return "an unknown element";
		if (!valid_input(value)) return "an input that is not a button, axis or hat";
		mapped = true;
	}
	// When a line has neither a mapping nor a platform, "no mapping" is the fault reported.
	if (!mapped) return "no mapping";
	if (!platform) return "no platform";
	return nullptr;
}

// Returns SDL_GameControllerAddMappingsFromRW's result. Only lines that pass
// controller_db_line_fault reach SDL, each ended with '\n'.
int32_t window_controller_db_add(const char *text, size_t size)
{
	std::string kept;
	kept.reserve(size);
	const std::string_view all(text, size);
	uint32_t number = 0;
	for (size_t at = 0; at < all.size();) {
		size_t end = all.find('\n', at);
		if (end == std::string_view::npos) end = all.size();
		std::string_view line = all.substr(at, end - at);
		// For the last line without a newline, end equals the size and at passes it, which ends
		// the loop. A final '\n' leaves at equal to the size, so no extra empty line is counted.
		at = end + 1;
		// Counted before the skips below, so blank and comment lines still advance the number and
		// reported numbers match the text.
		number++;
		// Drops the carriage return of CRLF text so the last field's value checks cleanly.
		if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
		size_t first = line.find_first_not_of(" \t");
		// Lines that are empty, all spaces and tabs, or start with '#' after leading blanks are
		// skipped silently.
		if (first == std::string_view::npos || line[first] == '#') continue;
		if (const char *fault = controller_db_line_fault(line)) {
			char message[160];
			std::snprintf(message, sizeof message, "Controller mapping on line %u skipped: %s",
			              number, fault);
			report("../src/app/window", "window_load_gamecontrollerdb", 182, message, 0, 9);
			continue;
		}
		kept.append(line).push_back('\n');
	}
	// kept outlives the call because SDL reads it before returning. The 1 asks SDL to close the
	// RWops itself.
	SDL_RWops *rw = SDL_RWFromConstMem(kept.data(), static_cast<int>(kept.size()));
	return SDL_GameControllerAddMappingsFromRW(rw, 1);
}

// Hands out the embedded bytes and their length as stored. size must point to writable storage.
const uint8_t *window_controller_db(size_t *size)
{
	*size = kControllerDbSize;
	return kControllerDb;
}

} // namespace tovrin::app
