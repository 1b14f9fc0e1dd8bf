// tq37 collect end to end: against virtual devices on pseudo-terminals, each
// case on each kind of store (a real SQLite file, and a database on a real
// PostgreSQL), each ending with the store checked against what the devices
// made (their ledgers): every record once, in order, seq without gaps. The
// configuration's and the store file's own cases are SQLite's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fleet.h"
#include "postgres_server.h"
#include "store_kind.h"

namespace tq37test {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using tq37sim::Faults;

void Sleep(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Devices that make a record every 50 ms make fewer than a full reply's
// worth (127) while a collector on PostgreSQL waits before its first call
// on a line it just took (2.2 s here), with room to spare.
constexpr uint32_t kEveryMs = 50;

// The case's kind of store, from its parameter: the kind alone, or the
// kind and the case's own.
StoreKind KindOf(StoreKind kind) { return kind; }
template <typename T>
StoreKind KindOf(const std::tuple<StoreKind, T>& param) {
  return std::get<0>(param);
}

// Each case on each kind of store: its fleet has the store of the case's kind.
template <typename Param>
class OnEachStore : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (const std::string why = UseKind(fleet_, KindOf(this->GetParam())); !why.empty()) {
      if (PostgresServer::Required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  Fleet fleet_;
};

// The case's own parameter beside the kind.
template <typename T>
const T& Own(const std::tuple<StoreKind, T>& param) {
  return std::get<1>(param);
}

// The collector started, once it asks its lines: a PostgreSQL store's
// collector waits before its first call on a line it just took.
std::unique_ptr<Background> Harvesting(const Fleet& fleet,
                                       const std::vector<std::string>& env = {}) {
  const size_t seen = fleet.SeenRequests();
  auto collector = fleet.Start({}, env);
  EXPECT_TRUE(fleet.WaitForRequests(seen, std::chrono::seconds(15))) << collector->err();
  return collector;
}

template <typename T>
std::string NameOf(const ::testing::TestParamInfo<std::tuple<StoreKind, T>>& info) {
  return KindName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

Json Status(const Fleet& fleet) {
  const RunResult r = fleet.Collect({"status", "--json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return Json::parse(r.out, nullptr, false);
}

// The status of the device at a place; an empty object when there is none.
Json StatusOf(const Json& status, const std::string& line, int address) {
  if (status.is_object() && status.contains("devices")) {
    for (const Json& d : status["devices"]) {
      if (d["line"] == line && d["address"] == address) return d;
    }
  }
  return Json::object();
}

std::string Ethernet(uint16_t serial) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:5E:10:%02X:%02X", serial >> 8, serial & 0xFF);
  return text;
}

class CollectTest : public OnEachStore<StoreKind> {};

INSTANTIATE_TEST_SUITE_P(Stores, CollectTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgresql),
                         [](const auto& info) { return KindName(info.param); });

TEST_P(CollectTest, RoundsStoreEveryRecordOnceAndClearWhatWasStored) {
  fleet_.AddLine("a", {MakingDevice(1, 1, kEveryMs), MakingDevice(2, 2, kEveryMs)});
  fleet_.AddLine("b", {MakingDevice(7, 3, kEveryMs)});
  fleet_.WriteConfig();
  for (int round = 0; round < 3; ++round) {
    Sleep(100);
    const RunResult r = fleet_.Collect({"--once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("a address 1 " + Ethernet(1) + ": harvested"), std::string::npos) << r.out;
  }
  const LedgerCheck check = ExpectEveryRecordOnce(fleet_);
  // Each device cleared in most rounds: a clear waits when records keep
  // coming during its checking reads, as they may on a loaded machine.
  EXPECT_GE(check.clears, 6u);
  const Json status = Status(fleet_);
  ASSERT_EQ(status["devices"].size(), 3u) << status.dump(2);
  Json b = StatusOf(status, "b", 7);
  EXPECT_EQ(b["device"], Ethernet(3));
  EXPECT_EQ(b["outcome"], "harvested");
  EXPECT_EQ(b["full"], false);
  EXPECT_GT(b["records"].get<int>(), 0);
  EXPECT_TRUE(b["last_window_ms"].is_number());
  // The view users read, in the documented form.
  const auto rows = fleet_.Query(
      "SELECT device, line, address, seq, read_at, record FROM records"
      " WHERE device = '" +
      Ethernet(3) + "' AND seq = 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 24), Ethernet(3) + "|b|7|1|");
  EXPECT_EQ(rows[0].size(), 24 + 24 + 1 + 8) << rows[0];  // read_at 2027-01-03T11:22:57.123Z
}

// A clear whose acknowledgement is lost, one refused after it cleared, and
// one refused that cleared nothing: the next reading decides each, and
// nothing is stored twice.
struct ClearFault {
  const char* name;
  Faults faults;
  const char* decision;
};

class ClearFaultTest : public OnEachStore<std::tuple<StoreKind, ClearFault>> {};

TEST_P(ClearFaultTest, TheNextReadingDecidesTheClear) {
  const ClearFault& c = Own(GetParam());
  // A device that refuses every clear keeps all it makes: fewer than a
  // full reply's worth over the rounds, on either kind of store.
  fleet_.AddLine("a", {MakingDevice(1, 1, 150, c.faults)});
  fleet_.WriteConfig();
  for (int round = 0; round < 4; ++round) {
    Sleep(250);
    const RunResult r = fleet_.Collect({"--once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  ExpectEveryRecordOnce(fleet_);
  EXPECT_FALSE(
      fleet_.Query("SELECT kind FROM events WHERE kind = '" + std::string(c.decision) + "'")
          .empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClearFaultTest,
    ::testing::Combine(
        ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgresql),
        ::testing::Values(
            ClearFault{"acknowledgement_lost", Faults{.lose_clear_ack_every = 1}, "clear acted"},
            ClearFault{"refused_after_clearing", Faults{.clear_then_refuse_every = 1},
                       "clear acted"},
            ClearFault{"refused", Faults{.refuse_clear_every = 1}, "clear not acted"})),
    [](const auto& info) { return NameOf(info); });

// A device that holds more than one reply shows is never cleared: only a
// release does, and says what is lost.
struct Shown {
  const char* name;
  bool newest_first;
};

class FullTest : public OnEachStore<std::tuple<StoreKind, Shown>> {};

TEST_P(FullTest, AFullDeviceIsNotClearedUntilReleased) {
  const bool newest_first = Own(GetParam()).newest_first;
  tq37sim::Activity activity;
  activity.newest_first = newest_first;
  SimLine& line = fleet_.AddLine("a", {MakingDevice(1, 1, 0, {}, activity)});
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    for (uint32_t i = 0; i < 200; ++i) {
      line.device(0).state().records.push_back(
          {0xF0, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      char text[9];
      std::snprintf(text, sizeof text, "F000%04X", i);
      held.push_back(text);
    }
  }
  fleet_.WriteConfig();
  for (int round = 0; round < 2; ++round) {
    const RunResult r = fleet_.Collect({"--once"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(": full, "), std::string::npos) << r.out;
  }
  auto stored = fleet_.Query("SELECT record FROM records ORDER BY seq");
  const auto shown = newest_first ? std::vector<std::string>(held.end() - 127, held.end())
                                  : std::vector<std::string>(held.begin(), held.begin() + 127);
  EXPECT_EQ(stored, shown);
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_EQ(line.device(0).state().records.size(), 200u);
  }
  const Json status = Status(fleet_);
  EXPECT_EQ(StatusOf(status, "a", 1)["full"], true);

  const RunResult release = fleet_.Collect({"release", Ethernet(1)});
  EXPECT_EQ(release.exit_status, 0) << release.err;
  EXPECT_NE(release.out.find("lost unread"), std::string::npos) << release.out;
  EXPECT_EQ(fleet_.Collect({"--once"}).exit_status, 0);
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_TRUE(line.device(0).state().records.empty());
  }
  EXPECT_EQ(fleet_.Query("SELECT record FROM records ORDER BY seq"), shown);
  EXPECT_EQ(StatusOf(Status(fleet_), "a", 1)["full"], false);
  EXPECT_FALSE(fleet_.Query("SELECT kind FROM events WHERE kind = 'released'").empty());
  // Nothing to release now.
  EXPECT_EQ(fleet_.Collect({"release", Ethernet(1)}).exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Shown, FullTest,
    ::testing::Combine(::testing::Values(StoreKind::kSqlite, StoreKind::kPostgresql),
                       ::testing::Values(Shown{"oldest", false}, Shown{"newest", true})),
    [](const auto& info) { return NameOf(info); });

// Devices renumbered, and two that swap their numbers, while the collector
// runs: each keeps its own records, found by its Ethernet address.
TEST_P(CollectTest, RenumberedDevicesKeepTheirOwnRecords) {
  SimLine& line = fleet_.AddLine("a", {MakingDevice(1, 1, kEveryMs), MakingDevice(2, 2, kEveryMs)});
  fleet_.WriteConfig("interval_seconds = 0.3\ntimeout_ms = 50\n", "backoff_ceiling_seconds = 1\n");
  std::string config = ReadFile(fleet_.config());
  config.replace(config.find("addresses = [1, 2]"), 18, "addresses = [1, 2, 3]");
  WriteFile(fleet_.config(), config);
  auto collector = Harvesting(fleet_);
  // Between two harvests: once the line has been quiet for longer than a
  // harvest's calls follow each other, under the server's lock, so that a
  // harvest that begins meanwhile finds the new numbers from its first call.
  // (A device renumbered in the middle of its harvest, between the calls
  // that read its identity and its records, would give its records to the
  // device there before: a limit of the protocol, which docs/collect.md
  // states.)
  auto renumber = [&](uint16_t a, uint16_t b) {
    const auto quiet = std::chrono::milliseconds(80);
    for (;;) {
      const auto frames = line.server->Received();
      const auto last = frames.empty() ? std::chrono::steady_clock::time_point{}
                                       : std::max(frames.back().arrived, frames.back().answered);
      if (std::chrono::steady_clock::now() - last >= quiet) {
        std::lock_guard<std::mutex> guard(line.server->lock());
        if (line.server->ReceivedCount() == frames.size()) {
          line.device(0).state().number = a;
          line.device(1).state().number = b;
          return;
        }
      }
      Sleep(5);
    }
  };
  // Until the first device's records are stored from its new number: when
  // its new number is asked comes with the back-off of a number that did
  // not answer before.
  auto stored_at = [&](int address) {
    const std::string query = "SELECT COUNT(*) FROM records WHERE device = '" + Ethernet(1) +
                              "' AND address = " + std::to_string(address);
    for (int waited = 0; waited < 10000; waited += 50) {
      if (fleet_.Query(query) != std::vector<std::string>{"0"}) return true;
      Sleep(50);
    }
    return false;
  };
  Sleep(900);
  renumber(3, 2);  // 1 becomes 3
  EXPECT_TRUE(stored_at(3)) << collector->err();
  renumber(2, 3);  // and the two swap
  EXPECT_TRUE(stored_at(2)) << collector->err();
  Sleep(300);
  EXPECT_EQ(collector->Stop(SIGTERM), 0) << collector->err();
  ExpectEveryRecordOnce(fleet_, 9);  // nothing answers at address 1 now
  EXPECT_EQ(fleet_.Query("SELECT DISTINCT address FROM records WHERE device = '" + Ethernet(1) +
                         "' ORDER BY address"),
            (std::vector<std::string>{"1", "2", "3"}));
}

// Three devices whose numbers turn round again and again while the
// collector harvests them: a change between reading a device's identity and
// reading its records must never put one device's records under another's
// identity. Turned round, not swapped, so that two changes within one
// harvest (a loaded machine) never bring the first device back.
TEST_P(CollectTest, DevicesRenumberedDuringHarvestsNeverTakeEachOthersRecords) {
  // Each answer 3 ms late, so that a harvest's steps lie apart; and no clear
  // acts, since a clear carries nothing but an address: one that a change
  // of numbers meets between the checking read and the clear reaches
  // another device (a limit of the protocol, not what this case is about).
  const Faults late{.delay_ms = 3, .refuse_clear_every = 1};
  // Fewer records than one reply shows, so that every reading reads all.
  const tq37sim::Activity some{.records_limit = 100};
  SimLine& line =
      fleet_.AddLine("a", {MakingDevice(1, 1, 30, late, some), MakingDevice(2, 2, 30, late, some),
                           MakingDevice(3, 3, 30, late, some)});
  fleet_.WriteConfig("interval_seconds = 0.05\ntimeout_ms = 200\n",
                     "backoff_ceiling_seconds = 0.2\n");
  auto collector = Harvesting(fleet_);
  for (int turn = 0; turn < 24; ++turn) {
    Sleep(turn % 2 == 0 ? 90 : 130);
    std::lock_guard<std::mutex> guard(line.server->lock());
    for (size_t d = 0; d < 3; ++d) {
      uint16_t& number = line.device(d).state().number;
      number = static_cast<uint16_t>(number % 3 + 1);
    }
  }
  EXPECT_EQ(collector->Stop(SIGTERM), 0) << collector->err();
  ExpectEveryRecordOnce(fleet_);
}

TEST_P(CollectTest, ALineUnpluggedAndBackLosesNothing) {
  SimLine& a = fleet_.AddLine("a", {MakingDevice(1, 1, kEveryMs)});
  fleet_.AddLine("b", {MakingDevice(1, 2, kEveryMs)});
  // A time-out that a loaded machine keeps: the other line's harvests go
  // on whatever the unplugged one does, and the unplugged one fails at its
  // open, whatever the time-out.
  fleet_.WriteConfig("interval_seconds = 0.1\ntimeout_ms = 400\n",
                     "backoff_ceiling_seconds = 0.4\n");
  auto collector = Harvesting(fleet_);
  Sleep(400);
  a.Unplug();
  Sleep(900);
  const Json during = Status(fleet_);
  EXPECT_EQ(StatusOf(during, "a", 1)["outcome"], "port") << during.dump(2);
  EXPECT_EQ(StatusOf(during, "b", 1)["outcome"], "harvested") << during.dump(2);
  a.PlugIn();
  Sleep(900);
  EXPECT_EQ(collector->Stop(SIGTERM), 0);
  EXPECT_NE(collector->err().find("a address 1"), std::string::npos) << collector->err();
  EXPECT_EQ(StatusOf(Status(fleet_), "a", 1)["outcome"], "harvested");
  ExpectEveryRecordOnce(fleet_);
}

// A device that does not answer costs its line one time-out a pause, the
// pause doubling to the ceiling: the live device beside it and the other
// line keep their intervals.
TEST_P(CollectTest, ADeadDeviceCostsItsLineOneTimeOutAPause) {
  SimLine& a = fleet_.AddLine("a", {MakingDevice(1, 1, 0)});
  SimLine& b = fleet_.AddLine("b", {MakingDevice(5, 2, 0)});
  fleet_.WriteConfig("interval_seconds = 0.2\ntimeout_ms = 200\n",
                     "backoff_ceiling_seconds = 1.6\n");
  std::string config = ReadFile(fleet_.config());
  config.replace(config.find("addresses = [1]"), 15, "addresses = [1, 2]");
  WriteFile(fleet_.config(), config);
  auto collector = Harvesting(fleet_);
  Sleep(4000);
  EXPECT_EQ(collector->Stop(SIGTERM), 0);
  auto asked = [](const SimLine& line, uint16_t address) {
    size_t count = 0;
    for (const tq37sim::ReceivedFrame& f : line.server->Received()) {
      count += f.address == address && f.command == tq37sim::command::kReadEthernet;
    }
    return count;
  };
  // Pauses of 0.2, 0.4, 0.8, 1.6 s after each try's time-out: 5 tries in 4 s.
  EXPECT_LE(asked(a, 2), 6u);
  EXPECT_GE(asked(a, 2), 3u);
  // 20 harvests at 0.2 s, less the dead device's time-outs on its own line.
  EXPECT_GE(asked(a, 1), 12u);
  EXPECT_GE(asked(b, 5), 15u);
  Json dead = StatusOf(Status(fleet_), "a", 2);
  EXPECT_EQ(dead["outcome"], "no reply");
  EXPECT_EQ(dead["back_off"], true);
}

TEST_P(CollectTest, AClockAYearOffIsSetAtTheTurnOfTheSecond) {
  tq37sim::Device device = MakingDevice(1, 1, kEveryMs);
  device.SetClockOffset(366LL * 86400);
  SimLine& line = fleet_.AddLine("a", {std::move(device)});
  fleet_.WriteConfig();
  const RunResult r = fleet_.Collect({"--once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("clock far off: the clock was 3162"), std::string::npos) << r.err;
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_LT(std::abs(line.device(0).ClockOffsetNow()), 1.0);
  }
  Json d = StatusOf(Status(fleet_), "a", 1);
  ASSERT_TRUE(d["drift_seconds"].is_number()) << d.dump();
  EXPECT_LE(std::abs(d["drift_seconds"].get<int>()), 1);
  ExpectEveryRecordOnce(fleet_);
}

TEST_P(CollectTest, ADriftingClockIsSetPastTheDriftAllowed) {
  tq37sim::Activity activity;
  activity.clock_drift_ppm = 500000;  // half a second a second
  SimLine& line = fleet_.AddLine("a", {MakingDevice(1, 1, kEveryMs, {}, activity)});
  fleet_.WriteConfig("interval_seconds = 0.2\ntimeout_ms = 100\n",
                     "[clock]\nmax_drift_seconds = 1\n");
  auto collector = Harvesting(fleet_);
  Sleep(4500);
  EXPECT_EQ(collector->Stop(SIGTERM), 0);
  EXPECT_NE(collector->err().find("clock set: the clock was 2 s off"), std::string::npos)
      << collector->err();
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_LT(line.device(0).ClockOffsetNow(), 2.5);
  }
  EXPECT_FALSE(
      fleet_.Query("SELECT drift_seconds FROM devices WHERE drift_seconds IS NOT NULL").empty());
}

TEST_P(CollectTest, TwoDevicesWithOneEthernetAddressAreNotMerged) {
  fleet_.AddLine("a", {MakingDevice(1, 9, kEveryMs)});
  fleet_.AddLine("b", {MakingDevice(4, 9, kEveryMs)});
  fleet_.WriteConfig();
  auto collector = Harvesting(fleet_);
  Sleep(1500);
  EXPECT_EQ(collector->Stop(SIGTERM), 0);
  EXPECT_NE(collector->err().find("two devices with one address are not harvested"),
            std::string::npos)
      << collector->err();
  const Json status = Status(fleet_);
  EXPECT_EQ(StatusOf(status, "a", 1)["outcome"], "conflict") << status.dump(2);
  EXPECT_EQ(StatusOf(status, "b", 4)["outcome"], "conflict");
  EXPECT_EQ(StatusOf(status, "a", 1)["conflict"], "b address 4");
  // At most the first harvest of one of them, before the other answered.
  EXPECT_LE(fleet_.Query("SELECT DISTINCT line FROM records").size(), 1u);
}

TEST(CollectCommandTest, AConfigurationWithMistakesStartsNothing) {
  Fleet fleet;
  fleet.AddLine("a", {MakingDevice(1, 1, kEveryMs)});
  WriteFile(fleet.config(),
            "[store]\npath = \"collect.db\"\ncolour = 1\n[clock]\nzone = \"Nowhere/Else\"\n"
            "[[line]]\ndevice = \"/dev/ttyUSB9\"\naddresses = [0]\ntimeout_ms = 0\n");
  const RunResult r = fleet.Collect({"--once"});
  EXPECT_EQ(r.exit_status, 2);
  for (const char* problem :
       {"collect.toml:3: store.colour: unknown key", "collect.toml:5: clock.zone: 'Nowhere/Else'",
        "collect.toml:8: line[1].addresses: each device number",
        "collect.toml:9: line[1].timeout_ms: a whole number", "nothing started"}) {
    EXPECT_NE(r.err.find(problem), std::string::npos) << problem << "\n" << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(fleet.store()));
  // The system console, named in a consoles file of the test's own.
  fleet.WriteConfig();
  // The line is named by a link: the console is found by its device number.
  struct stat tty;
  ASSERT_EQ(stat(fleet.lines()[0].server->path().c_str(), &tty), 0);
  WriteFile(fleet.File("consoles"), "ttyFAKE7 -W- (EC p a) " + std::to_string(major(tty.st_rdev)) +
                                        ":" + std::to_string(minor(tty.st_rdev)) + "\n");
  const RunResult console = fleet.Collect({"--once"}, {"TQ37_CONSOLES=" + fleet.File("consoles")});
  EXPECT_EQ(console.exit_status, 2) << console.err;
  EXPECT_NE(console.err.find("is the system console"), std::string::npos) << console.err;
}

TEST(CollectCommandTest, TheGlobalPortDeviceAndAddressAreRefused) {
  Fleet fleet;
  fleet.AddLine("a", {MakingDevice(1, 1, kEveryMs)});
  fleet.WriteConfig();
  for (const std::vector<std::string>& global :
       {std::vector<std::string>{"-p", "2"}, {"-d", "/dev/null"}, {"-a", "3"}}) {
    std::vector<std::string> args = global;
    const auto collect = CollectArgs(fleet.config(), {"--once"});
    args.insert(args.end(), collect.begin(), collect.end());
    const RunResult r = tq37test::Run(TQ37_CLI_PATH, args);
    EXPECT_EQ(r.exit_status, 2) << global[0];
    EXPECT_NE(r.err.find("not from -p, -d or -a"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(fleet.store()));
}

TEST_P(CollectTest, AScannedLineFindsItsDevices) {
  fleet_.AddLine("a", {MakingDevice(2, 1, kEveryMs), MakingDevice(4, 2, kEveryMs)});
  WriteFile(fleet_.config(),
            fleet_.store_table() + "[[line]]\nname = \"a\"\ndevice = \"" + fleet_.lines()[0].link +
                "\"\naddresses = \"scan\"\nscan = { from = 1, to = 5, timeout_ms = "
                "200 }\ntimeout_ms = 200\n");
  Sleep(100);
  const RunResult r = fleet_.Collect({"--once"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("scanned: a: addresses 1 to 5: 2, 4"), std::string::npos) << r.err;
  ExpectEveryRecordOnce(fleet_);
}

// A stop signal at each step of a harvest ends it at the step's end, exit
// status 0; a kill at each step loses nothing either.
struct StepCase {
  const char* step;
  const char* signal;
};

class StepTest : public OnEachStore<std::tuple<StoreKind, StepCase>> {};

TEST_P(StepTest, StoppedOrKilledAtTheStepLosesNothing) {
  const StepCase& c = Own(GetParam());
  // A record every 300 ms: a checking read on a line at 19200 baud takes
  // tens of milliseconds, and a device that makes a record during each one
  // is not cleared (its records are all stored); these mostly are, also
  // after a PostgreSQL store's collector waited 2.8 s before its first call.
  fleet_.AddLine("a", {MakingDevice(1, 1, 300), MakingDevice(2, 2, 300)}, true);
  fleet_.WriteConfig("interval_seconds = 0.1\ntimeout_ms = 400\n");
  Sleep(400);
  auto collector =
      fleet_.Start({}, {"TQ37_COLLECT_HOOK=" + std::string(c.step) + ":" + c.signal + ":2"});
  const auto status = collector->WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << collector->err();
  EXPECT_EQ(*status, std::string(c.signal) == "TERM" ? 0 : 128 + SIGKILL) << collector->err();
  ExpectEveryRecordOnce(fleet_);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTest,
    ::testing::Combine(::testing::Values(StoreKind::kSqlite, StoreKind::kPostgresql),
                       ::testing::Values(StepCase{"ethernet", "TERM"}, StepCase{"clock", "TERM"},
                                         StepCase{"read", "TERM"}, StepCase{"confirm", "TERM"},
                                         StepCase{"commit", "TERM"}, StepCase{"intent", "TERM"},
                                         StepCase{"check", "TERM"}, StepCase{"clear", "TERM"},
                                         StepCase{"cleared", "TERM"}, StepCase{"ethernet", "KILL"},
                                         StepCase{"read", "KILL"}, StepCase{"confirm", "KILL"},
                                         StepCase{"commit", "KILL"}, StepCase{"intent", "KILL"},
                                         StepCase{"check", "KILL"}, StepCase{"clear", "KILL"},
                                         StepCase{"cleared", "KILL"})),
    [](const auto& info) {
      const StepCase& c = std::get<1>(info.param);
      return KindName(std::get<0>(info.param)) + "_" + c.step + "_" + c.signal;
    });

// The store's disk is full (here: a file-size limit, which the system
// enforces as it does a full disk): nothing is cleared without a commit, the
// records stay on the device, and the collector says why.
TEST(SqliteFileTest, AStoreThatCannotBeWrittenClearsNothing) {
  Fleet fleet;
  SimLine& line = fleet.AddLine("a", {MakingDevice(1, 1, 20)});
  fleet.WriteConfig("interval_seconds = 0.05\ntimeout_ms = 100\n");
  ASSERT_EQ(fleet.Collect({"--once"}).exit_status, 0);  // the store made
  const size_t clears_before = fleet.Check().clears;
  const std::string limit = std::to_string(std::filesystem::file_size(fleet.store()) + 40000);
  auto collect = CollectArgs(fleet.config(), {});
  std::vector<std::string> args = {
      "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" + limit + " -- \"$0\" \"$@\"",
      TQ37_CLI_PATH};
  args.insert(args.end(), collect.begin(), collect.end());
  Background collector("/bin/bash", args);
  Sleep(1500);
  EXPECT_EQ(collector.Stop(SIGTERM), 0) << collector.err();
  EXPECT_NE(collector.err().find("nothing cleared, the records stay on the device"),
            std::string::npos)
      << collector.err();
  // Each clear came after a commit: the device holds what no commit took.
  const size_t clears = fleet.Check().clears;
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_GT(line.device(0).state().records.size(), 0u);
  }
  EXPECT_GE(clears, clears_before);
  ExpectEveryRecordOnce(fleet);
}

TEST(SqliteFileTest, AStoreThatCannotBeOpenedForWritingStartsNothing) {
  Fleet fleet;
  SimLine& line = fleet.AddLine("a", {MakingDevice(1, 1, 5)});
  fleet.WriteConfig();
  ASSERT_EQ(fleet.Collect({"--once"}).exit_status, 0);
  Sleep(100);
  chmod(fleet.File("").c_str(), 0755);
  for (const std::string& file :
       {fleet.store(), fleet.store() + "-wal", fleet.store() + "-shm", fleet.store() + ".lock"}) {
    chmod(file.c_str(), 0444);
  }
  const std::string folder = fleet.File("");
  chmod(folder.c_str(), 0555);
  const size_t clears = fleet.Check().clears;
  std::vector<std::string> command = AsNonRoot({TQ37_CLI_PATH});
  for (const std::string& arg : CollectArgs(fleet.config(), {"--once"})) command.push_back(arg);
  const std::string program = command.front();
  command.erase(command.begin());
  const RunResult r = tq37test::Run(program, command);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(r.exit_status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find(fleet.store()), std::string::npos) << r.err;
  EXPECT_EQ(fleet.Check().clears, clears);
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    EXPECT_GT(line.device(0).state().records.size(), 0u);
  }
}

}  // namespace
}  // namespace tq37test
