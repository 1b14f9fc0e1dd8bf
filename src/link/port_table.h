// The state of each port number, COM0 to COM255: the lock that orders the
// calls on that port, and what the host set for it (its device and
// time-out). Calls on one port run one at a time,
// in the order in which they arrived; calls on different ports share nothing
// here and run in parallel, unless they turn out to name the same device
// (POSIX): the second port then queues behind the first's lock from then on,
// until its device is set again. The table is fixed and starts all zero:
// nothing is allocated, and the locks need no set-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock.h"
#if !defined(_WIN32)
#include "link/device_claim.h"
#endif
#include "link/port_settings.h"
#include "link/serial_port.h"

namespace tq37 {

constexpr uint32_t PORT_COUNT = 256;

struct PortEntry {
  TurnLock lock;
  // The SerialPort of the call that holds the entry, or null.
  SerialPort* port_in_use = nullptr;
  // The entry whose lock this port's calls take, as its index + 1; 0 for
  // this entry's own.
  std::atomic<uint32_t> queue{0};
  // What the host set, changed and read only under the lock of the port's
  // queue: the device ("" for none) and the time-out (0 for none, atomic).
  char device[DEVICE_CAPACITY] = {};
  std::atomic<uint32_t> timeout_ms{0};
#if !defined(_WIN32)
  DeviceClaim claim;
#endif
};

// The entry of COM<port_number & 0xFF>.
PortEntry& PortEntryOf(int32_t port_number);

// One transaction's hold on a port: waits for its turn behind the calls on
// the same port (queue) that came before, owns the SerialPort that this call
// opens, and lets the next call in when it ends, the port closed. Only the
// holder reads the entry's settings.
class PortHold {
 public:
  explicit PortHold(int32_t port_number);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  SerialPort& port() { return port_; }
  const PortEntry& entry() const { return entry_; }

  // How many times a call of this process has let a device go, so far.
  uint32_t DeviceReleases() const;
  // After an open that found the device busy (its port closed): when a call
  // on another port number of this process holds the same device, this
  // port's calls queue behind that port's from now on, and this call waits
  // for its turn there. True when it did, or when a call of this process let
  // a device go since releases was read: the open is worth another try.
  bool QueueWithHolderOf(const char* device, uint32_t releases);

 private:
  void EnterQueue();

  PortEntry& entry_;
  PortEntry* queue_ = nullptr;  // whose lock is held
  SerialPort port_;
};

// Sets what the host names for a port, waiting for the call on it in
// progress; device "" returns it to the environment and the default.
void SetHostDevice(int32_t port_number, const char* device);
void SetHostTimeout(int32_t port_number, uint32_t milliseconds);

#if !defined(_WIN32)
// In a child after fork: every port that a thread of the parent held at the
// fork is abandoned and every port lock starts over unlocked, so that the
// child's own calls neither wait for threads it does not have nor keep the
// parent's ports locked.
void ReleasePortsInChild();
#endif

}  // namespace tq37
