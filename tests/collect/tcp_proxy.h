// A TCP proxy of the tests' own, between a collector and its database (or a
// serial device server, to count the connections it is asked for): it
// listens on 127.0.0.1 and carries bytes both ways to 127.0.0.1:upstream,
// its own side of that from 127.0.0.2, until it is told to cut them:
//
//   Reset()  ends every connection it carries with a reset, to both ends,
//            and resets each new one, until Restore();
//   Drop()   lets nothing through, silently: not a byte, not even an
//            acknowledgement reaches either end, until Restore(). A proxy's
//            own socket would acknowledge what it is sent, so the kernel's
//            packet filter drops the packets of both of its sides (nft), which
//            only a test in a network namespace of its own may do
//            (EnterOwnNetwork).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq37test {

// Moves this process into a network namespace of its own, its loopback up,
// with nft at hand: "" when it did, else why not (not root, no nft). Called
// before anything starts that listens or connects.
std::string EnterOwnNetwork();

class TcpProxy {
 public:
  explicit TcpProxy(uint16_t upstream);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // The connections it took so far, and those it carries now.
  size_t accepted() const { return accepted_; }
  size_t carried();

  void Reset();
  // "" when the packets are dropped from now on, else why not.
  std::string Drop();
  void Restore();

 private:
  struct Pair {
    int client = -1, server = -1;
  };
  void Serve();
  void Accept();
  void CloseAll(bool reset);
  std::string Filter(const std::string& command) const;

  uint16_t upstream_, port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::atomic<bool> stop_{false}, resetting_{false};
  std::atomic<size_t> accepted_{0};
  bool dropping_ = false;
  std::mutex mutex_;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace tq37test
