// A virtual device on a fresh pseudo-terminal, mapped to COM3.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <tq37.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "line_probe.h"
#include "sim.h"

namespace tq37pty {

constexpr int32_t kPort = 3;
constexpr uint16_t kDevice = 5;

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<tq37sim::FrameServer>();
    ASSERT_TRUE(server_->ok());
    server_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
    setenv("TQ37_COM3", server_->path().c_str(), 1);
    server_->Start();
  }
  void TearDown() override {
    EXPECT_TRUE(PortIsFree()) << "the port was left held";
    server_->Stop();
  }

  // Another program can open the port, finds it out of exclusive mode, and
  // can take its lock.
  bool PortIsFree() const { return tq37rel::PortIsFree(server_->path().c_str()); }

  tq37sim::DeviceState& state() { return server_->devices()[0].state(); }
  tq37sim::Faults& faults() { return server_->devices()[0].faults(); }

  std::unique_ptr<tq37sim::FrameServer> server_;
};

using tq37rel::Milliseconds;

}  // namespace tq37pty
