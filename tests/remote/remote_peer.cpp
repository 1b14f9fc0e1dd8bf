// The remote lines (remote_lines.h) for programs outside this build's own
// test programs: the Windows DLLs under Wine, and the benchmarks. Serves the
// virtual devices behind ser2net and prints one line per accepter, "NAME
// URL", then "ready"; keeps the accepter rfc2217_busy busy with a client of
// its own; serves "flood", a server on 127.0.0.1 that sends without a pause
// for 3 s from the moment it takes a connection; serves until its standard
// input closes or it gets SIGINT or SIGTERM. Exit status 1 when the lines
// could not be served (the reason on standard error).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "remote_lines.h"

namespace {

volatile sig_atomic_t stopping = 0;

void OnSignal(int) { stopping = 1; }

// A server that sends without a pause from the moment it takes a
// connection, 3 s a connection, one at a time.
class Flood {
 public:
  Flood() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Flood() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    const std::vector<uint8_t> noise(512, 0x55);
    while (running_) {
      pollfd entry = {listener_, POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (running_ && std::chrono::steady_clock::now() < end) {
        pollfd out = {fd, POLLOUT, 0};
        if (poll(&out, 1, 10) == 1 && send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
          break;
        }
      }
      close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace

int main() {
  using namespace tq37remote;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Lines lines;
  if (!lines.error().empty()) {
    std::fprintf(stderr, "remote_peer: %s\n", lines.error().c_str());
    return 1;
  }
  OtherClient busy(lines.port(kRfc2217Busy));
  if (!busy.served()) {
    std::fprintf(stderr, "remote_peer: could not keep rfc2217_busy busy\n");
    return 1;
  }
  for (size_t i = 0; i < kAccepterCount; ++i) {
    const auto accepter = static_cast<Accepter>(i);
    std::printf("%s %s\n", lines.name(accepter).c_str(), lines.Url(accepter).c_str());
  }
  Flood flood;
  std::printf("flood tcp://127.0.0.1:%u\n", static_cast<unsigned>(flood.port()));
  std::printf("ready\n");
  std::fflush(stdout);
  while (stopping == 0) {
    pollfd entry = {0, POLLIN, 0};
    if (poll(&entry, 1, 200) == 1) {
      char byte;
      if (read(0, &byte, 1) <= 0) break;
    }
  }
  return 0;
}
