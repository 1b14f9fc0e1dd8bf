// The state of each port number, COM0 to COM255: the lock that orders the
// calls on that port, what the host set for it (its device, time-out and
// keep), and its link, which a server's connection kept between calls
// stays in. Calls on one port run one at a time,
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
#include "link/port_link.h"
#include "link/port_settings.h"

namespace tq37 {

constexpr uint32_t PORT_COUNT = 256;

struct PortEntry {
  TurnLock lock;
  // The entry whose lock this port's calls take, as its index + 1; 0 for
  // this entry's own.
  std::atomic<uint32_t> queue{0};
  // What the host set, changed and read only under the lock of the port's
  // queue: the device ("" for none) and the time-out (0 for none, atomic).
  char device[DEVICE_CAPACITY] = {};
  std::atomic<uint32_t> timeout_ms{0};
  // Seconds to keep a server's connection, KEEP_UNSAID while the host set
  // none (the URL's ?keep= then counts).
  std::atomic<uint32_t> keep_s{KEEP_UNSAID};
#if !defined(_WIN32)
  DeviceClaim claim;
#endif
};

// The entry of COM<port_number & 0xFF>.
PortEntry& PortEntryOf(int32_t port_number);
// The link of an entry's port, in a table of its own that lies in zeroed
// memory until the port's first call: touched only by the holder of the
// port's queue.
PortLink& LinkOf(const PortEntry& entry);

// One transaction's hold on a port: waits for its turn behind the calls on
// the same port (queue) that came before, has the port's link for the call,
// and lets the next call in when it ends, the line closed or kept. Only the
// holder reads the entry's settings and touches its link.
class PortHold {
 public:
  explicit PortHold(int32_t port_number);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  PortLink& link() { return LinkOf(entry_); }
  const PortEntry& entry() const { return entry_; }

  // How many times a call of this process has let a device go, so far.
  uint32_t DeviceReleases() const;
  // After an open that found the device busy (its line closed): when
  // another port number of this process holds the same device, in a call or
  // in a connection kept idle, this port's calls queue behind that port's
  // from now on, and this call waits for its turn there (an idle kept
  // connection is closed to make room). True when it did, or when a call of
  // this process let this same device go since releases was read: the open
  // is worth another try. A device that another program holds, or that a
  // call of this process let go before releases was read, is not.
  bool QueueWithHolderOf(const char* device, uint32_t releases);

 private:
  void EnterQueue();

  PortEntry& entry_;
  PortEntry* queue_ = nullptr;  // whose lock is held
};

// Sets what the host names for a port, waiting for the call on it in
// progress; device "" returns it to the environment and the default.
// A new device closes a connection kept for the old one.
void SetHostDevice(int32_t port_number, const char* device);
void SetHostTimeout(int32_t port_number, uint32_t milliseconds);
// Seconds to keep the port's connection to a server between calls; 0 closes
// a kept one, after the call on the port in progress.
void SetHostKeep(int32_t port_number, uint32_t seconds);

// At unload or exit: closes every kept connection whose port no call holds.
void CloseKeptLinks();

#if !defined(_WIN32)
// In a child after fork: every line that the parent held at the fork, in a
// call or kept between calls, is abandoned (the child's copy of its
// descriptor closed, the parent's connection left as it is), and every port
// lock starts over unlocked, so that the child's own calls neither wait for
// threads it does not have, nor keep the parent's ports locked, nor use the
// parent's connections.
void ReleasePortsInChild();
#endif

}  // namespace tq37
