/* Files, directories, paths, lock files, process facts and byte order.
 *
 * Failures are logged (naming only the file name, never the full path) and reported through the
 * return value. Text results live in 1280-byte buffers of the calling thread, one per operation,
 * valid until the same operation runs again on that thread. */
#ifndef VYR_FILES_H
#define VYR_FILES_H

#include "vyr/base.h"

VYR_EXTERN_C_BEGIN

#define VYR_PATH_BUFFER 1280

typedef struct VYR_FileDesc {
	char *path; /* directory "/" name */
	char *name;
	uint8_t dir;
} VYR_FileDesc;

typedef struct VYR_FileList {
	VYR_FileDesc *entries;
	int32_t count;
} VYR_FileList;

enum {
	VYR_DIR_CWD = 1,
	VYR_DIR_HOME = 2,
	VYR_DIR_EXECUTABLE = 3,
	VYR_DIR_PROGRAMS = 4,
};

enum {
	VYR_LOCK_SHARED = 0,
	VYR_LOCK_EXCLUSIVE = 1,
};

/* Whole file plus a terminating 0 byte, or null (missing or empty files silently). */
void *VYR_ReadFile(const char *path, size_t *size);
bool VYR_WriteFile(const char *path, const void *data, size_t size);
bool VYR_WriteTextFile(const char *path, const char *format, ...) VYR_PRINTF(2, 3);
bool VYR_AppendTextFile(const char *path, const char *format, ...) VYR_PRINTF(2, 3);
bool VYR_DeleteFile(const char *path);
bool VYR_MoveFile(const char *from, const char *to);
bool VYR_FileExists(const char *path);
/* Creates the directory and its missing parents (mode 0700); always true. */
bool VYR_Mkdir(const char *path);
/* Never null. Directories always, files when filter is null or a substring of the name; sorted
 * directories first, then by name ignoring case ("a" before "A"). */
VYR_FileList *VYR_GetFileList(const char *directory, const char *filter);
void VYR_FreeFileList(VYR_FileList **list);

const char *VYR_GetDir(int32_t kind);
const char *VYR_JoinPath(const char *a, const char *b);
const char *VYR_GetFileName(const char *path, bool keep_extension);
const char *vyr_proc_name(void);
const char *VYR_Hostname(void);

/* File descriptor holding a non-blocking flock, or 0. */
int32_t VYR_LockFileCreate(const char *path, int32_t mode);
void VYR_LockFileDestroy(int32_t *descriptor);

uint16_t VYR_Swap16(uint16_t value);
uint32_t VYR_Swap32(uint32_t value);
uint64_t VYR_Swap64(uint64_t value);
uint16_t VYR_HostToBE16(uint16_t value);
uint32_t VYR_HostToBE32(uint32_t value);
uint64_t VYR_HostToBE64(uint64_t value);
uint16_t VYR_BEToHost16(uint16_t value);
uint32_t VYR_BEToHost32(uint32_t value);
uint64_t VYR_BEToHost64(uint64_t value);

VYR_EXTERN_C_END

#endif
