/*
 * Holds the collector's current state in memory, all of it under one mutex. Begin sets up the
 * lines and places of a run; Called, Attempted and Held then update them, and View hands out a
 * copy that the page and the metrics can read without the lock. Lines are addressed by their index
 * in the configuration, and updates with an index out of range are dropped. Places are keyed by
 * line name and address.
 */
#include "fleet_watch.h"

#include <algorithm>

#include "results.h"
#include "service.h"

namespace tq37collect {
namespace {

using Seconds = std::chrono::duration<double>;

// A harvest: from a quick one to a dead device's few time-outs.
constexpr std::array<double, Histogram::kBuckets> kHarvestBounds = {0.05, 0.1, 0.25, 0.5, 1,
                                                                    2.5,  5,   10,   30,  60};
// The read-to-clear window: one transaction on the line.
constexpr std::array<double, Histogram::kBuckets> kWindowBounds = {0.005, 0.01, 0.02, 0.03, 0.05,
                                                                   0.075, 0.1,  0.25, 0.5,  1};

LineState NewLine(const LineConfig& config) {
  LineState line;
  line.name = config.name;
  line.device = config.device;
  line.harvest_seconds.bounds = kHarvestBounds;
  line.window_seconds.bounds = kWindowBounds;
  return line;
}

PlaceState FromStore(const DeviceStatus& s) {
  PlaceState p;
  // Needs a status that has a place; Begin skips those without one.
  p.place = *s.place;
  p.device = s.device;
  p.up = s.outcome == "harvested" || s.outcome == "full";
  p.outcome = s.outcome;
  p.message = s.message;
  p.last_attempt = s.last_attempt;
  p.last_harvest = s.last_harvest;
  p.records = s.records;
  p.drift_seconds = s.drift_seconds;
  p.full = s.full;
  p.failures = s.failures;
  p.retry_at = s.retry_at;
  p.conflict = s.conflict;
  p.window_ms = s.last_window_ms;
  return p;
}

}  // namespace

void Histogram::Observe(double seconds) {
  // The buckets are cumulative: a harvest of 0.3 s counts in 0.5 and in every larger bound up to
  // 60. One of 75 s fits no bucket and shows only in count and sum.
  for (size_t i = 0; i < kBuckets; ++i) {
    if (seconds <= bounds[i]) ++counts[i];
  }
  ++count;
  sum += seconds;
}

void FleetWatch::Begin(const Config& config, const std::vector<DeviceStatus>& stored) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<LineState> lines;
  for (const LineConfig& c : config.lines) {
    // A line that keeps its name keeps its state, so its counters do not fall back to zero when
    // the configuration is loaded again.
    const auto kept = std::find_if(lines_.begin(), lines_.end(),
                                   [&](const LineState& l) { return l.name == c.name; });
    lines.push_back(kept != lines_.end() ? std::move(*kept) : NewLine(c));
    lines.back().device = c.device;
  }
  lines_ = std::move(lines);
  places_.clear();
  for (const LineConfig& c : config.lines) {
    for (uint16_t address : c.addresses) {
      // Gives each configured address an entry, so that it is listed before its first attempt; a
      // stored status then replaces it.
      PlaceState p;
      p.place = Place{c.name, address};
      places_[{c.name, address}] = p;
    }
  }
  for (const DeviceStatus& s : stored) {
    if (!s.place) continue;
    const bool configured =
        std::any_of(config.lines.begin(), config.lines.end(),
                    [&](const LineConfig& c) { return c.name == s.place->line; });
    if (configured) places_[{s.place->line, s.place->address}] = FromStore(s);
  }
}

// The caller must hold mutex_. A place not seen before is created.
PlaceState& FleetWatch::PlaceAt(const Place& place) {
  PlaceState& p = places_[{place.line, place.address}];
  p.place = place;
  return p;
}

void FleetWatch::Called(size_t line, const tq37ops::LibraryCall& call) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (line < lines_.size()) ++lines_[line].calls[tq37ops::FaultName(call.fault())];
}

void FleetWatch::Attempted(size_t line, const Attempt& a, const HarvestResult& r,
                           std::chrono::steady_clock::duration took) {
  bool became_full = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line >= lines_.size()) return;
    LineState& l = lines_[line];
    l.harvest_seconds.Observe(std::chrono::duration_cast<Seconds>(took).count());
    // The window is measured in milliseconds and the histogram in seconds: 30 ms is observed as
    // 0.03.
    if (r.window_ms) l.window_seconds.Observe(*r.window_ms / 1000);
    if (r.outcome == Outcome::kStore) ++l.store_errors;
    PlaceState& p = PlaceAt(a.place);
    // Set before the records are counted, so that a first harvest counts under the device's own
    // address.
    if (a.device) p.device = *a.device;
    if (r.stored > 0) l.records_by_device[p.device] += r.stored;
    // Compared before p.full is overwritten below, so the message is logged when the device
    // becomes full and not again while it stays so.
    became_full = a.harvested && r.full && !p.full;
    p.up = a.harvested;
    p.outcome = a.outcome;
    p.message = a.message;
    p.last_attempt = a.at;
    // A failed attempt leaves the last harvest, the full mark and the window as they were.
    if (a.harvested) {
      p.last_harvest = a.at;
      p.full = r.full;
      p.window_ms = r.window_ms ? r.window_ms : p.window_ms;
    }
    p.records += static_cast<int64_t>(r.stored);
    if (a.drift_seconds) p.drift_seconds = a.drift_seconds;
    p.failures = a.failures;
    p.retry_at = a.retry_at;
    p.conflict = a.conflict;
  }
  // The lock is released by now, so logging does not hold up the other lines or a reader.
  const std::string where = PlaceText(a.place) + (a.device ? " " + *a.device : "");
  if (r.stored > 0) {
    LogLine(PriorityOf("harvested"), a.at,
            where + " harvested: " + std::to_string(r.stored) + " records stored" +
                (r.cleared ? ", cleared" : ""));
  }
  if (became_full) {
    LogLine(PriorityOf("full"), a.at,
            where +
                " full: the reply held 127 records, so nothing is cleared and the device is"
                " harvested more often; tq37 collect release clears it");
  }
}

void FleetWatch::Held(size_t line, bool held, const std::string& holder) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (line >= lines_.size()) return;
  lines_[line].held = held;
  lines_[line].holder = holder;
}

FleetView FleetWatch::View() const {
  std::lock_guard<std::mutex> hold(mutex_);
  FleetView view;
  view.lines = lines_;
  view.started = started_;
  // Groups the places by line in the configuration's order; a place whose line is not in the list
  // is left out.
  for (const LineState& l : lines_) {
    for (const auto& [key, p] : places_) {
      if (key.first == l.name) view.places.push_back(p);
    }
  }
  return view;
}

bool FleetWatch::Holds(size_t line) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return line < lines_.size() && lines_[line].held;
}

std::optional<std::string> FleetWatch::LineName(size_t line) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (line >= lines_.size()) return std::nullopt;
  return lines_[line].name;
}

}  // namespace tq37collect
