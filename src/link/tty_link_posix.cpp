// TtyLink: a POSIX serial line.
#include "link/tty_link_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "link/device_claim.h"
#include "link/posix_wait.h"

namespace tq37 {

bool TtyLink::Open(const LinkTarget& target, uint32_t timeout_ms, Deadline&) {
  timeout_ms_ = timeout_ms;
  const int fd = open(target.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // EBUSY: another program holds the line in exclusive mode.
    const int error = errno;
    return NoteFailure("open", error == EBUSY ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, "open", error,
                       ErrorText(error));
  }
  Claim(fd, false);
  // No sharing: another opener holding the port makes this open fail.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    NoteFailure("flock", error == EWOULDBLOCK ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, "flock", error,
                ErrorText(error));
    return CloseUnheld(fd);
  }
  // Root is not refused by a line that another program holds in exclusive
  // mode without a lock, so look: such a line is not taken over, and its
  // exclusive mode is not cleared at close.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    NoteFailure("exclusive", TQ37_FAULT_BUSY, "TIOCGEXCL", EBUSY, "held exclusively");
    return CloseUnheld(fd);
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    if (errno != ENOTTY) {
      const int error = errno;
      NoteFailure("exclusive", TQ37_FAULT_SYSTEM, "TIOCEXCL", error, ErrorText(error));
      return CloseUnheld(fd);
    }
  } else {
    set_exclusive_ = true;
  }
  fd_ = fd;
  held_ = true;
  Claim(fd, true);

  // 19200 8N1, binary-transparent; every other setting keeps what the line
  // had. The driver reports success when it applied any part of a change:
  // the settings are read back and compared with what the library chose.
  if (!ReadLineSettings(fd_, &state_)) return NoteSystemFailure("tcgetattr");
  const char* refused = ChooseLineFormat(&state_, 19200, 8, 0, 0);
  if (refused != nullptr) {
    return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "line format", 0, refused);
  }
  if (!WriteLineSettings(fd_, state_)) return NoteSystemFailure("tcsetattr");
  LineSettings applied;
  if (!ReadLineSettings(fd_, &applied)) return NoteSystemFailure("tcgetattr");
  if (!SameChosenSettings(applied, state_)) {
    return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "tcsetattr", 0,
                       "the driver did not take the line settings");
  }
  // Both directions emptied: what an earlier user left on the line is no
  // reply to this call.
  if (tcflush(fd_, TCIOFLUSH) != 0) return NoteSystemFailure("tcflush");
  // DTR and RTS in one call: on a USB adapter each modem-line change is a
  // control transfer of its own. A device without modem lines (a
  // pseudo-terminal) counts as done.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd_, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    return NoteSystemFailure("TIOCMBIC DTR RTS");
  }
  return true;
}

void TtyLink::Claim(int fd, bool held) {
  if (claim_ != nullptr) claim_->Set(fd, held);
}

void TtyLink::Unclaim() {
  if (claim_ != nullptr) claim_->Clear();
}

bool TtyLink::CloseUnheld(int fd) {
  Unclaim();
  close(fd);
  return false;
}

void TtyLink::Close() {
  // Output that could not leave (a line whose flow control holds it back) is
  // discarded: closing would otherwise wait for it to drain, on a UART for
  // the driver's closing wait, long past every time-out.
  if (output_stuck_) tcflush(fd_, TCOFLUSH);
  // Exclusive mode only if this open set it.
  if (set_exclusive_) ioctl(fd_, TIOCNXCL);
  // The lock is released here, not left to go with the last descriptor of
  // this open: a child that another thread forked meanwhile holds a copy of
  // the descriptor, for as long as it lives, and the lock must not. The
  // claim goes after it, so that a call that found the line locked finds
  // whose call it is.
  flock(fd_, LOCK_UN);
  Unclaim();
  close(fd_);
  fd_ = -1;
  held_ = false;
}

void TtyLink::Abandon() {
  // The child's copy of the claim starts over empty (ReleasePortsInChild).
  close(fd_);
  fd_ = -1;
  held_ = false;
}

bool TtyLink::NoteWriteFailure(int error) {
  output_stuck_ = true;
  return NoteFailure("write", TQ37_FAULT_SYSTEM, "write", error,
                     error != 0 ? ErrorText(error) : "the line took no bytes within the time-out");
}

bool TtyLink::AwaitQuiet(uint32_t quiet_ms, Deadline& deadline) {
  deadline.NextWait();
  for (;;) {
    Deadline quiet(quiet_ms);
    const Readiness readiness = WaitReady(fd_, POLLIN, quiet);
    if (readiness == Readiness::kExpired) return true;
    const ssize_t n = read(fd_, received_.Space(), ReceiveBuffer::kCapacity);
    if (n <= 0 && readiness == Readiness::kGone) {
      return NoteRefusal("settle", TQ37_FAULT_SYSTEM, "line", "the line hung up");
    }
    if (deadline.Passed()) {
      return NoteRefusal("settle", TQ37_FAULT_SYSTEM, "line",
                         "bytes kept coming: the line did not fall quiet");
    }
  }
}

bool TtyLink::NoteSystemFailure(const char* call) {
  const int error = errno;
  return NoteFailure("line settings", TQ37_FAULT_SYSTEM, call, error, ErrorText(error));
}

uint32_t TtyLink::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  // Bytes that an earlier read took off the line come first.
  uint32_t got = received_.Take(buffer, count);
  while (got < count) {
    // The reply is seldom there yet when the read begins: wait first. Then
    // take all that has arrived, up to a whole frame.
    const Readiness readiness = WaitReady(fd_, POLLIN, deadline);
    // A plain time-out ends the read with what arrived.
    if (readiness == Readiness::kExpired) break;
    const ssize_t n = read(fd_, received_.Space(), ReceiveBuffer::kCapacity);
    if (n > 0) {
      received_.Filled(static_cast<uint32_t>(n));
      got += received_.Take(buffer + got, count - got);
      continue;
    }
    // Once the bytes from before a hang-up are read, the line is gone.
    if (readiness == Readiness::kReady &&
        (n == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    break;
  }
  return got;
}

bool TtyLink::Write(const uint8_t* frame, uint32_t count) {
  uint32_t sent = 0;
  // The clock is read only when the line has no room: a write that leaves at
  // once never waits.
  std::optional<Deadline> deadline;
  while (sent < count) {
    const ssize_t n = write(fd_, frame + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return NoteWriteFailure(errno);
    if (!deadline) deadline.emplace(timeout_ms_);
    const Readiness readiness = WaitReady(fd_, POLLOUT, *deadline);
    if (readiness != Readiness::kReady) {
      // A line that takes no bytes within the time-out, or one that is gone.
      return NoteWriteFailure(readiness == Readiness::kGone ? EIO : 0);
    }
  }
  return true;
}

}  // namespace tq37
