// tq37 collect's PostgreSQL store against SQLite's, and the take-over of a
// collector's lines, on a PostgreSQL 15 that the benchmark starts as the
// tests do:
//
//   tq37-bench-collect-postgres TQ37 LINES DEVICES ROUNDS FOLDER
//
// 1. The same round twice over: two fleets of LINES lines of DEVICES virtual
//    devices, paced at 19200 baud, each device holding 40 records at first
//    and making one a second; `tq37 collect --once` into SQLite on one fleet
//    and into PostgreSQL on the other, the rounds interleaved: records
//    stored per second of round, each kind's, and their ratio per pair.
// 2. The store alone, as the line workers load it: LINES threads at once,
//    each committing batches of 20 records with their intent to clear (one
//    durable commit) and the clear's acknowledgement, for each kind in turn:
//    records per second.
// 3. The take-over: two collectors with one configuration on 8 lines, the
//    holder killed, the time until the other's first harvest of each line;
//    ROUNDS times.
//
// Prints "name value" lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_share.h"
#include "postgres_server.h"
#include "postgres_store.h"
#include "sim.h"
#include "store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

void Print(const std::string& name, double value) { std::printf("%s %.6g\n", name.c_str(), value); }

pid_t Spawn(const std::vector<std::string>& command, const std::string& log) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lines of paced devices, as tq37-bench-collect serves them; the
// configuration's [[line]] tables.
struct Fleet {
  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers;
  std::string lines;

  bool Serve(int count, int devices, uint8_t tag, bool paced, uint32_t records_every_ms,
             const std::string& keys = "") {
    for (int l = 0; l < count; ++l) {
      auto server = std::make_unique<tq37sim::FrameServer>();
      if (!server->ok()) return false;
      std::string addresses;
      for (int d = 1; d <= devices; ++d) {
        tq37sim::DeviceState state = tq37sim::DefaultState(static_cast<uint16_t>(d));
        state.ethernet[3] = tag;
        state.ethernet[4] = static_cast<uint8_t>(l);
        state.ethernet[5] = static_cast<uint8_t>(d);
        state.records.clear();
        for (int k = 0; k < 40; ++k) {
          state.records.push_back(
              {static_cast<uint8_t>(l), static_cast<uint8_t>(d), tag, static_cast<uint8_t>(k)});
        }
        tq37sim::Activity activity;
        activity.records_every_ms = records_every_ms;
        activity.capacity = 1000;
        server->AddDevice(tq37sim::Device(state, {}, activity));
        addresses += (d > 1 ? ", " : "") + std::to_string(d);
      }
      server->SetLineSpeed(paced);
      server->Start();
      lines += "[[line]]\nname = \"line" + std::to_string(l) + "\"\ndevice = \"" + server->path() +
               "\"\ntimeout_ms = 400\naddresses = [" + addresses + "]\n" + keys;
      servers.push_back(std::move(server));
    }
    return true;
  }
  void Stop() {
    for (auto& s : servers) s->Stop();
  }
  // Requests seen so far, line by line.
  std::vector<size_t> Seen() const {
    std::vector<size_t> seen;
    for (const auto& s : servers) seen.push_back(s->Received().size());
    return seen;
  }
  // From the first request after seen to the last reply, over every line:
  // the time the round spent on the lines.
  double Span(const std::vector<size_t>& seen) const {
    std::optional<Clock::time_point> first, last;
    for (size_t l = 0; l < servers.size(); ++l) {
      const auto frames = servers[l]->Received();
      for (size_t i = seen[l]; i < frames.size(); ++i) {
        if (!first || frames[i].arrived < *first) first = frames[i].arrived;
        if (!last || frames[i].answered > *last) last = frames[i].answered;
      }
    }
    return first && last ? Seconds(*last - *first) : 0;
  }
};

int64_t SqliteRecords(const std::string& path) {
  // Counted through the store's own status: the records of every device.
  auto store = tq37collect::OpenStore("sqlite", path);
  int64_t count = 0;
  for (const auto& s : store->Status()) count += s.records;
  return count;
}

int64_t PostgresRecords(const std::string& url) {
  auto store = tq37collect::OpenStore("postgresql", url);
  int64_t count = 0;
  for (const auto& s : store->Status()) count += s.records;
  return count;
}

// 1. The same round into either store, interleaved.
void Rounds(const std::string& tq37, const std::string& folder, const std::string& url, int lines,
            int devices, int rounds) {
  Fleet sqlite, postgres;
  if (!sqlite.Serve(lines, devices, 0x11, true, 1000) ||
      !postgres.Serve(lines, devices, 0x22, true, 1000)) {
    std::fprintf(stderr, "no pseudo-terminals for the fleets\n");
    return;
  }
  const std::string sqlite_config = folder + "/sqlite.toml", postgres_config = folder + "/pg.toml";
  std::ofstream(sqlite_config) << "[store]\npath = \"collect.db\"\n" << sqlite.lines;
  std::ofstream(postgres_config) << "[store]\nkind = \"postgresql\"\nurl = \"" << url << "\"\n"
                                 << postgres.lines;
  // Records stored per second of the round's time on the lines (from its
  // first request to its last reply: a PostgreSQL round first waits out
  // the lines' last holders, which the wall time shows).
  std::vector<double> rate[2], wall[2], span[2], ratio;
  int64_t before[2] = {0, 0};
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    // Which kind goes first alternates from round to round.
    double round_rate[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int pg = (round + turn) % 2;
      const Fleet& fleet = pg ? postgres : sqlite;
      const std::vector<size_t> seen = fleet.Seen();
      const auto start = Clock::now();
      const int status =
          Wait(Spawn({tq37, "collect", "--config", pg ? postgres_config : sqlite_config, "--once"},
                     folder + "/collect.log"));
      const double seconds = Seconds(Clock::now() - start);
      if (status != 0) std::fprintf(stderr, "round %d: tq37 collect exited %d\n", round, status);
      const int64_t now = pg ? PostgresRecords(url) : SqliteRecords(folder + "/collect.db");
      const double on_lines = fleet.Span(seen);
      round_rate[pg] = on_lines > 0 ? static_cast<double>(now - before[pg]) / on_lines : 0;
      rate[pg].push_back(round_rate[pg]);
      wall[pg].push_back(seconds);
      span[pg].push_back(on_lines);
      const std::string name = "round" + std::to_string(round) + (pg ? ".postgresql" : ".sqlite");
      Print(name + ".records", static_cast<double>(now - before[pg]));
      Print(name + ".on_lines_s", on_lines);
      Print(name + ".wall_s", seconds);
      before[pg] = now;
    }
    if (round_rate[0] > 0) ratio.push_back(round_rate[1] / round_rate[0]);
  }
  for (int pg = 0; pg < 2; ++pg) {
    const std::string kind = pg ? "round.postgresql" : "round.sqlite";
    Print(kind + ".records_per_s.median", Percentile(rate[pg], 0.5));
    Print(kind + ".first_round_records_per_s", rate[pg].empty() ? 0 : rate[pg][0]);
    Print(kind + ".on_lines.median_s", Percentile(span[pg], 0.5));
    Print(kind + ".wall.median_s", Percentile(wall[pg], 0.5));
  }
  Print("round.postgresql_over_sqlite.median", Percentile(ratio, 0.5));
  Print("round.postgresql_over_sqlite.min", Percentile(ratio, 0));
  Print("round.postgresql_over_sqlite.max", Percentile(ratio, 1));
  sqlite.Stop();
  postgres.Stop();
}

// 2. The store alone under the line workers' load: threads at once, each
// its own device, batches of 20 records with their intent, then the clear.
double StoreRate(tq37collect::Store& store, int threads, int batches) {
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::unique_ptr<tq37collect::LineStore> line =
          store.ForLine("bench line " + std::to_string(t), milliseconds(0));
      try {
        if (line->Hold().state != tq37collect::LineHold::State::kHeld) throw tq37collect::StoreError("not held");
        char device[24];
        std::snprintf(device, sizeof device, "02:00:5E:30:%02X:%02X", t >> 8, t & 0xFF);
        line->History(device);
        for (int b = 0; b < batches; ++b) {
          tq37collect::Batch batch;
          batch.device = device;
          batch.place = {"bench" + std::to_string(t), 1};
          batch.read_at = tq37collect::UtcNow();
          for (int k = 0; k < 20; ++k) {
            char text[16];
            std::snprintf(text, sizeof text, "%02X%02X%04X", t & 0xFF, b & 0xFF, k);
            batch.records.push_back(text);
          }
          batch.intend_clear = true;
          const int64_t clear = line->Commit(batch).value();
          line->ClearDone(clear, 1.0);
        }
      } catch (const tq37collect::StoreError& e) {
        std::fprintf(stderr, "store: %s\n", e.what());
        ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = Seconds(Clock::now() - start);
  return failures > 0 ? 0 : threads * batches * 20 / seconds;
}

void StoreAlone(const std::string& folder, const std::string& url, int threads) {
  std::vector<double> sqlite, postgres, ratio;
  for (int pass = 0; pass < 3; ++pass) {
    auto s = tq37collect::OpenStore("sqlite", folder + "/alone-" + std::to_string(pass) + ".db");
    auto p = tq37collect::OpenStore("postgresql", url);
    const double a = StoreRate(*s, threads, 20), b = StoreRate(*p, threads, 20);
    sqlite.push_back(a);
    postgres.push_back(b);
    if (a > 0) ratio.push_back(b / a);
  }
  Print("store.threads", threads);
  Print("store.sqlite.records_per_s.median", Percentile(sqlite, 0.5));
  Print("store.postgresql.records_per_s.median", Percentile(postgres, 0.5));
  Print("store.postgresql_over_sqlite.median", Percentile(ratio, 0.5));
}

// 3. Two collectors, the holder killed: when the other first harvests each line.
void TakeOver(const std::string& tq37, const std::string& folder,
              tq37test::PostgresServer& server, int rounds) {
  Fleet fleet;
  if (!fleet.Serve(8, 2, 0x33, false, 200, "interval_seconds = 0.5\n")) return;
  const std::string url = server.CreateDatabase("takeover");
  tq37collect::OpenStore("postgresql", url);
  for (const std::string& row : server.Query("takeover", R"sql(
      CREATE TABLE harvests (at timestamptz, collector text, line text);
      CREATE FUNCTION note_harvest() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        INSERT INTO harvests VALUES (clock_timestamp(), current_setting('application_name'), NEW.line);
        RETURN NEW;
      END $$;
      CREATE TRIGGER note_harvest AFTER INSERT OR UPDATE ON places
        FOR EACH ROW EXECUTE FUNCTION note_harvest())sql")) {
    std::fprintf(stderr, "%s\n", row.c_str());
  }
  const std::string config = folder + "/takeover.toml";
  std::ofstream(config) << "backoff_ceiling_seconds = 1\n[store]\nkind = \"postgresql\"\nurl = \""
                        << url << "\"\n"
                        << fleet.lines;
  // The other collector asks for each line again at its interval.
  const double interval_s = 0.5;
  tq37collect::LineConfig line;
  line.timeout_ms = 400;
  const auto wait = tq37collect::TakeOverWait(tq37collect::CallBound(line));
  std::vector<double> all_ms, last_ms;
  pid_t holder = Spawn({tq37, "collect", "--config", config}, folder + "/takeover.log");
  for (int round = 0; round < rounds; ++round) {
    // The holder holds every line; then another starts, and the holder dies.
    std::this_thread::sleep_for(wait + milliseconds(1500));
    const pid_t other = Spawn({tq37, "collect", "--config", config}, folder + "/takeover.log");
    std::this_thread::sleep_for(milliseconds(1000));
    const auto killed = std::chrono::system_clock::now();
    const int64_t killed_ms =
        std::chrono::duration_cast<milliseconds>(killed.time_since_epoch()).count();
    kill(holder, SIGKILL);
    Wait(holder);
    double last = 0;
    int taken = 0;
    for (const auto end = Clock::now() + wait + milliseconds(10000);
         Clock::now() < end && taken < 8;) {
      std::this_thread::sleep_for(milliseconds(50));
      const auto rows = server.Query(
          "takeover", "SELECT line, (extract(epoch FROM min(at)) * 1000)::bigint - " +
                          std::to_string(killed_ms) +
                          " FROM harvests WHERE collector LIKE '%pid " + std::to_string(other) +
                          "' AND at > to_timestamp(" + std::to_string(killed_ms / 1000.0) +
                          ") GROUP BY line");
      taken = static_cast<int>(rows.size());
      if (taken == 8) {
        for (const std::string& r : rows) {
          const double ms = std::stod(r.substr(r.find('|') + 1));
          all_ms.push_back(ms);
          last = std::max(last, ms);
        }
      }
    }
    if (taken == 8) last_ms.push_back(last);
    holder = other;  // the next round's holder
  }
  kill(holder, SIGTERM);
  Wait(holder);
  fleet.Stop();
  Print("takeover.rounds", static_cast<double>(last_ms.size()));
  Print("takeover.wait_ms", static_cast<double>(wait.count()));
  Print("takeover.interval_ms", interval_s * 1000);
  Print("takeover.line.median_ms", Percentile(all_ms, 0.5));
  Print("takeover.line.max_ms", Percentile(all_ms, 1));
  Print("takeover.all_lines.median_ms", Percentile(last_ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TQ37 LINES DEVICES ROUNDS FOLDER\n", argv[0]);
    return 2;
  }
  const std::string tq37 = argv[1], folder = argv[5];
  const int lines = std::atoi(argv[2]), devices = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
  tq37test::PostgresServer server;
  if (!server.error().empty()) {
    std::fprintf(stderr, "PostgreSQL: %s\n", server.error().c_str());
    return 1;
  }
  Rounds(tq37, folder, server.CreateDatabase("rounds"), lines, devices, rounds);
  StoreAlone(folder, server.CreateDatabase("alone"), lines);
  TakeOver(tq37, folder, server, rounds);
  return 0;
}
