// The tq37-sim program, run in the background and talked to with tq37.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "sim.h"

namespace {

using nlohmann::json;
using tq37test::RunResult;
using tq37test::SimProcess;

// A state file of one device with count records.
std::string StateWithRecords(size_t count) {
  // The separator is empty on the first pass only, so the list has no leading comma, and a count
  // of 0 gives an empty array.
  std::string records;
  for (size_t i = 0; i < count; ++i) {
    // Even positions end in BB and odd ones in AA, so a count of 2 gives "000000BB", "000000AA".
    // The std::string around the separator is what lets + join it to the literals.
    records += std::string(records.empty() ? "" : ", ") + "\"000000" + (i % 2 ? "AA" : "BB") + "\"";
  }
  // The four closing marks end, in order, the records array, the device, the devices array and the
  // whole object.
  return R"({"devices": [{"number": 1, "records": [)" + records + "]}]}";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The arguments come by value, so the device option can be put in front of them without touching
// the caller's list. The path must not be empty, which is why tests assert on it first.
RunResult Tq37On(const SimProcess& sim, std::vector<std::string> args) {
  args.insert(args.begin(), {"--device", sim.path()});
  return tq37test::Run(TQ37_CLI_PATH, args);
}

TEST(SimProgram, ServesEachAddressAndSaysHowToReachIt) {
  // One address is decimal and the other hexadecimal; 0x0003 must then be reachable as plain 3.
  SimProcess sim({"--address", "2", "--address", "0x0003"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  EXPECT_NE(sim.out().find("TQ37_COM1=" + sim.path()), std::string::npos) << sim.out();
  EXPECT_NE(sim.out().find("--device " + sim.path()), std::string::npos) << sim.out();
  for (const char* address : {"2", "3"}) {
    const RunResult r = Tq37On(sim, {"--address", address, "check"});
    EXPECT_EQ(r.exit_status, 0) << address << ": " << r.err;
  }
  // Each device keeps its own state.
  ASSERT_EQ(Tq37On(sim, {"--address", "2", "channel", "20"}).exit_status, 0);
  EXPECT_EQ(Tq37On(sim, {"--address", "2", "channel"}).out, "20\n");
  // Device 3 still shows the channel it started with, so the write to device 2 did not leak
  // across.
  EXPECT_EQ(Tq37On(sim, {"--address", "3", "channel"}).out, "1\n");
  // The first device answers address any.
  EXPECT_EQ(Tq37On(sim, {"number"}).out, "2\n");
  // A status of 0 means the program caught the signal and ended by itself. One killed by SIGINT
  // would show as 128 + 2 = 130.
  EXPECT_EQ(sim.Stop(SIGINT), 0);
}

TEST(SimProgram, DefaultsToDeviceOneWithAHandfulOfRecords) {
  SimProcess sim({});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  const RunResult r = Tq37On(sim, {"--json", "--address", "1", "records"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_GE(json::parse(r.out)["count"].get<int>(), 3);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(SimProgram, ServesTheStateFileAndSavesItBack) {
  tq37test::TempDir dir;
  const std::string state = dir.File("state.json");
  tq37test::WriteFile(state, R"({"devices": [
      {"number": 4, "channel": 9, "network": "0A0000010000000000000000ABCD",
       "ethernet": "AA-BB-CC-DD-EE-FF", "records": ["DEADBEEF", "01020304"]},
      {"number": 5, "res": 7}]})");
  // Only device 4 is served; device 5's entry stays as it is.
  SimProcess sim({"--state", state, "--save", "--address", "4"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  EXPECT_EQ(Tq37On(sim, {"--address", "4", "channel"}).out, "9\n");
  EXPECT_EQ(Tq37On(sim, {"--address", "4", "ethernet"}).out, "AA:BB:CC:DD:EE:FF\n");
  EXPECT_EQ(Tq37On(sim, {"--address", "4", "records"}).out, "DEADBEEF\n01020304\n");
  EXPECT_NE(Tq37On(sim, {"--address", "4", "network"}).out.find("ip=10.0.0.1,"), std::string::npos);

  ASSERT_EQ(Tq37On(sim, {"--address", "4", "channel", "42"}).exit_status, 0);
  ASSERT_EQ(Tq37On(sim, {"--address", "4", "clear"}).exit_status, 0);
  ASSERT_EQ(Tq37On(sim, {"--address", "4", "clock", "2030-01-01T00:00:00"}).exit_status, 0);
  // The file is read only after the program has exited, so no save can still be under way.
  ASSERT_EQ(sim.Stop(SIGTERM), 0) << sim.err();

  const json saved = json::parse(tq37test::ReadFile(state));
  // Two entries must remain although one was served: saving may not drop the device left out by
  // --address.
  ASSERT_EQ(saved["devices"].size(), 2u) << saved.dump(2);
  const json& four = saved["devices"][0];
  EXPECT_EQ(four["number"], 4);
  EXPECT_EQ(four["channel"], 42);
  EXPECT_EQ(four["records"], json::array());
  EXPECT_EQ(four["ethernet"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(four["network"]["port"], 0xABCD);
  // 2030 lies years ahead of any host clock that runs these tests.
  EXPECT_GT(four["clock_offset_seconds"].get<int64_t>(), 0);
  // The whole entry is compared, so saving may not fill in defaults for a device that was not
  // served.
  EXPECT_EQ(saved["devices"][1], json::parse(R"({"number": 5, "res": 7})"));

  // Without --address the file's devices are served, with the saved state.
  SimProcess again({"--state", state});
  ASSERT_FALSE(again.path().empty()) << again.err();
  EXPECT_EQ(Tq37On(again, {"--address", "4", "channel"}).out, "42\n");
  EXPECT_EQ(Tq37On(again, {"--address", "5", "res"}).out, "7\n");
  // Only the date is compared, because the clock runs on between the setting and this reading. The
  // file holds an offset and not a time, so a restarted simulator carries on from the same point.
  EXPECT_NE(Tq37On(again, {"--address", "4", "clock"}).out.find("2030-01-01"), std::string::npos);
}

TEST(SimProgram, SaveCreatesAMissingStateFile) {
  tq37test::TempDir dir;
  const std::string state = dir.File("new.json");
  // The state file does not exist yet, so the device comes from --address alone.
  SimProcess sim({"--state", state, "--save", "--address", "7"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  ASSERT_EQ(Tq37On(sim, {"--address", "7", "relay-time", "33"}).exit_status, 0);
  ASSERT_EQ(sim.Stop(SIGINT), 0) << sim.err();
  const json saved = json::parse(tq37test::ReadFile(state));
  EXPECT_EQ(saved["devices"][0]["number"], 7);
  EXPECT_EQ(saved["devices"][0]["relay_on_time"], 33);
}

// The title becomes part of the test's name, so it must be unique within the suite and hold only
// letters, digits and underscores. The message is a part of the expected error text, not the whole
// of it.
struct BadStart {
  const char* title;
  std::vector<std::string> args;
  std::string state;  // written to the state file when not empty
  std::string message;
};
// GoogleTest finds this overload by argument type and uses it to print a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.message; }

class SimProgramRefuses : public ::testing::TestWithParam<BadStart> {};

TEST_P(SimProgramRefuses, ABadStartWithAMessage) {
  tq37test::TempDir dir;
  std::vector<std::string> args = GetParam().args;
  // With no state text there is no --state option either, which the case of --save without --state
  // depends on.
  if (!GetParam().state.empty()) {
    tq37test::WriteFile(dir.File("state.json"), GetParam().state);
    args.insert(args.end(), {"--state", dir.File("state.json")});
  }
  SimProcess sim(args);
  EXPECT_TRUE(sim.path().empty());
  // Status 2 alone could come from another refusal, so the message is checked as well.
  EXPECT_EQ(sim.WaitForExit(std::chrono::seconds(5)), 2);
  EXPECT_NE(sim.err().find(GetParam().message), std::string::npos) << sim.err();
}

// Several cases sit just past a limit: 65535 is one above the highest address, 256 one above the
// highest channel, and 128 one above the record limit. A hundred years of 365.25 days are 36525 *
// 86400 = 3155760000 seconds, so -3155760001 is one second too far. The record DEADBEE has seven
// hex digits, one short of four bytes.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimProgramRefuses,
    ::testing::Values(
        BadStart{"address_0", {"--address", "0"}, "", "1 to 65534"},
        BadStart{"address_65535", {"--address", "65535"}, "", "--address"},
        BadStart{
            "one_address_twice", {"--address", "2", "--address", "2"}, "", "an address of its own"},
        BadStart{"save_without_state", {"--save"}, "", "--save needs --state"},
        BadStart{"unknown_key",
                 {},
                 R"({"devices": [{"number": 1, "chanel": 3}]})",
                 "unknown key 'chanel'"},
        BadStart{
            "channel_above_255", {}, R"({"devices": [{"number": 1, "channel": 256}]})", "0 to 255"},
        BadStart{"device_without_number", {}, R"({"devices": [{"channel": 3}]})", "\"number\""},
        BadStart{"record_of_three_bytes",
                 {},
                 R"({"devices": [{"number": 1, "records": ["DEADBEE"]}]})",
                 "4 bytes"},
        BadStart{"network_without_every_field",
                 {},
                 R"({"devices": [{"number": 1, "network": {"ip": "1.2.3.4"}}]})",
                 "lacks"},
        BadStart{"state_not_json", {}, "{not json", "parse"},
        // What one reply carries, and a clock that stays a date.
        BadStart{"more_records_than_one_reply",
                 {},
                 StateWithRecords(128),
                 "128 records, more than the 127"},
        BadStart{"clock_offset_too_far_ahead",
                 {},
                 R"({"devices": [{"number": 1, "clock_offset_seconds": 9223372036854775807}]})",
                 "(100 years)"},
        BadStart{"clock_offset_too_far_back",
                 {},
                 R"({"devices": [{"number": 1, "clock_offset_seconds": -3155760001}]})",
                 "(100 years)"}),
    [](const auto& info) { return info.param.title; });

// The accepted side of the limit whose refused side, 128 records, is among the bad starts.
TEST(SimProgram, TakesAsManyRecordsAsOneReplyCarries) {
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("state.json"), StateWithRecords(127));
  SimProcess sim({"--state", dir.File("state.json")});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  const RunResult r = Tq37On(sim, {"--json", "-a", "1", "records"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["count"], 127);
}

// A paced line holds the answer until the request's bytes would have
// arrived, and hands each byte of the reply over once its ten bits have
// passed: a check's 9 request bytes and 11 reply bytes take 20 byte times,
// 10.4 ms, at 19200 baud. (A lower bound: a slower machine only adds to it.)
TEST(SimProgram, APacedLineTakesTheRequestsTimeAsWellAsTheReplys) {
  SimProcess sim({"--line-speed"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios raw;
  ASSERT_EQ(tcgetattr(fd, &raw), 0);
  // Raw mode turns off echo, line buffering and the translation of carriage returns and newlines,
  // which would otherwise hold back or alter binary frames.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
  const tq37sim::Bytes request = tq37sim::BuildFrame(1, {tq37sim::command::kCheckSelf});
  ASSERT_EQ(request.size(), 9u);
  // Taken before the write, so that the measured time can't come out shorter than the real one.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, request.data(), request.size()), 9);
  std::vector<uint8_t> reply;
  std::optional<std::chrono::steady_clock::duration> first_byte;
  // Ends with the full reply or after two seconds. The 100 ms poll below lets the loop look at the
  // clock again when nothing arrives.
  while (reply.size() < 11 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(2)) {
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    uint8_t chunk[32];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) continue;
    // Set once, by the first read that brings data; later reads leave it alone.
    if (!first_byte) first_byte = std::chrono::steady_clock::now() - sent;
    reply.insert(reply.end(), chunk, chunk + n);
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  close(fd);
  // Also guards the dereference of first_byte below, which has a value only if something was read.
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_EQ(reply, tq37sim::BuildFrame(1, {tq37sim::command::kCheckSelf, 0, 1}));
  // Ten bits at 19200 baud take 520.8 microseconds. Rounding down to 520 keeps the bound a true
  // minimum: 9 * 520 = 4680 for the request, and 20 * 520 = 10400 for both frames.
  EXPECT_GE(*first_byte, std::chrono::microseconds(9 * 520)) << "the reply came before the request";
  EXPECT_GE(took, std::chrono::microseconds(20 * 520));
}

// Run as the technician runs it, the simulator frees the exclusive flag that
// a host killed in the middle of a call left, though it may look at no
// process of root's.
TEST(SimProgram, RunUnprivilegedFreesTheLineOfAKilledHost) {
  // Verbose output is needed here, since the test watches the log to learn that the host's request
  // has arrived.
  SimProcess sim({"-v"}, std::chrono::seconds(10), true);
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  // No device has address 9, as the simulator serves device 1 by default. The host therefore gets
  // no answer and is still waiting when it is killed.
  std::vector<std::string> host =
      tq37test::AsNonRoot({TQ37_CLI_PATH, "--device", sim.path(), "-a", "9", "channel"});
  const std::string program = host.front();
  host.erase(host.begin());
  // The long time-out keeps the host inside its call until the kill; if it gave up first, it could
  // leave the line in order by itself.
  tq37test::Background killed(program, host, {"TQ37_TIMEOUT_MS=5000"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sim.err().find("<- ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(sim.err().find("<- "), std::string::npos) << "the host's request did not come";
  // SIGKILL can't be caught, so the host has no chance to clean up. The expected status is 128 + 9
  // = 137.
  EXPECT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  RunResult r;
  // The flag need not be freed at once, so the check is repeated for up to two seconds. The body
  // runs at least once, so r holds a real result.
  do {
    // env runs the words it is given as a command, which saves splitting off the program name as
    // was done above.
    r = tq37test::Run("/usr/bin/env", tq37test::AsNonRoot({TQ37_CLI_PATH, "--device", sim.path(),
                                                           "-a", "1", "check"}));
  } while (r.exit_status != 0 &&
           std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(2));
  EXPECT_EQ(r.exit_status, 0) << "the line stayed exclusive: " << r.err;
}

// The simulator's arguments choose the fault, and the host's arguments choose the call that meets
// it.
struct FaultCase {
  const char* title;
  std::vector<std::string> sim_args;
  std::vector<std::string> tq37_args;
  int exit_status;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << Joined(c.sim_args) + " / " + Joined(c.tq37_args);
}

class SimProgramFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimProgramFaults, ShowInTheHostsResult) {
  SimProcess sim(GetParam().sim_args);
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  const RunResult r = Tq37On(sim, GetParam().tq37_args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
}

// Status 7 is expected where no answer comes in time, and 15 where an answer comes but is a
// refusal, damaged or from the wrong address. The two delays lie on either side of the host's
// default time-out, and the last case shows that pacing alone does not make a call fail.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimProgramFaults,
    ::testing::Values(
        FaultCase{"silent", {"--silent"}, {"--address", "1", "check"}, 7},
        FaultCase{"refused_write", {"--refuse"}, {"-a", "1", "channel", "5"}, 15},
        FaultCase{"refused_read", {"--refuse"}, {"channel"}, 15},
        FaultCase{"damaged_check_bytes_of_a_read", {"--damage-check"}, {"channel"}, 15},
        FaultCase{"damaged_check_bytes_of_a_clock", {"--damage-check"}, {"clock"}, 15},
        FaultCase{"wrong_address", {"--wrong-address"}, {"--address", "1", "channel"}, 15},
        FaultCase{"delay_past_the_time_out", {"--delay", "1500"}, {"channel"}, 7},
        FaultCase{"delay_within_the_time_out", {"--delay", "100"}, {"channel"}, 0},
        FaultCase{"at_line_speed", {"--line-speed"}, {"records"}, 0}),
    [](const auto& info) { return info.param.title; });

// A linked pair of pseudo-terminals stands in for a null-modem cable.
TEST(SimProgram, ServesATtyItIsGiven) {
  // The shell's command -v returns 0 only if socat is found, so a machine without it skips the
  // test and does not fail it.
  TQ37_SKIP_UNLESS(system("command -v socat >/dev/null 2>&1") == 0, "socat is not installed");
  tq37test::TempDir dir;
  const std::string host = dir.File("host"), device = dir.File("device");
  // exec replaces the shell with socat, so a signal sent to the background process reaches socat
  // itself.
  tq37test::Background cable("/bin/sh", {"-c", "exec socat pty,raw,echo=0,link=" + host +
                                                   " pty,raw,echo=0,link=" + device});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // socat makes the two links some time after it starts, and the simulator can't open its end
  // before then.
  while (!(std::filesystem::exists(host) && std::filesystem::exists(device)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SimProcess sim({"--tty", device, "--address", "5"});
  ASSERT_EQ(sim.path(), device) << sim.err() << cable.err();
  // With a given tty the host uses the other end of the cable, so the simulator has no path to
  // offer it.
  EXPECT_EQ(sim.out().find("TQ37_COM1="), std::string::npos) << sim.out();
  // Tq37On would open the simulator's own end, so the host's end is named here directly.
  const RunResult r = tq37test::Run(TQ37_CLI_PATH, {"--device", host, "--address", "5", "check"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(tq37test::Run(TQ37_CLI_PATH, {"--device", host, "number"}).out, "5\n");
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(SimProgram, VerboseLogsEachFrameWithItsMeaning) {
  SimProcess sim({"-v"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  ASSERT_EQ(Tq37On(sim, {"channel"}).exit_status, 0);
  ASSERT_EQ(sim.Stop(SIGTERM), 0);
  const std::string log = sim.err();
  // The command was sent without --address, so it goes to FFFF, the second and third bytes of the
  // frame.
  EXPECT_NE(log.find("<- AA FF FF 10 00 01 0E F1 F1 (to FFFF: read channel)"), std::string::npos)
      << log;
  // The reply carries the device's own address, 00 01, and not the FFFF it was called by. Only its
  // start is compared.
  EXPECT_NE(log.find("-> AA 00 01 10"), std::string::npos) << log;
}

}  // namespace
