// The lines of the remote tests: virtual devices on pseudo-terminals, each
// line behind its own ser2net accepter (a line shared by two accepters makes
// the second refuse while the first holds it, "Port's device already in
// use", and for about 10 ms after the first lets it go), in raw TCP mode and
// with RFC 2217. Every line serves device 5 in a fresh state and device
// 0x12FF, whose address and 127 records are full of 0xFF bytes.
#pragma once

#include <gtest/gtest.h>
#include <tq37.h>

#include <memory>
#include <string>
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
  kAccepterCount,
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
  static constexpr size_t kLines = 7;

  Lines() {
    for (size_t i = 0; i < kLines; ++i) {
      auto server = std::make_unique<tq37sim::FrameServer>();
      if (!server->ok()) return;
      server->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
      server->AddDevice(tq37sim::Device(FFState()));
      server->Start();
      servers_.push_back(std::move(server));
    }
    const std::string gone = "/dev/pts/tq37-no-such-line";
    const std::string a = servers_[0]->path(), b = servers_[1]->path(), c = servers_[2]->path(),
                      d = servers_[3]->path(), e = servers_[4]->path(), f = servers_[5]->path(),
                      g = servers_[6]->path();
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
      default:
        return *servers_[5];
    }
  }
  std::string Log() const { return ser2net_->Log(); }

 private:
  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers_;
  std::unique_ptr<tq37test::Ser2net> ser2net_;
};

// One Lines for the whole test program, started by the first test that needs
// it; a missing ser2net skips the tests, or fails them under CI=true.
inline Lines* lines = nullptr;

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lines == nullptr && !tq37test::Ser2net::Program().empty()) lines = new Lines;
  }
  static void TearDownTestSuite() {
    delete lines;
    lines = nullptr;
  }
  void SetUp() override {
    if (tq37test::Ser2net::Program().empty()) {
      if (tq37test::Ser2net::Required()) FAIL() << "ser2net is not installed (CI=true)";
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->error(), "");
  }
  void TearDown() override {
    for (int32_t port : {3, 4, 5}) {
      TQ37_SetPortDevice(port, nullptr);
      TQ37_SetPortTimeout(port, 0);
    }
  }
  // COM<port> reaches the accepter.
  static void Use(int32_t port, Accepter accepter) {
    ASSERT_EQ(TQ37_SetPortDevice(port, lines->Url(accepter).c_str()), 0);
  }
  static TQ37_CALL_RECORD LastCall() {
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    EXPECT_EQ(TQ37_LastCall(&record), 0);
    return record;
  }
};

}  // namespace tq37remote
