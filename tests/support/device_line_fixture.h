// The fixture of every test that talks to the virtual device through the
// library: one device (number 5, the state of a fresh device) on a fresh
// pseudo-terminal, mapped to COM3, and to COM1 and COM255 so that the port
// numbers 257 and -1 reach it too. COM0 starts each test without a setting.
// After each test the line must be free for another program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "line_probe.h"
#include "sim.h"

namespace tq37test {

inline constexpr uint16_t kLineDevice = 5;

class DeviceLineTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override {
    EXPECT_TRUE(PortIsFree()) << "the port was left held";
    server_->Stop();
  }

  // A new line with a new device, for a test whose device hung up.
  void StartServer() {
    if (server_) server_->Stop();
    server_ = std::make_unique<tq37sim::FrameServer>();
    ASSERT_TRUE(server_->ok());
    server_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kLineDevice)));
    for (const char* name : {"TQ37_COM3", "TQ37_COM1", "TQ37_COM255"}) {
      setenv(name, server_->path().c_str(), 1);
    }
    unsetenv("TQ37_COM0");
    server_->Start();
  }

  // Another program can open the line, finds it out of exclusive mode, and
  // can take its lock.
  bool PortIsFree() const { return PortIsFree(path()); }
  static bool PortIsFree(const char* path) { return tq37rel::PortIsFree(path); }

  const char* path() const { return server_->path().c_str(); }
  tq37sim::DeviceState& state() { return server_->devices()[0].state(); }
  tq37sim::Faults& faults() { return server_->devices()[0].faults(); }
  size_t RequestsSeen() const { return server_->Received().size(); }

  // The next request is answered with exactly these bytes.
  void Script(tq37sim::Bytes raw, bool close_after = false) {
    tq37sim::ScriptedReply reply;
    reply.raw = std::move(raw);
    reply.close_after = close_after;
    server_->Script(std::move(reply));
  }

  std::unique_ptr<tq37sim::FrameServer> server_;
};

}  // namespace tq37test
