// A virtual device (number 5) on a fresh pseudo-terminal mapped to COM3, and
// the host program and the guard for the cases that need a process of their
// own.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <tq37.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "line_probe.h"
#include "process.h"
#include "sim.h"

namespace tq37hard {

constexpr int32_t kPort = 3;
constexpr uint16_t kDevice = 5;

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<tq37sim::FrameServer>();
    ASSERT_TRUE(server_->ok());
    server_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
    setenv("TQ37_COM3", path(), 1);
    unsetenv("TQ37_TIMEOUT_MS");
    server_->Start();
  }
  void TearDown() override {
    EXPECT_TRUE(tq37rel::PortIsFree(path())) << "the port was left held";
    server_->Stop();
    unsetenv("TQ37_TIMEOUT_MS");
    KX_DebugEnd();
  }

  const char* path() const { return server_->path().c_str(); }
  size_t RequestsSeen() const { return server_->Received().size(); }

  // The host program: one KX_CheckSelf(port, kDevice), the given settings
  // ("NAME=value") in its environment, and the line as COM3 unless they name
  // COM3 themselves; prefix is a program that runs it (strace, setpriv) with
  // its arguments.
  tq37test::RunResult RunHost(const std::vector<std::string>& settings,
                              const std::vector<std::string>& prefix = {}, int32_t port = kPort,
                              const std::string& trace = "") const {
    std::vector<std::string> args(prefix.begin(), prefix.end());
    args.push_back(TQ37_TEST_HOST);
    if (!trace.empty()) {
      args.push_back("--trace");
      args.push_back(trace);
    }
    args.push_back(std::to_string(port));
    args.push_back(std::to_string(kDevice));
    std::vector<std::string> env(settings.begin(), settings.end());
    bool names_com3 = false;
    for (const std::string& setting : settings) names_com3 |= setting.starts_with("TQ37_COM3=");
    if (!names_com3) env.push_back(std::string("TQ37_COM3=") + path());
    const std::string program = args.front();
    args.erase(args.begin());
    return tq37test::Run(program, args, env);
  }

  // The host program as another program that traces into path: exit status
  // 100 when its KX_DebugStart gave 0.
  tq37test::RunResult RunHostTracing(const std::string& trace,
                                     const std::vector<std::string>& prefix = {}) const {
    return RunHost({}, prefix, kPort, trace);
  }

  std::unique_ptr<tq37sim::FrameServer> server_;
};

// The settings that preload the guard into a sanitized host.
inline std::vector<std::string> GuardSettings(const std::string& log) {
  return {std::string("LD_PRELOAD=") + TQ37_OS_GUARD, "TQ37_GUARD_LOG=" + log,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A user other than root for the cases that need one: nobody.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// setpriv as the prefix that runs a program as nobody.
inline std::vector<std::string> AsOtherUser() {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
          "--regid=" + std::to_string(kOtherGroup), "--clear-groups", "--"};
}

// The root case runs only as root: skipped otherwise, a failure under CI=true,
// which runs as root.
#define TQ37_REQUIRE_ROOT()                                                   \
  do {                                                                        \
    if (geteuid() != 0) {                                                     \
      const char* ci = std::getenv("CI");                                     \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root"; \
      GTEST_SKIP() << "needs root";                                           \
    }                                                                         \
  } while (false)

}  // namespace tq37hard
