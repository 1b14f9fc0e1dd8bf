/*
 * Runs the collector as a service, one round of Collect after another until it is stopped. A round
 * ends on a stop or on SIGHUP; after SIGHUP the configuration is read anew and the watch, desks
 * and page begin again on whichever configuration then holds. The workers reach the watch and the
 * desks through the hooks, while the metrics listener and the page are built on the same watch.
 * Configuration and store are replaced between rounds, when Collect, which borrows both by
 * reference, has returned.
 */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "collector.h"
#include "fleet_page.h"
#include "fleet_watch.h"
#include "line_desk.h"
#include "listen.h"
#include "service.h"

namespace tq37collect {
namespace {

// The workers' calls and attempts go to the watch; their waits to their
// lines' desks, which do the page's work for the line meanwhile.
class ServiceHooks : public RunHooks {
 public:
  ServiceHooks(FleetWatch& watch, LineDesks& desks) : watch_(watch), desks_(desks) {}
  void Called(size_t line, const tq37ops::LibraryCall& call) override { watch_.Called(line, call); }
  void Attempted(size_t line, const Attempt& attempt, const HarvestResult& result,
                 std::chrono::steady_clock::duration took) override {
    watch_.Attempted(line, attempt, result, took);
  }
  void Held(size_t line, bool held, const std::string& holder) override {
    watch_.Held(line, held, holder);
  }
  // A line that has a desk waits there; one without falls back to the plain wait of RunHooks.
  bool Wait(size_t line, std::chrono::steady_clock::time_point when,
            const std::function<bool()>& stopped, const std::function<bool()>& may_call) override {
    if (const auto desk = desks_.Of(line)) return desk->Wait(when, stopped, may_call);
    return RunHooks::Wait(line, when, stopped, may_call);
  }

 private:
  FleetWatch& watch_;
  LineDesks& desks_;
};

CollectResult Failed(int status, const std::string& failure, const std::string& message) {
  CollectResult result;
  result.exit_status = status;
  result.failure = failure;
  result.message = message;
  return result;
}

void Log(const std::string& kind, const std::string& message) {
  LogLine(PriorityOf(kind), UtcNow(), kind + ": " + message);
}

// The devices' zone for every clock of the run.
void SetZone(const Config& config) {
  if (config.clock.zone.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", config.clock.zone.c_str(), 1);
  }
  // The C library takes up a changed TZ for certain only when tzset is called.
  tzset();
}

// The configuration read anew, its store opened if it names another, its
// lines named to the library: false, with the reason logged, when any of
// it fails, and the run goes on as it was.
bool Reload(const std::string& file, Config& config, std::unique_ptr<Store>& store) {
  // Everything is tried on next and other first; config and store change only after the last step
  // that can refuse.
  Config next;
  try {
    next = ReadConfig(file);
  } catch (const ConfigError& e) {
    Log("configuration", std::string(e.what()) + "; the collector goes on as it was");
    return false;
  }
  std::unique_ptr<Store> other;
  // A store whose kind and path are unchanged stays open, together with the collector's lock it
  // holds.
  if (next.store_kind != config.store_kind || next.store_path != config.store_path) {
    try {
      other = OpenStore(next.store_kind, next.store_path);
      // The lock is taken before the switch, so two collectors cannot end up on the new store. On
      // failure other closes it again.
      if (!other->TakeCollectorLock()) throw StoreError("another collector uses the store");
    } catch (const StoreError& e) {
      Log("configuration", next.store_path + ": " + e.what() + "; the collector goes on as it was");
      return false;
    }
  }
  if (const std::string problem = PrepareLines(next); !problem.empty()) {
    // PrepareLines has already been given the new lines, so the old ones are named again before
    // the run goes on.
    PrepareLines(config);
    Log("configuration", problem + "; the collector goes on as it was");
    return false;
  }
  config = std::move(next);
  // Assigning closes the former store, whose destructor first finishes the writes still waiting in
  // it.
  if (other) store = std::move(other);
  SetZone(config);
  Log("reloaded", file + ": " + std::to_string(config.lines.size()) + " lines");
  return true;
}

// The form that MONOTONIC_USEC takes: 12 s and 345678901 ns give "12345678", the rest below a
// microsecond being dropped.
std::string MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace

CollectResult RunService(const CollectCommand& command, Config config, std::unique_ptr<Store> store,
                         const std::function<bool()>& stopped) {
  // The one-time code and the token are secrets: never in the journal.
  if (!command.listen.empty() && command.page_file.empty() && IsJournal(STDOUT_FILENO)) {
    return Failed(2, "usage",
                  "standard output is the journal, which is no place for the page's one-time"
                  " address and token: give --page-file FILE");
  }
  // Caught ahead of the slower start-up steps: a SIGHUP during them is remembered and ends the
  // first round instead of the process.
  ReloadSignal::Catch();
  FleetWatch watch;
  LineDesks desks;
  ServiceHooks hooks(watch, desks);
  auto begin = [&] {
    try {
      watch.Begin(config, store->Status());
    } catch (const StoreError& e) {
      // A store that cannot be read costs the watch its earlier state, not the run: it begins with
      // no devices.
      watch.Begin(config, {});
      Log("store failed", e.what());
    }
  };
  begin();
  MetricsListener metrics(watch);
  FleetPage page(watch, command.page_file);
  std::vector<std::shared_ptr<LineDesk>> run_desks;
  // Desks go by the line's index in config.lines, so they are opened anew whenever the
  // configuration may have changed.
  auto open_desks = [&] {
    desks.Open(config.lines.size());
    run_desks.clear();
    for (size_t i = 0; i < config.lines.size(); ++i) run_desks.push_back(desks.Of(i));
  };
  open_desks();
  if (!command.metrics_listen.empty()) {
    if (const auto why = metrics.Start(command.metrics_listen)) {
      return Failed(1, "listen", "--metrics-listen: " + *why);
    }
    const tq37serve::Listen where = tq37serve::ParseListen(command.metrics_listen);
    LogLine(
        Priority::kInfo, UtcNow(),
        "metrics: http://" + where.UrlHost() + ":" + std::to_string(metrics.port()) + "/metrics");
  }
  if (!command.listen.empty()) {
    if (const auto why = page.Start(command.listen))
      return Failed(1, "listen", "--listen: " + *why);
    page.Begin(config, run_desks);
    // Announced once; after a reload the page only begins again on the new lines.
    page.Announce();
  }
  Notify("READY=1\nSTATUS=collecting from " + std::to_string(config.lines.size()) + " lines");
  // Collect sees one condition for both endings; the loop below tells them apart.
  const auto ended = [&] { return stopped() || ReloadSignal::Asked(); };
  for (;;) {
    Collect(CollectorRun{config, *store, false, ended, &hooks});
    desks.Close();
    // A stop wins over a reload asked for at the same time.
    if (stopped()) break;
    if (!ReloadSignal::Take()) continue;
    Notify("RELOADING=1\nMONOTONIC_USEC=" + MonotonicMicroseconds());
    // The result is not needed: after a refused reload config still holds the old lines, and
    // READY=1 must follow RELOADING=1 either way.
    Reload(command.config, config, store);
    begin();
    open_desks();
    if (!command.listen.empty()) page.Begin(config, run_desks);
    Notify("READY=1\nSTATUS=collecting from " + std::to_string(config.lines.size()) + " lines");
  }
  Notify("STOPPING=1");
  desks.Close();
  page.Stop();
  metrics.Stop();
  CollectResult result;
  result.streamed = true;
  return result;
}

}  // namespace tq37collect
