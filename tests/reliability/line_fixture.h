// A virtual device (number 5) on a fresh pseudo-terminal, mapped to COM3, and
// to COM1 and COM255 so that port numbers 257 and -1 reach it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "call_table.h"
#include "line_probe.h"
#include "sim.h"

namespace tq37rel {

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override {
    EXPECT_TRUE(PortIsFree(path())) << "the port was left held";
    server_->Stop();
  }

  // A new line with a new device, for a test whose device hung up.
  void StartServer() {
    if (server_) server_->Stop();
    server_ = std::make_unique<tq37sim::FrameServer>();
    ASSERT_TRUE(server_->ok());
    server_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
    for (const char* name : {"TQ37_COM3", "TQ37_COM1", "TQ37_COM255"}) {
      setenv(name, server_->path().c_str(), 1);
    }
    unsetenv("TQ37_COM0");
    server_->Start();
  }

  const char* path() const { return server_->path().c_str(); }
  tq37sim::Faults& faults() { return server_->devices()[0].faults(); }
  size_t RequestsSeen() const { return server_->Received().size(); }

  void Script(tq37sim::Bytes raw, bool close_after = false) {
    tq37sim::ScriptedReply reply;
    reply.raw = std::move(raw);
    reply.close_after = close_after;
    server_->Script(std::move(reply));
  }

  std::unique_ptr<tq37sim::FrameServer> server_;
};

// A reply frame that export e accepts from address.
inline tq37sim::Bytes GoodFrame(const ExportInfo& e, uint16_t address,
                                uint16_t request_address = kDevice) {
  uint8_t body[32];
  const size_t length = tq37fuzz::WriteGoodBody(e, request_address, body);
  return tq37sim::BuildFrame(address, tq37sim::Bytes(body, body + length));
}

}  // namespace tq37rel
