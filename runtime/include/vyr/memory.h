/* Allocation that never fails back to the caller, and the runtime's error log.
 *
 * Every allocation is zero-filled; an allocation failure ends the process with exit status 1
 * after one log line. Failures of the other runtime functions arrive at the log callback as
 * one line "tag: message"; the callback may be called from any thread at any time. */
#ifndef VYR_MEMORY_H
#define VYR_MEMORY_H

#include "vyr/base.h"

VYR_EXTERN_C_BEGIN

typedef void (*VYR_LogCallback)(const char *message, void *opaque);

/* count × size zero-filled bytes; never null. */
void *VYR_Alloc(size_t count, size_t size);
/* realloc to count × size bytes (product in unsigned 32-bit). A product of 0 frees the block and
 * returns whatever the C library returns. */
void *VYR_Realloc(void *block, uint32_t count, uint32_t size);
/* Copy of text in a zero-filled block of strlen + 1 bytes; never null. */
char *VYR_Strdup(const char *text);
void VYR_Free(void *block);

/* Installs the process-wide callback; null installs the default that ignores every line.
 * Not synchronised: call it while no other thread logs. */
void VYR_SetLogCallback(VYR_LogCallback callback, void *opaque);
/* While non-zero, runtime log lines are dropped on every thread. */
void VYR_SetLogMuted(int32_t muted);

/* Delivers "tag: <formatted message>", each part cut to 255 characters. The message lives in a
 * buffer of the calling thread and stays valid until that thread logs again. */
void VYR_Log(const char *tag, const char *format, ...) VYR_PRINTF(2, 3);
/* As VYR_Log, then ends the process with status 1 without running exit handlers. */
VYR_NORETURN void VYR_LogFatal(const char *tag, const char *format, ...) VYR_PRINTF(2, 3);

VYR_EXTERN_C_END

#endif
