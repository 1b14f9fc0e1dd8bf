// A serial device server that plays a script, for what a real one (ser2net)
// cannot be made to do: answers in an order of the test's choosing, a
// notification inside a reply, a refusal, an answer other than asked, 0xFF
// split across reads. It listens on 127.0.0.1 at a port the system picks,
// takes one connection and runs its steps on a thread of its own, keeping
// every byte the client sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq37test {

class ScriptedServer {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Step {
    enum class Kind { kSend, kAwait, kPause, kClose, kReset, kVanish, kFlood, kAwaitClose } kind;
    Bytes bytes;  // kSend: sent; kAwait: waited for in what the client sent
    int pause_ms = 0;
  };
  static Step Send(Bytes bytes) { return {Step::Kind::kSend, std::move(bytes)}; }
  // Sends each byte on its own, pause_ms apart: a reply that comes in pieces.
  static std::vector<Step> Dribble(const Bytes& bytes, int pause_ms) {
    std::vector<Step> steps;
    for (uint8_t b : bytes) {
      steps.push_back(Send({b}));
      steps.push_back(Pause(pause_ms));
    }
    return steps;
  }
  static Step Await(Bytes bytes) { return {Step::Kind::kAwait, std::move(bytes)}; }
  static Step Pause(int ms) { return {Step::Kind::kPause, {}, ms}; }
  static Step Close() { return {Step::Kind::kClose, {}}; }
  // Ends the connection with a reset (RST), not a close.
  static Step Reset() { return {Step::Kind::kReset, {}}; }
  // Drops the connection without a word to the client, as a server that
  // lost its power: the client's end stays open, half-open (TCP_REPAIR,
  // which needs CAP_NET_ADMIN; the script fails without it).
  static Step Vanish() { return {Step::Kind::kVanish, {}}; }
  // Keeps the connection until the client closes it, up to 5 s (a kept
  // connection), keeping what it sends.
  static Step AwaitClose() { return {Step::Kind::kAwaitClose, {}}; }
  // Sends bytes without a pause for ms.
  static Step Flood(int ms) { return {Step::Kind::kFlood, {}, ms}; }

  ScriptedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedServer() {
    Join();
    if (listener_ >= 0) close(listener_);
  }

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  // Plays steps on the next connection, or on each of the next few, on a
  // thread of its own.
  void Play(std::vector<Step> steps, int connections = 1) {
    Join();
    thread_ = std::thread([this, steps = std::move(steps), connections] {
      bool all = true;
      for (int i = 0; i < connections; ++i) all = Run(steps) && all;
      completed_ = all;
    });
  }
  // Waits for the script to end (each wait in it gives up after 5 s).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Bytes Received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  // Whether every step ran (an Await that gave up ends the script).
  bool Completed() const { return completed_; }
  // Connections taken so far.
  int Accepted() const { return accepted_; }
  // Whether the client closed the last connection within ms after its
  // script ended.
  bool ClientClosed() const { return client_closed_; }

 private:
  bool Run(const std::vector<Step>& steps) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      received_.clear();
      matched_ = 0;
    }
    pollfd entry = {listener_, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ++accepted_;
    client_closed_ = false;
    bool ok = true;
    bool gone = false;
    for (const Step& step : steps) {
      if (!ok) break;
      switch (step.kind) {
        case Step::Kind::kSend:
          ok = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(step.bytes.size());
          break;
        case Step::Kind::kAwait:
          ok = AwaitBytes(fd, step.bytes);
          break;
        case Step::Kind::kPause:
          std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
          break;
        case Step::Kind::kClose:
          break;
        case Step::Kind::kAwaitClose: {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (std::chrono::steady_clock::now() < end) {
            if (TakeSome(fd, 100) == 0) {
              client_closed_ = true;
              break;
            }
          }
          ok = client_closed_;
          gone = true;
          break;
        }
        case Step::Kind::kReset: {
          const linger abort = {1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          gone = true;
          break;
        }
        case Step::Kind::kVanish: {
          const int on = 1;
          ok = setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0;
          gone = true;
          break;
        }
        case Step::Kind::kFlood: {
          const Bytes noise(256, 0x55);
          const auto end =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(step.pause_ms);
          while (std::chrono::steady_clock::now() < end) {
            pollfd out = {fd, POLLOUT, 0};
            if (poll(&out, 1, 10) == 1 &&
                send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
              break;
            }
          }
          break;
        }
      }
      if (step.kind == Step::Kind::kClose || gone) break;
    }
    // What the client still sends before it closes.
    for (int i = 0; !gone && i < 50; ++i) {
      const int n = TakeSome(fd, 10);
      if (n == 0) client_closed_ = true;
      if (n <= 0) break;
    }
    close(fd);
    return ok;
  }

  // Reads into received_ until it holds wanted after the point already
  // matched, or 5 s pass.
  bool AwaitBytes(int fd, const Bytes& wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = std::search(received_.begin() + static_cast<long>(matched_), received_.end(),
                                 wanted.begin(), wanted.end());
        if (found != received_.end()) {
          matched_ = static_cast<size_t>(found - received_.begin()) + wanted.size();
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      if (TakeSome(fd, 100) == 0) return false;
    }
  }

  // Waits up to ms for bytes and keeps them: the count, -1 for none in time,
  // 0 when the client closed.
  int TakeSome(int fd, int ms) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, ms) != 1) return -1;
    uint8_t chunk[512];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    received_.insert(received_.end(), chunk, chunk + n);
    return static_cast<int>(n);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Bytes received_;
  size_t matched_ = 0;
  std::atomic<bool> completed_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> client_closed_{false};
};

}  // namespace tq37test
