// One harvest of one device: its Ethernet address (its identity), its clock,
// its records compared with what is stored of it, the new ones stored, and
// the clear that only ever erases what was stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config.h"
#include "identity_and_clock.h"
#include "store.h"

namespace tq37collect {

using tq37ops::LibraryCall;
using tq37ops::Line;

// Who answers where, across every line of the collector: two places that
// answer with one Ethernet address are two devices in conflict, and neither
// is harvested while both do.
class Identities {
 public:
  // Notes that device answered at place: the other place that answers with
  // the same address, if one does.
  std::optional<Place> Claim(const Place& place, const std::string& device);
  // Nothing answers at place (any more).
  void Forget(const Place& place);
  // The line is another collector's now: what answers there is not known
  // here any more.
  void Leave(const std::string& line);
  // The lines this collector harvested since it last left them, whose
  // places it knows better than the store does.
  std::set<std::string> Lines();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, uint16_t>, std::string> devices_;
  std::set<std::string> lines_;
};

// The named steps of a harvest, where the tests stop a collector on purpose:
// TQ37_COLLECT_HOOK=STEP:SIGNAL[:N] sends SIGNAL (KILL or TERM) to the
// collector itself at the N-th time (default the first) it reaches STEP.
// Steps: ethernet, clock, read, confirm, commit, intent, check, clear, cleared.
class StepHook {
 public:
  StepHook();  // from the environment
  void At(const char* step);

 private:
  std::string step_;
  int signal_ = 0;
  std::atomic<uint32_t> left_{0};
};

// Where the collector says what it decided: one line on standard error and
// one row of the store's events. A store that cannot take the row costs the
// line on standard error nothing.
class Journal {
 public:
  explicit Journal(Store& store) : store_(store) {}
  void Say(Event event);

 private:
  Store& store_;
  std::mutex mutex_;
};

enum class Outcome {
  kHarvested,   // read, and stored (cleared when it could be)
  kNoReply,     // the device did not answer
  kWrongReply,  // it answered, but not as expected
  kPort,        // the line cannot be opened: every device of it waits
  kConflict,    // another place answers with its Ethernet address
  kMoved,       // another device answered at the place during the harvest: nothing stored
  kStore,       // the store failed: nothing cleared, the records stay on the device
  kStopped,     // a stop signal came between two steps
};
const char* OutcomeName(Outcome outcome);

struct HarvestResult {
  Outcome outcome = Outcome::kNoReply;
  std::string message;
  std::optional<std::string> device;
  std::string conflict;  // the other place, for kConflict
  bool full = false;
  size_t stored = 0;  // records stored by this harvest
  bool cleared = false;
  std::optional<int64_t> drift_seconds;
  std::optional<double> window_ms;
};

struct Harvester {
  Line& line;
  Place place;
  Store& store;
  Identities& identities;
  Journal& journal;
  StepHook& hook;
  const ClockPolicy& clock;
  std::chrono::milliseconds interval;  // the line's
};

// How many times records that came between the first reading and the
// checking read are stored before the clear waits for the next harvest.
inline constexpr int kCheckingReads = 3;

HarvestResult Harvest(const Harvester& h);
// The device's clock alone, read and set past the drift allowed, while the
// store cannot be reached: no record is read, nothing is cleared.
HarvestResult KeepClock(const Harvester& h);

}  // namespace tq37collect
