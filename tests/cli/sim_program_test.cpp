// The tq37-sim program, run in the background and talked to with tq37.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using nlohmann::json;
using tq37test::RunResult;
using tq37test::SimProcess;

RunResult Tq37On(const SimProcess& sim, std::vector<std::string> args) {
  args.insert(args.begin(), {"--device", sim.path()});
  return tq37test::Run(TQ37_CLI_PATH, args);
}

TEST(SimProgram, ServesEachAddressAndSaysHowToReachIt) {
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
  EXPECT_EQ(Tq37On(sim, {"--address", "3", "channel"}).out, "1\n");
  // The first device answers address any.
  EXPECT_EQ(Tq37On(sim, {"number"}).out, "2\n");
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
  ASSERT_EQ(sim.Stop(SIGTERM), 0) << sim.err();

  const json saved = json::parse(tq37test::ReadFile(state));
  ASSERT_EQ(saved["devices"].size(), 2u) << saved.dump(2);
  const json& four = saved["devices"][0];
  EXPECT_EQ(four["number"], 4);
  EXPECT_EQ(four["channel"], 42);
  EXPECT_EQ(four["records"], json::array());
  EXPECT_EQ(four["ethernet"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(four["network"]["port"], 0xABCD);
  // 2030 lies years ahead of any host clock that runs these tests.
  EXPECT_GT(four["clock_offset_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(saved["devices"][1], json::parse(R"({"number": 5, "res": 7})"));

  // Without --address the file's devices are served, with the saved state.
  SimProcess again({"--state", state});
  ASSERT_FALSE(again.path().empty()) << again.err();
  EXPECT_EQ(Tq37On(again, {"--address", "4", "channel"}).out, "42\n");
  EXPECT_EQ(Tq37On(again, {"--address", "5", "res"}).out, "7\n");
  EXPECT_NE(Tq37On(again, {"--address", "4", "clock"}).out.find("2030-01-01"), std::string::npos);
}

TEST(SimProgram, SaveCreatesAMissingStateFile) {
  tq37test::TempDir dir;
  const std::string state = dir.File("new.json");
  SimProcess sim({"--state", state, "--save", "--address", "7"});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  ASSERT_EQ(Tq37On(sim, {"--address", "7", "relay-time", "33"}).exit_status, 0);
  ASSERT_EQ(sim.Stop(SIGINT), 0) << sim.err();
  const json saved = json::parse(tq37test::ReadFile(state));
  EXPECT_EQ(saved["devices"][0]["number"], 7);
  EXPECT_EQ(saved["devices"][0]["relay_on_time"], 33);
}

struct BadStart {
  std::vector<std::string> args;
  std::string state;  // written to the state file when not empty
  std::string message;
};

class SimProgramRefuses : public ::testing::TestWithParam<BadStart> {};

TEST_P(SimProgramRefuses, ABadStartWithAMessage) {
  tq37test::TempDir dir;
  std::vector<std::string> args = GetParam().args;
  if (!GetParam().state.empty()) {
    tq37test::WriteFile(dir.File("state.json"), GetParam().state);
    args.insert(args.end(), {"--state", dir.File("state.json")});
  }
  SimProcess sim(args);
  EXPECT_TRUE(sim.path().empty());
  EXPECT_EQ(sim.WaitForExit(std::chrono::seconds(5)), 2);
  EXPECT_NE(sim.err().find(GetParam().message), std::string::npos) << sim.err();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, SimProgramRefuses,
    ::testing::Values(
        BadStart{{"--address", "0"}, "", "1 to 65534"},
        BadStart{{"--address", "65535"}, "", "--address"},
        BadStart{{"--address", "2", "--address", "2"}, "", "an address of its own"},
        BadStart{{"--save"}, "", "--save needs --state"},
        BadStart{{}, R"({"devices": [{"number": 1, "chanel": 3}]})", "unknown key 'chanel'"},
        BadStart{{}, R"({"devices": [{"number": 1, "channel": 256}]})", "0 to 255"},
        BadStart{{}, R"({"devices": [{"channel": 3}]})", "\"number\""},
        BadStart{{}, R"({"devices": [{"number": 1, "records": ["DEADBEE"]}]})", "4 bytes"},
        BadStart{{}, R"({"devices": [{"number": 1, "network": {"ip": "1.2.3.4"}}]})", "lacks"},
        BadStart{{}, "{not json", "parse"}),
    [](const auto& info) { return std::to_string(info.index); });

struct FaultCase {
  std::vector<std::string> sim_args;
  std::vector<std::string> tq37_args;
  int exit_status;
};

class SimProgramFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimProgramFaults, ShowInTheHostsResult) {
  SimProcess sim(GetParam().sim_args);
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  const RunResult r = Tq37On(sim, GetParam().tq37_args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, SimProgramFaults,
    ::testing::Values(FaultCase{{"--silent"}, {"--address", "1", "check"}, 7},
                      FaultCase{{"--refuse"}, {"-a", "1", "channel", "5"}, 15},
                      FaultCase{{"--refuse"}, {"channel"}, 15},
                      FaultCase{{"--damage-check"}, {"channel"}, 15},
                      FaultCase{{"--damage-check"}, {"clock"}, 15},
                      FaultCase{{"--wrong-address"}, {"--address", "1", "channel"}, 15},
                      FaultCase{{"--delay", "1500"}, {"channel"}, 7},
                      FaultCase{{"--delay", "100"}, {"channel"}, 0},
                      FaultCase{{"--line-speed"}, {"records"}, 0}),
    [](const auto& info) { return std::to_string(info.index); });

// A linked pair of pseudo-terminals stands in for a null-modem cable.
TEST(SimProgram, ServesATtyItIsGiven) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  tq37test::TempDir dir;
  const std::string host = dir.File("host"), device = dir.File("device");
  tq37test::Background cable("/bin/sh", {"-c", "exec socat pty,raw,echo=0,link=" + host +
                                                   " pty,raw,echo=0,link=" + device});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(std::filesystem::exists(host) && std::filesystem::exists(device)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SimProcess sim({"--tty", device, "--address", "5"});
  ASSERT_EQ(sim.path(), device) << sim.err() << cable.err();
  EXPECT_EQ(sim.out().find("TQ37_COM1="), std::string::npos) << sim.out();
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
  EXPECT_NE(log.find("<- AA FF FF 10 00 01 0E F1 F1 (to FFFF: read channel)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("-> AA 00 01 10"), std::string::npos) << log;
}

}  // namespace
