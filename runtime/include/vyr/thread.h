/* Threads, locks, atomics, the thread pool and time.
 *
 * Failures of thread, mutex, condition-variable and read-write-lock primitives are fatal; clock and
 * sleep failures are logged and the call carries on. */
#ifndef VYR_THREAD_H
#define VYR_THREAD_H

#include "vyr/base.h"

VYR_EXTERN_C_BEGIN

typedef int32_t (*VYR_ThreadFunc)(void *opaque);
typedef void (*VYR_ReleaseFunc)(void *opaque);

typedef struct VYR_Thread VYR_Thread;
typedef struct VYR_Mutex VYR_Mutex;
typedef struct VYR_Cond VYR_Cond;
typedef struct VYR_RWLock VYR_RWLock;
typedef struct VYR_ThreadPool VYR_ThreadPool;

/* Starts a joinable thread running func(opaque). */
VYR_Thread *VYR_ThreadCreate(VYR_ThreadFunc func, void *opaque);
/* Joins the thread, frees the record, nulls the handle; returns the function's result (0 for a
 * null handle). This is the only way a thread ends: thread functions poll their own stop flag. */
int32_t VYR_ThreadDestroy(VYR_Thread **thread);

VYR_Mutex *VYR_MutexCreate(void);
void VYR_MutexLock(VYR_Mutex *mutex);
void VYR_MutexUnlock(VYR_Mutex *mutex);
void VYR_MutexDestroy(VYR_Mutex **mutex);

VYR_Cond *VYR_CondCreate(void);
/* Waits on cond with mutex held. Negative ms waits without limit; 0 returns false at once.
 * Returns true when woken, false on time-out. */
bool VYR_CondWait(VYR_Cond *cond, VYR_Mutex *mutex, int32_t ms);
void VYR_CondWake(VYR_Cond *cond);
void VYR_CondDestroy(VYR_Cond **cond);

/* Sequentially consistent atomics over caller memory. */
int32_t VYR_Atomic32Get(int32_t *address);
void VYR_Atomic32Set(int32_t *address, int32_t value);
int32_t VYR_Atomic32Add(int32_t *address, int32_t amount);
bool VYR_Atomic32CAS(int32_t *address, int32_t expected, int32_t desired);
int64_t VYR_Atomic64Add(int64_t *address, int64_t amount);

/* Re-entrant read-write locks with writer priority. A thread that holds a lock (in either mode)
 * may take it again in either mode; taking it for writing while holding it for reading gives up
 * the read hold first (the upgrade is not atomic). At most 255 locks exist at once. */
#define VYR_RWLOCK_SLOTS 255u
VYR_RWLock *vyr_rwlock_create(void);
void vyr_rwlock_reader(VYR_RWLock *lock);
void vyr_rwlock_writer(VYR_RWLock *lock);
void vyr_rwlock_unlock(VYR_RWLock *lock);
void vyr_rwlock_destroy(VYR_RWLock **lock);
/* The calling thread's hold count on the lock (for diagnostics and tests). */
uint32_t vyr_rwlock_holds(const VYR_RWLock *lock);

/* Process-wide exclusive locks created on first use. `variable` is a statically zero 32-bit
 * integer owned by the lock's user; the lock is never destroyed. */
void VYR_GlobalLock(int32_t *variable);
void VYR_GlobalUnlock(int32_t *variable);

/* Pool slot states. */
enum {
	VYR_POOL_FREE = 0,
	VYR_POOL_RUNNING = 1,
	VYR_POOL_RELEASED = 2,
	VYR_POOL_FINISHED = 3,
};

/* A pool of `size` job slots, indices 1 to size. */
VYR_ThreadPool *VYR_ThreadPoolCreate(uint32_t size);
/* Runs job(opaque) on a free slot; returns its index, or 0 (logged) when none is free. */
uint32_t VYR_ThreadPoolStart(VYR_ThreadPool *pool, VYR_ThreadFunc job, void *opaque);
/* Says what happens to the slot's opaque argument once the job ends: release(opaque) is called
 * then (or at once when the job has already finished). */
void VYR_ThreadPoolDetach(VYR_ThreadPool *pool, uint32_t index, VYR_ReleaseFunc release);
/* The slot's state, with its opaque argument. */
int32_t VYR_ThreadPoolState(VYR_ThreadPool *pool, uint32_t index, void **opaque);
/* Detaches every slot with `release`, waits for every running job, frees and nulls the pool. */
void VYR_ThreadPoolDestroy(VYR_ThreadPool **pool, VYR_ReleaseFunc release);

/* Microseconds of CLOCK_MONOTONIC_RAW. */
uint64_t VYR_Timestamp(void);
/* (later - earlier) in milliseconds. */
float VYR_TimeDiff(uint64_t earlier, uint64_t later);
void VYR_Sleep(uint32_t ms);

VYR_EXTERN_C_END

#endif
