// tq37 collect at scale: LINES lines of DEVICES virtual devices each, paced
// at 19200 baud and making records, harvested by `tq37 collect --once` in a
// process of its own, ROUNDS times; then the SQLite store's cost per batch.
//
//   tq37-bench-collect TQ37 LINES DEVICES ROUNDS FOLDER
//
// Prints "name value" lines: each line's round against the limit that its
// bytes set at 19200 baud (limit / wall: 1 is the line's own speed), the
// collector's CPU per record stored and per line, and the store's commit of
// a batch and of a clear.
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
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kByteSeconds = 10.0 / 19200;  // ten bits a byte

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

void Print(const std::string& name, double value) { std::printf("%s %.6g\n", name.c_str(), value); }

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
  r.cpu_s = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TQ37 LINES DEVICES ROUNDS FOLDER\n", argv[0]);
    return 2;
  }
  const std::string tq37 = argv[1], folder = argv[5];
  const int lines = std::atoi(argv[2]), devices = std::atoi(argv[3]), rounds = std::atoi(argv[4]);

  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers;
  std::string config = "[store]\npath = \"collect.db\"\n";
  for (int l = 0; l < lines; ++l) {
    auto server = std::make_unique<tq37sim::FrameServer>();
    if (!server->ok()) {
      std::fprintf(stderr, "no pseudo-terminal for line %d\n", l);
      return 1;
    }
    std::string addresses;
    for (int d = 1; d <= devices; ++d) {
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
      addresses += (d > 1 ? ", " : "") + std::to_string(d);
    }
    server->SetLineSpeed(true);
    server->Start();
    config += "[[line]]\nname = \"line" + std::to_string(l) + "\"\ndevice = \"" + server->path() +
              "\"\ntimeout_ms = 400\naddresses = [" + addresses + "]\n";
    servers.push_back(std::move(server));
  }
  const std::string config_path = folder + "/collect.toml";
  std::ofstream(config_path) << config;

  std::vector<double> efficiency, busy_share, pacing, walls, cpu_per_record, cpu_per_line, records;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<size_t> seen;
    for (auto& s : servers) seen.push_back(s->Received().size());
    const int64_t before = StoredRecords(folder + "/collect.db");
    const Round r = Collect(tq37, config_path, folder + "/collect.log");
    if (r.status != 0) {
      std::fprintf(stderr, "round %d: tq37 collect exited %d (see %s/collect.log)\n", round,
                   r.status, folder.c_str());
    }
    const int64_t stored = StoredRecords(folder + "/collect.db") - before;
    for (size_t l = 0; l < servers.size(); ++l) {
      const auto frames = servers[l]->Received();
      if (frames.size() <= seen[l]) continue;
      size_t bytes = 0;
      double busy = 0;  // from each request's first byte to its reply's last
      for (size_t i = seen[l]; i < frames.size(); ++i) {
        bytes += frames[i].raw.size() + frames[i].reply_bytes;
        busy += Seconds(frames[i].answered - frames[i].arrived);
      }
      const double wall = Seconds(frames.back().answered - frames[seen[l]].arrived);
      efficiency.push_back(bytes * kByteSeconds / wall);
      // The collector's share: the line busy with a transaction, whatever
      // the simulator's own pacing took; and the simulator against 19200 baud.
      busy_share.push_back(busy / wall);
      pacing.push_back(bytes * kByteSeconds / busy);
    }
    walls.push_back(r.wall_s);
    records.push_back(static_cast<double>(stored));
    if (stored > 0) cpu_per_record.push_back(r.cpu_s / stored * 1e6);
    cpu_per_line.push_back(r.cpu_s / lines * 1e3);
    Print("round" + std::to_string(round) + ".wall_s", r.wall_s);
    Print("round" + std::to_string(round) + ".cpu_s", r.cpu_s);
    Print("round" + std::to_string(round) + ".records", static_cast<double>(stored));
  }
  Print("lines", lines);
  Print("devices", lines * devices);
  Print("rounds", rounds);
  Print("line.efficiency.min", Percentile(efficiency, 0));
  Print("line.efficiency.p10", Percentile(efficiency, 0.1));
  Print("line.efficiency.median", Percentile(efficiency, 0.5));
  Print("line.busy_share.min", Percentile(busy_share, 0));
  Print("line.busy_share.median", Percentile(busy_share, 0.5));
  Print("line.simulator_pacing.median", Percentile(pacing, 0.5));
  Print("round.wall.median_s", Percentile(walls, 0.5));
  Print("records_per_round.median", Percentile(records, 0.5));
  Print("cpu_per_record.median_us", Percentile(cpu_per_record, 0.5));
  Print("cpu_per_line_round.median_ms", Percentile(cpu_per_line, 0.5));
  for (auto& s : servers) s->Stop();
  StoreCost(folder);
  return 0;
}
