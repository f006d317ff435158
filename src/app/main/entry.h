/* The shared object's entry points, called by the launcher. Plain C so that the launcher, which
 * loads the shared object at run time, can declare the same record. */
#ifndef TOVRIN_APP_ENTRY_H
#define TOVRIN_APP_ENTRY_H

#include <stdint.h>

#include "tovrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Owned by the launcher. restartPath receives a heap copy of the executable's path when the
 * application returns 1; args (may be null) is edited in place and may be replaced by a heap text
 * on restart. The launcher frees both. */
typedef struct LaunchRecord {
	char *restartPath;
	char *args;
} LaunchRecord;

/* status is set to 0 on entry; fallback_dir is the launcher's own directory; build_hash is the
 * SHA-256 of the loaded build in lower-case hex. Returns 1 when the launcher must start again. */
TOVRIN_EXPORT int32_t wx_main(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                              const char *build_hash);
TOVRIN_EXPORT int32_t console_main(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                                   const char *build_hash);

typedef int32_t (*TovrinMainFunc)(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                                  const char *build_hash);

#ifdef __cplusplus
}
#endif

#endif
