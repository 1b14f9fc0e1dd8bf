// The device side of the benchmarks, in a process of its own so that its
// system calls, allocations and threads never mix with the host's figures.
//
//   tq37-bench-peer answer [RECORDS]   the virtual device, answering at once
//   tq37-bench-peer silent             the virtual device, never answering
//   tq37-bench-peer paced [RECORDS]    the device model on a line paced at
//                                      19200 baud 8N1 in both directions
//
// The device has number 1 and RECORDS data records (default 5). Prints
// "path <slave path>" once serving, then serves until its standard input
// closes.
//
// On a pseudo-terminal the host's bytes arrive the moment it writes them. A
// real line takes ten bit times a byte, so in paced mode the device acts on
// a request only when its last byte would have arrived (the first byte's
// arrival plus the request's line time), and then sends each reply byte when
// its stop bit would have ended.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kByteTime = std::chrono::nanoseconds(520833);  // 10 bits at 19200 baud

tq37sim::DeviceState BenchState(size_t records) {
  tq37sim::DeviceState state = tq37sim::DefaultState(1);
  state.records.clear();
  for (size_t i = 0; i < records; ++i) {
    state.records.push_back({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x5A,
                             static_cast<uint8_t>(0xFF - i)});
  }
  return state;
}

void WaitForEndOfInput() {
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

void WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    if (n > 0) {
      data += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd entry = {fd, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

int ServePaced(tq37sim::Device device) {
  // Sleeps end as close to their deadline as the kernel allows.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
  struct termios raw;
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::printf("path %s\n", name);
  std::fflush(stdout);

  tq37sim::Bytes pending;
  Clock::time_point first_arrival{};
  for (;;) {
    struct pollfd entries[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (entries[1].revents != 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
    }
    if ((entries[0].revents & POLLIN) == 0) continue;
    uint8_t chunk[1024];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) continue;
    if (pending.empty()) first_arrival = Clock::now();
    pending.insert(pending.end(), chunk, chunk + n);

    for (;;) {
      auto start = std::find(pending.begin(), pending.end(), uint8_t{0xAA});
      pending.erase(pending.begin(), start);
      if (pending.size() < 8) break;
      const size_t length = static_cast<size_t>(pending[4] << 8 | pending[5]);
      if (pending[3] != 0x10 || length == 0 || length > 1024) {
        pending.erase(pending.begin());
        continue;
      }
      if (pending.size() < 8 + length) break;
      const size_t request_size = 8 + length;
      const uint16_t address = static_cast<uint16_t>(pending[1] << 8 | pending[2]);
      const uint8_t code = pending[8];
      const tq37sim::Bytes payload(pending.begin() + 9, pending.begin() + 8 + length);
      pending.erase(pending.begin(), pending.begin() + request_size);
      if (!device.Accepts(address)) continue;
      auto body = device.Answer(code, payload);
      if (!body) continue;
      const tq37sim::Bytes frame = tq37sim::BuildFrame(device.state().number, *body);
      const Clock::time_point request_end = first_arrival + request_size * kByteTime;
      for (size_t i = 0; i < frame.size(); ++i) {
        std::this_thread::sleep_until(request_end + (i + 1) * kByteTime);
        WriteAll(master, &frame[i], 1);
      }
      first_arrival = Clock::now();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const size_t records = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  tq37sim::Faults faults;
  faults.silent = mode == "silent";
  tq37sim::Device device(BenchState(records), faults);

  if (mode == "paced") return ServePaced(std::move(device));
  if (mode != "answer" && mode != "silent") {
    std::fprintf(stderr, "usage: tq37-bench-peer answer|silent|paced [RECORDS]\n");
    return 2;
  }
  tq37sim::FrameServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "tq37-bench-peer: no pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  server.AddDevice(std::move(device));
  server.Start();
  std::printf("path %s\n", server.path().c_str());
  std::fflush(stdout);
  WaitForEndOfInput();
  server.Stop();
  return 0;
}
