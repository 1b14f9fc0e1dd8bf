// DeviceClaim: which descriptor the call on a port holds its device by, for
// as long as it holds it (flock and exclusive mode taken), so that a call on
// another port number that finds the same device busy can tell that this
// process holds it and queue behind it (link/port_table.h). POSIX only.
#pragma once

#include "base/lock.h"

namespace tq37 {

struct DeviceClaim {
  Lock lock;
  int fd = -1;  // under lock

  void Set(int descriptor) {
    LockHold hold(lock);
    fd = descriptor;
  }
};

}  // namespace tq37
