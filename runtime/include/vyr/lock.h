// Scoped holders for the runtime's mutex and reader/writer lock, so that an early return cannot
// leave a lock held. Each takes the lock in its constructor and releases it in its destructor;
// unlock() releases early (once) for code that must drop the lock before a slow step.
#pragma once

#include "vyr/thread.h"

namespace vyr
{

class LockGuard
{
      public:
	explicit LockGuard(VYR_Mutex *mutex) : mutex_(mutex) { VYR_MutexLock(mutex_); }
	~LockGuard() { unlock(); }
	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

	void unlock()
	{
		if (mutex_) VYR_MutexUnlock(mutex_);
		mutex_ = nullptr;
	}

      private:
	VYR_Mutex *mutex_;
};

// Shared (reader) hold of a VYR_RWLock.
class ReadLock
{
      public:
	explicit ReadLock(VYR_RWLock *lock) : lock_(lock) { vyr_rwlock_reader(lock_); }
	~ReadLock() { unlock(); }
	ReadLock(const ReadLock &) = delete;
	ReadLock &operator=(const ReadLock &) = delete;

	void unlock()
	{
		if (lock_) vyr_rwlock_unlock(lock_);
		lock_ = nullptr;
	}

      private:
	VYR_RWLock *lock_;
};

// Exclusive (writer) hold of a VYR_RWLock.
class WriteLock
{
      public:
	explicit WriteLock(VYR_RWLock *lock) : lock_(lock) { vyr_rwlock_writer(lock_); }
	~WriteLock() { unlock(); }
	WriteLock(const WriteLock &) = delete;
	WriteLock &operator=(const WriteLock &) = delete;

	void unlock()
	{
		if (lock_) vyr_rwlock_unlock(lock_);
		lock_ = nullptr;
	}

      private:
	VYR_RWLock *lock_;
};

} // namespace vyr
