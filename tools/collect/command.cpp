/*
 * Carries out one parsed command: a status listing, a release of a full device, or a collector
 * run. All three read the configuration first and then open the store. Status and release return
 * before the collector's lock is asked for; a run takes the lock, has its lines prepared, sets the
 * time zone and then stays in Collect until that returns. A step that fails prints why under the
 * command's name and returns an exit status, so the later steps find everything before them in
 * order.
 */
#include "command.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "collector.h"
#include "config.h"
#include "harvest.h"
#include "store.h"
#include "values.h"

namespace tq37collect {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kUsage = 2;

template <typename T>
Json OrNull(const std::optional<T>& value) {
  // The optional is tested, not its value, so a drift of 0 is written as 0 and only an absent one
  // as null.
  return value ? Json(*value) : Json(nullptr);
}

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
  // Several states can hold at once, so they are gathered and joined: a full device with a release
  // asked reads "full: ...; release asked". None gives an empty text.
  std::vector<std::string> parts;
  if (!s.conflict.empty()) parts.push_back("conflict with " + s.conflict);
  if (s.full) parts.push_back("full: not cleared (tq37 collect release)");
  if (s.release_requested) parts.push_back("release asked");
  if (s.clear_pending) parts.push_back("a clear of unknown outcome");
  if (s.failures > 0) {
    parts.push_back("back-off (" + std::to_string(s.failures) + " failures" +
                    (s.retry_at.empty() ? "" : ", next " + s.retry_at) + ")");
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

std::string Milliseconds(const std::optional<double>& ms) {
  if (!ms) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << *ms << " ms";
  return out.str();
}

void PrintStatus(const std::vector<DeviceStatus>& all) {
  std::cout << std::left << std::setw(18) << "DEVICE"
            << "  " << std::setw(20) << "PLACE"
            << "  " << std::setw(24) << "LAST HARVEST"
            << "  " << std::setw(10) << "OUTCOME"
            << "  " << std::right << std::setw(8) << "RECORDS"
            << "  " << std::setw(6) << "DRIFT"
            << "  " << std::setw(9) << "WINDOW"
            << "  "
            << "STATE\n";
  for (const DeviceStatus& s : all) {
    // Only a drift above zero needs its sign added: 3 gives "+3 s", -3 gives "-3 s" and 0 gives "0
    // s".
    const std::string drift = s.drift_seconds ? (*s.drift_seconds > 0 ? "+" : "") +
                                                    std::to_string(*s.drift_seconds) + " s"
                                              : "-";
    // std::left and std::right stay in force on the stream while setw holds for one output only,
    // so each row must switch back to left and give every width anew.
    std::cout << std::left << std::setw(18) << (s.device.empty() ? "(none answered)" : s.device)
              << "  " << std::setw(20) << (s.place ? PlaceText(*s.place) : "-") << "  "
              << std::setw(24) << (s.last_harvest.empty() ? "never" : s.last_harvest) << "  "
              << std::setw(10) << (s.outcome.empty() ? "-" : s.outcome) << "  " << std::right
              << std::setw(8) << s.records << "  " << std::setw(6) << drift << "  " << std::setw(9)
              << Milliseconds(s.last_window_ms) << "  " << StateText(s) << "\n";
  }
}

int Status(Store& store, bool json, const Config& config) {
  const std::vector<DeviceStatus> all = store.Status();
  if (json) {
    Json devices = Json::array();
    for (const DeviceStatus& s : all) devices.push_back(StatusJson(s));
    std::cout << Json{{"store", config.store_path}, {"devices", devices}}.dump(2) << "\n";
  } else {
    PrintStatus(all);
  }
  return 0;
}

int Release(Store& store, const std::string& text) {
  std::string device;
  try {
    // The result is compared below as plain text with the store's device names, so the address
    // must be in the same form; a text the conversion throws on is a usage error.
    device = tq37ops::EthernetColons(tq37ops::EthernetText(text));
  } catch (const std::exception& e) {
    std::cerr << "tq37 collect release: " << e.what() << "\n";
    return kUsage;
  }
  for (const DeviceStatus& s : store.Status()) {
    if (s.device != device) continue;
    // A release changes the check before a clear only for a full reading, so for other devices it
    // is refused, not recorded.
    if (!s.full) {
      std::cerr << "tq37 collect release: " << device
                << " is not full: the collector clears it at its next harvest; nothing released\n";
      return kUsage;
    }
    // Recorded before it is announced: if this throws, neither the journal nor the user is told of
    // a release.
    store.RequestRelease(device);
    Journal journal(store);
    journal.Say(Event{"", device, s.place, "release asked",
                      "at its next harvest the collector stores the 127 records the device shows"
                      " and clears it: records it holds beyond those 127 are lost unread"});
    std::cout << "tq37 collect release: " << device
              << ": at its next harvest the collector stores the 127 records the device shows and"
                 " clears it; records it holds beyond those 127 are lost unread\n";
    return 0;
  }
  std::cerr << "tq37 collect release: the store knows no device " << device
            << " (tq37 collect status lists them)\n";
  return kUsage;
}

}  // namespace

int RunCollectCommand(const CollectCommand& command, const std::function<bool()>& stopped) {
  const std::string name =
      command.action.empty() ? "tq37 collect" : "tq37 collect " + command.action;
  Config config;
  try {
    config = ReadConfig(command.config);
  } catch (const ConfigError& e) {
    for (const std::string& problem : e.problems) std::cerr << name << ": " << problem << "\n";
    std::cerr << name << ": nothing started\n";
    return kUsage;
  }
  // Only for status and release: a first run may well come before the SQLite file exists, while
  // these two have nothing to show or release without it.
  if (!command.action.empty() && config.store_kind == "sqlite" &&
      access(config.store_path.c_str(), F_OK) != 0) {
    std::cerr << name << ": the store " << config.store_path
              << " does not exist yet: tq37 collect has not run with this configuration\n";
    return kStoreUnusable;
  }
  std::unique_ptr<Store> store;
  try {
    store = OpenStore(config.store_kind, config.store_path);
    // Both are called inside the try, so a StoreError they throw ends as kStoreUnusable too.
    if (command.action == "status") return Status(*store, command.json, config);
    if (command.action == "release") return Release(*store, command.device);
    if (!store->TakeCollectorLock()) {
      std::cerr << name << ": another collector uses the store " << config.store_path << "\n";
      return kStoreUnusable;
    }
  } catch (const StoreError& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return kStoreUnusable;
  }
  // After the lock, so that a second collector is turned away before the lines are looked at.
  // PrepareLines completes config in place, and Collect needs it in that state.
  if (const std::string problem = PrepareLines(config); !problem.empty()) {
    std::cerr << name << ": " << problem << "\n" << name << ": nothing started\n";
    return kUsage;
  }
  // The devices' zone for every clock of this run; set before any call, as
  // the environment must not change during one.
  if (!config.clock.zone.empty()) {
    // The 1 replaces a TZ inherited from the shell. tzset makes the C library take it up at once,
    // since localtime_r need not look at the variable again.
    setenv("TZ", config.clock.zone.c_str(), 1);
    tzset();
  }
  return Collect(CollectorRun{config, *store, command.once, stopped});
}

}  // namespace tq37collect
