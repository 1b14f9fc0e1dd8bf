// Locks with a fixed initial state, so that a global of them needs no
// construction at load and no allocation ever, and the guard that keeps a
// call of the library from being cancelled half-way.
//
// Lock: plain mutual exclusion, for what is held a moment (a trace line, a
// word or two of state). POSIX: a pthread mutex; Windows: a slim
// reader/writer lock, which KERNEL32.dll has.
//
// TurnLock: mutual exclusion in the order of arrival, for what is held for a
// whole transaction: a ticket lock on a condition variable. A thread that
// calls back to back takes a new ticket behind those already waiting, so a
// waiting call waits for the calls ahead of it and for no others.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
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
  friend class TurnLock;
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void Acquire() { pthread_mutex_lock(&mutex_); }
  void Release() { pthread_mutex_unlock(&mutex_); }
  // In a child after fork: the lock may be held by a thread that does not
  // exist there; it starts over unlocked.
  void ResetInChild() { pthread_mutex_init(&mutex_, nullptr); }

 private:
  friend class TurnLock;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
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

class TurnLock {
 public:
  constexpr TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // Uncontended, a turn costs two atomic additions and two loads; only a
  // call that must wait takes the guard and sleeps on the condition.
  void Acquire() {
    const uint32_t ticket = next_ticket_.fetch_add(1);
    if (serving_.load() == ticket) return;
    LockHold hold(guard_);
    waiting_.fetch_add(1);
    // A release that came before waiting_ counted this caller shows here.
    while (serving_.load() != ticket) Wait();
    waiting_.fetch_sub(1);
  }
  // Takes the lock only when nobody holds it or waits for it.
  bool TryAcquire() {
    uint32_t free = serving_.load();
    return next_ticket_.compare_exchange_strong(free, free + 1);
  }
  void Release() {
    serving_.fetch_add(1);
    if (waiting_.load() == 0) return;
    // Through the guard: a waiter between its look at serving_ and its sleep
    // holds it, so the wake cannot come before the sleep.
    guard_.Acquire();
    guard_.Release();
    WakeAll();
  }
#if !defined(_WIN32)
  // In a child after fork: the holder and the waiters may be threads that do
  // not exist there; the lock starts over unlocked, with no one waiting.
  void ResetInChild() {
    guard_.ResetInChild();
    pthread_cond_init(&turn_, nullptr);
    next_ticket_.store(0);
    serving_.store(0);
    waiting_.store(0);
  }
#endif

 private:
#if defined(_WIN32)
  void Wait() { SleepConditionVariableSRW(&turn_, &guard_.lock_, INFINITE, 0); }
  void WakeAll() { WakeAllConditionVariable(&turn_); }
  CONDITION_VARIABLE turn_ = CONDITION_VARIABLE_INIT;
#else
  void Wait() { pthread_cond_wait(&turn_, &guard_.mutex_); }
  void WakeAll() { pthread_cond_broadcast(&turn_); }
  pthread_cond_t turn_ = PTHREAD_COND_INITIALIZER;
#endif
  Lock guard_;
  // Sequentially consistent: a waiter counts itself, then looks at serving_;
  // a release moves serving_, then looks at waiting_. One of the two sees
  // the other.
  std::atomic<uint32_t> next_ticket_{0};
  std::atomic<uint32_t> serving_{0};
  std::atomic<uint32_t> waiting_{0};
};

// For the whole of an export: the calling thread cannot be cancelled
// (pthread_cancel) inside the library, where a cancel would leave a port or
// the trace file locked for good; a cancel that came meanwhile is acted on at
// the thread's next cancellation point, in the host. Nothing on Windows,
// which has no such cancellation.
class NoCancellation {
 public:
#if defined(_WIN32)
  NoCancellation() {}
  ~NoCancellation() {}
#else
  NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
  ~NoCancellation() { pthread_setcancelstate(before_, nullptr); }
#endif
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

#if !defined(_WIN32)
 private:
  int before_ = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace tq37
