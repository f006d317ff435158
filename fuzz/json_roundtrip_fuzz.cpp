// Parses outside text, walks the tree with every getter, and checks that our own output parses
// back to the same text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vyr/json.h"
#include "vyr/memory.h"

namespace
{

void walk(const VYR_JSON *value, int depth)
{
	char text[64];
	int32_t i;
	float f;
	uint8_t b;
	VYR_JSONGetString(value, text, sizeof text);
	VYR_JSONGetInt(value, &i);
	VYR_JSONGetFloat(value, &f);
	VYR_JSONGetBool(value, &b);
	if (depth > 64) return;
	int32_t n = VYR_JSONLength(value);
	for (int32_t k = 0; k < n && k < 256; k++) {
		const char *key = VYR_JSONObjGetKey(value, k);
		if (key && VYR_JSONObjGetItem(value, key) == nullptr)
			abort(); // a listed key must be found again
		const VYR_JSON *child = VYR_JSONArrayGetItem(value, k);
		if (!child) abort();
		walk(child, depth + 1);
	}
}

std::string serialize(const VYR_JSON *value)
{
	char *text = VYR_JSONSerialize(value);
	if (!text) abort();
	std::string out(text);
	VYR_Free(text);
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	VYR_JSON *value = VYR_JSONParse(input.c_str());
	walk(value, 0);
	std::string first = serialize(value);
	if (!value) {
		if (first != "null") abort();
		return 0;
	}
	VYR_JSON *again = VYR_JSONParse(first.c_str());
	if (!again || serialize(again) != first) abort(); // our own output must read back unchanged
	VYR_JSON *copy = VYR_JSONDuplicate(value);
	if (serialize(copy) != first) abort();
	VYR_JSONDestroy(&again);
	VYR_JSONDestroy(&copy);
	VYR_JSONDestroy(&value);
	if (value) abort();
	return 0;
}
