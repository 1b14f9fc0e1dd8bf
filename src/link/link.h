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
// and the test programs' doubles. SerialPort (serial_port.h) chooses the kind
// from the port's device text as a call opens it, and holds it in the call's
// own storage: nothing is allocated.
//
// Every kind gives the line the protocol's fixed state when it opens it:
// 19200 baud, 8 data bits, no parity, one stop bit, no flow control, DTR and
// RTS cleared, both directions emptied, as far as the kind can set or check
// each. Every wait of every step ends by the port's time-out.
#pragma once

#include <tq37.h>

#include <cstdint>

#include "base/deadline.h"
#include "link/link_target.h"

namespace tq37 {

class DeviceClaim;

// Why a line could not be opened, configured or written: for the record of
// the call (TQ37_LastCall) and its trace line, which names the call and the
// reason, "open: Permission denied", "server: Port already in use".
struct PortFailure {
  const char* step = "";  // of TQ37_CALL_RECORD; "" when nothing failed
  uint32_t fault = TQ37_FAULT_NONE;
  int os_error = 0;  // errno or the last-error code; 0 when not the system's
  char name[32];     // the call that failed, the setting, or "server"
  char reason[96];   // the system's text for os_error, the server's, or the library's
  // Whether name is a system call; otherwise it is what refused (a setting,
  // the URL, the server, a COM-PORT-OPTION command).
  bool system = true;
};

class Link {
 public:
  // Opens the line that target names and brings it into the fixed state;
  // each wait within timeout_ms. False, with Failure() saying why, when a
  // step failed; the line may then still be held, and Close releases it.
  virtual bool Open(const LinkTarget& target, uint32_t timeout_ms) = 0;
  // Writes one whole frame, within the port's time-out. False when it did not
  // all leave (WriteError says why).
  virtual bool Write(const uint8_t* frame, uint32_t count) = 0;
  // Reads up to count bytes: returns as soon as count have arrived, or when
  // the deadline passes or the line ends, with what arrived.
  virtual uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) = 0;
  // Releases a held line; nothing for one that is not held.
  virtual void Close() = 0;
  // The bytes that arrived and no read has taken yet, without waiting for
  // more: what follows a reply header that is none, for a message.
  virtual uint32_t Unread(const uint8_t** bytes) const {
    *bytes = nullptr;
    return 0;
  }
#if !defined(_WIN32)
  // In a child after fork, for a line that a thread of the parent holds:
  // closes the child's copy of the descriptor and nothing else, so that the
  // parent's call goes on and releases the line itself.
  virtual void Abandon() = 0;
#endif

  bool IsHeld() const { return held_; }
  const PortFailure& Failure() const { return failure_; }
  // Whether a write failed, and with which error number (0: its time-out).
  bool WriteFailed() const { return write_failed_; }
  int WriteError() const { return write_error_; }
  // The system call a failed write was, for the record ("write", "send").
  const char* WriteCall() const { return write_call_; }
  // Whether the other end closed the line (a server's connection) during the
  // call: a reply that did not come then never would have.
  bool LineEnded() const { return line_ended_; }
  // POSIX: the claim of the port's entry, which records the descriptor that
  // holds a serial line (link/device_claim.h).
  void UseClaim(DeviceClaim* claim) { claim_ = claim; }

  // Notes the failed step, the call (or setting) and the reason; false, for
  // the step to return.
  bool NoteFailure(const char* step, uint32_t fault, const char* name, int os_error,
                   const char* reason);
  // The same for a failure that is not a system call's: what refused (the
  // server, a setting it answered otherwise) and why.
  bool NoteRefusal(const char* step, uint32_t fault, const char* subject, const char* reason);

 protected:
  Link() = default;
  ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  PortFailure failure_;
  bool held_ = false;
  bool write_failed_ = false;
  int write_error_ = 0;
  const char* write_call_ = "write";
  bool line_ended_ = false;
  DeviceClaim* claim_ = nullptr;
};

}  // namespace tq37
