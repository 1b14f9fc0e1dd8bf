/*
 * Carries out one collect command and hands back its outcome as text lines with matching JSON, or
 * as a failure with an exit status; a run instead writes its lines as it goes. RunCollectCommand
 * reads the configuration and opens the store. Status and release then work from the store alone
 * and return before the collector lock is asked for, so the lock of a running collector does not
 * stop them. A run takes the lock, prepares the lines, sets the time zone and passes to
 * RunService, or to Collect for a single round.
 */
#include "collect_command.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "collector.h"
#include "config.h"
#include "harvest.h"
#include "service.h"
#include "store.h"
#include "values.h"

namespace tq37collect {
namespace {

using Json = nlohmann::ordered_json;

// Exit status for input that cannot be acted on: a bad configuration, a malformed or unknown
// address, or a release of a device that is not full.
constexpr int kUsage = 2;

// Tests whether a value is present, not what it is: a drift of 0 stays 0, and only a missing one
// becomes null.
template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Every key is written for every device, with null for what is unknown, so a reader need not test
// for missing keys. The ordered JSON type keeps the keys in the order given here.
Json StatusJson(const DeviceStatus& s) {
  auto text = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
  return Json{{"device", text(s.device)},
              {"line", s.place ? Json(s.place->line) : Json(nullptr)},
              {"address", s.place ? Json(s.place->address) : Json(nullptr)},
              {"first_seen", text(s.first_seen)},
              {"last_attempt", text(s.last_attempt)},
              {"last_harvest", text(s.last_harvest)},
              {"outcome", text(s.outcome)},
              {"message", text(s.message)},
              {"records", s.records},
              {"drift_seconds", OrNull(s.drift_seconds)},
              {"drift_at", text(s.drift_at)},
              {"full", s.full},
              {"release_requested", s.release_requested},
              {"clear_pending", s.clear_pending},
              {"back_off", s.failures > 0},
              {"failures", s.failures},
              {"retry_at", text(s.retry_at)},
              {"conflict", text(s.conflict)},
              {"last_window_ms", OrNull(s.last_window_ms)},
              {"max_window_ms", OrNull(s.max_window_ms)}};
}

// What a person looks at first: full, released, in back-off, in conflict.
std::string StateText(const DeviceStatus& s) {
  // Stays empty for a device with nothing to report, which leaves the STATE column blank.
  std::vector<std::string> parts;
  if (!s.conflict.empty()) parts.push_back("conflict with " + s.conflict);
  if (s.full) parts.push_back("full: not cleared (tq37 collect release)");
  if (s.release_requested) parts.push_back("release asked");
  if (s.clear_pending) parts.push_back("a clear of unknown outcome");
  if (s.failures > 0) {
    // With 3 failures and a retry time T this gives "back-off (3 failures, next T)"; without a
    // retry time, "back-off (3 failures)".
    parts.push_back("back-off (" + std::to_string(s.failures) + " failures" +
                    (s.retry_at.empty() ? "" : ", next " + s.retry_at) + ")");
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// One decimal: 12.34 gives "12.3 ms". A measured zero shows as "0.0 ms", apart from the "-" of no
// measurement.
std::string Milliseconds(const std::optional<double>& ms) {
  if (!ms) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << *ms << " ms";
  return out.str();
}

// Never cuts: longer text comes back whole and shifts the rest of its row. The early return also
// keeps the unsigned subtraction below from wrapping round. Width counts bytes, not characters.
std::string Padded(std::string text, size_t width, bool right = false) {
  if (text.size() >= width) return text;
  return right ? std::string(width - text.size(), ' ') + text
               : text + std::string(width - text.size(), ' ');
}

// The header comes even when the store knows no device. Its widths and those of the rows are
// written separately and must be changed together.
std::vector<std::string> StatusLines(const std::vector<DeviceStatus>& all) {
  std::vector<std::string> lines = {
      Padded("DEVICE", 18) + "  " + Padded("PLACE", 20) + "  " + Padded("LAST HARVEST", 24) + "  " +
      Padded("OUTCOME", 10) + "  " + Padded("RECORDS", 8, true) + "  " + Padded("DRIFT", 6, true) +
      "  " + Padded("WINDOW", 9, true) + "  STATE"};
  for (const DeviceStatus& s : all) {
    // A drift of 5 gives "+5 s", -3 gives "-3 s" and 0 gives "0 s"; the minus sign comes from
    // to_string.
    const std::string drift = s.drift_seconds ? (*s.drift_seconds > 0 ? "+" : "") +
                                                    std::to_string(*s.drift_seconds) + " s"
                                              : "-";
    std::string line = Padded(s.device.empty() ? "(none answered)" : s.device, 18) + "  " +
                       Padded(s.place ? PlaceText(*s.place) : "-", 20) + "  " +
                       Padded(s.last_harvest.empty() ? "never" : s.last_harvest, 24) + "  " +
                       Padded(s.outcome.empty() ? "-" : s.outcome, 10) + "  " +
                       Padded(std::to_string(s.records), 8, true) + "  " + Padded(drift, 6, true) +
                       "  " + Padded(Milliseconds(s.last_window_ms), 9, true) + "  " + StateText(s);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Which collector holds each line of the configuration, where several may
// share the store; nothing where one has it to itself.
void AddHolders(Store& store, const Config& config, CollectResult& result) {
  // Kept in the order of config.lines, so that keys[i] belongs to lines[i] in the loop below.
  std::vector<std::string> keys;
  for (const LineConfig& line : config.lines) keys.push_back(LineKey(line.device));
  const std::map<std::string, std::string> holders = store.Holders(keys);
  if (holders.empty()) return;
  Json lines = Json::array();
  result.lines.push_back("");
  result.lines.push_back(Padded("LINE", 20) + "  HELD BY");
  for (size_t i = 0; i < config.lines.size(); ++i) {
    // at() throws for a missing key, so an answer that is not empty must have an entry for each
    // line, with an empty string where no collector holds it.
    const std::string& holder = holders.at(keys[i]);
    lines.push_back(Json{{"line", config.lines[i].name},
                         {"device", config.lines[i].device},
                         {"held_by", holder.empty() ? Json(nullptr) : Json(holder)}});
    result.lines.push_back(Padded(config.lines[i].name, 20) + "  " +
                           (holder.empty() ? "no collector" : holder));
  }
  result.data["lines"] = lines;
}

CollectResult Status(Store& store, const Config& config) {
  CollectResult result;
  const std::vector<DeviceStatus> all = store.Status();
  Json devices = Json::array();
  for (const DeviceStatus& s : all) devices.push_back(StatusJson(s));
  result.data = Json{{"store", StoreTarget(config)}, {"devices", devices}};
  result.lines = StatusLines(all);
  // Must come after data and lines are assigned: it adds to both, and the assignments would
  // overwrite what it added.
  AddHolders(store, config, result);
  return result;
}

CollectResult Failed(int status, const std::string& failure, const std::string& message) {
  CollectResult result;
  result.exit_status = status;
  result.failure = failure;
  result.message = message;
  return result;
}

// Clears nothing itself: it leaves a request in the store, which the collector acts on at its next
// harvest.
CollectResult Release(Store& store, const std::string& text) {
  std::string device;
  try {
    // Brings the typed address into the form the store's devices are compared in; text that is no
    // address throws and ends as a usage failure.
    device = tq37ops::EthernetColons(tq37ops::EthernetText(text));
  } catch (const std::exception& e) {
    return Failed(kUsage, "usage", e.what());
  }
  for (const DeviceStatus& s : store.Status()) {
    if (s.device != device) continue;
    if (!s.full) {
      return Failed(kUsage, "not full",
                    device +
                        " is not full: the collector clears it at its next harvest;"
                        " nothing released");
    }
    // Requested before it is journalled, so a request that throws leaves no entry claiming it was
    // made.
    store.RequestRelease(device);
    const std::string what =
        "at its next harvest the collector stores the 127 records the device shows and clears"
        " it: records it holds beyond those 127 are lost unread";
    Journal journal(store);
    journal.Say(Event{"", device, s.place, "release asked", what});
    CollectResult result;
    result.lines = {device + ": " + what};
    result.data = Json{{"device", device}, {"release_requested", true}, {"message", what}};
    return result;
  }
  return Failed(kUsage, "unknown device",
                "the store knows no device " + device + " (tq37 collect status lists them)");
}

}  // namespace

CollectResult RunCollectCommand(const CollectCommand& command,
                                const std::function<bool()>& stopped) {
  Config config;
  try {
    config = ReadConfig(command.config);
  } catch (const ConfigError& e) {
    return Failed(kUsage, "configuration", std::string(e.what()) + "\nnothing started");
  }
  // Only status and release need an existing file; a run goes on without one.
  if (!command.action.empty() && config.store_kind == "sqlite" &&
      access(config.store_path.c_str(), F_OK) != 0) {
    return Failed(kStoreUnusable, "store",
                  "the store " + config.store_path +
                      " does not exist yet: tq37 collect has not run with this configuration");
  }
  // Declared outside the try block because a run goes on using the store after it.
  std::unique_ptr<Store> store;
  try {
    store = OpenStore(config.store_kind, StoreTarget(config),
                      StoreRetry{std::chrono::seconds(1), config.backoff_ceiling});
    if (command.action == "status") return Status(*store, config);
    if (command.action == "release") return Release(*store, command.device);
    if (!store->TakeCollectorLock()) {
      return Failed(kStoreUnusable, "store",
                    "another collector uses the store " + StoreTarget(config));
    }
  } catch (const StoreError& e) {
    return Failed(kStoreUnusable, "store", e.what());
  }
  // Also changes config, filling in each line's keep time, and sets up the library's ports by line
  // index, so the lines must keep their order from here on.
  if (const std::string problem = PrepareLines(config); !problem.empty()) {
    return Failed(kUsage, "configuration", problem + "\nnothing started");
  }
  // The devices' zone for every clock of this run; set before any call, as
  // the environment must not change during one.
  if (!config.clock.zone.empty()) {
    // The 1 replaces a TZ already in the environment.
    setenv("TZ", config.clock.zone.c_str(), 1);
    tzset();
  }
  // Config and store are moved from here, so nothing after this call may use them on this path.
  if (!command.once) return RunService(command, std::move(config), std::move(store), stopped);
  CollectResult result;
  result.streamed = true;
  result.exit_status = Collect(CollectorRun{config, *store, command.once, stopped});
  if (result.exit_status == kNotAllHarvested) {
    result.failure = "not all harvested";
    result.message = "a device of the round was not harvested (tq37 collect status says why)";
  }
  return result;
}

}  // namespace tq37collect
