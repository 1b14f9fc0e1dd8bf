// The tq37 program end to end: run as a child process against virtual
// devices served in this process on a pseudo-terminal of each test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using nlohmann::json;
using tq37sim::DeviceState;
using tq37test::Count;
using tq37test::Distinct;
using tq37test::Joined;
using tq37test::RunResult;
using tq37test::RunTq37;
using tq37test::Tq37Test;

// ---- Reading ---------------------------------------------------------------

struct ReadCase {
  // Becomes the last part of the test's name through the lambda in INSTANTIATE_TEST_SUITE_P, so it
  // must be unique within its suite and hold only letters, digits and underscores:
  // "relay_on_time", not "relay-on-time".
  const char* title;
  // The arguments as the program gets them, one string for each; no shell splits or unquotes them.
  std::vector<std::string> args;
  // Compared whole with standard output, so the closing newline is part of the expected text.
  std::string out;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter of
// a failed case; without it the report would dump the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << Joined(c.args); }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one Tq37Test already has.
class Reads : public Tq37Test, public ::testing::WithParamInterface<ReadCase> {};

// Each case is a single run against a freshly served device. The expected values are that device's
// starting state, and the setting tests further down rely on their new values differing from it.
TEST_P(Reads, PrintTheDeviceValue) {
  Serve();
  const RunResult r = Tq37(GetParam().args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

// Most starting values differ from one another, so a command that read the wrong setting would
// show. Two results are built from bytes: the record is 0x01 and 0x09 taken high byte first, 256 +
// 9 = 265, and the network port is 01 F6, 256 + 246 = 502.
INSTANTIATE_TEST_SUITE_P(
    Tq37, Reads,
    ::testing::Values(
        ReadCase{"channel", {"channel"}, "12\n"}, ReadCase{"res", {"res"}, "3\n"},
        ReadCase{"buzzer", {"buzzer"}, "0\n"}, ReadCase{"relay_on_time", {"relay-on-time"}, "9\n"},
        ReadCase{"mode_rst", {"mode-rst"}, "2\n"}, ReadCase{"number", {"number"}, "1\n"},
        // KX_GetRecord reads 0xFD, which the device answers FD 01 <relay on-time>.
        ReadCase{"record", {"--address", "1", "record"}, "265\n"},
        ReadCase{"ethernet", {"ethernet"}, "0A:1B:2C:3D:4E:5F\n"},
        ReadCase{"network",
                 {"network"},
                 "ip=10.1.2.3,mask=255.255.0.0,gw=10.1.0.1,port=502\n"
                 "hex 0A010203FFFF00000A01000101F6\n"},
        ReadCase{"records", {"records"}, "DEADBEEF\n00000001\n"},
        ReadCase{"check", {"--address", "1", "check"}, "device 1 confirms its address\n"},
        ReadCase{
            "online_at_a_hex_address", {"--address", "0x0001", "online"}, "device 1 answers\n"},
        ReadCase{"online_to_any", {"online"}, "device 1 answers\n"}),
    [](const auto& info) { return info.param.title; });

// The clock as the device sends it: six BCD bytes, or anything else.
struct ClockCase {
  const char* title;
  // Put into the reply unchanged, in the order year, month, day, hour, minute, second. The year
  // has two digits: 0x26 stands for 2026.
  std::vector<uint8_t> bytes;
  std::string out;
  // The "value" expected in the JSON output: an ISO date with a T, or null (from nullptr) where
  // the bytes are no date.
  json value;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.out; }

class ClockReads : public Tq37Test, public ::testing::WithParamInterface<ClockCase> {};

// Bytes that make no date are still a successful read: the exit status stays 0, the text shows
// them as hex and the JSON value is null. Only the form of the output depends on the bytes.
TEST_P(ClockReads, ShowADateWhereTheBytesAreOne) {
  Serve();
  // The reply is put together here rather than left to the device, because a running clock would
  // not send an hour 24 or a nibble above 9. The command byte comes first, then the six clock
  // bytes.
  tq37sim::Bytes body{tq37sim::command::kReadClock};
  body.insert(body.end(), GetParam().bytes.begin(), GetParam().bytes.end());
  tq37sim::ScriptedReply reply;
  reply.raw = tq37sim::BuildFrame(1, body);
  // Scripted twice because the program runs twice below, once for the text and once for the JSON.
  server_.Script(reply);
  server_.Script(reply);

  const RunResult text = Tq37({"clock"});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out, GetParam().out);

  const RunResult r = Tq37({"--json", "clock"});
  // ASSERT rather than EXPECT: after a failed run there may be no JSON to parse, and json::parse
  // would throw and hide the real message in r.err.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["value"], GetParam().value);
}

// The valid dates sit at edges: the first day of 2000, where the year byte is 0x00, and the last
// second of a leap day in 2028. The invalid ones each break one rule: 2027 has no 29 February,
// 0x1A is not BCD, and hours end at 23.
INSTANTIATE_TEST_SUITE_P(
    Tq37, ClockReads,
    ::testing::Values(ClockCase{"a_date",
                                {0x26, 0x12, 0x22, 0x15, 0x30, 0x00},
                                "2026-12-22 15:30:00\n",
                                "2026-12-22T15:30:00"},
                      ClockCase{"the_first_day_of_2000",
                                {0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
                                "2000-01-01 00:00:00\n",
                                "2000-01-01T00:00:00"},
                      ClockCase{"a_leap_day",
                                {0x28, 0x02, 0x29, 0x23, 0x59, 0x59},
                                "2028-02-29 23:59:59\n",
                                "2028-02-29T23:59:59"},
                      // No date: 29 February of a common year, a nibble above 9, hour 24.
                      ClockCase{"no_leap_day_in_a_common_year",
                                {0x27, 0x02, 0x29, 0x00, 0x00, 0x00},
                                "270229000000 (not a date and time: the six bytes as hex)\n",
                                nullptr},
                      ClockCase{"a_nibble_above_nine",
                                {0x26, 0x1A, 0x01, 0x00, 0x00, 0x00},
                                "261A01000000 (not a date and time: the six bytes as hex)\n",
                                nullptr},
                      ClockCase{"hour_24",
                                {0x26, 0x12, 0x22, 0x24, 0x00, 0x00},
                                "261222240000 (not a date and time: the six bytes as hex)\n",
                                nullptr}),
    [](const auto& info) { return info.param.title; });

// ---- Setting -----------------------------------------------------------------

struct SetCase {
  const char* title;
  std::vector<std::string> args;
  // Gets the device's state after the run. It holds its own EXPECT calls, so a failure is reported
  // at the line of the case itself.
  std::function<void(const DeviceState&)> expect;
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << Joined(c.args); }

class Sets : public Tq37Test, public ::testing::WithParamInterface<SetCase> {};

// Checks the state inside the virtual device, not what the program prints, so a set that reports
// success without changing the device fails. The state is read after the program has exited with
// 0.
TEST_P(Sets, ReachTheDevice) {
  Serve();
  const RunResult r = Tq37(GetParam().args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  GetParam().expect(State());
}

// Builds the 14 bytes to compare with DeviceState::network. A shorter list is filled up with
// zeros; a longer one must not be passed, since std::copy does not check the room in the array.
std::array<uint8_t, 14> Network(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 14> network{};
  std::copy(bytes.begin(), bytes.end(), network.begin());
  return network;
}

// Each value differs from the one the device starts with (channel 12, res 3, buzzer 0 and so on),
// so a write that has no effect is noticed. 300 needs two bytes, and 0x0102 has two different
// ones: sent in the wrong order they would arrive as 0x0201, which is 513.
INSTANTIATE_TEST_SUITE_P(
    Tq37, Sets,
    ::testing::Values(
        // --address any: the one device on the bench, on purpose.
        SetCase{"channel_to_any",
                {"-a", "any", "channel", "7"},
                [](const DeviceState& s) { EXPECT_EQ(s.channel, 7); }},
        SetCase{"res_in_hex",
                {"-a", "1", "res", "0x10"},
                [](const DeviceState& s) { EXPECT_EQ(s.res, 16); }},
        SetCase{"buzzer",
                {"-a", "1", "buzzer", "1"},
                [](const DeviceState& s) { EXPECT_EQ(s.buzzer, 1); }},
        SetCase{"relay_on_time",
                {"-a", "1", "relay-on-time", "254"},
                [](const DeviceState& s) { EXPECT_EQ(s.relay_on_time, 254); }},
        SetCase{"mode_rst",
                {"-a", "1", "mode-rst", "0"},
                [](const DeviceState& s) { EXPECT_EQ(s.mode_rst, 0); }},
        SetCase{"number",
                {"-a", "1", "number", "300"},
                [](const DeviceState& s) { EXPECT_EQ(s.number, 300); }},
        SetCase{"number_in_hex",
                {"-a", "1", "number", "0x0102"},
                [](const DeviceState& s) { EXPECT_EQ(s.number, 0x102); }},
        SetCase{"number_legacy",
                {"--address", "1", "number", "--legacy", "32"},
                [](const DeviceState& s) { EXPECT_EQ(s.number, 32); }},
        SetCase{"network_fields",
                {"-a", "1", "network",
                 "ip=192.168.7.20,mask=255.255.255.128,gw=192.168.7.1,port=65535"},
                [](const DeviceState& s) {
                  // Port 65535 is the highest a two-byte field can carry and fills both bytes with
                  // 0xFF.
                  EXPECT_EQ(s.network, Network({192, 168, 7, 20, 255, 255, 255, 128, 192, 168, 7, 1,
                                                0xFF, 0xFF}));
                }},
        SetCase{"network_fields_in_any_order",
                {"-a", "1", "network", "gateway=1.2.3.4, port=1, mask=0.0.0.0, ip=9.8.7.6"},
                [](const DeviceState& s) {
                  // The bytes follow the device's layout (address, mask, gateway, port), not the
                  // order typed. The case also covers "gateway" as another word for "gw" and
                  // blanks after the commas. Port 1 becomes 0, 1: high byte first.
                  EXPECT_EQ(s.network, Network({9, 8, 7, 6, 0, 0, 0, 0, 1, 2, 3, 4, 0, 1}));
                }},
        SetCase{"network_28_hex_digits",
                {"-a", "1", "network", "000102030405060708090a0b0c0d"},
                [](const DeviceState& s) {
                  // Every byte equals its own index, so a shifted or swapped byte shows at once.
                  // The digits here are lower case; the 40-digit case has them in upper case.
                  EXPECT_EQ(s.network, Network({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
                }},
        // The library's 40 characters: the last 12 are not sent.
        SetCase{"network_40_hex_digits",
                {"-a", "1", "network", "0102030405060708090A0B0C0D0EFFFFFFFFFFFF"},
                [](const DeviceState& s) {
                  // 40 digits are 20 bytes, of which the first 14 must arrive. The six left over
                  // are FF, a value none of the 14 has, so one that slipped in would be seen.
                  EXPECT_EQ(s.network, Network({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
                }},
        SetCase{"ethernet_with_colons",
                {"-a", "1", "ethernet", "01:23:45:67:89:ab"},
                [](const DeviceState& s) {
                  // The extra parentheses keep the preprocessor from splitting the braced list at
                  // its commas into more macro arguments.
                  EXPECT_EQ(s.ethernet, (std::array<uint8_t, 6>{1, 0x23, 0x45, 0x67, 0x89, 0xAB}));
                }},
        SetCase{
            "ethernet_with_hyphens",
            {"-a", "1", "ethernet", "A1-B2-C3-D4-E5-F6"},
            [](const DeviceState& s) {
              EXPECT_EQ(s.ethernet, (std::array<uint8_t, 6>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
            }},
        SetCase{
            "ethernet_12_hex_digits",
            {"-a", "1", "ethernet", "FFEEDDCCBBAA"},
            [](const DeviceState& s) {
              // With no separators at all, the 12 digits are taken in pairs, as in the forms with
              // colons and hyphens.
              EXPECT_EQ(s.ethernet, (std::array<uint8_t, 6>{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
            }},
        SetCase{"clear",
                {"--address", "1", "clear"},
                [](const DeviceState& s) { EXPECT_TRUE(s.records.empty()); }},
        SetCase{"clear_legacy",
                {"--address", "1", "clear", "--legacy"},
                [](const DeviceState& s) { EXPECT_TRUE(s.records.empty()); }}),
    [](const auto& info) { return info.param.title; });

// The device clock after a set, as the device itself now sends it. The
// second may have moved on by the time it is read.
struct ClockSetCase {
  const char* title;
  // Three spellings of one moment, 2027-03-04 05:06:07, so a single expectation in the test body
  // serves them all.
  const char* value;
};
void PrintTo(const ClockSetCase& c, std::ostream* os) { *os << c.value; }

class ClockSets : public Tq37Test, public ::testing::WithParamInterface<ClockSetCase> {};

// The clock keeps running between the set and the check, so the test compares year to minute
// exactly and gives only the second some room.
TEST_P(ClockSets, GiveTheDeviceThatTime) {
  Serve();
  const RunResult r = Tq37({"-a", "1", "clock", GetParam().value});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A local device made from the served one's state. Its ClockBytes gives the time that state
  // stands for now, without another run of the program.
  tq37sim::Device device(State());
  const auto clock = device.ClockBytes();
  EXPECT_EQ(std::vector<uint8_t>(clock.begin(), clock.begin() + 5),
            (std::vector<uint8_t>{0x27, 0x03, 0x04, 0x05, 0x06}));
  // The second was set to 07 and may be up to two later, 07 to 09. Staying below 0x0A also means
  // that these BCD bytes compare like plain numbers and that the minute cannot have changed.
  EXPECT_GE(clock[5], 0x07);
  EXPECT_LE(clock[5], 0x09);
}

INSTANTIATE_TEST_SUITE_P(Tq37, ClockSets,
                         ::testing::Values(ClockSetCase{"with_a_T", "2027-03-04T05:06:07"},
                                           ClockSetCase{"with_a_blank", "2027-03-04 05:06:07"},
                                           ClockSetCase{"as_12_digits", "270304050607"}),
                         [](const auto& info) { return info.param.title; });

// Setting the host's own time must leave an offset close to zero. Two seconds either way allow for
// the rounding to whole seconds and for the time the run takes.
TEST_F(Tq37Test, ClockNowIsThisHostsTime) {
  Serve();
  const RunResult r = Tq37({"-a", "1", "clock", "now"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The device runs at the host's local time plus its offset.
  EXPECT_LE(std::abs(State().clock_offset_seconds), 2);
}

// "now" is set as the host's second begins: the request reaches the device
// a few milliseconds after a whole second, carrying that second, so that the
// device does not start up to a second behind.
TEST_F(Tq37Test, ClockNowIsSetAtTheTurnOfTheSecond) {
  Serve();
  using std::chrono::system_clock;
  // The frames carry steady-clock times, which have no date. Reading both clocks here, one right
  // after the other, gives a common point: a frame that arrived 1.25 s after steady arrived at
  // wall plus 1.25 s. This holds as long as the host's clock is not stepped during the test.
  const auto wall = system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  // A single run could start just after a whole second and pass by luck without any waiting; three
  // runs make that much less likely.
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(Tq37({"-a", "1", "clock", "now"}).exit_status, 0);
  }
  const std::vector<tq37sim::ReceivedFrame> frames = server_.Received();
  // One frame for each run: setting the clock is a single request. ASSERT, because with another
  // number the loop below would judge frames that are not the ones meant.
  ASSERT_EQ(frames.size(), 3u);
  for (const tq37sim::ReceivedFrame& frame : frames) {
    const auto arrived =
        wall + std::chrono::duration_cast<system_clock::duration>(frame.arrived - steady);
    // floor rounds down, so the difference checked next is the part of the second already gone: an
    // arrival at 15:30:00.004 gives 4 ms.
    const auto second = std::chrono::floor<std::chrono::seconds>(arrived);
    // 100 ms is the limit for waiting out the second, opening the line and sending. A request sent
    // without waiting could be anywhere up to 999 ms late.
    EXPECT_LT(arrived - second, std::chrono::milliseconds(100))
        << std::chrono::duration_cast<std::chrono::milliseconds>(arrived - second).count()
        << " ms after the second";
    // The six BCD bytes are that second, in local time.
    const std::time_t t = system_clock::to_time_t(second);
    // localtime_r fills this caller-owned struct instead of the static one that localtime shares
    // across the process, where the virtual devices are served too.
    std::tm local{};
    localtime_r(&t, &local);
    // Twelve digits and the closing NUL need 13 characters.
    char digits[16];
    std::strftime(digits, sizeof digits, "%y%m%d%H%M%S", &local);
    std::string sent;
    // Written in hex, a BCD byte reads as its decimal digits: 0x26 gives "26". The joined text can
    // therefore be compared with strftime's output, and a payload of more or fewer than six bytes
    // fails as well.
    for (const uint8_t byte : frame.payload) {
      // Two hex digits and the NUL that snprintf adds.
      char two[3];
      std::snprintf(two, sizeof two, "%02X", byte);
      sent += two;
    }
    EXPECT_EQ(sent, digits);
  }
}

// The time may stop at the minutes. The digits read 30 10 11 12 13 00, so the missing second is
// sent as 00 and not taken from the host's clock.
TEST_F(Tq37Test, ClockWithoutSecondsSetsSecondZero) {
  Serve();
  const RunResult r = Tq37({"--json", "-a", "any", "clock", "2030-10-11T12:13"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["hex"], "301011121300");
}

// ---- JSON --------------------------------------------------------------------

struct JsonCase {
  const char* title;
  std::vector<std::string> args;
  json expected;  // every key here must have this value in the output
  // Given for each case because a failing call still prints its JSON object; a test that accepted
  // only 0 could not cover the error fields.
  int exit_status;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << Joined(c.args); }

class JsonOutput : public Tq37Test, public ::testing::WithParamInterface<JsonCase> {};

// Covers successes and failures alike: with --json, standard output holds one line with one object
// in both.
TEST_P(JsonOutput, IsOneObjectWithTheValues) {
  Serve();
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = Tq37(args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
  // Must come before the next check: for an empty string size() - 1 would wrap round to npos,
  // which is also what find returns when there is no newline.
  ASSERT_FALSE(r.out.empty());
  // The first newline must be the last character, so the output is one line and is ended properly.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const json j = json::parse(r.out);
  ASSERT_TRUE(j.is_object());
  // Only the listed top-level keys are compared, so the output may hold others. A nested object
  // such as "network" or "error" is compared as a whole, and an extra key inside it fails the
  // case.
  for (const auto& [key, value] : GetParam().expected.items()) {
    EXPECT_EQ(j[key], value) << key << " in " << r.out;
  }
}

// nlohmann::json turns a braced list into an object when every item is a pair that starts with a
// string, and otherwise into an array: that is why {"DEADBEEF", "00000001"} is a list of two
// records. Without --address the address is reported as 65535, which is 0xFFFF. For both failures
// the result and the exit status are the same number, 12 and 15.
INSTANTIATE_TEST_SUITE_P(
    Tq37, JsonOutput,
    ::testing::Values(
        JsonCase{"channel",
                 {"channel"},
                 {{"command", "channel"},
                  {"function", "ReadChlFPC"},
                  {"port", 1},
                  {"address", 65535},
                  {"result", 0},
                  {"ok", true},
                  {"action", "read"},
                  {"value", 12}},
                 0},
        JsonCase{"buzzer_set_on_port_4",
                 {"--port", "4", "-a", "1", "buzzer", "1"},
                 {{"function", "SetBuzzerFPC"}, {"port", 4}, {"action", "set"}, {"value", 1}},
                 0},
        JsonCase{"record",
                 {"--address", "1", "record"},
                 {{"function", "KX_GetRecord"}, {"result", 0}, {"value", 265}},
                 0},
        JsonCase{"network",
                 {"network"},
                 {{"hex", "0A010203FFFF00000A01000101F6"},
                  {"port", 1},
                  {"network",
                   {{"ip", "10.1.2.3"},
                    {"mask", "255.255.0.0"},
                    {"gateway", "10.1.0.1"},
                    {"port", 502},
                    {"layout",
                     "4 bytes IP address, 4 netmask, 4 gateway, 2 port big-endian: the"
                     " layout of tq37-sim and common devices; the library itself"
                     " carries the 14 bytes without meaning"}}}},
                 0},
        JsonCase{
            "ethernet", {"ethernet"}, {{"value", "0A:1B:2C:3D:4E:5F"}, {"hex", "0A1B2C3D4E5F"}}, 0},
        JsonCase{"records", {"records"}, {{"count", 2}, {"records", {"DEADBEEF", "00000001"}}}, 0},
        JsonCase{
            "clear", {"--address", "1", "clear"}, {{"function", "ClearDataFPC"}, {"result", 0}}, 0},
        JsonCase{"legacy_number_out_of_range",
                 {"-a", "1", "number", "--legacy", "40"},
                 {{"function", "KX_SetNumber"},
                  {"result", 12},
                  {"ok", false},
                  {"error",
                   {{"name", "RC_RANGE"},
                    {"message",
                     "with --legacy the device number must be 1 to 32;"
                     " nothing was sent."}}}},
                 12},
        JsonCase{"refused_value",
                 {"-a", "1", "channel", "255"},
                 {{"function", "SetChlFPC"},
                  {"result", 15},
                  {"ok", false},
                  {"exit_status", 15},
                  {"error",
                   {{"name", "refused"},
                    {"message",
                     "the device refused the value"
                     " (status byte 0): is it one the"
                     " device takes?"}}}},
                 15}),
    [](const auto& info) { return info.param.title; });

// ---- Exit status and messages ------------------------------------------------

struct FailureCase {
  const char* title;
  std::vector<std::string> args;
  // What the virtual device does wrong in this case; {} leaves it answering properly.
  tq37sim::Faults faults;
  // Follows the kind of failure: 1 for the port, 5 for hex, 7 for no reply, 12 for the range, 15
  // for a refused or damaged reply.
  int exit_status;
  std::string message;  // part of what standard error says
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << Joined(c.args); }

class Failures : public Tq37Test, public ::testing::WithParamInterface<FailureCase> {};

// Without --json a failure writes its message to standard error and leaves standard output empty,
// so a script that captures the output does not take an error text for a value.
TEST_P(Failures, ExitWithTheResultCodeAndSayWhatToCheck) {
  // The device is built here, and not by a plain Serve(), so that the case can give it its faults.
  Serve({tq37sim::Device(Distinct(), GetParam().faults)});
  const RunResult r = Tq37(GetParam().args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << Joined(GetParam().args) << "\n" << r.err;
  // Only a part is looked for, since the full text can hold things that change from run to run,
  // such as the number of the pseudo-terminal after /dev/pts/.
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The values refused with 5 have the length of a digit form and one or more characters that are
// not hex: "2026-12-22T1" is 12 characters long, like 270304050607. A value of another length,
// such as "yesterday", is a usage error with status 2 instead; UsageErrors covers those.
INSTANTIATE_TEST_SUITE_P(
    Tq37, Failures,
    ::testing::Values(
        FailureCase{"no_such_device",
                    {"--port", "7", "--device", "/nonexistent/tty", "--address", "1", "check"},
                    {},
                    1,
                    "RC_PORT: /nonexistent/tty: no such device"},
        FailureCase{"clock_not_hex",
                    {"-a", "1", "clock", "2026-12-22T1"},
                    {},
                    5,
                    "RC_HEX: the value is not hexadecimal"},
        FailureCase{"ethernet_not_hex", {"-a", "1", "ethernet", "0123456789AG"}, {}, 5, "RC_HEX"},
        FailureCase{"network_not_hex",
                    {"-a", "1", "network", "0A010203FFFF00000A01000101FG"},
                    {},
                    5,
                    "RC_HEX"},
        // Silent addresses: each costs the library's 1 s read time-out.
        FailureCase{"silent_address",
                    {"--address", "9", "check"},
                    {},
                    7,
                    "no reply: no reply from address 9 within 1000 ms on /dev/pts/"},
        FailureCase{
            "legacy_number_33", {"-a", "1", "number", "--legacy", "33"}, {}, 12, "RC_RANGE"},
        FailureCase{"legacy_number_0", {"-a", "1", "number", "--legacy", "0"}, {}, 12, "RC_RANGE"},
        // The device refuses 255 for a one-byte setting.
        FailureCase{"refused_value",
                    {"-a", "1", "channel", "255"},
                    {},
                    15,
                    "refused: the device refused the value (status byte 0)"},
        // Damaged check bytes: the same 15 whatever the export's style.
        FailureCase{"damaged_check_bytes",
                    {"--address", "1", "check"},
                    tq37sim::Faults{.damage_check = true},
                    15,
                    "damaged reply: the reply from address 1"},
        FailureCase{"damaged_reply_of_a_read",
                    {"channel"},
                    tq37sim::Faults{.damage_check = true},
                    15,
                    "damaged on the line"},
        FailureCase{"wrong_address",
                    {"--address", "1", "channel"},
                    tq37sim::Faults{.wrong_address = true},
                    15,
                    "wrong address: the reply came from address 2, not 1"}),
    [](const auto& info) { return info.param.title; });

// Usage errors: exit status 2, nothing sent.
struct UsageCase {
  const char* title;
  std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << Joined(c.args); }

// Shares the fixture so that a device is there to receive something: an empty list of frames then
// means that the program sent nothing, not that nobody listened.
class UsageErrors : public Tq37Test, public ::testing::WithParamInterface<UsageCase> {};

// The arguments are checked before anything goes out on the line, so a mistyped command cannot
// leave the device half changed.
TEST_P(UsageErrors, ExitWithTwoAndSendNothing) {
  Serve();
  const RunResult r = Tq37(GetParam().args);
  EXPECT_EQ(r.exit_status, 2) << Joined(GetParam().args) << "\n" << r.out << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(server_.Received().empty());
}

// The number cases sit just past the limit: 256 for one byte, 65536 and 0x10000 for two.
// "anything" starts with "any" and must not be taken for it. The clock starts at 2000 because only
// two digits of the year are sent, so 1999 has no form.
INSTANTIATE_TEST_SUITE_P(
    Tq37, UsageErrors,
    ::testing::Values(UsageCase{"no_subcommand", {}},
                      UsageCase{"unknown_subcommand", {"frobnicate"}},
                      UsageCase{"value_above_255", {"channel", "256"}},
                      UsageCase{"negative_value", {"channel", "-1"}},
                      UsageCase{"value_not_a_number", {"channel", "seven"}},
                      UsageCase{"address_above_0xFFFF", {"--address", "0x10000", "check"}},
                      UsageCase{"address_not_a_number", {"--address", "anything", "check"}},
                      UsageCase{"port_above_255", {"--port", "256", "check"}},
                      UsageCase{"number_above_65535", {"number", "65536"}},
                      UsageCase{"legacy_number_without_a_value", {"number", "--legacy"}},
                      UsageCase{"no_29_february_2026", {"clock", "2026-02-29T00:00:00"}},
                      UsageCase{"hour_24", {"clock", "2026-12-22T24:00:00"}},
                      UsageCase{"year_before_2000", {"clock", "1999-12-31T23:59:59"}},
                      UsageCase{"clock_not_a_time", {"clock", "yesterday"}},
                      UsageCase{"restore_from_a_folder", {"-a", "1", "restore", "/"}},
                      UsageCase{"network_ip_of_three_numbers",
                                {"network", "ip=1.2.3,mask=0.0.0.0,gw=1.1.1.1,port=1"}},
                      UsageCase{"network_ip_above_255",
                                {"network", "ip=1.2.3.256,mask=0.0.0.0,gw=1.1.1.1,port=1"}},
                      UsageCase{"network_port_above_65535",
                                {"network",
                                 "ip=1.2.3.4,mask=0.0.0.0,gw=1.1.1.1,"
                                 "port=65536"}},
                      UsageCase{"network_unknown_field",
                                {"network",
                                 "ip=1.2.3.4,mask=0.0.0.0,gw=1.1.1.1,"
                                 "port=1,dns=8.8.8.8"}},
                      UsageCase{"ethernet_of_five_bytes", {"ethernet", "01:23:45:67:89"}},
                      UsageCase{"des_block_too_short", {"des", "0123"}},
                      UsageCase{"scan_from_above_to", {"scan", "--from", "5", "--to", "4"}}),
    [](const auto& info) { return info.param.title; });

// ---- Scan, trace, port selection, help, DES --------------------------------

class Scan : public Tq37Test {
 protected:
  // Runs before each Scan test, so the bodies do not call Serve themselves. Two devices share the
  // line, at addresses 2 and 3.
  void SetUp() override {
    Serve({tq37sim::Device(tq37sim::DefaultState(2)), tq37sim::Device(tq37sim::DefaultState(3))});
  }
};

// The range 1 to 4 has a silent address on each side of the devices, so the scan must go on after
// no reply both before and after a find. Addresses are printed one to a line.
TEST_F(Scan, FindsExactlyTheDevicesAddresses) {
  const RunResult r = Tq37({"scan", "--from", "1", "--to", "4"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n3\n");
}

// from and to are repeated in the object, so a list of addresses can be read together with the
// range it came from.
TEST_F(Scan, JsonListsThem) {
  const RunResult r = Tq37({"--json", "scan", "--from", "1", "--to", "4"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["found"], json({2, 3}));
  EXPECT_EQ(j["from"], 1);
  EXPECT_EQ(j["to"], 4);
}

// Finding nothing has the same status, 7, as a check of a silent address. The object is still
// printed, with an empty array under "found" rather than null.
TEST_F(Scan, WithNothingThereExitsWithSeven) {
  const RunResult r = Tq37({"--json", "scan", "--from", "5", "--to", "5"});
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(json::parse(r.out)["found"], json::array());
}

// One read is one call and gives one line. The port is traced as COM1 because no --port is given
// and 1 is the default.
TEST_F(Tq37Test, TraceFileHoldsTheCall) {
  Serve();
  tq37test::TempDir dir;
  const RunResult r = Tq37({"--trace", dir.File("trace.txt"), "channel"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string trace = tq37test::ReadFile(dir.File("trace.txt"));
  EXPECT_NE(trace.find("COM1"), std::string::npos) << trace;
  // Counting newlines checks two things: the line is ended, and there is no second one.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
}

// The trace file is opened before the device is used, so a path that cannot be written stops the
// run while nothing has been sent. The status is that of a usage error, not that of a port
// failure.
TEST_F(Tq37Test, TraceFileThatCannotBeMadeIsAUsageError) {
  Serve();
  const RunResult r = Tq37({"--trace", "/nonexistent/dir/trace.txt", "channel"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(server_.Received().empty());
}

// The port number is only a label once a device is named: 3 and 200 both reach the same virtual
// device.
TEST_F(Tq37Test, DeviceNamesThePortGiven) {
  Serve();
  for (const char* port : {"3", "200"}) {
    const RunResult r = Tq37({"--port", port, "channel"});
    EXPECT_EQ(r.exit_status, 0) << port << ": " << r.err;
  }
  // The second way to name the device: the variable TQ37_COM followed by the port number. RunTq37
  // gets no --device here, so the value 12 shows that the variable led to the right line.
  const RunResult env = RunTq37({"--port", "3", "channel"}, {"TQ37_COM3=" + server_.path()});
  EXPECT_EQ(env.exit_status, 0) << env.err;
  EXPECT_EQ(env.out, "12\n");
}

// The options stand after the subcommand here, while the other tests put them before it. Two
// devices are served so that --address has to pick one.
TEST_F(Tq37Test, GlobalOptionsGoAfterTheSubcommandToo) {
  Serve({tq37sim::Device(tq37sim::DefaultState(1)), tq37sim::Device(Distinct())});
  {
    // Held while the state of a device already being served is changed. The inner block releases
    // it before the program runs and the devices have to answer.
    std::lock_guard<std::mutex> guard(server_.lock());
    // The Distinct() device otherwise answers at address 1, as the Failures cases show, and would
    // clash with the first device.
    server_.devices()[1].state().number = 6;
  }
  const RunResult r = RunTq37({"channel", "--address", "6", "--json", "--device", server_.path()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["value"], 12);
}

// There is no device at address 5, yet the read succeeds: the number is what gives a device its
// address, so it is asked for without one. The note goes to standard error and leaves the output a
// bare number.
TEST_F(Tq37Test, NumberReadSaysTheAddressIsNotUsed) {
  Serve();
  const RunResult r = Tq37({"--address", "5", "number"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_NE(r.err.find("--address is not used"), std::string::npos) << r.err;
}

// relay-time, the older spelling of relay-on-time, runs it as before: the
// JSON and the messages keep the word typed.
TEST_F(Tq37Test, TheOlderSpellingOfASettingStillRunsIt) {
  Serve();
  const RunResult read = Tq37({"--json", "relay-time"});
  ASSERT_EQ(read.exit_status, 0) << read.err;
  const json j = json::parse(read.out);
  EXPECT_EQ(j["command"], "relay-time");
  EXPECT_EQ(j["value"], 9);
  const RunResult set = Tq37({"-a", "1", "relay-time", "21"});
  EXPECT_EQ(set.exit_status, 0) << set.err;
  EXPECT_EQ(set.out, "relay-time set to 21\n");
  EXPECT_EQ(State().relay_on_time, 21);
  EXPECT_EQ(RunTq37({"help", "relay-time"}).exit_status, 0);
  // The older word still works but is not listed. The search is not misled by relay-on-time, which
  // does not contain "relay-time" as one piece.
  EXPECT_EQ(RunTq37({"--help"}).out.find("relay-time"), std::string::npos);
}

// ---- Text that is no UTF-8, and CLI11's own messages ---------------------------------

// A device path, a value or a file name as the shell passes it, which need not
// be UTF-8: --json still prints one object, with U+FFFD for each such byte.
struct NotUtf8Case {
  const char* title;
  std::vector<std::string> args;  // {link} is a link to the line named line-\xE9
  int exit_status;
};
// Shows the title and not the arguments, since several of those hold a byte that is not UTF-8 and
// would garble the test report.
void PrintTo(const NotUtf8Case& c, std::ostream* os) { *os << c.title; }

class NotUtf8 : public Tq37Test, public ::testing::WithParamInterface<NotUtf8Case> {};

// Uses RunTq37 because each case names its own device. The output must be valid JSON even where
// the text it repeats cannot be put into JSON unchanged.
TEST_P(NotUtf8, JsonHasTheReplacementCharacter) {
  Serve();
  tq37test::TempDir dir;
  // A lone 0xE9 would start a three-byte sequence in UTF-8; with nothing after it, it is invalid.
  const std::string link = dir.File("line-\xE9");
  // The link gives the working pseudo-terminal a name with the bad byte in it, so cases that reach
  // the device can be tested and not only failures to open it.
  ASSERT_EQ(symlink(server_.path().c_str(), link.c_str()), 0);
  std::vector<std::string> args = {"--json"};
  // The link's path is known only at run time, so the case tables hold {link} in its place.
  for (const std::string& a : GetParam().args) args.push_back(a == "{link}" ? link : a);
  const RunResult r = RunTq37(args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.out << r.err;
  // The last argument turns exceptions off: text that does not parse gives a discarded value, and
  // the failure can show the output. The parser also rejects invalid UTF-8, so a raw 0xE9 in the
  // output would fail here.
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
  EXPECT_EQ(j["exit_status"], GetParam().exit_status);
  // EF BF BD is U+FFFD in UTF-8. Looking for it shows that the bad byte was replaced, not silently
  // dropped.
  EXPECT_NE(r.out.find("\xEF\xBF\xBD"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tq37, NotUtf8,
    ::testing::Values(
        // The write reaches the device; what it did must be said.
        NotUtf8Case{
            "a_write_through_such_a_path", {"--device", "{link}", "-a", "1", "channel", "77"}, 0},
        NotUtf8Case{
            "a_missing_device", {"--device", "/nonexistent/line-\xE9", "-a", "1", "check"}, 1},
        NotUtf8Case{"a_value", {"--device", "{link}", "-a", "1", "channel", "7\xE9"}, 2},
        NotUtf8Case{
            "a_file_name", {"--device", "{link}", "-a", "1", "restore", "/nonexistent/\xE9"}, 2},
        NotUtf8Case{"a_dump", {"--device", "{link}", "-a", "1", "dump"}, 0}),
    [](const auto& info) { return info.param.title; });

// CLI11's words come with tq37's prefix and what to do, as every other message.
struct ParseErrorCase {
  const char* title;
  std::vector<std::string> args;
  // Looked for as one piece, newlines included, so the order of message and advice is checked too.
  std::string said;  // on standard error
};
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << Joined(c.args); }

class ParseErrors : public Tq37Test, public ::testing::WithParamInterface<ParseErrorCase> {};

// Each case runs twice, as text and with --json, and neither run may send anything.
TEST_P(ParseErrors, ArePrefixedAndSayWhatToDo) {
  Serve();
  const RunResult r = Tq37(GetParam().args);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
  // This is CLI11's own closing hint. It must be gone, since tq37 puts its own advice in its
  // place.
  EXPECT_EQ(r.err.find("Run with --help"), std::string::npos) << r.err;
  std::vector<std::string> args = GetParam().args;
  // --json has to take effect even though parsing the rest fails; otherwise a caller that expects
  // JSON would get none for exactly these errors.
  args.insert(args.begin(), "--json");
  const RunResult j = Tq37(args);
  EXPECT_EQ(j.exit_status, 2);
  EXPECT_EQ(json::parse(j.out)["error"]["name"], "usage") << j.out;
  EXPECT_TRUE(server_.Received().empty());
}

// In the first case the date and the time are two arguments, as a shell passes them when the
// quotes are forgotten: the second is left over, and the message shows the quoted form to type.
INSTANTIATE_TEST_SUITE_P(
    Tq37, ParseErrors,
    ::testing::Values(
        ParseErrorCase{"a_date_and_time_unquoted",
                       {"-a", "1", "clock", "2026-12-22", "15:30:00"},
                       "tq37 clock: the following argument was not expected: 15:30:00: a value"
                       " with a space in it goes in quotes, as in tq37 clock \"2026-12-22"
                       " 15:30:00\"\nRun 'tq37 help clock'"},
        ParseErrorCase{
            "no_subcommand", {}, "tq37: a subcommand is required: tq37 --help lists them"},
        ParseErrorCase{"an_unknown_option",
                       {"check", "--frobnicate"},
                       "tq37 check: the following argument was not expected: --frobnicate\n"
                       "Run 'tq37 help check' for the forms it takes."}),
    [](const auto& info) { return info.param.title; });

// A key that holds a NUL is named whole, not cut at the NUL.
TEST_F(Tq37Test, ARestoreNamesAKeyWithANulWhole) {
  Serve();
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("device.json"), R"({"chan\u0000nel": 3})");
  const RunResult r = Tq37({"-a", "1", "restore", dir.File("device.json")});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  // The key is shown with its escape, so the part after the NUL is still there; a message built
  // from a C string would stop at "chan".
  EXPECT_NE(r.err.find(R"("chan\u0000nel" is not a setting of the device)"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.Received().empty());
}

// A port that cannot be used fails every call alike: show says it once.
TEST_F(Tq37Test, ShowOfAMissingDeviceSaysSoOnce) {
  const RunResult r = RunTq37({"--device", "/nonexistent/ttyUSB9", "show"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(Count(r.err, "no such device"), 1u) << r.err;
  const RunResult j = RunTq37({"--json", "--device", "/nonexistent/ttyUSB9", "show"});
  // The JSON agrees with the text: the list ends after the first call that the port made
  // impossible.
  EXPECT_EQ(json::parse(j.out)["calls"].size(), 1u) << j.out;
}

// Needs no device and therefore no Tq37Test: printing help does not touch the line.
class Help : public ::testing::TestWithParam<std::string> {};

TEST_P(Help, HasAnExample) {
  const RunResult r = RunTq37({GetParam(), "--help"});
  EXPECT_EQ(r.exit_status, 0);
  // The text must go straight from the heading to a line that starts with the program's name, so a
  // heading without a command under it fails.
  EXPECT_NE(r.out.find("Examples:\n  tq37 "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Tq37, Help,
                         ::testing::Values("check", "online", "record", "channel", "res", "buzzer",
                                           "relay-on-time", "mode-rst", "number", "clock",
                                           "network", "ethernet", "records", "clear", "des", "scan",
                                           "show", "dump", "restore", "ports"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest does not accept hyphens in test names, so "mode-rst" is
                           // named "mode_rst"; the parameter itself keeps its hyphen.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Tq37Program, TopLevelHelpListsEverySubcommandAndVersionIsTheLibrarys) {
  const RunResult help = RunTq37({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* name :
       {"check",    "online", "record", "channel", "res",      "buzzer",  "relay-on-time",
        "mode-rst", "number", "clock",  "network", "ethernet", "records", "clear",
        "des",      "scan",   "show",   "dump",    "restore",  "ports"}) {
    // The newline and two blanks before the name, and the blank after it, match a whole entry at
    // the start of a line. Without the last blank, "record" would be satisfied by "records".
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  const RunResult version = RunTq37({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "tq37 1.0.0.1\n");
}

// Encrypts a block, feeds the result back with --decrypt and expects the first block again. No
// expected cipher text is written down, so the test does not depend on a known result.
TEST(Tq37Program, DesRoundTripsABlock) {
  const RunResult encrypted = RunTq37({"des", "0123456789abcdef"});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.err;
  // Sixteen hex digits and a newline; the newline is cut off below before the block is passed on.
  ASSERT_EQ(encrypted.out.size(), 17u);
  const std::string block = encrypted.out.substr(0, 16);
  // Guards against an encryption that changes nothing, which would pass the round trip. The input
  // was typed in lower case, but the output is in upper case, so that is the form to compare with.
  EXPECT_NE(block, "0123456789ABCDEF");
  const RunResult decrypted = RunTq37({"--json", "des", "--decrypt", block});
  ASSERT_EQ(decrypted.exit_status, 0) << decrypted.err;
  const json j = json::parse(decrypted.out);
  EXPECT_EQ(j["output"], "0123456789ABCDEF");
  EXPECT_EQ(j["mode"], "decrypt");
  // DES is worked out without a device, so the port that the device commands report must be
  // absent.
  EXPECT_FALSE(j.contains("port"));
}

// Two inputs can be wrong, and each has its own status and message: 5 for the block and 3 for the
// key.
TEST(Tq37Program, DesNamesWhatItRefused) {
  // Has the right length but ends in G. A block of the wrong length, such as "0123", is a usage
  // error with status 2 instead.
  const RunResult block = RunTq37({"des", "0123456789ABCDEG"});
  EXPECT_EQ(block.exit_status, 5);
  EXPECT_NE(block.err.find("not 16 hexadecimal digits"), std::string::npos) << block.err;
  // The block is valid this time, so only the key from the environment can be the cause. The
  // message must name the variable, as the key does not appear on the command line.
  const RunResult key = RunTq37({"des", "0123456789ABCDEF"}, {"TQ37_DES_KEY=not-a-key"});
  EXPECT_EQ(key.exit_status, 3);
  EXPECT_NE(key.err.find("TQ37_DES_KEY"), std::string::npos) << key.err;
}

}  // namespace
