// The table of port entries, one per port number, and the hold on one.
#include "link/port_table.h"

namespace tq37 {
namespace {

PortEntry port_table[PORT_COUNT];

}  // namespace

PortEntry& PortEntryOf(int32_t port_number) {
  return port_table[static_cast<uint32_t>(port_number) & (PORT_COUNT - 1)];
}

PortHold::PortHold(int32_t port_number) : entry_(PortEntryOf(port_number)) {
  entry_.lock.Acquire();
  entry_.port_in_use = &port_;
}

PortHold::~PortHold() {
  port_.Close();
  entry_.port_in_use = nullptr;
  entry_.lock.Release();
}

#if !defined(_WIN32)
void ReleasePortsInChild() {
  for (PortEntry& entry : port_table) {
    // The holder is a thread of the parent, which the child does not have;
    // its SerialPort is still in the child's copy of that thread's stack.
    if (entry.port_in_use != nullptr) entry.port_in_use->Abandon();
    entry.port_in_use = nullptr;
    entry.lock.ResetInChild();
  }
}
#endif

}  // namespace tq37
