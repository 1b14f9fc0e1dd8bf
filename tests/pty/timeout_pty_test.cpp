// The time-out setting TQ37_TIMEOUT_MS on the real POSIX port: what a silent
// or slow device costs with it, and a malformed value.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pty_fixture.h"

namespace tq37pty {
namespace {

// Times library calls against a virtual device under different TQ37_TIMEOUT_MS values and checks
// both result and elapsed time. Tests change the variable between calls in one process, so they
// rely on the library picking up the new value. Teardown clears the setting and ends tracing
// before the base fixture's own teardown.
class TimeoutPtyTest : public PtyTest {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a setting left here would reach later
    // tests.
    unsetenv("TQ37_TIMEOUT_MS");
    KX_DebugEnd();
    PtyTest::TearDown();
  }
};

TEST_F(TimeoutPtyTest, ASilentDeviceCostsTheSettingNotASecond) {
  const struct {
    const char* setting;
    // Each upper bound is below 1000 ms, so a call that still waited a full second would fail.
    double at_least_ms, below_ms;
  } cases[] = {{"100", 95, 500}, {"250", 245, 700}, {"1", 0, 300}};
  for (const auto& c : cases) {
    setenv("TQ37_TIMEOUT_MS", c.setting, 1);
    for (const SilentCall& e : kSilentCalls) {
      int32_t result = 0;
      const double ms = Milliseconds([&] { result = e.call(); });
      EXPECT_EQ(result, e.expected) << e.name << " at " << c.setting;
      EXPECT_GE(ms, c.at_least_ms) << e.name << " at " << c.setting;
      EXPECT_LT(ms, c.below_ms) << e.name << " at " << c.setting;
    }
  }
}

TEST_F(TimeoutPtyTest, ADeviceSlowerThanTheSettingGivesNoReplyAndAFasterOneAnswers) {
  faults().delay_ms = 300;
  setenv("TQ37_TIMEOUT_MS", "100", 1);
  // The reply is held back 300 ms but the wait ends at 100, so the result is 7, as from a silent
  // device.
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 7);
  usleep(400 * 1000);  // the late reply lands and is purged by the next open
  setenv("TQ37_TIMEOUT_MS", "2000", 1);
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
}

TEST_F(TimeoutPtyTest, AMalformedSettingGivesOneSendsNothingAndIsTraced) {
  const std::string trace = ::testing::TempDir() + "/tq37_timeout_" + std::to_string(getpid());
  ASSERT_EQ(KX_DebugStart(trace.c_str()), 1);
  for (const char* value : {"", "0", "60001", "fast", "-1"}) {
    setenv("TQ37_TIMEOUT_MS", value, 1);
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 1) << '"' << value << '"';
    EXPECT_EQ(KX_GetRecord(kPort, kDevice), -1) << '"' << value << '"';
  }
  KX_DebugEnd();
  EXPECT_TRUE(server_->Received().empty());
  std::ifstream in(trace);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_NE(line.find(" COM3 to 0005 port not opened (TQ37_TIMEOUT_MS: not a whole number"),
              std::string::npos)
        << line;
  }
  // One line per refused call: five values times two calls.
  EXPECT_EQ(lines, 10);
  std::remove(trace.c_str());
}

}  // namespace
}  // namespace tq37pty
