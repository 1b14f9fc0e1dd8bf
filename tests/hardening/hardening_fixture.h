// The virtual device on COM3 of the pseudo-terminal tests, and the host
// program and the guard for the cases that need a process of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <tq37.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "pty_fixture.h"

namespace tq37hard {

using tq37pty::kDevice;
using tq37pty::kPort;

// How the host program is started: under which programs (strace, setpriv),
// and which copy of it.
struct HostLaunch {
  std::vector<std::string> prefix;
  std::string program = TQ37_TEST_HOST;
};

// A user other than root for the cases that need one: nobody.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// The pseudo-terminal tests' device on COM3, with the time-out setting unset
// and tracing ended around each test.
class HostTest : public tq37pty::PtyTest {
 protected:
  void SetUp() override {
    unsetenv("TQ37_TIMEOUT_MS");
    tq37pty::PtyTest::SetUp();
  }
  void TearDown() override {
    tq37pty::PtyTest::TearDown();
    unsetenv("TQ37_TIMEOUT_MS");
    KX_DebugEnd();
  }

  // The host program: one KX_CheckSelf(port, kDevice), the given settings
  // ("NAME=value") in its environment, and the line as COM3 unless they name
  // COM3 themselves; started as launch says.
  tq37test::RunResult RunHost(const std::vector<std::string>& settings,
                              const HostLaunch& launch = {}, int32_t port = kPort,
                              const std::string& trace = "") const {
    std::vector<std::string> args(launch.prefix.begin(), launch.prefix.end());
    args.push_back(launch.program);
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
  tq37test::RunResult RunHostTracing(const std::string& trace) const {
    return RunHost({}, {}, kPort, trace);
  }
};

// The settings that preload the guard into a sanitized host.
inline std::vector<std::string> GuardSettings(const std::string& log) {
  return {std::string("LD_PRELOAD=") + TQ37_OS_GUARD, "TQ37_GUARD_LOG=" + log,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A copy of the host program and the library in a folder that every user can
// read, for the cases run as nobody: the build folder may be closed to other
// users. Made before the first test and removed after the last, by this
// process only (a forked child that ends with exit() leaves it).
class OtherUserCopy : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tq37-hardening-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::copy_file(TQ37_TEST_HOST, folder_ / "tq37_test_host");
    fs::copy_file(TQ37_LIBRARY_FILE, folder_ / TQ37_LIBRARY_SONAME);
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

inline OtherUserCopy* const other_user_copy =
    static_cast<OtherUserCopy*>(::testing::AddGlobalTestEnvironment(new OtherUserCopy));

// The host program as nobody runs it: through setpriv, from the copy.
inline HostLaunch AsOtherUser() {
  const std::filesystem::path& folder = other_user_copy->folder();
  return HostLaunch{{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                     "--regid=" + std::to_string(kOtherGroup), "--clear-groups", "--",
                     "/usr/bin/env", "LD_LIBRARY_PATH=" + folder.string()},
                    (folder / "tq37_test_host").string()};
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
