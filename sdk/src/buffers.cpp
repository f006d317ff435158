// The buffer table: variable-size results wait here until the caller takes them.
#include "instance.h"

#include <vyr/memory.h>

namespace tovrin
{

void buffers_store(Tovrin *tovrin, uint32_t key, void *buffer)
{
	VYR_MutexLock(tovrin->mutex);
	void *old = VYR_HashSetInt(tovrin->buffers, key, buffer);
	VYR_MutexUnlock(tovrin->mutex);
	VYR_Free(old);
}

void buffers_destroy(Tovrin *tovrin)
{
	VYR_HashDestroy(&tovrin->buffers, VYR_Free);
}

} // namespace tovrin

extern "C" void *TovrinGetBuffer(Tovrin *tovrin, uint32_t key)
{
	if (!tovrin) return nullptr;
	VYR_MutexLock(tovrin->mutex);
	void *buffer = VYR_HashPopInt(tovrin->buffers, key);
	VYR_MutexUnlock(tovrin->mutex);
	return buffer;
}

extern "C" void TovrinFree(void *buffer)
{
	VYR_Free(buffer);
}
