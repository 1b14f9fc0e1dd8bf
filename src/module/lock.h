// Lock: a plain mutual-exclusion lock with a fixed initial state, so that a
// global of it needs no construction at load and no allocation ever. POSIX:
// one atomic word, taken with a single compare-and-swap when free and waited
// on with the standard library's atomic wait (a futex on Linux) when not;
// Windows: a slim reader/writer lock, which KERNEL32.dll has.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <atomic>
#include <cstdint>
#endif

namespace tq37 {

class Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

#if defined(_WIN32)
  void Acquire() { AcquireSRWLockExclusive(&lock_); }
  void Release() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void Acquire() {
    uint32_t free = kFree;
    if (state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    // Marked as waited for, so that the holder's release wakes a waiter;
    // whoever takes the lock here keeps the mark, which at worst costs one
    // wake-up that finds nobody.
    while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
      state_.wait(kWaitedFor, std::memory_order_relaxed);
    }
  }
  void Release() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }
  // In a child after fork: the lock may be held by a thread that does not
  // exist there; it starts over unlocked.
  void ResetInChild() { state_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaitedFor = 2;
  std::atomic<uint32_t> state_{kFree};
#endif
};

// Holds a lock for the rest of the scope.
class LockHold {
 public:
  explicit LockHold(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~LockHold() { lock_.Release(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace tq37
