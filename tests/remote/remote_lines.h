// The lines of the remote tests and of the remote peer program: virtual devices on
// pseudo-terminals, each line behind its own ser2net accepter (a line shared by two accepters makes
// the second refuse while the first holds it, "Port's device already in
// use", and for about 10 ms after the first lets it go), in raw TCP mode and
// with RFC 2217. Every line serves device 5 in a fresh state (which answers
// ADDRESS_ANY), device 0x12FF, whose address and 127 records are full of
// 0xFF bytes, and device 1, which the benchmarks ask; on line I device 5
// answers every request 80 ms late.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "sim.h"

namespace tq37remote {

constexpr uint16_t kDevice = 5;
constexpr uint16_t kFFDevice = 0x12FF;
constexpr uint16_t kNobody = 9;

// The accepters, by index.
enum Accepter : size_t {
  kRaw,            // line A
  kRfc2217,        // line B
  kRawShared,      // line G, which
  kRfc2217Shared,  //   both of these serve
  kRawBanner,      // line C, a banner on connect
  kRfc2217Banner,  // line D, a banner on connect
  kRawGone,        // a device that is not there
  kRfc2217Gone,    // the same
  kRawSecond,      // line E
  kRfc2217Second,  // line F
  kRfc2217Busy,    // line H, for a program that keeps it busy itself
  kRawSlow,        // line I, whose device 5 answers 80 ms late
  kRfc2217Slow,    //   the same line
  kAccepterCount,
};

// Another client of an accepter, connected and served: it has had a reply
// from device 5 through the server, so the server holds the line for it.
// A line that another accepter let go of a moment ago is taken again only
// some 10 ms later: it tries for up to two seconds.
class OtherClient {
 public:
  explicit OtherClient(uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!Connect(port) && std::chrono::steady_clock::now() < end) {
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OtherClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool served() const { return served_; }

 private:
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const tq37sim::Bytes request = tq37sim::BuildFrame(kDevice, {0xF8});
    const tq37sim::Bytes reply = tq37sim::BuildFrame(kDevice, {0xF8, 0x00, 0x05});
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != 9) return false;
    tq37sim::Bytes got;
    for (int i = 0; i < 20; ++i) {
      pollfd entry = {fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      uint8_t chunk[256];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got.insert(got.end(), chunk, chunk + n);
      if (std::search(got.begin(), got.end(), reply.begin(), reply.end()) != got.end()) {
        served_ = true;
        return true;
      }
    }
    return false;
  }

  int fd_ = -1;
  bool served_ = false;
};

inline tq37sim::DeviceState FFState() {
  tq37sim::DeviceState state = tq37sim::DefaultState(kFFDevice);
  state.records.clear();
  for (int i = 0; i < 127; ++i) {
    state.records.push_back({0xFF, static_cast<uint8_t>(i), 0xFF, static_cast<uint8_t>(0xFF - i)});
  }
  return state;
}

class Lines {
 public:
  static constexpr size_t kLines = 9;
  // The late answers of line I.
  static constexpr uint32_t kSlowMs = 80;

  Lines() {
    for (size_t i = 0; i < kLines; ++i) {
      auto server = std::make_unique<tq37sim::FrameServer>();
      if (!server->ok()) return;
      tq37sim::Faults faults;
      if (i == 8) faults.delay_ms = kSlowMs;
      server->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice), faults));
      server->AddDevice(tq37sim::Device(FFState()));
      // The benchmarks' device.
      server->AddDevice(tq37sim::Device(tq37sim::DefaultState(1)));
      server->Start();
      servers_.push_back(std::move(server));
    }
    const std::string gone = "/dev/pts/tq37-no-such-line";
    const std::string a = servers_[0]->path(), b = servers_[1]->path(), c = servers_[2]->path(),
                      d = servers_[3]->path(), e = servers_[4]->path(), f = servers_[5]->path(),
                      g = servers_[6]->path(), h = servers_[7]->path(), i = servers_[8]->path();
    ser2net_ = std::make_unique<tq37test::Ser2net>(std::vector<tq37test::Ser2netAccepter>{
        {"raw", false, a, ""},
        {"rfc2217", true, b, ""},
        {"raw_shared", false, g, ""},
        {"rfc2217_shared", true, g, ""},
        {"raw_banner", false, c, "tq37 test line C"},
        {"rfc2217_banner", true, d, "tq37 test line D"},
        {"raw_gone", false, gone, ""},
        {"rfc2217_gone", true, gone, ""},
        {"raw_second", false, e, ""},
        {"rfc2217_second", true, f, ""},
        {"rfc2217_busy", true, h, ""},
        {"raw_slow", false, i, ""},
        {"rfc2217_slow", true, i, ""},
    });
  }
  ~Lines() {
    ser2net_.reset();
    for (auto& server : servers_) server->Stop();
  }

  // "" when every line is served; else why not.
  std::string error() const {
    if (servers_.size() != kLines) return "no pseudo-terminals";
    return ser2net_->error();
  }
  std::string Url(Accepter accepter) const { return ser2net_->Url(accepter); }
  uint16_t port(Accepter accepter) const { return ser2net_->port(accepter); }
  tq37sim::FrameServer& line(Accepter accepter) {
    switch (accepter) {
      case kRaw:
        return *servers_[0];
      case kRfc2217:
        return *servers_[1];
      case kRawShared:
      case kRfc2217Shared:
        return *servers_[6];
      case kRawBanner:
        return *servers_[2];
      case kRfc2217Banner:
        return *servers_[3];
      case kRawSecond:
        return *servers_[4];
      case kRfc2217Busy:
        return *servers_[7];
      case kRawSlow:
      case kRfc2217Slow:
        return *servers_[8];
      default:
        return *servers_[5];
    }
  }
  std::string Log() const { return ser2net_->Log(); }
  const std::string& name(Accepter accepter) const { return ser2net_->name(accepter); }

 private:
  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers_;
  std::unique_ptr<tq37test::Ser2net> ser2net_;
};

}  // namespace tq37remote
