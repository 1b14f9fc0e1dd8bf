// SerialPort on POSIX (termios), giving the callers what a Windows port
// gives: exclusive open, binary transparency, total time-outs on every read
// and write, and DTR/RTS control.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/serial_port.h"

namespace tq37 {
namespace {

// Long enough for any device path a setting may name.
constexpr size_t kPathCapacity = 4096;

// Resolves COM<n> to a device path: the setting TQ37_COM<n>, else
// /dev/ttyS<n-1>. COM0 has no default. A setting that is present but empty
// names no device: it never falls back to the default, which may be the
// system console. nullptr on success, else why there is no path; name
// receives the setting's name.
const char* ResolvePortPath(unsigned number, char (&name)[16], char* path) {
  std::snprintf(name, sizeof name, "TQ37_COM%u", number);
  const char* configured = std::getenv(name);
  if (configured != nullptr) {
    if (configured[0] == '\0') return "set but empty";
    int written = std::snprintf(path, kPathCapacity, "%s", configured);
    return written > 0 && static_cast<size_t>(written) < kPathCapacity ? nullptr : "too long";
  }
  if (number == 0) return "not set, and COM0 has no default device";
  std::snprintf(path, kPathCapacity, "/dev/ttyS%u", number - 1);
  return nullptr;
}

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

// Waits for the descriptor to become ready for events until the deadline.
// False when the deadline passed or the line hung up.
bool WaitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t remaining = deadline - NowMilliseconds();
    if (remaining <= 0) return false;
    struct pollfd entry = {fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    // A hung-up line also polls readable, with nothing to read: the bytes that
    // came before the hang-up have been read already.
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    return (entry.revents & events) != 0;
  }
}

bool BaudConstant(uint32_t baud_rate, speed_t* speed) {
  static constexpr struct {
    uint32_t rate;
    speed_t constant;
  } kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& entry : kRates) {
    if (entry.rate == baud_rate) {
      *speed = entry.constant;
      return true;
    }
  }
  return false;
}

// The settings SetLineFormat chooses: the speed, the format, the receiver
// and binary transparency. Everything else keeps what the port had, and a
// driver may adjust it.
constexpr tcflag_t kChosenControl = CSIZE | PARENB | PARODD | CSTOPB | CLOCAL | CREAD;
constexpr tcflag_t kChosenInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kChosenOutput = OPOST;
constexpr tcflag_t kChosenLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

bool SameChosenSettings(const struct termios& a, const struct termios& b) {
  return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         (a.c_cflag & kChosenControl) == (b.c_cflag & kChosenControl) &&
         (a.c_iflag & kChosenInput) == (b.c_iflag & kChosenInput) &&
         (a.c_oflag & kChosenOutput) == (b.c_oflag & kChosenOutput) &&
         (a.c_lflag & kChosenLocal) == (b.c_lflag & kChosenLocal) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Keeps SIGTTOU blocked on this thread for its scope, then restores the mask.
// Changing a terminal's settings or flushing it from a background process
// group raises SIGTTOU when the line is the host's controlling terminal,
// which would stop the whole host; blocked, the step simply proceeds.
class TerminalStopBlock {
 public:
  TerminalStopBlock() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
  }
  ~TerminalStopBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  TerminalStopBlock(const TerminalStopBlock&) = delete;
  TerminalStopBlock& operator=(const TerminalStopBlock&) = delete;

 private:
  sigset_t saved_;
};

// A device without modem lines (a pseudo-terminal) counts as done.
bool ModemLine(int fd, int line, bool on) {
  int bits = line;
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

}  // namespace

bool SerialPort::Open(int32_t port_number) {
  char name[16];
  char path[kPathCapacity];
  handle_ = -1;
  held_count_ = 0;
  set_exclusive_ = false;
  output_stuck_ = false;
  const char* no_path = ResolvePortPath(static_cast<uint32_t>(port_number) & 0xFFu, name, path);
  if (no_path != nullptr) return NoteFailure(name, no_path);
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NoteFailure("open", ErrorText(errno));
  // No sharing: another opener holding the port makes this open fail.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    NoteFailure("flock", ErrorText(errno));
    close(fd);
    return false;
  }
  // Root is not refused by a line that another program holds in exclusive
  // mode without a lock, so look: such a line is not taken over, and its
  // exclusive mode is not cleared at close.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    NoteFailure("TIOCGEXCL", "held exclusively");
    close(fd);
    return false;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    if (errno != ENOTTY) {
      NoteFailure("TIOCEXCL", ErrorText(errno));
      close(fd);
      return false;
    }
  } else {
    set_exclusive_ = true;
  }
  handle_ = fd;
  if (tcgetattr(handle_, &state_) != 0) return NoteFailure("tcgetattr", ErrorText(errno));
  return true;
}

void SerialPort::Close() {
  if (handle_ < 0) return;
  // Output that could not leave (a line whose flow control holds it back) is
  // discarded: closing would otherwise wait for it to drain, on a UART for
  // the driver's closing wait, long past every time-out.
  if (!SendHeld() || output_stuck_) {
    TerminalStopBlock unstoppable;
    tcflush(handle_, TCOFLUSH);
  }
  output_stuck_ = false;
  // Exclusive mode only if this open set it. The lock is not released
  // explicitly: it goes with the last descriptor of this open, so a copy of
  // the descriptor in a forked child never releases it for the parent.
  if (set_exclusive_) ioctl(handle_, TIOCNXCL);
  set_exclusive_ = false;
  close(handle_);
  handle_ = -1;
}

void SerialPort::Abandon() {
  if (handle_ < 0) return;
  held_count_ = 0;
  set_exclusive_ = false;
  output_stuck_ = false;
  close(handle_);
  handle_ = -1;
}

bool SerialPort::IsOpen() const { return handle_ >= 0; }

bool SerialPort::ApplyState() {
  TerminalStopBlock unstoppable;
  if (tcsetattr(handle_, TCSANOW, &state_) != 0) return NoteFailure("tcsetattr", ErrorText(errno));
  // tcsetattr reports success when the driver applied any part of the
  // change: read the settings back and compare what the library chose.
  struct termios applied;
  if (tcgetattr(handle_, &applied) != 0) return NoteFailure("tcgetattr", ErrorText(errno));
  if (!SameChosenSettings(applied, state_)) {
    return NoteFailure("tcsetattr", "the driver did not take the line settings");
  }
  return true;
}

bool SerialPort::SetLineFormat(uint32_t baud_rate, uint8_t data_bits, uint8_t parity,
                               uint8_t stop_bits) {
  speed_t speed;
  if (!BaudConstant(baud_rate, &speed)) return NoteFailure("line format", "no such baud rate");
  tcflag_t size;
  switch (data_bits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return NoteFailure("line format", "no such data bits");
  }
  if (parity > 2 || (stop_bits != 0 && stop_bits != 2)) {
    return NoteFailure("line format", "no such parity or stop bits");
  }

  state_.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  state_.c_cflag |= size | CLOCAL | CREAD;
  if (parity != 0) state_.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (stop_bits == 2) state_.c_cflag |= CSTOPB;
  // Binary transparency: no translation, no software flow control, no echo,
  // no signals, no line editing. CRTSCTS keeps what the port had.
  state_.c_iflag &= ~kChosenInput;
  state_.c_oflag &= ~kChosenOutput;
  state_.c_lflag &= ~kChosenLocal;
  // Reads poll on a deadline of their own; the driver returns what it has.
  state_.c_cc[VMIN] = 0;
  state_.c_cc[VTIME] = 0;
  if (cfsetispeed(&state_, speed) != 0 || cfsetospeed(&state_, speed) != 0) {
    return NoteFailure("cfsetspeed", ErrorText(errno));
  }
  return ApplyState();
}

bool SerialPort::SetQueueSizes(uint32_t, uint32_t) { return handle_ >= 0; }

bool SerialPort::Purge() {
  TerminalStopBlock unstoppable;
  if (tcflush(handle_, TCIOFLUSH) != 0) return NoteFailure("tcflush", ErrorText(errno));
  return true;
}

bool SerialPort::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  return handle_ >= 0;
}

bool SerialPort::SetDtr(bool on) {
  if (ModemLine(handle_, TIOCM_DTR, on)) return true;
  return NoteFailure(on ? "TIOCMBIS DTR" : "TIOCMBIC DTR", ErrorText(errno));
}

bool SerialPort::SetRts(bool on) {
  if (ModemLine(handle_, TIOCM_RTS, on)) return true;
  return NoteFailure(on ? "TIOCMBIS RTS" : "TIOCMBIC RTS", ErrorText(errno));
}

bool SerialPort::Read(uint8_t* buffer, uint32_t count, uint32_t* transferred) {
  // What the device is to answer leaves first; if it cannot, the read finds
  // no answer.
  SendHeld();
  uint32_t got = 0;
  bool ok = true;
  const int64_t deadline = NowMilliseconds() + read_timeout_ms_;
  while (got < count) {
    ssize_t n = read(handle_, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ok = false;  // the line is gone
      break;
    }
    if (!WaitReady(handle_, POLLIN, deadline)) {
      // A hang-up shows as readiness without data on the next read; a plain
      // time-out ends the read with what arrived.
      if (NowMilliseconds() < deadline) ok = false;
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
  const int64_t deadline = NowMilliseconds() + write_timeout_ms_;
  while (sent < count) {
    ssize_t n = write(handle_, buffer + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
        !WaitReady(handle_, POLLOUT, deadline)) {
      output_stuck_ = true;
      return false;
    }
  }
  return true;
}

bool SerialPort::WriteByte(uint8_t value) { return Write(&value, 1); }

}  // namespace tq37
