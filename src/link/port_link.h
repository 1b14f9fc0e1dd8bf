// PortLink: the link of one port, of whichever kind the port's device text
// names (link/link.h), held in the port's own storage; and OpenDevicePort,
// which opens it in the fixed state of the device protocol. A call holds its
// port's PortLink for its whole length (link/port_table.h); between calls it
// holds nothing, or a server's connection that the host asked to keep.
//
// All zero is its empty state, and its default constructor does nothing: the
// port table's 256 of them lie in zeroed memory that no page of is touched
// before its port's first call. One made on the stack is made with {}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace tq37 {

class PortLink {
 public:
  PortLink() = default;
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  // Opens the line that device names, every wait bounded by timeout_ms and
  // a server's connection by ConnectBound(timeout_ms); or goes on with the
  // connection kept since an earlier call when it reaches the same server
  // and has not been idle longer than keep_s. A kept connection found ended
  // is made again, once, within the same bound. keep_s: seconds to keep a
  // server's connection after the call, KEEP_UNSAID to take the URL's
  // ?keep= (or none). False, with failure() saying why, when the device text
  // names nothing that can be opened or a step failed; the line may then
  // still be held until Close.
  bool Open(const char* device, uint32_t timeout_ms, uint32_t keep_s);
  // A request written on the line: its frame's address and command byte.
  struct Request {
    uint16_t address;
    uint8_t command;
  };
  // After a request was written: whether its call gave up on the reply
  // (nothing, or not all of it, came within the time-out; or the write
  // failed). The line may then still bring a late reply, or the rest of one,
  // until the same request is asked again and answered.
  void NoteGaveUp(bool gave_up, Request request);
  // Another device for the port: what was given up on there is not awaited
  // here.
  void ForgetGaveUp() { gave_up_us_ = 0; }
  // The request that a call on the port last gave up on; false when none
  // is awaited.
  bool GaveUpOn(Request* request) const {
    *request = gave_up_on_;
    return gave_up_us_ != 0;
  }
  // Before a request, on the line as opened, after a call on this port gave
  // up: waits until no byte has arrived for quiet_ms (what comes is
  // dropped), at most 2 * quiet_ms in all; false, with the failure noted
  // (step "settle"), when bytes kept coming. Nothing to wait for when the
  // line shows nothing of its past (a tty flushed at open, an RFC 2217
  // server purged, a kept connection drained) and the give-up is two gaps
  // old.
  bool Settle(uint32_t quiet_ms);
  // At the end of a call: a server's connection stays open when the call
  // asked to keep it and nothing ended or failed it; anything else is
  // closed.
  void Finish();
  // Releases the line if held; nothing on an empty instance. The link stays
  // chosen, so that its failure can still be read.
  void Close() {
    if (link_ != nullptr && link_->IsHeld()) link_->Close();
  }
  // A kept connection idle longer than its keep: closed (by the next call
  // on the port, or a look at unload).
  bool IsOpen() const { return link_ != nullptr && link_->IsHeld(); }
  // Whether the line stays open between calls.
  bool IsKept() const { return IsOpen() && keep_s_ != 0; }
  // Whether the last Open went on with a kept connection.
  bool Resumed() const { return resumed_; }
#if !defined(_WIN32)
  // In a child after fork, for a line that the parent holds or keeps
  // (Link::Abandon).
  void Abandon();
  void UseClaim(DeviceClaim* claim) { claim_ = claim; }
#endif

  // The link chosen by the last Open, or nullptr when the device text named
  // nothing to open.
  Link* link() { return link_; }
  // Why the last open, configuration or write failed.
  const LinkFailure& failure() const;
  // The kind of the line opened last.
  LinkKind kind() const { return kind_; }

  // Room for the largest kind of link.
  static constexpr size_t kLinkSpace = 2048;

 private:
  // Makes the link that a device text naming nothing to open stands for:
  // its failure says why.
  bool Refuse(const char* reason);
  enum class Resumption : uint8_t { kResumed, kAnew, kFailed };
  // Goes on with the kept connection, or says that it is to be made anew
  // (another server, idle past its keep, found ended), or that it failed
  // (the failure noted).
  Resumption Resume(const LinkTarget& wanted, uint32_t timeout_ms, uint32_t keep_s,
                    Deadline& deadline);
  bool OpenAnew(const LinkTarget& wanted, uint32_t timeout_ms, uint32_t keep_s, Deadline& deadline);

  // No default member initializers: see the top of this file.
  Link* link_;              // in space_, or null before the first Open
  LinkKind kind_;           // of the line opened last
  SocketAddress address_;   // its server's, for a network kind
  uint32_t keep_s_;         // of the line held: 0 for a line closed at the call's end
  uint64_t idle_since_us_;  // when the kept connection's last call ended
  uint64_t gave_up_us_;     // when a call on the port last gave up; 0 for none
  Request gave_up_on_;
  bool resumed_;
#if !defined(_WIN32)
  DeviceClaim* claim_;
#endif
  alignas(16) unsigned char space_[kLinkSpace];
};

// Opens and configures device in port_link, every wait within timeout_ms,
// a connection per call. 0 on success, 1 when any step failed (the port may
// then still be held; the caller closes it in every case); port_link's
// failure() then says why.
int32_t OpenDevicePort(PortLink& port_link, const char* device, uint32_t timeout_ms);

// For test programs: a double that takes the place of the serial kind (paths
// and Windows device names; the network kinds stay the library's own). make
// constructs the double in space, which holds PortLink::kLinkSpace bytes,
// and returns it. nullptr restores the library's own serial kind.
using MakeSerialDouble = Link* (*)(void* space);
void UseSerialDouble(MakeSerialDouble make);

}  // namespace tq37
