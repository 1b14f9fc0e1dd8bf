// A child forked while other threads of the host were inside calls inherits
// their locks held, by threads that do not exist in it, and its own copies of
// their open ports. The handler registered here lets the child go on calling
// the library: it abandons those copies (the parent's calls still end and
// release the ports) and resets every lock. Registered once, at load; glibc
// drops the handler when the library is unloaded.
#include <pthread.h>

#include "link/port_table.h"
#include "module/hooks.h"

namespace tq37 {
namespace {

void ResetInChild() {
  ReleasePortsInChild();
  ResetTraceLockInChild();
}

struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, ResetInChild); }
};

ForkHandler fork_handler;

}  // namespace
}  // namespace tq37
