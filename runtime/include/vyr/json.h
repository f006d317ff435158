/* JSON values. Every call accepts a null handle and then fails softly (getters return false,
 * lookups return null, setters do nothing), so lookups chain without checks. */
#ifndef VYR_JSON_H
#define VYR_JSON_H

#include "vyr/base.h"

VYR_EXTERN_C_BEGIN

typedef struct VYR_JSON VYR_JSON;

VYR_JSON *VYR_JSONParse(const char *text);
VYR_JSON *VYR_JSONReadFile(const char *path);
bool VYR_JSONWriteFile(const char *path, const VYR_JSON *value);
/* Unformatted text, caller frees with VYR_Free; "null" for a null value. */
char *VYR_JSONSerialize(const VYR_JSON *value);
VYR_JSON *VYR_JSONDuplicate(const VYR_JSON *value);
int32_t VYR_JSONLength(const VYR_JSON *value);
void VYR_JSONDestroy(VYR_JSON **value);

/* Typed getters: true only for an existing item of the matching type; out is written only then. */
bool VYR_JSONGetString(const VYR_JSON *item, char *buffer, size_t buffer_size);
bool VYR_JSONGetInt(const VYR_JSON *item, int32_t *out);
bool VYR_JSONGetFloat(const VYR_JSON *item, float *out);
bool VYR_JSONGetBool(const VYR_JSON *item, uint8_t *out);

VYR_JSON *VYR_JSONCreateString(const char *text);
VYR_JSON *VYR_JSONCreateInt(int32_t value);
VYR_JSON *VYR_JSONCreateFloat(float value);
VYR_JSON *VYR_JSONCreateBool(int32_t flag);
VYR_JSON *VYR_JSONCreateObject(void);
VYR_JSON *VYR_JSONCreateArray(void);

VYR_JSON *VYR_JSONObjGetItem(const VYR_JSON *object, const char *key);
/* The object takes ownership of value; an existing member of that key is replaced in place. */
void VYR_JSONObjSetItem(VYR_JSON *object, const char *key, VYR_JSON *value);
const char *VYR_JSONObjGetKey(const VYR_JSON *object, int32_t index);
VYR_JSON *VYR_JSONArrayGetItem(const VYR_JSON *container, int32_t index);
void VYR_JSONArrayInsertItem(VYR_JSON *array, int32_t index, VYR_JSON *value);
void VYR_JSONArrayAppendItem(VYR_JSON *array, VYR_JSON *value);

VYR_EXTERN_C_END

#endif
