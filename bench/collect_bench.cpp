// tq37 collect at scale: LINES lines of DEVICES virtual devices each, paced
// at 19200 baud and making records, harvested by `tq37 collect --once` in a
// process of its own, ROUNDS times; then the SQLite store's cost per batch.
//
//   tq37-bench-collect TQ37 LINES DEVICES ROUNDS FOLDER [--other TQ37]
//                      [--through tcp|rfc2217] [--keep S]
//
// With --other a second tq37 (another build, an earlier version) harvests the
// same lines into a store of its own, the two taking turns round by round,
// their order turned each round, so that both see the same load. With
// --through each line is reached through ser2net (one ser2net for each 16
// lines, as a device server of 16 ports), the configuration naming the
// server's URL, with ?keep=S when --keep is given.
//
// Prints "name value" lines (the other's under "other."): each line's round
// against the limit that its bytes set at 19200 baud (limit / wall: 1 is the
// line's own speed), where the rest of the round went (the line idle after
// each kind of call, until the next request), the collector's CPU per record
// stored and per line, and the store's commit of a batch and of a clear.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "sim.h"
#include "store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kByteSeconds = 10.0 / 19200;  // ten bits a byte
constexpr size_t kLinesPerServer = 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

double Sum(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum;
}

void Print(const std::string& name, double value) { std::printf("%s %.6g\n", name.c_str(), value); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

int64_t StoredRecords(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t count = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM stored_records", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      count = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

struct Round {
  double wall_s = 0, cpu_s = 0;
  int status = -1;
};

// tq37 collect --config FILE --once, its wall time and CPU time.
Round Collect(const std::string& tq37, const std::string& config, const std::string& log) {
  std::vector<std::string> args = {tq37, "collect", "--config", config, "--once"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  Round r;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, tq37.c_str(), &actions, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  r.wall_s = Seconds(Clock::now() - start);
  r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The store alone: a batch of records committed, and a clear's intent and
// acknowledgement, each durably.
void StoreCost(const std::string& folder) {
  auto store = tq37collect::OpenStore("sqlite", folder + "/batches.db");
  std::vector<double> batch_ms, clear_ms;
  int64_t seq = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string device = "02:00:5E:20:00:" + std::to_string(10 + i % 8);
    store->History(device);
    tq37collect::Batch b;
    b.device = device;
    b.place = {"bench", static_cast<uint16_t>(1 + i % 8)};
    b.read_at = tq37collect::UtcNow();
    for (int k = 0; k < 20; ++k) {
      char text[24];
      std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(seq++));
      b.records.push_back(text);
    }
    // A batch with its intent to clear (one durable commit), then the
    // clear's acknowledgement (committed without waiting for the disk).
    b.intend_clear = true;
    auto start = Clock::now();
    const int64_t clear = store->Commit(b).value();
    batch_ms.push_back(Seconds(Clock::now() - start) * 1e3);
    start = Clock::now();
    store->ClearDone(clear, 11.0);
    clear_ms.push_back(Seconds(Clock::now() - start) * 1e3);
  }
  Print("store.batch_of_20_and_intent.median_ms", Percentile(batch_ms, 0.5));
  Print("store.batch_of_20_and_intent.p90_ms", Percentile(batch_ms, 0.9));
  Print("store.clear_done.median_ms", Percentile(clear_ms, 0.5));
  Print("store.clear_done.p90_ms", Percentile(clear_ms, 0.9));
}

// The name of a request's command in the figures.
std::string CommandName(uint8_t command) {
  namespace c = tq37sim::command;
  switch (command) {
    case c::kReadEthernet:
      return "ethernet";
    case c::kReadClock:
      return "clock";
    case c::kSetClock:
      return "set_clock";
    case c::kReadRecords:
      return "records";
    case c::kClear:
      return "clear";
    default:
      return "other";
  }
}

// One tq37 harvesting the lines: its configuration, store and figures.
struct Collector {
  Collector(std::string prefix_, std::string tq37_, std::string folder_)
      : prefix(std::move(prefix_)), tq37(std::move(tq37_)), folder(std::move(folder_)) {}
  std::string prefix;  // of its figures' names
  std::string tq37, folder;
  std::vector<double> efficiency, busy_share, pacing, cpu_per_record, cpu_per_line, walls, records;
  // The line idle between a reply's last byte and the next request's first,
  // by the command before, summed over every line and round; and the lines' walls.
  std::map<std::string, std::vector<double>> idle_after;
  double wall_sum = 0;
  int rounds = 0;

  std::string config() const { return folder + "/collect.toml"; }
  std::string store() const { return folder + "/collect.db"; }
};

void HarvestRound(Collector& c, std::vector<std::unique_ptr<tq37sim::FrameServer>>& servers,
                  int lines, bool counted) {
  std::vector<size_t> seen;
  for (auto& s : servers) seen.push_back(s->Received().size());
  const int64_t before = StoredRecords(c.store());
  const Round r = Collect(c.tq37, c.config(), c.folder + "/collect.log");
  if (r.status != 0) {
    std::fprintf(stderr, "%sround: tq37 collect exited %d (see %s/collect.log)\n", c.prefix.c_str(),
                 r.status, c.folder.c_str());
  }
  if (!counted) return;
  const int64_t stored = StoredRecords(c.store()) - before;
  for (size_t l = 0; l < servers.size(); ++l) {
    const auto frames = servers[l]->Received();
    if (frames.size() <= seen[l]) continue;
    size_t bytes = 0;
    double busy = 0;  // from each request's first byte to its reply's last
    for (size_t i = seen[l]; i < frames.size(); ++i) {
      bytes += frames[i].raw.size() + frames[i].reply_bytes;
      busy += Seconds(frames[i].answered - frames[i].arrived);
      if (i > seen[l]) {
        c.idle_after[CommandName(frames[i - 1].command)].push_back(
            Seconds(frames[i].arrived - frames[i - 1].answered));
      }
    }
    const double wall = Seconds(frames.back().answered - frames[seen[l]].arrived);
    c.wall_sum += wall;
    c.efficiency.push_back(static_cast<double>(bytes) * kByteSeconds / wall);
    // The collector's share: the line busy with a transaction, whatever
    // the simulator's own pacing took; and the simulator against 19200 baud.
    c.busy_share.push_back(busy / wall);
    c.pacing.push_back(static_cast<double>(bytes) * kByteSeconds / busy);
  }
  c.walls.push_back(r.wall_s);
  c.records.push_back(static_cast<double>(stored));
  if (stored > 0) c.cpu_per_record.push_back(r.cpu_s / static_cast<double>(stored) * 1e6);
  c.cpu_per_line.push_back(r.cpu_s / lines * 1e3);
  const std::string round = c.prefix + "round" + std::to_string(c.rounds++);
  Print(round + ".wall_s", r.wall_s);
  Print(round + ".cpu_s", r.cpu_s);
  Print(round + ".records", static_cast<double>(stored));
}

void Report(const Collector& c) {
  const std::string p = c.prefix;
  Print(p + "line.efficiency.min", Percentile(c.efficiency, 0));
  Print(p + "line.efficiency.p10", Percentile(c.efficiency, 0.1));
  Print(p + "line.efficiency.median", Percentile(c.efficiency, 0.5));
  Print(p + "line.busy_share.min", Percentile(c.busy_share, 0));
  Print(p + "line.busy_share.median", Percentile(c.busy_share, 0.5));
  Print(p + "line.simulator_pacing.median", Percentile(c.pacing, 0.5));
  for (const auto& [command, idle] : c.idle_after) {
    Print(p + "line.idle_after." + command + ".median_ms", Percentile(idle, 0.5) * 1e3);
    Print(p + "line.idle_after." + command + ".p90_ms", Percentile(idle, 0.9) * 1e3);
    Print(p + "line.idle_after." + command + ".share", Sum(idle) / c.wall_sum);
  }
  Print(p + "round.wall.median_s", Percentile(c.walls, 0.5));
  Print(p + "records_per_round.median", Percentile(c.records, 0.5));
  Print(p + "cpu_per_record.median_us", Percentile(c.cpu_per_record, 0.5));
  Print(p + "cpu_per_line_round.median_ms", Percentile(c.cpu_per_line, 0.5));
}

struct Options {
  std::string tq37, other, folder, through;
  int lines = 0, devices = 0, rounds = 0, keep = -1;
};

bool ReadOptions(int argc, char** argv, Options& o) {
  if (argc < 6) return false;
  o.tq37 = argv[1];
  o.lines = std::atoi(argv[2]);
  o.devices = std::atoi(argv[3]);
  o.rounds = std::atoi(argv[4]);
  o.folder = argv[5];
  for (int i = 6; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--other") {
      o.other = value;
    } else if (key == "--through" && (value == "tcp" || value == "rfc2217")) {
      o.through = value;
    } else if (key == "--keep") {
      o.keep = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return o.lines > 0 && o.devices > 0 && o.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ReadOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s TQ37 LINES DEVICES ROUNDS FOLDER [--other TQ37]"
                 " [--through tcp|rfc2217] [--keep S]\n",
                 argv[0]);
    return 2;
  }
  Print("nproc", static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("load_before %s\n", LoadAverage().c_str());

  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers;
  std::vector<std::vector<tq37test::Ser2netAccepter>> accepters;
  for (int l = 0; l < o.lines; ++l) {
    auto server = std::make_unique<tq37sim::FrameServer>();
    if (!server->ok()) {
      std::fprintf(stderr, "no pseudo-terminal for line %d\n", l);
      return 1;
    }
    for (int d = 1; d <= o.devices; ++d) {
      tq37sim::DeviceState state = tq37sim::DefaultState(static_cast<uint16_t>(d));
      state.ethernet[4] = static_cast<uint8_t>(l);
      state.ethernet[5] = static_cast<uint8_t>(d);
      state.records.clear();
      for (int k = 0; k < 40; ++k) {
        state.records.push_back(
            {static_cast<uint8_t>(l), static_cast<uint8_t>(d), 0xEE, static_cast<uint8_t>(k)});
      }
      tq37sim::Activity activity;
      activity.records_every_ms = 1000;
      activity.capacity = 1000;
      server->AddDevice(tq37sim::Device(state, {}, activity));
    }
    server->SetLineSpeed(true);
    server->Start();
    if (!o.through.empty()) {
      if (static_cast<size_t>(l) % kLinesPerServer == 0) accepters.emplace_back();
      accepters.back().push_back(
          {"line" + std::to_string(l), o.through == "rfc2217", server->path(), ""});
    }
    servers.push_back(std::move(server));
  }
  std::vector<std::unique_ptr<tq37test::Ser2net>> ser2nets;
  for (const auto& own : accepters) {
    ser2nets.push_back(std::make_unique<tq37test::Ser2net>(own));
    if (!ser2nets.back()->error().empty()) {
      std::fprintf(stderr, "tq37-bench-collect: %s\n", ser2nets.back()->error().c_str());
      return 1;
    }
  }
  std::string lines;
  for (int l = 0; l < o.lines; ++l) {
    std::string device = servers[static_cast<size_t>(l)]->path();
    if (!o.through.empty()) {
      const size_t i = static_cast<size_t>(l);
      device = ser2nets[i / kLinesPerServer]->Url(i % kLinesPerServer);
      if (o.keep >= 0) device += "?keep=" + std::to_string(o.keep);
    }
    std::string addresses;
    for (int d = 1; d <= o.devices; ++d) addresses += (d > 1 ? ", " : "") + std::to_string(d);
    lines += "[[line]]\nname = \"line" + std::to_string(l) + "\"\ndevice = \"" + device +
             "\"\ntimeout_ms = 400\naddresses = [" + addresses + "]\n";
  }
  std::vector<Collector> collectors;
  collectors.emplace_back("", o.tq37, o.folder + "/this");
  if (!o.other.empty()) collectors.emplace_back("other.", o.other, o.folder + "/other");
  for (Collector& c : collectors) {
    std::filesystem::create_directories(c.folder);
    std::ofstream(c.config()) << "[store]\npath = \"collect.db\"\n" + lines;
  }

  // A first round each, not counted: the records the devices held at first
  // go to the first collector alone. Then each round stores what the
  // devices made since the one before, whichever collector harvested then.
  for (Collector& c : collectors) HarvestRound(c, servers, o.lines, false);
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t k = 0; k < collectors.size(); ++k) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      HarvestRound(collectors[(k + static_cast<size_t>(round)) % collectors.size()], servers,
                   o.lines, true);
    }
  }
  Print("lines", o.lines);
  Print("devices", o.lines * o.devices);
  Print("rounds", o.rounds);
  for (const Collector& c : collectors) Report(c);
  std::printf("load_after %s\n", LoadAverage().c_str());
  ser2nets.clear();
  for (auto& s : servers) s->Stop();
  StoreCost(o.folder);
  return 0;
}
