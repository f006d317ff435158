// The guest list a host sends: any text is parsed, and a list that parses survives a round trip
// through the host's writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control.h"

#include <vyr/memory.h>

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 20000) return 0;
	const std::string text(reinterpret_cast<const char *>(data), size);
	TovrinGuest *guests = nullptr;
	uint32_t count = control_parse_guest_list(text.c_str(), &guests);
	if (count == 0) {
		if (guests) abort();
		return 0;
	}
	char *json = control_guest_list_json(guests, count);
	TovrinGuest *again = nullptr;
	uint32_t count_again = control_parse_guest_list(json, &again);
	if (count_again != count) abort();
	for (uint32_t i = 0; i < count; i++) {
		// Texts were cut to their fields and ids kept; both stay NUL-terminated.
		if (again[i].id != guests[i].id || strcmp(again[i].name, guests[i].name) != 0 ||
		    again[i].name[sizeof(again[i].name) - 1] != '\0' ||
		    again[i].externalID[sizeof(again[i].externalID) - 1] != '\0')
			abort();
	}
	VYR_Free(json);
	VYR_Free(again);
	VYR_Free(guests);
	return 0;
}
