/*
 * Implements a reader-writer mutex by using its pointer-sized state in place as a Windows slim
 * reader/writer lock, with one system call per method.
 */
#include "vez/base/shared_mutex.hpp"

#include <windows.h>

namespace vez {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

PSRWLOCK srw(void*& state) { return reinterpret_cast<PSRWLOCK>(&state); }

}  // namespace

// A thread already holding the lock in either mode deadlocks here, as SRW locks are not recursive.
void SharedMutex::lock() { ::AcquireSRWLockExclusive(srw(state_)); }
bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(srw(state_)) != 0; }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(srw(state_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(srw(state_)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(srw(state_)) != 0; }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(srw(state_)); }

}  // namespace vez
