// The state of each port number, COM0 to COM255: the lock that orders the
// calls on that port and the ReplyStore its replies land in. Calls on one
// port run one at a time, in the order the lock lets them in; calls on
// different ports share nothing here and run in parallel. The table is fixed
// and starts all zero: nothing is allocated, and the locks need no set-up.
#pragma once

#include <cstdint>

#include "link/frame_exchange.h"
#include "link/serial_port.h"
#include "module/lock.h"

namespace tq37 {

constexpr uint32_t PORT_COUNT = 256;

struct PortEntry {
  Lock lock;
  ReplyStore reply{};
  // The SerialPort of the call that holds the entry, or null.
  SerialPort* port_in_use = nullptr;
};

// The entry of COM<port_number & 0xFF>.
PortEntry& PortEntryOf(int32_t port_number);

// One transaction's hold on a port: waits while another call on the same port
// runs, owns the SerialPort that this call opens, and lets the next call in
// when it ends, the port closed. Only the holder touches the entry's reply.
class PortHold {
 public:
  explicit PortHold(int32_t port_number);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  SerialPort& port() { return port_; }
  ReplyStore& reply() { return entry_.reply; }

 private:
  PortEntry& entry_;
  SerialPort port_;
};

#if !defined(_WIN32)
// In a child after fork: every port that a thread of the parent held at the
// fork is abandoned and every port lock starts over unlocked, so that the
// child's own calls neither wait for threads it does not have nor keep the
// parent's ports locked.
void ReleasePortsInChild();
#endif

}  // namespace tq37
