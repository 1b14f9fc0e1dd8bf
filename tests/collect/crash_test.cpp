// The collector killed (SIGKILL) at random instants, again and again, while
// its devices make records: at the end the store holds every record made
// once, in order, seq without gaps, but for those made in a read-to-clear
// window, which the ledgers show and the test counts. TQ37_CRASH_RUNS sets
// the number of runs (the long mode: 1000 and more, make collect-crash),
// TQ37_CRASH_SEED the instants.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "fleet.h"

namespace tq37test {
namespace {

unsigned FromEnvironment(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST(CrashTest, EveryRecordOnceThroughKillsAtRandomInstants) {
  const unsigned runs = FromEnvironment("TQ37_CRASH_RUNS", 120);
  const unsigned seed = FromEnvironment("TQ37_CRASH_SEED", std::random_device{}());
  std::cout << runs << " runs, TQ37_CRASH_SEED=" << seed << "\n";
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> instant_ms(0, 500);

  Fleet fleet;
  // A line at 19200 baud, where a harvest of its two devices takes about
  // 200 ms, so that most kills fall inside one; and one without pacing,
  // where records come fast. A device that made more than a reply shows
  // between two harvests would be full, and rightly never cleared: on a
  // loaded machine a collector may start so slowly that run after run is
  // killed before it harvests, while the fast devices make a record every
  // 10 ms. They hold one record fewer than a full reply, dropping what they
  // make beyond (the ledgers' "dropped", never stored), so that they never
  // are; and each run's instant counts from the collector's first request.
  tq37sim::Activity short_of_full;
  short_of_full.capacity = tq37sim::kMaxRecords - 1;
  fleet.AddLine("paced", {MakingDevice(1, 1, 250), MakingDevice(2, 2, 250)}, true);
  fleet.AddLine("fast", {MakingDevice(1, 3, 10, {}, short_of_full),
                         MakingDevice(9, 4, 10, {}, short_of_full)});
  fleet.WriteConfig("interval_seconds = 0.05\ntimeout_ms = 400\n");
  unsigned killed = 0, slow_starts = 0;
  for (unsigned run = 0; run < runs; ++run) {
    const size_t seen = fleet.SeenRequests();
    auto collector = fleet.Start();
    slow_starts += !fleet.WaitForRequests(seen, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(instant_ms(random)));
    killed += collector->Stop(SIGKILL) == 128 + SIGKILL;
  }
  EXPECT_GT(killed, runs / 2);  // most runs were still going when killed
  EXPECT_EQ(slow_starts, 0u) << "runs whose collector asked nothing within 10 s";

  fleet.Quiesce();  // and a line a killed call left in exclusive mode is free
  const RunResult last = fleet.Collect({"--once"});
  EXPECT_EQ(last.exit_status, 0) << last.out << last.err;
  const LedgerCheck check = fleet.Check();
  std::string faults;
  for (const std::string& f : check.faults) faults += f + "\n";
  EXPECT_TRUE(check.faults.empty()) << "TQ37_CRASH_SEED=" << seed << "\n" << faults;
  std::cout << killed << " of " << runs << " runs killed; " << check.made << " records made, "
            << check.stored << " stored once each, " << check.lost_in_window
            << " made in a read-to-clear window and lost by the device's clear, " << check.clears
            << " clears\n";
  EXPECT_GT(check.clears, 0u);
}

}  // namespace
}  // namespace tq37test
