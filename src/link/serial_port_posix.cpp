// SerialPort on POSIX (termios), giving the callers what a Windows port
// gives: exclusive open, binary transparency, total time-outs on every read
// and write, and DTR/RTS control.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "link/device_claim.h"
#include "link/line_settings_posix.h"
#include "link/serial_port.h"

namespace tq37 {
namespace {

// The operating system's text for an error number, in English and without
// allocating: what a trace line says after the failed step.
const char* ErrorText(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char* text = strerrordesc_np(error);
  if (text != nullptr) return text;
#endif
  (void)error;
  return "error";
}

int64_t NowMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A point on the monotonic clock that a read or a write must not pass, and
// how long the next wait for it may last. The first wait begins as the
// deadline is set and takes the whole span, so a wait that ends with the
// bytes needs no second reading of the clock.
class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : end_(NowMilliseconds() + milliseconds), next_wait_(milliseconds) {}
  // Milliseconds the next wait may take, 0 once the deadline has passed.
  int64_t NextWait() {
    const int64_t wait = next_wait_;
    next_wait_ = -1;
    if (wait >= 0) return wait;
    const int64_t left = end_ - NowMilliseconds();
    return left > 0 ? left : 0;
  }

 private:
  int64_t end_;
  int64_t next_wait_;
};

enum class Readiness { kReady, kExpired, kGone };

// Waits for the descriptor to become ready for events until the deadline.
// kGone when the line hung up or cannot be waited on: bytes that arrived
// before a hang-up may still be there to read.
Readiness WaitReady(int fd, short events, Deadline& deadline) {
  for (;;) {
    const int64_t wait = deadline.NextWait();
    if (wait == 0) return Readiness::kExpired;
    struct pollfd entry = {fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Readiness::kGone;
    }
    if (ready == 0) return Readiness::kExpired;
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return Readiness::kGone;
    return (entry.revents & events) != 0 ? Readiness::kReady : Readiness::kGone;
  }
}

}  // namespace

bool SerialPort::Open(const char* device) {
  handle_ = -1;
  held_count_ = 0;
  received_start_ = 0;
  received_count_ = 0;
  set_exclusive_ = false;
  output_stuck_ = false;
  int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
  handle_ = fd;
  Claim(fd, true);
  if (!ReadLineSettings(handle_, &state_)) return NoteSystemFailure("tcgetattr");
  return true;
}

void SerialPort::Claim(int fd, bool held) {
  if (claim_ != nullptr) claim_->Set(fd, held);
}

bool SerialPort::CloseUnheld(int fd) {
  Claim(-1, false);
  close(fd);
  return false;
}

void SerialPort::Release() {
  // Output that could not leave (a line whose flow control holds it back) is
  // discarded: closing would otherwise wait for it to drain, on a UART for
  // the driver's closing wait, long past every time-out.
  if (!SendHeld() || output_stuck_) tcflush(handle_, TCOFLUSH);
  output_stuck_ = false;
  received_count_ = 0;
  // Exclusive mode only if this open set it.
  if (set_exclusive_) ioctl(handle_, TIOCNXCL);
  set_exclusive_ = false;
  // The lock is released here, not left to go with the last descriptor of
  // this open: a child that another thread forked meanwhile holds a copy of
  // the descriptor, for as long as it lives, and the lock must not. The
  // claim goes after it, so that a call that found the line locked finds
  // whose call it is.
  flock(handle_, LOCK_UN);
  Claim(-1, false);
  close(handle_);
  handle_ = -1;
}

void SerialPort::Abandon() {
  // The child's copy of the claim starts over empty (ReleasePortsInChild).
  if (handle_ < 0) return;
  held_count_ = 0;
  received_count_ = 0;
  set_exclusive_ = false;
  output_stuck_ = false;
  close(handle_);
  handle_ = -1;
}

bool SerialPort::NoteSystemFailure(const char* call) {
  const int error = errno;
  return NoteFailure("line settings", TQ37_FAULT_SYSTEM, call, error, ErrorText(error));
}

bool SerialPort::ApplyState() {
  if (!WriteLineSettings(handle_, state_)) return NoteSystemFailure("tcsetattr");
  // The driver reports success when it applied any part of the change: read
  // the settings back and compare what the library chose.
  LineSettings applied;
  if (!ReadLineSettings(handle_, &applied)) return NoteSystemFailure("tcgetattr");
  if (!SameChosenSettings(applied, state_)) {
    return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "tcsetattr", 0,
                       "the driver did not take the line settings");
  }
  return true;
}

bool SerialPort::SetLineFormat(uint32_t baud_rate, uint8_t data_bits, uint8_t parity,
                               uint8_t stop_bits) {
  const char* refused = ChooseLineFormat(&state_, baud_rate, data_bits, parity, stop_bits);
  if (refused != nullptr) {
    return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "line format", 0, refused);
  }
  return ApplyState();
}

bool SerialPort::SetQueueSizes(uint32_t, uint32_t) { return handle_ >= 0; }

bool SerialPort::Purge() {
  received_count_ = 0;
  return tcflush(handle_, TCIOFLUSH) == 0 || NoteSystemFailure("tcflush");
}

bool SerialPort::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  return handle_ >= 0;
}

namespace {

// A device without modem lines (a pseudo-terminal) counts as done.
bool ModemLines(int fd, int lines, bool on) {
  int bits = lines;
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

}  // namespace

bool SerialPort::SetDtr(bool on) {
  return ModemLines(handle_, TIOCM_DTR, on) ||
         NoteSystemFailure(on ? "TIOCMBIS DTR" : "TIOCMBIC DTR");
}

bool SerialPort::SetRts(bool on) {
  return ModemLines(handle_, TIOCM_RTS, on) ||
         NoteSystemFailure(on ? "TIOCMBIS RTS" : "TIOCMBIC RTS");
}

// Both lines in one call: on a USB adapter each modem-line change is a
// control transfer of its own.
bool SerialPort::ClearModemLines() {
  return ModemLines(handle_, TIOCM_DTR | TIOCM_RTS, false) || NoteSystemFailure("TIOCMBIC DTR RTS");
}

uint32_t SerialPort::TakeReceived(uint8_t* buffer, uint32_t count) {
  if (count > received_count_) count = received_count_;
  std::memcpy(buffer, received_ + received_start_, count);
  received_start_ += count;
  received_count_ -= count;
  return count;
}

bool SerialPort::Read(uint8_t* buffer, uint32_t count, uint32_t* transferred) {
  // What the device is to answer leaves first; if it cannot, the read finds
  // no answer.
  SendHeld();
  // Bytes that an earlier read took off the line come first.
  uint32_t got = TakeReceived(buffer, count);
  bool ok = true;
  if (got < count) {
    Deadline deadline(read_timeout_ms_);
    while (got < count) {
      // The reply is seldom there yet when the read begins: wait first. Then
      // take all that has arrived, up to a whole frame, so that a body that
      // came with its header needs no read of its own.
      const Readiness readiness = WaitReady(handle_, POLLIN, deadline);
      // A plain time-out ends the read with what arrived.
      if (readiness == Readiness::kExpired) break;
      ssize_t n = read(handle_, received_, sizeof received_);
      if (n > 0) {
        received_start_ = 0;
        received_count_ = static_cast<uint32_t>(n);
        got += TakeReceived(buffer + got, count - got);
        continue;
      }
      // Once the bytes from before a hang-up are read, the line is gone.
      if (readiness == Readiness::kReady &&
          (n == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
      ok = false;
      break;
    }
  }
  if (transferred != nullptr) *transferred = got;
  return ok;
}

bool SerialPort::Write(const uint8_t* buffer, uint32_t count) {
  if (handle_ < 0) return false;
  if (count <= kHeldCapacity - held_count_) {
    std::memcpy(held_ + held_count_, buffer, count);
    held_count_ += count;
    return true;
  }
  if (!SendHeld()) return false;
  return WriteNow(buffer, count);
}

bool SerialPort::SendHeld() {
  if (held_count_ == 0) return true;
  const uint32_t count = held_count_;
  held_count_ = 0;
  return WriteNow(held_, count);
}

bool SerialPort::WriteNow(const uint8_t* buffer, uint32_t count) {
  uint32_t sent = 0;
  // The clock is read only when the line has no room: a write that leaves at
  // once never waits.
  std::optional<Deadline> deadline;
  while (sent < count) {
    ssize_t n = write(handle_, buffer + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      output_stuck_ = true;
      write_failed_ = true;
      write_error_ = errno;
      return false;
    }
    if (!deadline) deadline.emplace(write_timeout_ms_);
    const Readiness readiness = WaitReady(handle_, POLLOUT, *deadline);
    if (readiness != Readiness::kReady) {
      // A line that takes no bytes within the time-out, or one that is gone.
      output_stuck_ = true;
      write_failed_ = true;
      write_error_ = readiness == Readiness::kGone ? EIO : 0;
      return false;
    }
  }
  return true;
}

bool SerialPort::WriteByte(uint8_t value) { return Write(&value, 1); }

}  // namespace tq37
