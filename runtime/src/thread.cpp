// Threads, locks, atomics, the thread pool and time.
//
// Lock order inside the pool: a slot's mutex is the only lock taken by the pool, and no two slot
// mutexes are ever held at once.
#include "vyr/thread.h"
#include "vyr/memory.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

// Wraps POSIX threads, mutexes, condition variables and read-write locks; most pthread failures
// end the process through VYR_LogFatal. Each rwlock claims a slot in g_rwlock_slots, and a
// thread_local HoldState per slot counts the calling thread's nested takes, so only the outermost
// unlock releases the pthread lock. A global lock is built lazily from a caller's int32_t. That
// value is 0 before, 1 while one thread builds the lock, and then the lock's index into
// g_global_locks. Each pool job owns a slot whose state, changed under the slot mutex, runs FREE,
// RUNNING, then FINISHED or RELEASED.
struct VYR_Thread {
	pthread_t handle;
	uint8_t detached;
	VYR_ThreadFunc func;
	void *opaque;
	// Return value of func, written by the new thread and read by VYR_ThreadDestroy only after
	// pthread_join, which orders the two.
	int32_t result;
};

struct VYR_Mutex {
	pthread_mutex_t mutex;
};

struct VYR_Cond {
	pthread_cond_t cond;
};

struct VYR_RWLock {
	pthread_rwlock_t lock;
	// Counts threads blocked in rwlock_take_writer; new outer readers spin while it is above zero.
	// It starts at 0 because VYR_Alloc zero-fills.
	int32_t writers_waiting;
	// Index into g_rwlock_slots and t_holds, claimed in vyr_rwlock_create and given back in
	// vyr_rwlock_destroy.
	uint8_t slot;
};

namespace
{

// ---- atomics -------------------------------------------------------------------------------

int32_t atomic_get(int32_t *a)
{
	return __atomic_load_n(a, __ATOMIC_SEQ_CST);
}
void atomic_set(int32_t *a, int32_t v)
{
	__atomic_store_n(a, v, __ATOMIC_SEQ_CST);
}
int32_t atomic_add(int32_t *a, int32_t v)
{
	return __atomic_add_fetch(a, v, __ATOMIC_SEQ_CST);
}
bool atomic_cas(int32_t *a, int32_t expected, int32_t desired)
{
	// expected is a by-value copy, so the value written back on failure is discarded and callers
	// only see true or false.
	return __atomic_compare_exchange_n(a, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---- threads -------------------------------------------------------------------------------

void *thread_body(void *arg)
{
	auto *thread = static_cast<VYR_Thread *>(arg);
	// The result is stored in the VYR_Thread because the pthread return value is not used.
	thread->result = thread->func(thread->opaque);
	return nullptr;
}

// ---- read-write locks ----------------------------------------------------------------------

int32_t g_rwlock_slots[VYR_RWLOCK_SLOTS];

// count is the number of unmatched reader and writer takes by one thread; reading and writing tell
// which pthread side that thread holds.
struct HoldState {
	uint16_t count;
	uint8_t reading;
	uint8_t writing;
};
static_assert(sizeof(HoldState) == 4);

// thread_local, so a lock held only by another thread reads as count 0 here.
thread_local HoldState t_holds[VYR_RWLOCK_SLOTS];

void rwlock_init(pthread_rwlock_t *lock)
{
	pthread_rwlockattr_t attr;
	int err = pthread_rwlockattr_init(&attr);
	if (err) VYR_LogFatal("vyr_rwlock_create", "'pthread_rwlockattr_init' failed with error %d", err);
	// The writer-preferring kind is a glibc extension: once a writer waits, pthread also blocks
	// new readers, matching the writers_waiting spin.
	err = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
	if (err)
		VYR_LogFatal("vyr_rwlockattr_set", "'pthread_rwlockattr_setkind_np' failed with error %d",
		             err);
	err = pthread_rwlock_init(lock, &attr);
	if (err) VYR_LogFatal("vyr_rwlock_create", "'pthread_rwlock_init' failed with error %d", err);
	err = pthread_rwlockattr_destroy(&attr);
	if (err) VYR_LogFatal("vyr_rwlock_create", "'pthread_rwlockattr_destroy' failed with error %d", err);
}

void rwlock_take_writer(pthread_rwlock_t *lock, int32_t *writers_waiting)
{
	// Announced before blocking so that readers arriving in vyr_rwlock_reader step aside, and
	// withdrawn only once the lock is held.
	atomic_add(writers_waiting, 1);
	int err = pthread_rwlock_wrlock(lock);
	if (err) VYR_LogFatal("vyr_rwlock_writer", "'pthread_rwlock_wrlock' failed with error %d", err);
	atomic_add(writers_waiting, -1);
}

void rwlock_release(pthread_rwlock_t *lock)
{
	int err = pthread_rwlock_unlock(lock);
	if (err) VYR_Log("vyr_rwlock_unlock_reader", "'pthread_rwlock_unlock' failed with error %d", err);
}

// ---- global locks --------------------------------------------------------------------------

constexpr int32_t kGlobalLockSlots = 255;
pthread_rwlock_t g_global_locks[kGlobalLockSlots];
// atomic_add returns the new value, so the first global lock gets index 2, leaving 0 and 1 for the
// untaken and building states.
int32_t g_global_lock_counter = 1;

// ---- time ----------------------------------------------------------------------------------

timespec realtime_now()
{
	timespec now{};
	if (clock_gettime(CLOCK_REALTIME, &now) != 0)
		VYR_LogFatal("vyr_get_time", "'clock_gettime' failed with errno %d", errno);
	return now;
}

} // namespace

// ---- thread pool ---------------------------------------------------------------------------

namespace
{
struct PoolSlot {
	// Read by VYR_ThreadPoolState and changed only while the slot mutex is held.
	int32_t state;
	VYR_ThreadFunc job;
	// Set by a detach that arrives while the job still runs; pool_thread_body then calls it and
	// marks the slot RELEASED.
	VYR_ReleaseFunc release;
	void *opaque;
	// Null until the slot first starts; VYR_ThreadDestroy joins the thread and nulls this pointer.
	VYR_Thread *thread;
	VYR_Mutex *mutex;
	VYR_ThreadPool *pool;
};
} // namespace

struct VYR_ThreadPool {
	uint32_t count; // size + 1; slot 0 is never handed out
	// count entries, zero-filled by VYR_Alloc, each with its own mutex.
	PoolSlot *slots;
};

namespace
{
int32_t pool_thread_body(void *arg)
{
	auto *slot = static_cast<PoolSlot *>(arg);
	// The job runs without the slot mutex, so state queries and detaches do not wait for it; its
	// return value is discarded.
	slot->job(slot->opaque);
	VYR_MutexLock(slot->mutex);
	// Whether a detach came before the job ended decides who releases opaque: this thread now, or
	// the later detach.
	if (slot->release) {
		slot->release(slot->opaque);
		atomic_set(&slot->state, VYR_POOL_RELEASED);
	} else {
		atomic_set(&slot->state, VYR_POOL_FINISHED);
	}
	VYR_MutexUnlock(slot->mutex);
	return 0;
}

// Called with the slot's mutex held.
void pool_detach_locked(PoolSlot *slot, VYR_ReleaseFunc release)
{
	// RUNNING: the pool thread calls release when the job returns. FINISHED: release runs here.
	// FREE and RELEASED slots are left alone, so a repeated detach does not release twice.
	int32_t state = atomic_get(&slot->state);
	if (state == VYR_POOL_RUNNING) {
		slot->release = release;
	} else if (state == VYR_POOL_FINISHED) {
		if (release) release(slot->opaque);
		atomic_set(&slot->state, VYR_POOL_RELEASED);
	}
}
} // namespace

extern "C" {

VYR_Thread *VYR_ThreadCreate(VYR_ThreadFunc func, void *opaque)
{
	// The struct must stay allocated until VYR_ThreadDestroy joins the thread, because thread_body
	// writes result into it.
	auto *thread = static_cast<VYR_Thread *>(VYR_Alloc(1, sizeof(VYR_Thread)));
	thread->func = func;
	thread->opaque = opaque;
	int err = pthread_create(&thread->handle, nullptr, thread_body, thread);
	if (err) VYR_LogFatal("thread_create", "'pthread_create' failed with error %d", err);
	return thread;
}

int32_t VYR_ThreadDestroy(VYR_Thread **thread)
{
	if (!thread || !*thread) return 0;
	// Blocks until func returns; nulling *thread below makes a second call on the same handle a
	// no-op.
	int err = pthread_join((*thread)->handle, nullptr);
	if (err) VYR_LogFatal("VYR_ThreadDestroy", "'pthread_join' failed with error %d", err);
	int32_t result = (*thread)->result;
	VYR_Free(*thread);
	*thread = nullptr;
	return result;
}

VYR_Mutex *VYR_MutexCreate(void)
{
	auto *mutex = static_cast<VYR_Mutex *>(VYR_Alloc(1, sizeof(VYR_Mutex)));
	int err = pthread_mutex_init(&mutex->mutex, nullptr);
	if (err) VYR_LogFatal("VYR_MutexCreate", "'pthread_mutex_init' failed with error %d", err);
	return mutex;
}

void VYR_MutexLock(VYR_Mutex *mutex)
{
	int err = pthread_mutex_lock(&mutex->mutex);
	if (err) VYR_LogFatal("VYR_MutexLock", "'pthread_mutex_lock' failed with error %d", err);
}

void VYR_MutexUnlock(VYR_Mutex *mutex)
{
	int err = pthread_mutex_unlock(&mutex->mutex);
	if (err) VYR_LogFatal("VYR_MutexUnlock", "'pthread_mutex_unlock' failed with error %d", err);
}

void VYR_MutexDestroy(VYR_Mutex **mutex)
{
	if (!mutex || !*mutex) return;
	int err = pthread_mutex_destroy(&(*mutex)->mutex);
	if (err) VYR_LogFatal("VYR_MutexDestroy", "'pthread_mutex_destroy' failed with error %d", err);
	VYR_Free(*mutex);
	*mutex = nullptr;
}

VYR_Cond *VYR_CondCreate(void)
{
	auto *cond = static_cast<VYR_Cond *>(VYR_Alloc(1, sizeof(VYR_Cond)));
	int err = pthread_cond_init(&cond->cond, nullptr);
	if (err) VYR_LogFatal("VYR_CondCreate", "'pthread_cond_init' failed with error %d", err);
	return cond;
}

bool VYR_CondWait(VYR_Cond *cond, VYR_Mutex *mutex, int32_t ms)
{
	// A negative ms waits with no deadline.
	if (ms < 0) {
		int err = pthread_cond_wait(&cond->cond, &mutex->mutex);
		if (err) VYR_LogFatal("VYR_CondWait", "'pthread_cond_wait' failed with error %d", err);
		return true;
	}
	// The deadline is absolute CLOCK_REALTIME, the clock of a condition variable initialised with
	// default attributes. For example, at 5.900000000 s with ms 250, nsec becomes 1150000000,
	// which carries to 6 s and 150000000 ns.
	timespec deadline = realtime_now();
	deadline.tv_sec += ms / 1000;
	deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
	if (deadline.tv_nsec > 999999999L) {
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000L;
	}
	int err = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
	// false means a timeout only; any wake, spurious ones included, returns true, so callers
	// recheck their condition.
	if (err == ETIMEDOUT) return false;
	if (err) VYR_LogFatal("VYR_CondWait", "'pthread_cond_timedwait' failed with error %d", err);
	return true;
}

void VYR_CondWake(VYR_Cond *cond)
{
	// Wakes at most one waiter.
	int err = pthread_cond_signal(&cond->cond);
	if (err) VYR_LogFatal("VYR_CondWake", "'pthread_cond_signal' failed with error %d", err);
}

void VYR_CondDestroy(VYR_Cond **cond)
{
	if (!cond || !*cond) return;
	int err = pthread_cond_destroy(&(*cond)->cond);
	if (err) VYR_LogFatal("VYR_CondDestroy", "'pthread_cond_destroy' failed with error %d", err);
	VYR_Free(*cond);
	*cond = nullptr;
}

int32_t VYR_Atomic32Get(int32_t *address)
{
	return atomic_get(address);
}
void VYR_Atomic32Set(int32_t *address, int32_t value)
{
	atomic_set(address, value);
}
int32_t VYR_Atomic32Add(int32_t *address, int32_t amount)
{
	return atomic_add(address, amount);
}
bool VYR_Atomic32CAS(int32_t *address, int32_t expected, int32_t desired)
{
	return atomic_cas(address, expected, desired);
}
int64_t VYR_Atomic64Add(int64_t *address, int64_t amount)
{
	return __atomic_add_fetch(address, amount, __ATOMIC_SEQ_CST);
}

VYR_RWLock *vyr_rwlock_create(void)
{
	// Slots are claimed by a CAS from 0 to 1, so two creators never receive the same slot.
	uint32_t slot = 0;
	for (; slot < VYR_RWLOCK_SLOTS; slot++)
		if (atomic_cas(&g_rwlock_slots[slot], 0, 1)) break;
	if (slot == VYR_RWLOCK_SLOTS)
		VYR_LogFatal("rwlock_index", "Could not find a free rwlock slot, maximum is %u",
		             VYR_RWLOCK_SLOTS);
	auto *lock = static_cast<VYR_RWLock *>(VYR_Alloc(1, sizeof(VYR_RWLock)));
	lock->slot = static_cast<uint8_t>(slot);
	rwlock_init(&lock->lock);
	return lock;
}

void vyr_rwlock_reader(VYR_RWLock *lock)
{
	HoldState &hold = t_holds[lock->slot];
	// Only the thread's first take reaches pthread; a nested read, or a read while this thread
	// already writes, only counts.
	if (hold.count == 0) {
		// Yields while any writer waits, so a steady stream of new readers cannot hold a writer
		// off.
		while (atomic_get(&lock->writers_waiting) > 0)
			VYR_Sleep(0);
		int err = pthread_rwlock_rdlock(&lock->lock);
		if (err)
			VYR_LogFatal("vyr_rwlock_reader", "'pthread_rwlock_rdlock' failed with error %d",
			             err);
		hold.reading = 1;
	}
	hold.count++;
}

void vyr_rwlock_writer(VYR_RWLock *lock)
{
	HoldState &hold = t_holds[lock->slot];
	// Already writing, so a nested writer only counts.
	if (hold.writing) {
		hold.count++;
		return;
	}
	// The read lock is dropped first because pthread cannot upgrade in place, and this thread
	// would otherwise wait on itself. Other writers may run in that gap, so data read under the
	// read lock must be rechecked.
	if (hold.reading) {
		rwlock_release(&lock->lock);
		hold.reading = 0;
	}
	rwlock_take_writer(&lock->lock, &lock->writers_waiting);
	hold.writing = 1;
	// count keeps the earlier read takes. For example, a reader then a writer give count 2, and
	// the write lock is released only at the second unlock.
	hold.count++;
}

void vyr_rwlock_unlock(VYR_RWLock *lock)
{
	HoldState &hold = t_holds[lock->slot];
	if (hold.count == 0) return; // not held by this thread: nothing to give back
	// Only the outermost unlock releases the lock, and it clears both flags so the next take
	// starts fresh.
	if (--hold.count == 0) {
		rwlock_release(&lock->lock);
		hold.reading = 0;
		hold.writing = 0;
	}
}

uint32_t vyr_rwlock_holds(const VYR_RWLock *lock)
{
	// Reports the calling thread's holds only.
	return lock ? t_holds[lock->slot].count : 0;
}

void vyr_rwlock_destroy(VYR_RWLock **lock)
{
	if (!lock || !*lock) return;
	int err = pthread_rwlock_destroy(&(*lock)->lock);
	if (err) VYR_LogFatal("vyr_rwlock_destroy", "'pthread_rwlock_destroy' failed with error %d", err);
	// Clears the calling thread's record for this slot before the slot is freed for reuse.
	t_holds[(*lock)->slot] = HoldState{};
	atomic_set(&g_rwlock_slots[(*lock)->slot], 0);
	VYR_Free(*lock);
	*lock = nullptr;
}

void VYR_GlobalLock(int32_t *variable)
{
	for (;;) {
		int32_t index = atomic_get(variable);
		// An index of 2 or more means the lock exists; only its writer side is used.
		if (index >= 2) {
			int err = pthread_rwlock_wrlock(&g_global_locks[index]);
			if (err)
				VYR_LogFatal("vyr_rwlock_writer",
				             "'pthread_rwlock_wrlock' failed with error %d", err);
			return;
		}
		// The thread that moves the variable from 0 to 1 builds the lock; the others see 1 and
		// yield until the index is published.
		if (atomic_cas(variable, 0, 1)) {
			int32_t created = atomic_add(&g_global_lock_counter, 1);
			// Indices above kGlobalLockSlots - 1 (254) would fall outside g_global_locks, so
			// indices 2 to 254 give 253 global locks in all.
			if (created > kGlobalLockSlots - 1)
				VYR_LogFatal("VYR_GlobalLock", "Global lock index of %u exceeded",
				             static_cast<unsigned>(kGlobalLockSlots));
			rwlock_init(&g_global_locks[created]);
			// The index is published only after rwlock_init, and the loop then comes round to take
			// the lock.
			atomic_set(variable, created);
			continue;
		}
		VYR_Sleep(0);
	}
}

void VYR_GlobalUnlock(int32_t *variable)
{
	int32_t index = atomic_get(variable);
	if (index < 2) return; // never taken
	rwlock_release(&g_global_locks[index]);
}

VYR_ThreadPool *VYR_ThreadPoolCreate(uint32_t size)
{
	auto *pool = static_cast<VYR_ThreadPool *>(VYR_Alloc(1, sizeof(VYR_ThreadPool)));
	// Slot 0 is created but never started, so 0 can mean failure from VYR_ThreadPoolStart; size 3
	// gives count 4 and usable slots 1 to 3.
	pool->count = size + 1;
	pool->slots = static_cast<PoolSlot *>(VYR_Alloc(pool->count, sizeof(PoolSlot)));
	for (uint32_t i = 0; i < pool->count; i++) {
		pool->slots[i].mutex = VYR_MutexCreate();
		pool->slots[i].pool = pool;
	}
	return pool;
}

uint32_t VYR_ThreadPoolStart(VYR_ThreadPool *pool, VYR_ThreadFunc job, void *opaque)
{
	for (uint32_t i = 1; i < pool->count; i++) {
		PoolSlot *slot = &pool->slots[i];
		VYR_MutexLock(slot->mutex);
		int32_t state = atomic_get(&slot->state);
		// A RELEASED slot still has an unjoined thread, which is joined and freed before a new one
		// is made. FINISHED slots wait for a detach before they can be reused.
		if (state == VYR_POOL_RELEASED) {
			VYR_ThreadDestroy(&slot->thread);
			state = VYR_POOL_FREE;
		}
		if (state == VYR_POOL_FREE) {
			slot->release = nullptr;
			slot->job = job;
			slot->opaque = opaque;
			// State and thread are set while the mutex is held, so no detach or state query sees a
			// started job with a stale state.
			atomic_set(&slot->state, VYR_POOL_RUNNING);
			slot->thread = VYR_ThreadCreate(pool_thread_body, slot);
			VYR_MutexUnlock(slot->mutex);
			return i;
		}
		VYR_MutexUnlock(slot->mutex);
	}
	VYR_Log("VYR_ThreadPoolStart", "Could not find available index");
	// 0 is never a job index, so it signals that no slot was free.
	return 0;
}

void VYR_ThreadPoolDetach(VYR_ThreadPool *pool, uint32_t index, VYR_ReleaseFunc release)
{
	// Slot 0 and out-of-range indices are ignored.
	if (!pool || index == 0 || index >= pool->count) return;
	PoolSlot *slot = &pool->slots[index];
	VYR_MutexLock(slot->mutex);
	pool_detach_locked(slot, release);
	VYR_MutexUnlock(slot->mutex);
}

int32_t VYR_ThreadPoolState(VYR_ThreadPool *pool, uint32_t index, void **opaque)
{
	// Out-of-range indices read as FREE; index 0 is accepted and reports the unused slot 0.
	if (!pool || index >= pool->count) return VYR_POOL_FREE;
	PoolSlot *slot = &pool->slots[index];
	VYR_MutexLock(slot->mutex);
	int32_t state = atomic_get(&slot->state);
	if (opaque) *opaque = slot->opaque;
	VYR_MutexUnlock(slot->mutex);
	return state;
}

void VYR_ThreadPoolDestroy(VYR_ThreadPool **pool, VYR_ReleaseFunc release)
{
	if (!pool || !*pool) return;
	VYR_ThreadPool *p = *pool;
	// Slot 0 is included; its null thread pointer is accepted by VYR_ThreadDestroy. Running jobs
	// are waited for by the join, and their release runs in the pool thread before it ends.
	for (uint32_t i = 0; i < p->count; i++) {
		PoolSlot *slot = &p->slots[i];
		VYR_MutexLock(slot->mutex);
		pool_detach_locked(slot, release);
		VYR_MutexUnlock(slot->mutex);
		// Joining outside the slot mutex: the pool thread takes it once more before it ends.
		VYR_ThreadDestroy(&slot->thread);
		VYR_MutexDestroy(&slot->mutex);
	}
	VYR_Free(p->slots);
	VYR_Free(p);
	*pool = nullptr;
}

uint64_t VYR_Timestamp(void)
{
	timespec now{};
	if (clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0)
		VYR_Log("vyr_timestamp", "'clock_gettime' failed with errno %d", errno);
	// Result is in microseconds: 3 s and 500000 ns give 3000500. If clock_gettime fails, now stays
	// zero, so 0 is returned after the log line.
	return static_cast<uint64_t>(now.tv_sec) * 1000000ull + static_cast<uint64_t>(now.tv_nsec) / 1000ull;
}

float VYR_TimeDiff(uint64_t earlier, uint64_t later)
{
	// The unsigned difference is read as signed, so an earlier value past later gives a negative
	// result. Dividing by 1000 gives milliseconds: 1000 and 3500 give 2.5.
	int64_t diff = static_cast<int64_t>(later - earlier);
	return static_cast<float>(static_cast<double>(static_cast<float>(diff)) * 0.001);
}

void VYR_Sleep(uint32_t ms)
{
	timespec duration{};
	duration.tv_sec = ms / 1000;
	duration.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
	// Sleep(0) serves as a yield in the spin loops above; an interrupted sleep is logged and
	// returns early.
	if (nanosleep(&duration, nullptr) != 0)
		VYR_Log("vyr_sleep_ms", "'nanosleep' failed with errno %d", errno);
}

} // extern "C"
