// JSON values over cJSON. A VYR_JSON handle is a cJSON item.
#include "vyr/json.h"
#include "vyr/files.h"
#include "vyr/memory.h"

#include <cJSON.h>
#include <cstdio>
#include <cstring>

namespace
{

// Wraps cJSON so that each VYR_JSON handle is a cJSON item cast in place; item and handle convert
// between the two without allocating. Text returned to callers is copied into VYR_Strdup memory,
// so callers free it with VYR_Free and not with cJSON_free. A handle the caller creates belongs to
// the caller until it is attached with ObjSetItem or an Array insert or append. After that the
// container owns it, and destroying the root frees the whole tree. Getters answer a null handle or
// a value of the wrong type with false, 0 or null.
cJSON *item(VYR_JSON *value)
{
	return reinterpret_cast<cJSON *>(value);
}
const cJSON *item(const VYR_JSON *value)
{
	return reinterpret_cast<const cJSON *>(value);
}
VYR_JSON *handle(cJSON *value)
{
	return reinterpret_cast<VYR_JSON *>(value);
}

} // namespace

extern "C" {

VYR_JSON *VYR_JSONParse(const char *text)
{
	if (!text) return nullptr;
	auto *bytes = reinterpret_cast<const unsigned char *>(text);
	// Skips a UTF-8 byte-order mark; bytes[1] and bytes[2] are read only after the earlier bytes
	// matched, so a shorter string stops at its terminator.
	if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes += 3;
	// Skips leading spaces and control bytes (anything up to 0x20); input made only of these
	// reaches cJSON_Parse as an empty string, which yields null.
	while (*bytes && *bytes <= 0x20)
		bytes++;
	return handle(cJSON_Parse(reinterpret_cast<const char *>(bytes)));
}

VYR_JSON *VYR_JSONReadFile(const char *path)
{
	char *text = static_cast<char *>(VYR_ReadFile(path, nullptr));
	if (!text) return nullptr;
	VYR_JSON *value = VYR_JSONParse(text);
	// cJSON copies strings into its own nodes, so the file text can be freed once parsing returns.
	VYR_Free(text);
	return value;
}

bool VYR_JSONWriteFile(const char *path, const VYR_JSON *value)
{
	char *text = VYR_JSONSerialize(value);
	// A null value serializes as the literal null, which is what the file then holds.
	bool ok = VYR_WriteFile(path, text, strlen(text));
	VYR_Free(text);
	return ok;
}

char *VYR_JSONSerialize(const VYR_JSON *value)
{
	if (!value) return VYR_Strdup("null");
	char *printed = cJSON_PrintUnformatted(item(value));
	if (!printed) {
		VYR_Log("VYR_JSONSerialize", "'cJSON_PrintUnformatted' failed");
		return VYR_Strdup("null");
	}
	// Every result of this function, from any branch, is VYR memory and is freed with VYR_Free.
	char *text = VYR_Strdup(printed);
	cJSON_free(printed);
	return text;
}

VYR_JSON *VYR_JSONDuplicate(const VYR_JSON *value)
{
	// A null handle duplicates to a fresh JSON null, not to nullptr; the true flag copies children
	// recursively.
	if (!value) return handle(cJSON_CreateNull());
	return handle(cJSON_Duplicate(item(value), true));
}

int32_t VYR_JSONLength(const VYR_JSON *value)
{
	if (!value || !(cJSON_IsArray(item(value)) || cJSON_IsObject(item(value)))) return 0;
	return cJSON_GetArraySize(item(value));
}

void VYR_JSONDestroy(VYR_JSON **value)
{
	if (!value || !*value) return;
	cJSON_Delete(item(*value));
	*value = nullptr;
}

bool VYR_JSONGetString(const VYR_JSON *value, char *buffer, size_t buffer_size)
{
	if (!value || !cJSON_IsString(item(value)) || !item(value)->valuestring) return false;
	// snprintf cuts the string to buffer_size - 1 characters and still terminates it, and true is
	// returned even when it was cut.
	snprintf(buffer, buffer_size, "%s", item(value)->valuestring);
	return true;
}

bool VYR_JSONGetInt(const VYR_JSON *value, int32_t *out)
{
	// valueint is cJSON's integer copy of the number, so a fractional value loses its fraction.
	if (!value || !cJSON_IsNumber(item(value))) return false;
	*out = item(value)->valueint;
	return true;
}

bool VYR_JSONGetFloat(const VYR_JSON *value, float *out)
{
	if (!value || !cJSON_IsNumber(item(value))) return false;
	*out = static_cast<float>(item(value)->valuedouble);
	return true;
}

bool VYR_JSONGetBool(const VYR_JSON *value, uint8_t *out)
{
	if (!value || !cJSON_IsBool(item(value))) return false;
	*out = cJSON_IsTrue(item(value)) ? 1 : 0;
	return true;
}

VYR_JSON *VYR_JSONCreateString(const char *text)
{
	return text ? handle(cJSON_CreateString(text)) : nullptr;
}
VYR_JSON *VYR_JSONCreateInt(int32_t value)
{
	return handle(cJSON_CreateNumber(value));
}
VYR_JSON *VYR_JSONCreateFloat(float value)
{
	return handle(cJSON_CreateNumber(static_cast<double>(value)));
}
VYR_JSON *VYR_JSONCreateBool(int32_t flag)
{
	return handle(cJSON_CreateBool(flag != 0));
}
VYR_JSON *VYR_JSONCreateObject(void)
{
	return handle(cJSON_CreateObject());
}
VYR_JSON *VYR_JSONCreateArray(void)
{
	return handle(cJSON_CreateArray());
}

VYR_JSON *VYR_JSONObjGetItem(const VYR_JSON *object, const char *key)
{
	if (!object || !key || !cJSON_IsObject(item(object))) return nullptr;
	return handle(cJSON_GetObjectItemCaseSensitive(item(object), key));
}

void VYR_JSONObjSetItem(VYR_JSON *object, const char *key, VYR_JSON *value)
{
	// The object takes ownership of value; object == value is refused so an item never becomes its
	// own child.
	if (!object || !key || !value || !cJSON_IsObject(item(object)) || object == value) return;
	// Replacing an existing key lets cJSON free the old item, so handles taken earlier for that
	// key must not be used afterwards.
	if (cJSON_GetObjectItemCaseSensitive(item(object), key))
		cJSON_ReplaceItemInObjectCaseSensitive(item(object), key, item(value));
	else
		cJSON_AddItemToObject(item(object), key, item(value));
}

const char *VYR_JSONObjGetKey(const VYR_JSON *object, int32_t index)
{
	if (!object || index < 0 || !cJSON_IsObject(item(object))) return nullptr;
	// cJSON_GetArrayItem walks the child list, which objects have too; the returned key points
	// into the member and lives as long as it does.
	const cJSON *member = cJSON_GetArrayItem(item(object), index);
	return member ? member->string : nullptr;
}

VYR_JSON *VYR_JSONArrayGetItem(const VYR_JSON *container, int32_t index)
{
	if (!container || index < 0 || !(cJSON_IsArray(item(container)) || cJSON_IsObject(item(container))))
		return nullptr;
	return handle(cJSON_GetArrayItem(item(container), index));
}

void VYR_JSONArrayInsertItem(VYR_JSON *array, int32_t index, VYR_JSON *value)
{
	if (!array || !value || index < 0 || !cJSON_IsArray(item(array)) || array == value) return;
	// An index at or past the end finds nothing, so the value is appended; index 5 in a
	// three-element array makes it the fourth element.
	cJSON *after = cJSON_GetArrayItem(item(array), index);
	if (!after) {
		cJSON_AddItemToArray(item(array), item(value));
		return;
	}
	// Spliced by hand: the library's own insert refuses positions inside the array on some
	// versions. The first child's prev points at the last child.
	cJSON *inserted = item(value);
	// Trace for [a, b, c] at index 0: after is a, so inserted->prev becomes c, child becomes
	// inserted and a->prev becomes inserted, which keeps the head's prev at the tail. At index 1,
	// a->next and b->prev are pointed at inserted instead.
	inserted->next = after;
	inserted->prev = after->prev;
	if (after == item(array)->child)
		item(array)->child = inserted;
	else
		inserted->prev->next = inserted;
	after->prev = inserted;
}

void VYR_JSONArrayAppendItem(VYR_JSON *array, VYR_JSON *value)
{
	if (!array || !value || !cJSON_IsArray(item(array)) || array == value) return;
	cJSON_AddItemToArray(item(array), item(value));
}

} // extern "C"
