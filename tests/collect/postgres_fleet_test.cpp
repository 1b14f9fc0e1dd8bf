// Several tq37 collect with one configuration on one PostgreSQL that the test
// starts, against lines of virtual devices: every record stored once (the
// devices' ledgers against the store), and no line harvested by two
// collectors at once. Which collector harvested a place, and when, the
// test's own trigger on the store's places notes, by the session's
// application name: at each change of hands on a line, the new holder's
// first harvest comes well after the last of the one before; two collectors
// polling one line would alternate within milliseconds. Then one collector killed,
// the database restarted, the network to one collector reset or silently
// dropped, and a schema of the version before migrated in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fleet.h"
#include "line_share.h"
#include "postgres_server.h"
#include "postgres_store.h"
#include "schema.h"
#include "tcp_proxy.h"

namespace tq37test {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// A time-out that reads a full reply; devices that make five records a
// second, so that none fills (127) while its line changes hands.
constexpr int kTimeoutMs = 300;
constexpr double kIntervalSeconds = 0.2;
constexpr uint32_t kRecordEveryMs = 200;
const std::string kLineKeys = "interval_seconds = 0.2\ntimeout_ms = 300\n";

// What a line just taken waits, with the lines' time-out above.
milliseconds TakeOverWait() {
  tq37collect::LineConfig line;
  line.timeout_ms = kTimeoutMs;
  return tq37collect::TakeOverWait(tq37collect::CallBound(line));
}

void Sleep(milliseconds ms) { std::this_thread::sleep_for(ms); }

// One collector: tq37 collect in the background.
struct Collector {
  std::string name;
  std::unique_ptr<Background> process;
};

// A harvest attempt as the store noted it: when (ms of the wall clock), on
// which line, by which collector (its process id).
struct Harvest {
  int64_t at_ms;
  std::string line, collector;
};

// Each line's harvests in order: who harvested it, and each change of hands.
struct Hands {
  std::map<std::string, std::set<std::string>> harvesters;  // by line
  std::vector<std::string> overlaps;                        // changes of hands too close together
  size_t changes = 0;
};

Hands Read(const std::vector<Harvest>& harvests, milliseconds least_gap) {
  Hands hands;
  std::map<std::string, const Harvest*> last;
  for (const Harvest& h : harvests) {
    hands.harvesters[h.line].insert(h.collector);
    const Harvest* before = last[h.line];
    last[h.line] = &h;
    if (!before || before->collector == h.collector) continue;
    ++hands.changes;
    const int64_t gap = h.at_ms - before->at_ms;
    if (gap < least_gap.count()) {
      hands.overlaps.push_back(h.line + ": " + before->collector + " then " + h.collector + " " +
                               std::to_string(gap) + " ms apart");
    }
  }
  return hands;
}

class SharedLinesTest : public ::testing::Test {
 protected:
  // The server, in a network namespace of the test's own with own_network.
  void Begin(bool own_network = false) {
    if (own_network) {
      if (const std::string why = EnterOwnNetwork(); !why.empty()) {
        if (PostgresServer::Required()) FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    server_ = std::make_unique<PostgresServer>();
    if (!server_->error().empty()) {
      if (PostgresServer::Required()) FAIL() << server_->error();
      GTEST_SKIP() << server_->error();
    }
    url_ = server_->CreateDatabase("fleet");
    UseUrl(url_);
    NoteHarvests();
  }

  void UseUrl(const std::string& url) {
    fleet_.UseStore("[store]\nkind = \"postgresql\"\nurl = \"" + url + "\"\n",
                    [this](const std::string& sql) { return server_->Query("fleet", sql); });
  }

  // Lines of two devices each, making records.
  void AddLines(int count) {
    for (int i = 0; i < count; ++i) {
      const auto serial = static_cast<uint16_t>(10 * i);
      fleet_.AddLine("line" + std::to_string(i),
                     {MakingDevice(1, static_cast<uint16_t>(serial + 1), kRecordEveryMs),
                      MakingDevice(2, static_cast<uint16_t>(serial + 2), kRecordEveryMs)});
    }
  }

  // The test's own note of every harvest attempt, made before any collector
  // starts (the tables made by a store opened here).
  void NoteHarvests() {
    tq37collect::OpenStore("postgresql", url_);
    for (const std::string& row : server_->Query("fleet", R"sql(
        CREATE TABLE harvests (at timestamptz, collector text, line text, address bigint);
        CREATE FUNCTION note_harvest() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          INSERT INTO harvests VALUES (clock_timestamp(), current_setting('application_name'),
                                       NEW.line, NEW.address);
          RETURN NEW;
        END $$;
        CREATE TRIGGER note_harvest AFTER INSERT OR UPDATE ON places
          FOR EACH ROW EXECUTE FUNCTION note_harvest())sql")) {
      ADD_FAILURE() << row;
    }
  }

  std::vector<Harvest> Harvests() {
    std::vector<Harvest> all;
    for (const std::string& row : server_->Query(
             "fleet",
             "SELECT (extract(epoch FROM at) * 1000)::bigint, line, collector FROM harvests"
             " ORDER BY at")) {
      std::stringstream fields(row);
      Harvest h;
      std::string at;
      std::getline(fields, at, '|');
      std::getline(fields, h.line, '|');
      std::getline(fields, h.collector);
      h.at_ms = std::stoll(at);
      all.push_back(h);
    }
    return all;
  }

  Collector Start(const std::string& name, const std::string& config) {
    Collector c;
    c.name = name;
    c.process = std::make_unique<Background>(
        TQ37_CLI_PATH, std::vector<std::string>{"collect", "--config", config});
    return c;
  }

  // Waits until each line has been harvested by some collector, up to timeout.
  bool WaitUntilHarvested(size_t lines, milliseconds timeout) {
    const auto end = Steady::now() + timeout;
    while (Steady::now() < end) {
      if (Read(Harvests(), milliseconds(0)).harvesters.size() >= lines) return true;
      Sleep(milliseconds(100));
    }
    return false;
  }

  // Stops every collector, lets the devices rest and harvests the rest
  // once: then every record made is in the store once.
  void ExpectEveryRecordOnce(std::vector<Collector>& collectors) {
    for (Collector& c : collectors) {
      if (c.process) c.process->Stop(SIGTERM);
    }
    fleet_.Quiesce();
    const RunResult last = fleet_.Collect({"--once"});
    EXPECT_EQ(last.exit_status, 0) << last.out << last.err;
    const LedgerCheck check = fleet_.Check();
    std::string faults;
    for (const std::string& f : check.faults) faults += f + "\n";
    EXPECT_TRUE(check.faults.empty()) << faults;
    EXPECT_GT(check.stored, 0u);
    std::cout << check.made << " records made, " << check.stored << " stored once each, "
              << check.lost_in_window << " made in a read-to-clear window, " << check.clears
              << " clears\n";
  }

  void ExpectNoOverlap(size_t lines) {
    const Hands hands = Read(Harvests(), milliseconds(500));
    EXPECT_EQ(hands.harvesters.size(), lines);
    std::string overlaps;
    for (const std::string& o : hands.overlaps) overlaps += o + "\n";
    EXPECT_TRUE(hands.overlaps.empty()) << overlaps;
  }

  std::string Log(const std::vector<Collector>& collectors) const {
    std::string text;
    for (const Collector& c : collectors) text += c.name + ":\n" + c.process->err() + "\n";
    return text;
  }

  Fleet fleet_;
  std::unique_ptr<PostgresServer> server_;
  std::string url_;
};

// Two and three collectors with one configuration: each line is harvested
// by one of them from start to end.
class ManyCollectorsTest : public SharedLinesTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyCollectorsTest, EachLineIsHarvestedByOneOfThemAndEveryRecordStoredOnce) {
  Begin();
  if (IsSkipped()) return;
  AddLines(6);
  const std::string config = fleet_.WriteConfig(kLineKeys);
  std::vector<Collector> collectors;
  for (int i = 0; i < GetParam(); ++i) {
    std::string name = "c";
    name += std::to_string(i);
    collectors.push_back(Start(name, config));
  }
  ASSERT_TRUE(WaitUntilHarvested(6, milliseconds(15000))) << Log(collectors);
  Sleep(milliseconds(2000));
  for (const auto& [line, harvesters] : Read(Harvests(), milliseconds(0)).harvesters) {
    EXPECT_EQ(harvesters.size(), 1u) << line << "\n" << Log(collectors);
  }
  // tq37 collect status names the holder of each line.
  const RunResult status = fleet_.Collect({"status", "--json"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out.find("\"held_by\":null"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"held_by\":\"tq37 collect "), std::string::npos) << status.out;
  ExpectEveryRecordOnce(collectors);
}

INSTANTIATE_TEST_SUITE_P(Collectors, ManyCollectorsTest, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param); });

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lines that a collector other than `except` harvested since since_ms,
// and when each first.
std::map<std::string, int64_t> TakenSince(const std::vector<Harvest>& harvests, int64_t since_ms,
                                          const std::string& except) {
  std::map<std::string, int64_t> taken;
  for (const Harvest& h : harvests) {
    if (h.at_ms > since_ms && h.collector != except && !taken.count(h.line)) {
      taken[h.line] = h.at_ms;
    }
  }
  return taken;
}

// A collector killed: another takes its lines within the interval at which
// it asks, and the wait of a line just taken.
TEST_F(SharedLinesTest, AKilledCollectorsLinesAreTakenWithinTheBound) {
  Begin();
  if (IsSkipped()) return;
  AddLines(4);
  const std::string config = fleet_.WriteConfig(kLineKeys);
  std::vector<Collector> collectors;
  collectors.push_back(Start("first", config));
  ASSERT_TRUE(WaitUntilHarvested(4, milliseconds(10000))) << Log(collectors);
  const std::string first = Harvests().back().collector;
  collectors.push_back(Start("second", config));
  Sleep(milliseconds(1000));
  const int64_t killed_ms = NowMs();
  collectors[0].process->Stop(SIGKILL);
  const milliseconds bound =
      milliseconds(static_cast<int64_t>(kIntervalSeconds * 1000)) + TakeOverWait();
  std::map<std::string, int64_t> taken;
  const auto end = Steady::now() + bound + milliseconds(5000);
  while (Steady::now() < end && taken.size() < 4) {
    Sleep(milliseconds(100));
    taken = TakenSince(Harvests(), killed_ms, first);
  }
  ASSERT_EQ(taken.size(), 4u) << Log(collectors);
  for (const auto& [line, at_ms] : taken) {
    const int64_t ms = at_ms - killed_ms;
    std::cout << line << " taken " << ms << " ms after the kill (bound " << bound.count()
              << " ms and a harvest)\n";
    EXPECT_LE(ms, bound.count() + 2000) << line;
    EXPECT_GE(ms, TakeOverWait().count()) << line;
  }
  ExpectNoOverlap(4);
  ExpectEveryRecordOnce(collectors);
}

// The database restarted during harvests, twice: each collector's session
// ends, the lines are taken again, by either, and nothing is lost or stored
// twice.
TEST_F(SharedLinesTest, TheDatabaseRestartedDuringHarvests) {
  Begin();
  if (IsSkipped()) return;
  AddLines(4);
  const std::string config = fleet_.WriteConfig(kLineKeys, "backoff_ceiling_seconds = 1\n");
  std::vector<Collector> collectors;
  collectors.push_back(Start("first", config));
  collectors.push_back(Start("second", config));
  ASSERT_TRUE(WaitUntilHarvested(4, milliseconds(15000))) << Log(collectors);
  for (int i = 0; i < 2; ++i) {
    Sleep(milliseconds(1500));
    server_->Restart();
    ASSERT_EQ(server_->error(), "");
  }
  const int64_t restarted_ms = NowMs();
  std::map<std::string, int64_t> again;
  const auto end = Steady::now() + milliseconds(10000);
  while (Steady::now() < end && again.size() < 4) {
    Sleep(milliseconds(200));
    again = TakenSince(Harvests(), restarted_ms, "");
  }
  EXPECT_EQ(again.size(), 4u) << Log(collectors);
  EXPECT_NE(Log(collectors).find("store unreachable"), std::string::npos) << Log(collectors);
  ExpectNoOverlap(4);
  ExpectEveryRecordOnce(collectors);
}

// Two devices with one Ethernet address on lines of two collectors that
// share the store, each collector knowing only its own line: found through
// the store's places, and neither harvested but for the first harvest of
// one, before the other answered, so that their records never merge; on
// lines of one interval, and on a line asked five times as often as the
// other (which answers less often than the first's own interval says).
class OneAddressTest : public SharedLinesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OneAddressTest, TwoDevicesWithOneEthernetAddressOnTwoCollectorsAreNotMerged) {
  Begin();
  if (IsSkipped()) return;
  fleet_.AddLine("a", {MakingDevice(1, 9, kRecordEveryMs)});
  fleet_.AddLine("b", {MakingDevice(4, 9, kRecordEveryMs)});
  // The configuration of both lines, split into one of each.
  const std::string both = ReadFile(fleet_.WriteConfig(kLineKeys));
  const size_t a = both.find("[[line]]"), b = both.find("[[line]]", a + 1);
  std::string line_b = both.substr(b);
  line_b.replace(line_b.find("interval_seconds = 0.2"), 22,
                 std::string("interval_seconds = ") + GetParam());
  const std::string only_a = fleet_.File("a.toml"), only_b = fleet_.File("b.toml");
  WriteFile(only_a, both.substr(0, b));
  WriteFile(only_b, both.substr(0, a) + line_b);
  std::vector<Collector> collectors;
  collectors.push_back(Start("ca", only_a));
  collectors.push_back(Start("cb", only_b));
  ASSERT_TRUE(WaitUntilHarvested(2, milliseconds(15000))) << Log(collectors);
  Sleep(milliseconds(2000));
  for (Collector& c : collectors) EXPECT_EQ(c.process->Stop(SIGTERM), 0) << Log(collectors);
  EXPECT_EQ(server_->Query("fleet", "SELECT line, outcome, conflict FROM places ORDER BY line"),
            (std::vector<std::string>{"a|conflict|b address 4", "b|conflict|a address 1"}))
      << Log(collectors);
  EXPECT_LE(server_->Query("fleet", "SELECT DISTINCT line FROM records").size(), 1u);
  EXPECT_NE(Log(collectors).find("two devices with one address are not harvested"),
            std::string::npos)
      << Log(collectors);
}

INSTANTIATE_TEST_SUITE_P(Intervals, OneAddressTest, ::testing::Values("0.2", "1.0"),
                         [](const auto& info) {
                           return std::string(info.param) == "0.2" ? "alike" : "unlike";
                         });

// The network to one collector cut for longer than an interval, by a reset
// or silently: the other takes its lines; once the network is back, the cut
// one finds them held and leaves them.
class NetworkCutTest : public SharedLinesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NetworkCutTest, TheOtherCollectorTakesTheLinesOfTheOneCutOff) {
  const bool silent = GetParam();
  Begin(/*own_network=*/silent);
  if (IsSkipped()) return;
  TcpProxy proxy(server_->port());
  ASSERT_EQ(proxy.error(), "");
  AddLines(3);
  // One configuration but for the way to the database; the store is tried
  // again at least each second.
  const std::string top = "backoff_ceiling_seconds = 1\n";
  UseUrl("postgresql://tq37@127.0.0.1:" + std::to_string(proxy.port()) + "/fleet");
  const std::string through = fleet_.File("through-proxy.toml");
  WriteFile(through, ReadFile(fleet_.WriteConfig(kLineKeys, top)));
  UseUrl(url_);
  const std::string direct = fleet_.WriteConfig(kLineKeys, top);
  std::vector<Collector> collectors;
  collectors.push_back(Start("cut", through));
  ASSERT_TRUE(WaitUntilHarvested(3, milliseconds(10000))) << Log(collectors);
  const std::string cut = Harvests().back().collector;
  collectors.push_back(Start("other", direct));
  Sleep(milliseconds(1000));
  const int64_t cut_ms = NowMs();
  const auto cut_at = Steady::now();
  if (silent) {
    ASSERT_EQ(proxy.Drop(), "");
  } else {
    proxy.Reset();
  }
  // A reset ends the session at the database at once; a silent cut within
  // the keep-alive's bound.
  const milliseconds bound = (silent ? tq37collect::kSilentPeerBound : milliseconds(0)) +
                             milliseconds(static_cast<int64_t>(kIntervalSeconds * 1000)) +
                             TakeOverWait();
  std::map<std::string, int64_t> taken;
  while (Steady::now() < cut_at + bound + milliseconds(5000) && taken.size() < 3) {
    Sleep(milliseconds(200));
    taken = TakenSince(Harvests(), cut_ms, cut);
  }
  ASSERT_EQ(taken.size(), 3u) << Log(collectors);
  for (const auto& [line, at_ms] : taken) {
    std::cout << line << " taken " << at_ms - cut_ms << " ms after the cut (bound " << bound.count()
              << " ms and a harvest)\n";
    EXPECT_LE(at_ms - cut_ms, bound.count() + 2000) << line;
  }
  // The cut collector stopped harvesting within its lease of the cut.
  for (const Harvest& h : Harvests()) {
    if (h.collector == cut) {
      EXPECT_LE(h.at_ms - cut_ms, tq37collect::kLineLease.count() + 1000) << h.line;
    }
  }
  proxy.Restore();
  // Back, the cut collector finds the lines held and polls none of them.
  const auto back = Steady::now() + milliseconds(20000);
  while (Steady::now() < back &&
         collectors[0].process->err().find("line elsewhere") == std::string::npos) {
    Sleep(milliseconds(200));
  }
  EXPECT_NE(collectors[0].process->err().find("line elsewhere"), std::string::npos)
      << Log(collectors);
  Sleep(milliseconds(1000));
  ExpectNoOverlap(3);
  ExpectEveryRecordOnce(collectors);
}

INSTANTIATE_TEST_SUITE_P(Cut, NetworkCutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "silent" : "reset"; });

// The database stopped: nothing is read or cleared meanwhile, the log says
// so; with clock.keep_without_store a clock put a year off meanwhile is
// set all the same, without it left alone; the database back, harvesting
// resumes and every record is stored once.
class KeepClocksTest : public SharedLinesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepClocksTest, ADatabaseStoppedStopsTheHarvestsAndClocksAreKeptOnlyIfConfigured) {
  const bool keep = GetParam();
  Begin();
  if (IsSkipped()) return;
  AddLines(1);
  const std::string config = fleet_.WriteConfig(
      kLineKeys, std::string("backoff_ceiling_seconds = 1\n[clock]\nkeep_without_store = ") +
                     (keep ? "true" : "false") + "\n");
  std::vector<Collector> collectors;
  collectors.push_back(Start("only", config));
  ASSERT_TRUE(WaitUntilHarvested(1, milliseconds(10000))) << Log(collectors);
  server_->Stop();
  SimLine& line = fleet_.lines().front();
  const auto served = [&] {
    size_t n = 0;
    for (const auto& e : tq37sim::ReadLedger(line.ledger)) n += e.event == "served";
    return n;
  };
  Sleep(milliseconds(1000));
  const size_t served_before = served();
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    line.device(0).SetClockOffset(366LL * 86400);
  }
  Sleep(milliseconds(3000));
  EXPECT_EQ(served(), served_before) << "records read while the store could not be reached";
  {
    std::lock_guard<std::mutex> guard(line.server->lock());
    const double offset = std::abs(line.device(0).ClockOffsetNow());
    if (keep) {
      EXPECT_LT(offset, 2.0);
    } else {
      EXPECT_GT(offset, 86400.0);
    }
  }
  const std::string log = collectors[0].process->err();
  EXPECT_NE(log.find("store unreachable: line0: "), std::string::npos) << log;
  EXPECT_EQ(log.find("clocks are kept") != std::string::npos, keep) << log;
  ASSERT_TRUE(server_->Start()) << server_->error();
  const auto back = Steady::now() + milliseconds(15000);
  while (Steady::now() < back && served() == served_before) Sleep(milliseconds(100));
  EXPECT_GT(served(), served_before) << Log(collectors);
  ExpectEveryRecordOnce(collectors);
}

INSTANTIATE_TEST_SUITE_P(Clocks, KeepClocksTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "kept" : "left"; });

// The collector killed at random instants while its devices make records,
// again and again, on PostgreSQL: every record made once at the end. Each
// start takes the lines anew and waits out their last holder, so the
// instants fall after that wait. TQ37_CRASH_RUNS sets the number of runs
// (the long mode), TQ37_CRASH_SEED the instants.
unsigned FromEnvironment(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST_F(SharedLinesTest, EveryRecordOnceThroughKillsAtRandomInstants) {
  Begin();
  if (IsSkipped()) return;
  const unsigned runs = FromEnvironment("TQ37_CRASH_RUNS", 14);
  const unsigned seed = FromEnvironment("TQ37_CRASH_SEED", std::random_device{}());
  std::cout << runs << " runs, TQ37_CRASH_SEED=" << seed << "\n";
  std::mt19937 random(seed);
  // A time-out within which a full reply comes at 19200 baud.
  const std::string keys = "interval_seconds = 0.05\ntimeout_ms = 400\n";
  tq37collect::LineConfig line;
  line.timeout_ms = 400;
  const auto wait = tq37collect::TakeOverWait(tq37collect::CallBound(line));
  std::uniform_int_distribution<int64_t> instant_ms(wait.count(), wait.count() + 1500);
  // Records slow enough that a run's harvests keep up with what the wait lets pile up.
  fleet_.AddLine("paced", {MakingDevice(1, 1, 400), MakingDevice(2, 2, 400)}, true);
  fleet_.AddLine("fast", {MakingDevice(1, 3, 100), MakingDevice(9, 4, 100)});
  const std::string config = fleet_.WriteConfig(keys);
  unsigned killed = 0;
  for (unsigned run = 0; run < runs; ++run) {
    Collector c = Start("run" + std::to_string(run), config);
    // From when it holds its lines, however long its start took.
    const auto started = Steady::now();
    while (c.process->err().find("line taken") == std::string::npos &&
           Steady::now() < started + milliseconds(10000)) {
      Sleep(milliseconds(10));
    }
    Sleep(milliseconds(instant_ms(random)));
    killed += c.process->Stop(SIGKILL) == 128 + SIGKILL;
  }
  EXPECT_GT(killed, runs / 2);
  std::vector<Collector> none;
  ExpectEveryRecordOnce(none);
  EXPECT_GT(fleet_.Check().clears, 0u) << "TQ37_CRASH_SEED=" << seed;
}

}  // namespace
}  // namespace tq37test
