// TtyLink: a POSIX serial line (termios), giving the callers what a Windows
// port gives: exclusive open, binary transparency, total time-outs on every
// read and write, and DTR/RTS control.
#pragma once

#include "link/line_settings_posix.h"
#include "link/link.h"
#include "link/receive_buffer.h"

namespace tq37 {

class TtyLink final : public Link {
 public:
  // open (O_NOCTTY, O_NONBLOCK), flock, exclusive mode (TIOCGEXCL, TIOCEXCL),
  // 19200 8N1 raw (TCGETS2, TCSETS2, read back), both queues flushed, DTR
  // and RTS cleared in one TIOCMBIC.
  bool Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) override;
  bool Write(const uint8_t* frame, uint32_t count) override;
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) override;
  void Close() override;
  bool AwaitQuiet(uint32_t quiet_ms, Deadline& deadline) override;
  uint32_t Unread(const uint8_t** bytes) const override {
    *bytes = received_.Unserved();
    return received_.count();
  }
  void Abandon() override;

 private:
  bool NoteSystemFailure(const char* call);
  bool NoteWriteFailure(int error);
  // Records fd in the port's claim, as holding the device or pending; and
  // takes it out before the descriptor is closed.
  void Claim(int fd, bool held);
  void Unclaim();
  // Closes a descriptor that never came to hold the device; false.
  bool CloseUnheld(int fd);

  int fd_ = -1;
  uint32_t timeout_ms_ = 0;
  // This open put the line into exclusive mode (TIOCEXCL), so Close clears it.
  bool set_exclusive_ = false;
  // A write did not complete: Close discards the output queue first.
  bool output_stuck_ = false;
  LineSettings state_;
  ReceiveBuffer received_;
};

}  // namespace tq37
