// The port settings: the time-out's text, the one pass over the environment
// that finds TQ37_COM<n> and TQ37_TIMEOUT_MS, and what OpenDevicePort does
// with the time-out, against the scripted port.
#include "link/port_settings.h"

#include <gtest/gtest.h>
#include <tq37.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/port_link.h"
#include "port_double.h"

// Tests the time-out parser by itself, then the environment scan on a replaced environ array, then
// the exports with the port double noting what they do. In the first two, outputs start at 777, a
// value that no row expects, so a rejected setting can be seen to leave them alone. The last group
// changes the real environment with setenv and reads the "timeout" entry back from the double's
// calls. The environ pointer, the variable and COM3's own time-out are process-wide, so each
// fixture puts back what it changed.
extern "C" char** environ;

namespace {

using tq37test::port_double;

struct SettingCase {
  const char* text;  // nullptr: the variable is not set
  bool valid;
  uint32_t milliseconds;
};

// Accepted texts are decimal digits alone, worth 1 to 60000; an unset variable gives 1000, but an
// empty one is an error. 4294967396 is 2^32 + 100, so a parser that wrapped at 32 bits would take
// it for 100, and the twenty nines overflow 64 bits too. "0100" is 100, not octal 64.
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
    // A null text needs its own branch, since std::string cannot be built from nullptr.
    const std::string shown = c.text == nullptr ? "(not set)" : '"' + std::string(c.text) + '"';
    uint32_t milliseconds = 777;
    EXPECT_EQ(tq37::ParseTimeoutSetting(c.text, &milliseconds), c.valid) << shown;
    EXPECT_EQ(milliseconds, c.valid ? c.milliseconds : 777u) << shown;
  }
}

// Environments for COM<index>, each also checked against getenv, whose rule
// (the first entry of a name counts, the whole name before '=') the pass keeps.
struct EnvironmentCase {
  const char* title;
  std::vector<const char*> entries;
  uint32_t index;
  const char* device;  // nullptr: not set
  bool valid;
  // Not compared when valid is false; the test then expects the 777 it stored beforehand.
  uint32_t milliseconds;
};

// COM1 must not match COM10, nor COM255 match COM2550, so the digits have to end at '='. An empty
// first entry still hides a later one and gives "", which differs from nullptr. In the last row
// the scan returns false yet must still deliver the device that follows the bad time-out.
const EnvironmentCase kEnvironmentCases[] = {
    {"neither", {"PATH=/bin", "HOME=/root"}, 1, nullptr, true, 1000},
    {"both", {"PATH=/bin", "TQ37_TIMEOUT_MS=250", "TQ37_COM1=/dev/a"}, 1, "/dev/a", true, 250},
    {"the first of each name",
     {"TQ37_COM1=/dev/a", "TQ37_TIMEOUT_MS=5", "TQ37_COM1=/dev/b", "TQ37_TIMEOUT_MS=x"},
     1,
     "/dev/a",
     true,
     5},
    {"other ports' entries", {"TQ37_COM10=/dev/ten", "TQ37_COM2=/dev/two"}, 1, nullptr, true, 1000},
    {"two and three digits",
     {"TQ37_COM1=/dev/one", "TQ37_COM12=/dev/twelve"},
     12,
     "/dev/twelve",
     true,
     1000},
    {"COM255", {"TQ37_COM2550=/dev/x", "TQ37_COM255=/dev/m"}, 255, "/dev/m", true, 1000},
    {"COM0", {"TQ37_COM00=/dev/x", "TQ37_COM0=/dev/z"}, 0, "/dev/z", true, 1000},
    {"a leading zero is another name",
     {"TQ37_COM01=/dev/x", "TQ37_COM001=/dev/y"},
     1,
     nullptr,
     true,
     1000},
    {"set but empty", {"TQ37_COM1=", "TQ37_COM1=/dev/later"}, 1, "", true, 1000},
    {"longer and shorter names",
     {"TQ37_COM1X=/dev/x", "TQ37_COM=/dev/y", "TQ37_TIMEOUT_MSX=5", "TQ37_TIMEOUT_M=5",
      "XTQ37_COM1=/dev/z", "tq37_com1=/dev/w", "TQ37_", "TQ37_COM1", "TQ37_TIMEOUT_MS"},
     1,
     nullptr,
     true,
     1000},
    {"a malformed time-out", {"TQ37_TIMEOUT_MS=abc", "TQ37_COM1=/dev/a"}, 1, "/dev/a", false, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EnvironmentCase.
void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.title; }

class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {
 protected:
  void SetUp() override {
    saved_ = environ;
    for (const char* entry : GetParam().entries) entries_.push_back(const_cast<char*>(entry));
    // getenv and the scan stop at the null pointer. It has to be added before environ is set,
    // because a later push_back could move the array and leave environ dangling.
    entries_.push_back(nullptr);
    environ = entries_.data();
  }
  // Runs before entries_ is destroyed, so environ never points at freed storage.
  void TearDown() override { environ = saved_; }

 private:
  char** saved_ = nullptr;
  std::vector<char*> entries_;
};

TEST_P(EnvironmentTest, OnePassFindsWhatGetenvFinds) {
  const EnvironmentCase& c = GetParam();
  tq37::PortSettings settings;
  settings.timeout_ms = 777;
  EXPECT_EQ(tq37::ReadPortSettings(c.index, &settings), c.valid);
  EXPECT_EQ(settings.timeout_ms, c.valid ? c.milliseconds : 777u);
  if (c.device == nullptr) {
    EXPECT_EQ(settings.device, nullptr);
  } else {
    ASSERT_NE(settings.device, nullptr);
    EXPECT_STREQ(settings.device, c.device);
  }
  const std::string name = "TQ37_COM" + std::to_string(c.index);
  // Compares pointers, not text: the device must point into the environment entry itself, just as
  // getenv's result does, so a copy would fail. When the name is not set, both are null.
  EXPECT_EQ(settings.device, std::getenv(name.c_str()));
  uint32_t from_getenv = 777;
  EXPECT_EQ(tq37::ParseTimeoutSetting(std::getenv("TQ37_TIMEOUT_MS"), &from_getenv), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Environments, EnvironmentTest, ::testing::ValuesIn(kEnvironmentCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.title; *c != '\0'; ++c) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and they must differ. "other ports' entries" becomes
                             // "otherportsentries", so titles must stay distinct once stripped.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

class TimeoutOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { tq37test::ResetPortDouble(); }
  void TearDown() override {
    unsetenv("TQ37_TIMEOUT_MS");
    TQ37_SetPortTimeout(3, 0);
  }

  // The time-out step of one call on COM3.
  static std::string TimeoutStep() {
    // The reset leaves only this call's steps in the list. The result of KX_CheckSelf is ignored,
    // as no reply is scripted and only the time-out matters.
    tq37test::ResetPortDouble();
    KX_CheckSelf(3, 5);
    for (const std::string& call : port_double.calls) {
      if (call.rfind("timeout ", 0) == 0) return call;
    }
    return "(none)";
  }
};

TEST_F(TimeoutOpenTest, TheSettingIsReadAtEachOpenAndSetsBothTimeOuts) {
  // The value changes between calls in one process, so a setting cached at the first open would
  // fail on the second.
  for (const char* value : {"100", "60000", "1"}) {
    setenv("TQ37_TIMEOUT_MS", value, 1);
    EXPECT_EQ(TimeoutStep(), std::string("timeout ") + value);
  }
  unsetenv("TQ37_TIMEOUT_MS");
  EXPECT_EQ(TimeoutStep(), "timeout 1000");
}

TEST_F(TimeoutOpenTest, TheHostsTimeOutComesBeforeTheEnvironmentsAndZeroReturnsToIt) {
  setenv("TQ37_TIMEOUT_MS", "250", 1);
  ASSERT_EQ(TQ37_SetPortTimeout(3, 40), 0);
  EXPECT_EQ(TimeoutStep(), "timeout 40");
  // Another port keeps the environment's.
  tq37test::ResetPortDouble();
  KX_CheckSelf(4, 5);
  // Searches the list directly because TimeoutStep always calls COM3.
  EXPECT_NE(std::find(port_double.calls.begin(), port_double.calls.end(), "timeout 250"),
            port_double.calls.end());
  // It also stands when the environment's is malformed.
  setenv("TQ37_TIMEOUT_MS", "abc", 1);
  EXPECT_EQ(TimeoutStep(), "timeout 40");
  setenv("TQ37_TIMEOUT_MS", "250", 1);
  ASSERT_EQ(TQ37_SetPortTimeout(3, 0), 0);
  EXPECT_EQ(TimeoutStep(), "timeout 250");
  // Out of range changes nothing.
  ASSERT_EQ(TQ37_SetPortTimeout(3, 70), 0);
  // With 70 set and 250 in the environment, a rejected value that was stored, or that cleared the
  // port's own time-out, would show up as something other than 70.
  for (int32_t value : {-1, 60001, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(TQ37_SetPortTimeout(3, value), RC_RANGE) << value;
    EXPECT_EQ(TimeoutStep(), "timeout 70") << value;
  }
  EXPECT_EQ(TQ37_SetPortTimeout(3, 60000), 0);
  EXPECT_EQ(TimeoutStep(), "timeout 60000");
}

TEST_F(TimeoutOpenTest, AMalformedSettingGivesOneWithoutOpeningAndSaysWhy) {
  // Setting "" is not the same as unsetting: the variable exists and is malformed, so the default
  // of 1000 does not apply.
  for (const char* value : {"", "0", "60001", "abc", "100ms"}) {
    setenv("TQ37_TIMEOUT_MS", value, 1);
    tq37test::ResetPortDouble();
    // Every style of export reports it as a port that cannot be used.
    EXPECT_EQ(KX_CheckSelf(3, 5), 1) << value;
    EXPECT_EQ(OnlineCheckFPC(3, 5), 1) << value;
    EXPECT_EQ(KX_GetRecord(3, 5), -1) << value;
    EXPECT_EQ(port_double.opens, 0) << value;
    EXPECT_TRUE(port_double.calls.empty()) << value;
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    // Describes the latest of the three calls above, KX_GetRecord.
    ASSERT_EQ(TQ37_LastCall(&record), 0);
    EXPECT_STREQ(record.step, "settings") << value;
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_SETTING}) << value;
    EXPECT_EQ(record.timeout_ms, 0u) << value;
    EXPECT_EQ(std::string(record.error_text).rfind("TQ37_TIMEOUT_MS: ", 0), 0u)
        << record.error_text;
  }
}
}  // namespace
