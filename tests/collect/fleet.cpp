/*
 * Runs the collector as a child process against simulated devices and works out from their ledgers
 * whether its store lost, doubled or reordered a record. Lines are added first, since the
 * configuration lists those present when it is written; the child then reaches them through the
 * links it names. To judge the result, the devices must stop making records, a last round must
 * store what they hold, and only then is the store read back and compared. The devices are shared
 * with the running servers, so they are read and changed under each server's lock.
 */
#include "fleet.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace tq37test {

tq37sim::Device MakingDevice(uint16_t number, uint16_t serial, uint32_t every_ms,
                             tq37sim::Faults faults, tq37sim::Activity activity) {
  tq37sim::DeviceState state = tq37sim::DefaultState(number);
  state.records.clear();
  // The high byte goes first: serial 300 gives 1 and 44.
  state.ethernet[4] = static_cast<uint8_t>(serial >> 8);
  state.ethernet[5] = static_cast<uint8_t>(serial);
  activity.records_every_ms = every_ms;
  // A capacity of exactly kMaxRecords is replaced, so a device can hold more than one reply shows;
  // any other, such as kMaxRecords - 1, stands.
  if (activity.capacity == tq37sim::kMaxRecords) activity.capacity = 1000;
  return tq37sim::Device(state, faults, activity);
}

// Only the name goes: the server and its pseudo-terminal live on, and a process that has the
// terminal open keeps it.
void SimLine::Unplug() const { unlink(link.c_str()); }

// symlink does not replace an existing name, so a call while the line is plugged in changes
// nothing.
void SimLine::PlugIn() const { symlink(server->path().c_str(), link.c_str()); }

SimLine& Fleet::AddLine(const std::string& name, std::vector<tq37sim::Device> devices, bool paced) {
  SimLine line;
  line.name = name;
  line.server = std::make_unique<tq37sim::FrameServer>();
  EXPECT_TRUE(line.server->ok());
  line.link = dir_.File(name + ".tty");
  // A test may change this before WriteConfig to have the collector reach the line another way.
  line.named = line.link;
  line.ledger = dir_.File(name + ".ledger");
  line.server->SetLedger(std::make_shared<tq37sim::Ledger>(line.ledger));
  for (tq37sim::Device& device : devices) line.server->AddDevice(std::move(device));
  line.server->SetLineSpeed(paced);
  line.PlugIn();
  // A collector run as another user reaches the line too.
  chmod(line.server->path().c_str(), 0666);
  line.server->Start();
  lines_.push_back(std::move(line));
  return lines_.back();
}

// The order matters in TOML, where a key belongs to the table header above it: plain keys in top
// must precede [store], and line_keys must follow their own [[line]].
std::string Fleet::WriteConfig(const std::string& line_keys, const std::string& top) {
  std::string text = top + store_table_;
  for (SimLine& line : lines_) {
    std::string addresses;
    {
      std::lock_guard<std::mutex> guard(line.server->lock());
      for (const tq37sim::Device& d : line.server->devices()) {
        addresses += (addresses.empty() ? "" : ", ") + std::to_string(d.state().number);
      }
    }
    text += "[[line]]\nname = \"" + line.name + "\"\ndevice = \"" + line.named +
            "\"\naddresses = [" + addresses + "]\n" + line_keys;
  }
  WriteFile(config(), text);
  return config();
}

// The subcommand has to come before --config: {"status", "--json"} becomes collect status --config
// FILE --json, while {"--once"} becomes collect --config FILE --once. Only the first argument is
// looked at.
std::vector<std::string> CollectArgs(const std::string& config,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> all = {"collect"};
  if (!args.empty() && (args[0] == "status" || args[0] == "release")) {
    all.push_back(args[0]);
    all.insert(all.end(), {"--config", config});
    all.insert(all.end(), args.begin() + 1, args.end());
  } else {
    all.insert(all.end(), {"--config", config});
    all.insert(all.end(), args.begin(), args.end());
  }
  return all;
}

RunResult Fleet::Collect(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) const {
  return Run(TQ37_CLI_PATH, CollectArgs(config(), args), env);
}

std::unique_ptr<Background> Fleet::Start(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) const {
  return std::make_unique<Background>(TQ37_CLI_PATH, CollectArgs(config(), args), env);
}

bool Fleet::StoreMade() const {
  if (!query_) return access(store().c_str(), F_OK) == 0;
  // to_regclass gives NULL for a table that is not there, so asking too early is no SQL error.
  const auto rows = query_("SELECT to_regclass('devices') IS NOT NULL");
  return !rows.empty() && rows[0] == "t";
}

std::vector<std::string> Fleet::Query(const std::string& sql) const {
  if (query_) return query_(sql);
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Read-only, so that asking before the collector made the store does not create an empty file;
  // the result is then no rows. The handle needs closing even when the open failed.
  if (sqlite3_open_v2(store().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // The collector may be writing at the same time; a locked database is waited for up to 5 s.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int count, char** values, char**) {
        // SQL NULL arrives as a null pointer, so a row of 1 and NULL reads "1|NULL".
        std::string row;
        for (int i = 0; i < count; ++i) {
          if (i > 0) row.push_back('|');
          row.append(values[i] ? values[i] : "NULL");
        }
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, &error);
  if (error) ADD_FAILURE() << sql << ": " << error;
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

void Fleet::Quiesce() {
  for (SimLine& line : lines_) {
    {
      std::lock_guard<std::mutex> guard(line.server->lock());
      for (tq37sim::Device& d : line.server->devices()) d.activity().records_every_ms = 0;
    }
    // Another user than root cannot even open it while it is exclusive.
    for (int i = 0; i < 50; ++i) {
      // Up to 50 tries 50 ms apart, about 2.5 s for a line, after which it goes on without a
      // failure. exclusive starts at 1, so a failed open counts as still held.
      const int fd = open(line.server->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      int exclusive = 1;
      if (fd >= 0 && ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
      if (fd >= 0) close(fd);
      if (exclusive == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

LedgerCheck Fleet::Check() const {
  LedgerCheck check;
  std::map<std::string, std::vector<std::string>> made;  // by Ethernet address, in order
  std::map<std::string, std::set<std::string>> lost;     // erased unseen
  for (const SimLine& line : lines_) {
    // Each reply replaces the set before it. If a reply showed a and b, c was then made, and the
    // clear erased all three, c alone counts as lost.
    std::map<std::string, std::set<std::string>> served;  // by the last reply before a clear
    for (const tq37sim::LedgerEvent& e : tq37sim::ReadLedger(line.ledger)) {
      if (e.event == "made") {
        made[e.ethernet].push_back(e.records.at(0));
      } else if (e.event == "served") {
        served[e.ethernet] = std::set<std::string>(e.records.begin(), e.records.end());
      } else if (e.event == "cleared") {
        ++check.clears;
        for (const std::string& r : e.records) {
          if (!served[e.ethernet].count(r)) lost[e.ethernet].insert(r);
        }
      }
    }
  }
  for (const auto& [device, records] : made) {
    std::vector<std::string> expected;
    for (const std::string& r : records) {
      if (lost[device].count(r)) {
        ++check.lost_in_window;
      } else {
        expected.push_back(r);
      }
    }
    check.made += records.size();
    const std::vector<std::string> rows =
        Query("SELECT seq, record FROM records WHERE device = '" + device + "' ORDER BY seq");
    std::vector<std::string> stored;
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t bar = rows[i].find('|');
      // Row i must hold seq i + 1: after seq 1, a row with seq 3 is reported where 2 was due.
      if (rows[i].substr(0, bar) != std::to_string(i + 1)) {
        check.faults.push_back(device + ": seq " + rows[i].substr(0, bar) + " where " +
                               std::to_string(i + 1) + " was due");
      }
      stored.push_back(rows[i].substr(bar + 1));
    }
    check.stored += stored.size();
    for (size_t i = 0; i < std::min(expected.size(), stored.size()); ++i) {
      if (stored[i] != expected[i]) {
        check.faults.push_back(device + ": seq " + std::to_string(i + 1) + " holds " + stored[i] +
                               " where " + expected[i] + " was made");
        // One missing record shifts all that follow, so only the first difference is named; the
        // counts are compared below. With a, b, c, d expected and a, b, d stored, seq 3 is
        // reported, then 3 stored against 4 made.
        break;
      }
    }
    if (stored.size() != expected.size()) {
      check.faults.push_back(device + ": " + std::to_string(stored.size()) + " records stored, " +
                             std::to_string(expected.size()) + " made and not lost");
    }
    // full is an SQL keyword and needs the quotes as a column name.
    if (!Query("SELECT 1 FROM devices WHERE ethernet = '" + device + "' AND \"full\" <> 0")
             .empty()) {
      check.faults.push_back(device +
                             ": full (it made more records than a reply shows between two"
                             " harvests): what it holds beyond them waits for a release");
    }
  }
  return check;
}

size_t Fleet::SeenRequests() const {
  size_t seen = 0;
  for (const SimLine& line : lines_) seen += line.server->Received().size();
  return seen;
}

// seen has to be taken before the collector starts, or its first request may already be in the
// count and the wait goes on for another.
bool Fleet::WaitForRequests(size_t seen, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (SeenRequests() <= seen) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Quiesce comes before the last round, since a record made after that round's reading would be
// missing from the store. At least one record must have been made, so idle devices do not pass.
LedgerCheck ExpectEveryRecordOnce(Fleet& fleet, int last_round_status) {
  fleet.Quiesce();
  const RunResult last = fleet.Collect({"--once"});
  EXPECT_EQ(last.exit_status, last_round_status) << last.out << last.err;
  const LedgerCheck check = fleet.Check();
  std::string faults;
  for (const std::string& f : check.faults) faults += f + "\n";
  EXPECT_TRUE(check.faults.empty()) << faults;
  EXPECT_GT(check.made, 0u);
  std::cout << check.made << " records made, " << check.stored << " stored, "
            << check.lost_in_window << " lost in a read-to-clear window, " << check.clears
            << " clears\n";
  return check;
}

}  // namespace tq37test
