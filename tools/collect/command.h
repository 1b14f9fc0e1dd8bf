// tq37 collect: the collector run (until stopped, or --once), its status
// from the store, and the release of a full device.
#pragma once

#include <functional>
#include <string>

namespace tq37collect {

struct CollectCommand {
  std::string action;  // "" (run), "status" or "release"
  std::string config;
  bool once = false;
  bool json = false;   // status
  std::string device;  // release: the device's Ethernet address
};

// The exit statuses beside tq37's own: the store cannot be used (it cannot
// be opened or written, or another collector holds it).
inline constexpr int kStoreUnusable = 4;

// Runs the command; its exit status. Messages go to standard error, the
// status and a round's summary to standard output.
int RunCollectCommand(const CollectCommand& command, const std::function<bool()>& stopped);

}  // namespace tq37collect
