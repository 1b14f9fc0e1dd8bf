// What a running collector knows of its fleet, live: each line and each
// place with its device, as the workers' attempts leave them (begun from
// what the store says), and the counts since the collector started: calls
// by outcome, records stored, harvest durations, read-to-clear windows,
// store errors. The metrics (metrics.h) and the fleet page read it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "harvest.h"
#include "store.h"

namespace tq37collect {

// Counts of observations by upper bound, as a Prometheus histogram has them.
struct Histogram {
  static constexpr size_t kBuckets = 10;
  std::array<double, kBuckets> bounds{};  // seconds, ascending; +Inf after them
  std::array<uint64_t, kBuckets> counts{};
  uint64_t count = 0;
  double sum = 0;
  void Observe(double seconds);
};

struct PlaceState {
  Place place;
  std::string device;  // the Ethernet address last met there; "" before any
  bool up = false;     // its last attempt harvested it
  std::string outcome, message, last_attempt, last_harvest;
  int64_t records = 0;  // stored of this device, in all
  std::optional<int64_t> drift_seconds;
  bool full = false;
  uint32_t failures = 0;
  std::string retry_at, conflict;
  std::optional<double> window_ms;
};

struct LineState {
  std::string name, device;
  bool held = true;  // this collector polls the line (a shared store may give it to another)
  std::string holder;
  // Calls by their fault ("none" for those that succeeded).
  std::map<std::string, uint64_t> calls;
  std::map<std::string, uint64_t> records_by_device;  // stored since the collector started
  uint64_t store_errors = 0;
  Histogram harvest_seconds, window_seconds;
};

struct FleetView {
  std::vector<LineState> lines;
  std::vector<PlaceState> places;  // in the order of lines and addresses
  std::string started;             // UTC
};

class FleetWatch {
 public:
  // The lines of a (new) configuration, and what the store says of their
  // places. The counts of a line that stays carry on.
  void Begin(const Config& config, const std::vector<DeviceStatus>& stored);

  void Called(size_t line, const tq37ops::LibraryCall& call);
  // And logs a harvest that stored records, and a device that became full.
  void Attempted(size_t line, const Attempt& attempt, const HarvestResult& result,
                 std::chrono::steady_clock::duration took);
  void Held(size_t line, bool held, const std::string& holder);

  FleetView View() const;
  // True while this collector polls the line.
  bool Holds(size_t line) const;
  std::optional<std::string> LineName(size_t line) const;

 private:
  PlaceState& PlaceAt(const Place& place);

  mutable std::mutex mutex_;
  std::vector<LineState> lines_;
  std::map<std::pair<std::string, uint16_t>, PlaceState> places_;
  std::string started_ = UtcNow();
};

}  // namespace tq37collect
