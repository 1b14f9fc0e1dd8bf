// tq37 collect: the collector run (until stopped, or --once), its status
// from the store, and the release of a full device, for tq37's table of
// subcommands to render as it renders every other one.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tq37collect {

struct CollectCommand {
  std::string action;  // "" (run), "status" or "release"
  std::string config;
  bool once = false;
  std::string device;  // release: the device's Ethernet address
  // A run's HTTP side (fleet_page.h): the fleet page, the metrics, and
  // where the page's address goes ("": standard output).
  std::string listen, metrics_listen, page_file;
};

struct CollectResult {
  int exit_status = 0;
  std::string failure, message;    // what failed and why, when exit_status is not 0
  std::vector<std::string> lines;  // for standard output (status, release)
  nlohmann::ordered_json data = nlohmann::ordered_json::object();  // the same for JSON
  bool streamed = false;  // a run: its lines went out as they came
};

// Beside tq37's own exit statuses: the store cannot be used (it cannot be
// opened or written, or another collector holds it), and a round of --once
// in which a device was not harvested.
inline constexpr int kStoreUnusable = 4;

// Runs the command. A run says what it decides on standard error as it
// goes, and a round's summary on standard output.
CollectResult RunCollectCommand(const CollectCommand& command,
                                const std::function<bool()>& stopped);

}  // namespace tq37collect
