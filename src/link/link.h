// Link: the one interface behind which a call reaches its line, shaped by
// what the frame exchange needs of it: open with the port's settings and
// time-out, write one frame, read with a deadline, close. Its kinds:
//
//   TtyLink        a POSIX serial line (tty_link_posix.cpp)
//   ComLink        a Win32 COM port (com_link_win32.cpp)
//   TcpLink        a serial device server in raw TCP mode (tcp_link.cpp)
//   Rfc2217Link    a serial device server with Telnet COM-PORT-OPTION
//                  (tcp_link.cpp, telnet_com_port.h)
//
// and the test programs' doubles. PortLink (port_link.h) chooses the kind
// from the port's device text as a call opens it, and holds it in the port's
// own storage: nothing is allocated.
//
// Every kind gives the line the protocol's fixed state when it opens it:
// 19200 baud, 8 data bits, no parity, one stop bit, no flow control, DTR and
// RTS cleared, both directions emptied, as far as the kind can set or check
// each. Every wait of every step ends by a deadline.
//
// A link reports one way: its LinkFailure, which says what failed (a step of
// the open, the write) and how the other end ended the line, in the link's
// own words for a person. The call frame copies them into the record of the
// call and its trace line, and knows nothing of the kinds.
#pragma once

#include <tq37.h>

#include <cstdint>

#include "base/deadline.h"
#include "link/link_target.h"

namespace tq37 {

class DeviceClaim;

// How the record of a call puts a failure into words.
enum class Wording : uint8_t {
  kSystemCall,  // a system call failed: subject is its name, reason the system's text
  kSubject,     // "subject: reason": what refused (a setting, "URL") and why
  kOwnWords,    // reason alone: the other end's own words ("Port already in use")
};

// Why a line could not be opened, configured or written, and how its other
// end ended it: for the record of the call (TQ37_LastCall) and its trace
// line, which names the subject and the reason, "open: Permission denied",
// "server: Port already in use".
struct LinkFailure {
  const char* step = "";  // of TQ37_CALL_RECORD; "" when nothing failed
  uint32_t fault = TQ37_FAULT_NONE;
  int os_error = 0;  // errno or the last-error code; 0 when not the system's
  Wording wording = Wording::kSystemCall;
  char subject[32] = "";  // the system call that failed, the setting, "URL" or "server"
  char reason[96] = "";   // the system's text for os_error, the other end's, or the link's
  // How the other end ended the line during the call ("the server closed
  // the connection"), or nullptr: a reply that did not come then never would.
  const char* ended = nullptr;
};

class Link {
 public:
  // Opens the line that target names and brings it into the fixed state,
  // every wait bounded: the line's own steps by timeout_ms, a server's
  // connection and negotiation by the deadline connecting. False, with
  // failure() saying why, when a step failed; the line may then still be
  // held, and Close releases it.
  virtual bool Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) = 0;
  // Writes one whole frame, within the port's time-out. False, with the
  // failure noted (step "write"), when it did not all leave.
  virtual bool Write(const uint8_t* frame, uint32_t count) = 0;
  // Reads up to count bytes: returns as soon as count have arrived, or when
  // the deadline passes or the line ends (noted in failure().ended), with
  // what arrived.
  virtual uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) = 0;
  // Releases a held line; nothing for one that is not held.
  virtual void Close() = 0;
  // The bytes that arrived and no read has taken yet, without waiting for
  // more: what follows a reply header that is none, for a message.
  virtual uint32_t Unread(const uint8_t** bytes) const {
    *bytes = nullptr;
    return 0;
  }
  // Drops every byte that arrives until none has for quiet_ms: what a
  // request that a call gave up on may still bring. False, with the failure
  // noted (step "settle"), when bytes kept coming until the deadline or the
  // line ended. By itself it reads until a read of quiet_ms brings nothing.
  virtual bool AwaitQuiet(uint32_t quiet_ms, Deadline& deadline);
  // For a line kept open since an earlier call: drops what arrived since,
  // and with RFC 2217 purges the server's buffers, within the deadline.
  // False when the line was found ended or failed (failure() says how): it
  // is then to be closed and opened anew. The kinds that are never kept
  // refuse.
  virtual bool Resume(uint32_t timeout_ms, Deadline& deadline);
  // The words that lead the record's sentence when text came where a reply
  // header should be ("the server sent text, not a reply: "), or nullptr
  // for a kind whose other end never speaks in text.
  virtual const char* TextLead() const { return nullptr; }
#if !defined(_WIN32)
  // In a child after fork, for a line that the parent holds: closes the
  // child's copy of the descriptor and nothing else, so that the parent's
  // call goes on and releases the line itself, and a connection the parent
  // keeps stays the parent's.
  virtual void Abandon() = 0;
#endif

  bool IsHeld() const { return held_; }
  const LinkFailure& failure() const { return failure_; }
  // Forgets what the last call's failure said: a kept line starts the next
  // call without one.
  void ForgetFailure() { failure_ = LinkFailure{}; }
  // POSIX: the claim of the port's entry, which records the descriptor that
  // holds a serial line (link/device_claim.h).
  void UseClaim(DeviceClaim* claim) { claim_ = claim; }

 protected:
  Link() = default;
  ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Notes that the system call named call failed in step, with os_error and
  // its text (0 and the link's own sentence when a deadline passed); false,
  // for the step to return.
  bool NoteFailure(const char* step, uint32_t fault, const char* call, int os_error,
                   const char* reason);
  // A failure that is not a system call's: what refused (the URL, a
  // setting) and why.
  bool NoteRefusal(const char* step, uint32_t fault, const char* subject, const char* reason);
  // The other end's own words, said by subject ("server").
  bool NoteWords(const char* step, uint32_t fault, const char* subject, const char* words);
  // The other end ended the line; how, in words.
  void NoteEnd(const char* words) { failure_.ended = words; }

  bool held_ = false;
  DeviceClaim* claim_ = nullptr;

 private:
  LinkFailure failure_;
};

}  // namespace tq37
