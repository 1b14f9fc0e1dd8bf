// The simulator as the collector's tests use it: records made over time,
// more held than one reply carries, the newest 127 shown, a drifting clock,
// the clear faults, and the ledger of what it did; through the library, on
// a pseudo-terminal.
#include <gtest/gtest.h>
#include <tq37.h>

#include <chrono>
#include <string>
#include <thread>

#include "process.h"
#include "sim.h"

namespace tq37test {
namespace {

using std::chrono::milliseconds;

constexpr int32_t kPort = 201;

class SimActivityTest : public ::testing::Test {
 protected:
  void Serve(tq37sim::Device device) {
    ASSERT_TRUE(server_.ok());
    server_.SetLedger(std::make_shared<tq37sim::Ledger>(dir_.File("ledger")));
    server_.AddDevice(std::move(device));
    server_.Start();
    TQ37_SetPortDevice(kPort, server_.path().c_str());
    TQ37_SetPortTimeout(kPort, 200);
  }
  void TearDown() override { TQ37_SetPortDevice(kPort, nullptr); }

  // The reply's first byte counts the records, and each follows as eight characters: record 2
  // begins at offset 1 + 8 * 2 = 17.
  std::vector<std::string> Read() {
    uint8_t buffer[TQ37_RECORDS_MAX_BYTES];
    EXPECT_EQ(ReadDataFPC(kPort, 1, 0, buffer), RC_OK);
    std::vector<std::string> records;
    for (unsigned i = 0; i < buffer[0]; ++i) {
      records.emplace_back(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8);
    }
    return records;
  }
  // A reference into the running server, so the tests hold server_.lock() for as long as they use
  // it.
  tq37sim::Device& device() { return server_.devices().at(0); }
  std::vector<tq37sim::LedgerEvent> Events(const std::string& kind) {
    std::vector<tq37sim::LedgerEvent> events;
    for (auto& e : tq37sim::ReadLedger(dir_.File("ledger"))) {
      if (e.event == kind) events.push_back(e);
    }
    return events;
  }

  // Members are destroyed in reverse order, so the server goes before the folder that holds its
  // ledger.
  TempDir dir_;
  tq37sim::FrameServer server_;
};

tq37sim::Device Empty(tq37sim::Activity activity = {}, tq37sim::Faults faults = {}) {
  tq37sim::DeviceState state = tq37sim::DefaultState(1);
  state.records.clear();
  return tq37sim::Device(state, faults, activity);
}

TEST_F(SimActivityTest, MakesRecordsAtItsRateAndNotesThem) {
  Serve(Empty({.records_every_ms = 20}));
  std::this_thread::sleep_for(milliseconds(210));
  const auto records = Read();
  // 210 ms at one record every 20 ms makes about 10; two either way allow for inexact timing.
  EXPECT_GE(records.size(), 8u);
  EXPECT_LE(records.size(), 12u);
  EXPECT_EQ(records.front(), "01000001");  // the Ethernet address's last byte, then the count
  EXPECT_EQ(records.at(1), "01000002");
  const auto made = Events("made");
  ASSERT_GE(made.size(), records.size());
  EXPECT_EQ(made[0].ethernet, "02:00:5E:10:00:01");
  EXPECT_EQ(made[0].number, 1);
  EXPECT_EQ(made[0].records, std::vector<std::string>{"01000001"});
  const auto served = Events("served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].records, records);
}

// What a device of the given capacity holds after the given number of records was made, and where
// its reply starts. With newest_first, 300 held and 127 shown give a first index of 300 - 127 =
// 173.
struct HoldCase {
  const char* name;
  size_t capacity, made;
  bool newest_first;
  size_t held, first_shown;  // the index of the first record a reply shows
};

class SimHoldTest : public SimActivityTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(SimHoldTest, HoldsUpToItsCapacityAndShows127) {
  const HoldCase& c = GetParam();
  Serve(Empty({.capacity = c.capacity, .newest_first = c.newest_first}));
  {
    std::lock_guard<std::mutex> guard(server_.lock());
    // The lock keeps the server from making records between these steps. Time is passed in by
    // hand: at one record a millisecond, a moment 300 ms ahead makes 300 records without a wait.
    // The rate then goes back to 0, so that the read below finds the number unchanged.
    device().activity().records_every_ms = 1;
    device().MakeDueRecords(std::chrono::steady_clock::now());  // starts the count
    device().MakeDueRecords(std::chrono::steady_clock::now() + milliseconds(c.made));
    device().activity().records_every_ms = 0;
    EXPECT_EQ(device().state().records.size(), c.held);
  }
  const auto records = Read();
  ASSERT_EQ(records.size(), std::min<size_t>(c.held, 127));
  char first[9];
  // Records are numbered from 1 in six hex digits, so index 173 is record 174 and reads 010000AE.
  std::snprintf(first, sizeof first, "01%06zX", c.first_shown + 1);
  EXPECT_EQ(records.front(), first);
  // Records made when the device is full are dropped and noted one by one: 300 made with room for
  // 200 leave 100 such events, and the oldest 200 stay.
  EXPECT_EQ(Events("dropped").size(), c.made - c.held);
}

INSTANTIATE_TEST_SUITE_P(Table, SimHoldTest,
                         ::testing::Values(HoldCase{"within_a_reply", 1000, 100, false, 100, 0},
                                           HoldCase{"oldest_shown", 1000, 300, false, 300, 0},
                                           HoldCase{"newest_shown", 1000, 300, true, 300, 173},
                                           HoldCase{"full", 200, 300, false, 200, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClearCase {
  const char* name;
  tq37sim::Faults faults;
  int32_t result;
  bool clears;
};

class SimClearTest : public SimActivityTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(SimClearTest, ClearsAndAnswersAsItsFaultSays) {
  const ClearCase& c = GetParam();
  Serve(Empty({}, c.faults));
  {
    std::lock_guard<std::mutex> guard(server_.lock());
    device().state().records = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  }
  EXPECT_EQ(KX_ClearData(kPort, 1), c.result);
  // The ledger follows the device, so a clear whose acknowledgement was lost is still noted as
  // cleared.
  std::lock_guard<std::mutex> guard(server_.lock());
  EXPECT_EQ(device().state().records.empty(), c.clears);
  EXPECT_EQ(Events("cleared").size(), c.clears ? 1u : 0u);
}

// With its interval set to 1, a fault strikes the only clear sent. RC_REPLY stands both for a
// refusal that kept the records and for one that came after clearing, so the result alone does not
// tell whether records are left.
INSTANTIATE_TEST_SUITE_P(
    Table, SimClearTest,
    ::testing::Values(
        ClearCase{"acknowledged", {}, RC_OK, true},
        ClearCase{"acknowledgement_lost", {.lose_clear_ack_every = 1}, RC_HEADER, true},
        ClearCase{"refused_after_clearing", {.clear_then_refuse_every = 1}, RC_REPLY, true},
        ClearCase{"refused", {.refuse_clear_every = 1}, RC_REPLY, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimActivityTest, AClockDriftsFromWhenItWasSet) {
  Serve(Empty({.clock_drift_ppm = 200000}));  // a fifth of a second a second
  std::this_thread::sleep_for(milliseconds(500));
  {
    std::lock_guard<std::mutex> guard(server_.lock());
    // 0.2 s of drift a second over 500 ms gives 0.1 s.
    EXPECT_NEAR(device().ClockOffsetNow(), 0.1, 0.03);
  }
  char now[TQ37_CLOCK_TEXT_BYTES] = "270103120000";
  ASSERT_EQ(SetTimeFPC(kPort, 1, now), RC_OK);
  std::lock_guard<std::mutex> guard(server_.lock());
  // Setting the clock starts the drift anew, so what ClockOffsetNow adds to the stored offset is
  // near zero again; 0.01 s covers 50 ms of delay at this rate. The snapshot carries the stored
  // offset without the drift, hence the exact comparison.
  EXPECT_NEAR(device().ClockOffsetNow() - device().state().clock_offset_seconds, 0, 0.01);
  EXPECT_EQ(device().Snapshot().clock_offset_seconds, device().state().clock_offset_seconds);
}

// The second line has no newline and its last record stops after four digits. The whole line is
// left out, with the complete record 01000001 in it.
TEST(LedgerTest, ALineCutShortAtTheEndIsLeftOut) {
  TempDir dir;
  WriteFile(dir.File("ledger"),
            "made 02:00:5E:10:00:01 1 1 01000001\nserved 02:00:5E:10:00:01 1 2 01000001 0100");
  const auto events = tq37sim::ReadLedger(dir.File("ledger"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "made");
}

// The options of tq37-sim that make the same.
TEST(SimProgramActivityTest, TheOptionsMakeRecordsAndNoteThem) {
  TempDir dir;
  SimProcess sim({"--records-every", "0.02", "--capacity", "500", "--ethernet", "02:00:5E:10:AB:CD",
                  "--ledger", dir.File("ledger")});
  ASSERT_FALSE(sim.path().empty()) << sim.err();
  TQ37_SetPortDevice(kPort, sim.path().c_str());
  std::this_thread::sleep_for(milliseconds(200));
  uint8_t buffer[TQ37_RECORDS_MAX_BYTES];
  ASSERT_EQ(ReadDataFPC(kPort, 1, 0, buffer), RC_OK);
  // 200 ms at one every 20 ms would make about 10 on top of the first five; asking for 10 in all
  // leaves room for a slow start.
  EXPECT_GE(buffer[0], 10);  // the five of the defaults and those made since
  char ethernet[TQ37_ETHERNET_TEXT_BYTES] = {};
  ASSERT_EQ(ReadEthMacFPC(kPort, 1, ethernet), RC_OK);
  EXPECT_EQ(std::string(ethernet, 12), "02005E10ABCD");
  TQ37_SetPortDevice(kPort, nullptr);
  sim.Stop(SIGTERM);
  const auto events = tq37sim::ReadLedger(dir.File("ledger"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "made");
  EXPECT_EQ(events[0].records.at(0), "CD000001");
}

}  // namespace
}  // namespace tq37test
