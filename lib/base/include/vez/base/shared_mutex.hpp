#pragma once
// The reader-writer lock of data that many threads read at once and few change (the routing
// table, the key store, the replay filter, the socket's state). It meets the standard's
// shared-mutex requirements, so std::shared_lock and std::unique_lock take it.
//
// On Linux it is the standard library's. On Windows it is the system's slim reader-writer lock:
// the standard library there is built over winpthreads, whose reader-writer lock under load let
// a reader in while a writer was changing what it guards (a lookup then followed a pointer into a
// map that was being changed).
#ifdef _WIN32

namespace vez {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();
  void lock_shared();
  [[nodiscard]] bool try_lock_shared();
  void unlock_shared();

 private:
  void* state_ = nullptr;  // an SRWLOCK: one pointer, all zero when unlocked
};

}  // namespace vez

#else

#include <shared_mutex>

namespace vez {

using SharedMutex = std::shared_mutex;

}  // namespace vez

#endif
