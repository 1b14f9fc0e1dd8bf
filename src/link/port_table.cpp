// The table of port entries, one per port number, and the hold on one.
#include "link/port_table.h"

#include <cstring>

#include "link/link_target.h"

#if !defined(_WIN32)
#include <sched.h>
#include <sys/stat.h>
#endif

namespace tq37 {
namespace {

PortEntry port_table[PORT_COUNT];
PortLink port_links[PORT_COUNT];

PortEntry& QueueOf(const PortEntry& entry) {
  const uint32_t queue = entry.queue.load(std::memory_order_acquire);
  return queue == 0 ? const_cast<PortEntry&>(entry) : port_table[queue - 1];
}

#if !defined(_WIN32)

uint32_t IndexOf(const PortEntry& entry) { return static_cast<uint32_t>(&entry - port_table); }

// Whether a claim of this process other than mine let the server that
// target names go since releases were counted.
bool PeerReleasedSince(const LinkTarget& target, const PortEntry& mine, uint32_t releases) {
  const uint64_t peer = DeviceClaim::PeerKey(target.address);
  for (const PortEntry& entry : port_table) {
    if (&entry != &mine && entry.claim.ReleasedPeerSince(peer, releases)) return true;
  }
  return false;
}

// The entry other than mine whose call holds the device that path names, or
// null. Only after a busy open: it costs a stat, and an fstat a port held. A
// claim still pending is waited for: it holds the device in a moment, or
// lets it go.
PortEntry* HolderOf(const char* path, const PortEntry& mine) {
  // A server's address: a call on another port connected to it now.
  if (LooksLikeUrl(path)) {
    LinkTarget target;
    if (ReadLinkTarget(path, &target) != nullptr) return nullptr;
    for (PortEntry& entry : port_table) {
      if (&entry != &mine && entry.claim.HoldsPeer(target.address) == 1) return &entry;
    }
    return nullptr;
  }
  struct stat wanted;
  if (stat(path, &wanted) != 0) return nullptr;
  for (PortEntry& entry : port_table) {
    if (&entry == &mine) continue;
    for (int look = 0; look < 1000; ++look) {
      const int holds = entry.claim.Holds(wanted);
      if (holds == 1) return &entry;
      if (holds < 0) break;
      sched_yield();
    }
  }
  return nullptr;
}

#endif

// Takes the lock of the entry's queue and returns that queue's entry; a call
// that waited there while the queue changed goes on to the new one.
PortEntry& EnterQueueOf(PortEntry& entry) {
  for (;;) {
    PortEntry& queue = QueueOf(entry);
    queue.lock.Acquire();
    if (&QueueOf(entry) == &queue) return queue;
    queue.lock.Release();
  }
}

}  // namespace

void PortHold::EnterQueue() { queue_ = &EnterQueueOf(entry_); }

PortLink& LinkOf(const PortEntry& entry) {
  return port_links[static_cast<uint32_t>(&entry - port_table)];
}

PortEntry& PortEntryOf(int32_t port_number) {
  return port_table[static_cast<uint32_t>(port_number) & (PORT_COUNT - 1)];
}

PortHold::PortHold(int32_t port_number) : entry_(PortEntryOf(port_number)) {
  EnterQueue();
#if !defined(_WIN32)
  LinkOf(entry_).UseClaim(&entry_.claim);
#endif
}

PortHold::~PortHold() {
  LinkOf(entry_).Finish();
  queue_->lock.Release();
}

uint32_t PortHold::DeviceReleases() const {
#if defined(_WIN32)
  return 0;
#else
  return DeviceClaim::Releases();
#endif
}

bool PortHold::QueueWithHolderOf(const char* device, uint32_t releases) {
#if defined(_WIN32)
  (void)device;
  (void)releases;
  return false;
#else
  PortEntry* holder = HolderOf(device, entry_);
  // None found: the holder may have let it go a moment ago.
  if (holder == nullptr) {
    LinkTarget target;
    if (LooksLikeUrl(device)) {
      return ReadLinkTarget(device, &target) == nullptr &&
             PeerReleasedSince(target, entry_, releases);
    }
    return DeviceClaim::Releases() != releases;
  }
  // One lock at a time: this call lets its own queue go before it waits in
  // another, so no two calls can wait for each other.
  PortEntry& target = QueueOf(*holder);
  if (&target != queue_) {
    entry_.queue.store(&target == &entry_ ? 0 : IndexOf(target) + 1, std::memory_order_release);
  }
  queue_->lock.Release();
  queue_ = nullptr;
  // The holder's call may hold its own port's lock rather than its queue's
  // (its queue changed after it came in): passing through that lock waits
  // for the call.
  if (holder != &target) {
    holder->lock.Acquire();
    holder->lock.Release();
  }
  EnterQueue();
  // A connection that the holder keeps idle makes room: no call of the
  // holder's can be using it while this call holds the holder's queue.
  if (&QueueOf(*holder) == queue_ && LinkOf(*holder).IsKept()) LinkOf(*holder).Close();
  return true;
#endif
}

void SetHostDevice(int32_t port_number, const char* device) {
  PortEntry& entry = PortEntryOf(port_number);
  // As a call would: behind the calls on the port that came before.
  PortEntry& queue = EnterQueueOf(entry);
  // What was kept for the old device is no connection of the new one's, and
  // a request given up on there brings nothing here.
  if (std::strncmp(entry.device, device, TQ37_DEVICE_MAX) != 0) {
    LinkOf(entry).Close();
    LinkOf(entry).ForgetGaveUp();
  }
  std::memcpy(entry.device, device, strnlen(device, TQ37_DEVICE_MAX) + 1);
  entry.device[TQ37_DEVICE_MAX] = '\0';
  // Another device: the port no longer queues with one that shared the old.
  entry.queue.store(0, std::memory_order_release);
  queue.lock.Release();
}

void SetHostTimeout(int32_t port_number, uint32_t milliseconds) {
  PortEntryOf(port_number).timeout_ms.store(milliseconds, std::memory_order_relaxed);
}

void SetHostKeep(int32_t port_number, uint32_t seconds) {
  PortEntry& entry = PortEntryOf(port_number);
  PortEntry& queue = EnterQueueOf(entry);
  entry.keep_s.store(seconds, std::memory_order_relaxed);
  if (seconds == 0) LinkOf(entry).Close();
  queue.lock.Release();
}

void CloseKeptLinks() {
  for (PortEntry& entry : port_table) {
    if (!LinkOf(entry).IsKept()) continue;
    // A call in progress (another thread still running at exit) keeps its
    // line: the system closes it with the process.
    PortEntry& queue = QueueOf(entry);
    if (!queue.lock.TryAcquire()) continue;
    if (&QueueOf(entry) == &queue) LinkOf(entry).Close();
    queue.lock.Release();
  }
}

#if !defined(_WIN32)
void ReleasePortsInChild() {
  for (PortEntry& entry : port_table) {
    // The holder is a thread of the parent, which the child does not have,
    // or nobody: a connection kept idle is the parent's too.
    LinkOf(entry).Abandon();
    entry.lock.ResetInChild();
    entry.claim.ResetInChild();
  }
}
#endif

}  // namespace tq37
