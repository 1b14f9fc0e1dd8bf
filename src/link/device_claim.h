// DeviceClaim: which descriptor the call on a port holds its device by, so
// that a call on another port number that finds the same device busy can
// tell that this process holds it and queue behind it (link/port_table.h).
// POSIX only. From the open to the lock and exclusive mode taken the claim is
// pending: whether it holds the device is not known yet.
#pragma once

#include "base/lock.h"

namespace tq37 {

struct DeviceClaim {
  Lock lock;
  // Under lock.
  int fd = -1;
  bool held = false;

  void Set(int descriptor, bool holds) {
    LockHold hold(lock);
    fd = descriptor;
    held = holds;
  }
};

}  // namespace tq37
