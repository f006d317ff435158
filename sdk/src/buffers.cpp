// The buffer table: variable-size results wait here until the caller takes them.
#include "instance.h"

#include <vyr/lock.h>
#include <vyr/memory.h>

namespace tovrin
{

void buffers_store(Tovrin *tovrin, uint32_t key, void *buffer)
{
	void *old;
	{
		vyr::LockGuard lock(tovrin->mutex);
		old = VYR_HashSetInt(tovrin->buffers, key, buffer);
	}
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
	vyr::LockGuard lock(tovrin->mutex);
	return VYR_HashPopInt(tovrin->buffers, key);
}

extern "C" void TovrinFree(void *buffer)
{
	VYR_Free(buffer);
}
