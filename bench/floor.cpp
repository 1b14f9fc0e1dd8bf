// The floor: exactly the system calls a transaction cannot do without, 13 of
// them. The line settings go through the kernel's own block (termios2) in
// one TCGETS2 and one TCSETS2; the C library's tcsetattr would translate
// them and, on some versions, read them again around the change.
#include "floor.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The check-address request to address, and the reply the device gives.
void BuildRequest(uint16_t address, uint8_t request[9]) {
  const uint8_t code = 0xF8;
  const uint8_t bytes[9] = {0xAA,
                            static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address),
                            0x10,
                            0x00,
                            0x01,
                            static_cast<uint8_t>(0xFF ^ code),
                            code,
                            code};
  for (int i = 0; i < 9; ++i) request[i] = bytes[i];
}

bool ReplyMatches(uint16_t address, const uint8_t reply[11]) {
  const uint8_t hi = static_cast<uint8_t>(address >> 8), lo = static_cast<uint8_t>(address);
  const uint8_t x = static_cast<uint8_t>(0xFF ^ 0xF8 ^ hi ^ lo);
  const uint8_t sum = static_cast<uint8_t>(0xF8 + hi + lo);
  const uint8_t expected[11] = {0xAA, hi, lo, 0x10, 0x00, 0x03, x, sum, 0xF8, hi, lo};
  for (int i = 0; i < 11; ++i) {
    if (reply[i] != expected[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int tq37bench_floor_transaction(const char* path, uint16_t address) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  ok = ok && (ioctl(fd, TIOCEXCL) == 0 || errno == ENOTTY);
  struct termios2 state;
  ok = ok && ioctl(fd, TCGETS2, &state) == 0;
  if (ok) {
    // Raw, 19200 8N1, reads that return what has arrived.
    state.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY);
    state.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    state.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    state.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CSTOPB);
    state.c_cflag |= B19200 | CS8 | CLOCAL | CREAD;
    state.c_ispeed = 19200;
    state.c_ospeed = 19200;
    state.c_cc[VMIN] = 0;
    state.c_cc[VTIME] = 0;
  }
  ok = ok && ioctl(fd, TCSETS2, &state) == 0;
  ok = ok && ioctl(fd, TCFLSH, TCIOFLUSH) == 0;
  // Both modem lines in one call; a pseudo-terminal has none.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ok = ok && (ioctl(fd, TIOCMBIC, &lines) == 0 || errno == ENOTTY || errno == EINVAL);

  uint8_t request[9];
  BuildRequest(address, request);
  ok = ok && write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request);

  uint8_t reply[11] = {};
  size_t got = 0;
  const int64_t deadline = NowNanoseconds() + 1000000000;
  while (ok && got < sizeof reply) {
    const int64_t remaining_ms = (deadline - NowNanoseconds() + 999999) / 1000000;
    if (remaining_ms <= 0) break;
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(remaining_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (entry.revents & POLLIN) == 0) break;
    const ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  ok = ok && got == sizeof reply && ReplyMatches(address, reply);

  // The exclusive mode outlives this descriptor while the device side holds
  // the line open, so it is given back before the close.
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
  return ok ? 0 : -1;
}

extern "C" int64_t tq37bench_floor_timed(const char* path, uint16_t address) {
  const int64_t start = NowNanoseconds();
  const int result = tq37bench_floor_transaction(path, address);
  const int64_t elapsed = NowNanoseconds() - start;
  return result == 0 ? elapsed : -1;
}
