// The time-out setting TQ37_TIMEOUT_MS: its text, and what OpenDevicePort does
// with it, against the scripted port.
#include "link/timeout_setting.h"

#include <gtest/gtest.h>
#include <tq37.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/serial_port.h"
#include "port_double.h"

namespace {

using tq37test::port_double;

// One text for the parser and what it must give. On an invalid text milliseconds is not compared;
// the test looks for the value it put there itself.
struct SettingCase {
  const char* text;  // nullptr: the variable is not set
  bool valid;
  uint32_t milliseconds;
};

// Plain decimal digits from 1 to 60000 pass, and a leading zero does not make the number octal:
// "0100" is 100. The text "4294967396" is 2^32 + 100, which a parser that wrapped at 32 bits would
// take for a good 100.
const SettingCase kSettingCases[] = {
    {nullptr, true, 1000}, {"1000", true, 1000},     {"1", true, 1},
    {"100", true, 100},    {"60000", true, 60000},   {"0100", true, 100},
    {"", false, 0},        {"0", false, 0},          {"60001", false, 0},
    {"-5", false, 0},      {"+100", false, 0},       {" 100", false, 0},
    {"100 ", false, 0},    {"100ms", false, 0},      {"1e3", false, 0},
    {"0x64", false, 0},    {"4294967396", false, 0}, {"99999999999999999999", false, 0},
};

TEST(TimeoutSetting, TextsAndTheirValues) {
  for (const SettingCase& c : kSettingCases) {
    const std::string shown = c.text == nullptr ? "(not set)" : '"' + std::string(c.text) + '"';
    // No case expects 777, so finding it afterwards shows that a refused text left the output
    // alone.
    uint32_t milliseconds = 777;
    EXPECT_EQ(tq37::ParseTimeoutSetting(c.text, &milliseconds), c.valid) << shown;
    EXPECT_EQ(milliseconds, c.valid ? c.milliseconds : 777u) << shown;
  }
}

class TimeoutOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { tq37test::ResetPortDouble(); }
  void TearDown() override {
    port.Close();
    // Runs after a failed assertion too, so a later test in this process does not inherit the
    // variable.
    unsetenv("TQ37_TIMEOUT_MS");
  }

  tq37::SerialPort port;
};

TEST_F(TimeoutOpenTest, TheSettingIsReadAtEachOpenAndSetsBothTimeOuts) {
  for (const char* value : {"100", "60000", "1"}) {
    setenv("TQ37_TIMEOUT_MS", value, 1);
    tq37test::ResetPortDouble();
    ASSERT_EQ(tq37::OpenDevicePort(port, 3), 0) << value;
    port.Close();
    const std::string step = std::string("timeouts ") + value + "/" + value;
    // The double was reset just before the open, so index 6 counts from that open: with "100" the
    // entry reads "timeouts 100/100".
    EXPECT_EQ(port_double.calls[6], step);
  }
  unsetenv("TQ37_TIMEOUT_MS");
  tq37test::ResetPortDouble();
  ASSERT_EQ(tq37::OpenDevicePort(port, 3), 0);
  EXPECT_EQ(port_double.calls[6], "timeouts 1000/1000");
}

TEST_F(TimeoutOpenTest, AMalformedSettingGivesOneWithoutOpeningAndSaysWhy) {
  for (const char* value : {"", "0", "60001", "abc", "100ms"}) {
    setenv("TQ37_TIMEOUT_MS", value, 1);
    tq37test::ResetPortDouble();
    EXPECT_EQ(tq37::OpenDevicePort(port, 3), 1) << value;
    EXPECT_TRUE(port_double.calls.empty()) << value;
    EXPECT_EQ(port_double.opens, 0) << value;
    // A search from position 0 backwards can match only at the start, so the reason has to begin
    // with the variable's name.
    EXPECT_EQ(std::string(port.FailureReason()).rfind("TQ37_TIMEOUT_MS: ", 0), 0u)
        << port.FailureReason();
    // Every style of export reports it as a port that cannot be used.
    EXPECT_EQ(KX_CheckSelf(3, 5), 1) << value;
    EXPECT_EQ(OnlineCheckFPC(3, 5), 1) << value;
    // This export returns a value, so it fails with -1 where the two checks give 1.
    EXPECT_EQ(KX_GetRecord(3, 5), -1) << value;
    EXPECT_EQ(port_double.opens, 0) << value;
  }
  // A good value afterwards clears the reason.
  setenv("TQ37_TIMEOUT_MS", "250", 1);
  EXPECT_EQ(tq37::OpenDevicePort(port, 3), 0);
  EXPECT_STREQ(port.FailureReason(), "");
}

}  // namespace
