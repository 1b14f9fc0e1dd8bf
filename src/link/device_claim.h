// DeviceClaim: which descriptor the call on a port holds its device by, so
// that a call on another port number that finds the same device busy can
// tell that this process holds it and queue behind it (link/port_table.h).
// POSIX only. From the open to the lock and exclusive mode taken the claim is
// pending: whether it holds the device is not known yet.
//
// One atomic word, so that the holder pays a store where it changes. A
// reader that looks at the descriptor after its holder closed it finds
// another file or none, which tells it nothing it acts on wrongly: at worst
// it queues behind a call that holds the same device again, or finds no
// holder and tries once more.
#pragma once

#include <atomic>

namespace tq37 {

class DeviceClaim {
 public:
  constexpr DeviceClaim() = default;

  void Set(int fd, bool held) {
    word_.store(fd < 0 ? kNone : fd * 2 + (held ? 1 : 0), std::memory_order_release);
  }
  // The descriptor, -1 for none, and whether it holds the device.
  int Descriptor(bool* held) const {
    const int word = word_.load(std::memory_order_acquire);
    *held = (word & 1) != 0;
    return word == kNone ? -1 : word / 2;
  }
  // In a child after fork: the parent's descriptors are not the child's.
  void ResetInChild() { word_.store(kNone, std::memory_order_relaxed); }

 private:
  static constexpr int kNone = -2;
  std::atomic<int> word_{kNone};
};

}  // namespace tq37
