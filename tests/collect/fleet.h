// A fleet for the collector's tests: lines of virtual devices served in the
// test's own process, each on a pseudo-terminal of its own that the
// configuration names through a link (removing the link unplugs the line),
// each noting what its devices did in a ledger; tq37 collect run as a child
// process on a real SQLite file; and the check of the store against the
// ledgers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sim.h"

namespace tq37test {

// A device that starts empty and makes a record every every_ms (0: none);
// serial sets the last two bytes of its Ethernet address, which the first
// byte of each record repeats, so that every device's records differ.
tq37sim::Device MakingDevice(uint16_t number, uint16_t serial, uint32_t every_ms,
                             tq37sim::Faults faults = {}, tq37sim::Activity activity = {});

struct SimLine {
  std::string name;
  std::unique_ptr<tq37sim::FrameServer> server;
  std::string link;    // the pseudo-terminal, through a link that Unplug removes
  std::string named;   // what the configuration names: the link, or a server's URL
  std::string ledger;  // what its devices did
  void Unplug() const;
  void PlugIn() const;
  tq37sim::Device& device(size_t i) { return server->devices().at(i); }
};

// What the store holds against what the devices made.
struct LedgerCheck {
  size_t made = 0, stored = 0;
  size_t lost_in_window = 0;  // erased by a clear before any reply showed them
  size_t clears = 0;
  std::vector<std::string> faults;  // each way the store differs; empty when it is right
};

class Fleet {
 public:
  Fleet() = default;
  // A line of these devices, served from now on; paced at 19200 baud with paced.
  SimLine& AddLine(const std::string& name, std::vector<tq37sim::Device> devices,
                   bool paced = false);
  // The configuration: the store in this fleet's folder, each line with its
  // addresses and line_keys, top before the lines. Its path.
  std::string WriteConfig(
      const std::string& line_keys = "interval_seconds = 0.2\ntimeout_ms = 100\n",
      const std::string& top = "");
  std::string config() const { return dir_.File("collect.toml"); }
  std::string store() const { return dir_.File("collect.db"); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // tq37 collect with the configuration and args, to its end.
  RunResult Collect(const std::vector<std::string>& args = {},
                    const std::vector<std::string>& env = {}) const;
  std::unique_ptr<Background> Start(const std::vector<std::string>& args = {},
                                    const std::vector<std::string>& env = {}) const;

  // Another store than SQLite's file in the fleet's folder: the
  // configuration's [store] table, and how the tests read the store.
  void UseStore(std::string store_table,
                std::function<std::vector<std::string>(const std::string&)> query) {
    store_table_ = std::move(store_table);
    query_ = std::move(query);
  }

  // The configuration's [store] table.
  const std::string& store_table() const { return store_table_; }
  // Whether the store has its tables: the collector made them.
  bool StoreMade() const;

  // Rows of a query on the store, each row's columns joined by '|'.
  std::vector<std::string> Query(const std::string& sql) const;
  // The devices make no more records; and a line left in exclusive mode by
  // a collector killed in a call is free again (the simulator frees it).
  void Quiesce();
  // Every record made is stored once, in order, seq from 1 without gaps,
  // but for those a clear erased before a reply showed them: after Quiesce
  // and a last round. A device the store holds full is named as such: the
  // records it holds beyond a reply wait on it for a release.
  LedgerCheck Check() const;
  // Waits until some line was asked something after the requests seen
  // (SeenRequests): the collector harvests. False after the time-out.
  size_t SeenRequests() const;
  bool WaitForRequests(size_t seen, std::chrono::milliseconds timeout) const;

  std::deque<SimLine>& lines() { return lines_; }

 private:
  TempDir dir_;
  std::string store_table_ = "[store]\npath = \"collect.db\"\n";
  std::function<std::vector<std::string>(const std::string&)> query_;
  std::deque<SimLine> lines_;  // references stay as lines are added
};

std::vector<std::string> CollectArgs(const std::string& config,
                                     const std::vector<std::string>& args);

// The devices stop making records, a last round (whose exit status is
// last_round_status) stores what they hold, and the store is checked
// against their ledgers: every record once.
LedgerCheck ExpectEveryRecordOnce(Fleet& fleet, int last_round_status = 0);

}  // namespace tq37test
