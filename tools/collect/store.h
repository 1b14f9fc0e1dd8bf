// Where the collector keeps what it harvested, and what it knows of each
// device: the store's interface, free of any one database's types, so that
// each kind (SQLite, PostgreSQL) stands behind it alike. The store, not a
// file of the collector's own, says what is done: a batch is committed
// durably before the clear that would erase it from its device.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "decisions.h"

namespace tq37collect {

// A store that cannot do what was asked: what failed, and why, in words.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a device answered: the line's name and the device number on it.
struct Place {
  std::string line;
  uint16_t address = 0;
  bool operator==(const Place&) const = default;
};
std::string PlaceText(const Place& place);  // "hall-a address 3"

// A clear whose intent is committed and whose outcome is not known yet.
struct PendingClear {
  int64_t id = 0;
  int64_t through_seq = 0;  // it erases the records stored up to this one
  bool release = false;     // a release: it clears a full device
};

// What a harvest compares a device's reading with.
struct DeviceHistory {
  std::string device;  // the Ethernet address, 02:00:5E:10:00:01
  // The newest (at most kRecordsPerReply) records stored since the device's
  // last known clear, oldest first.
  Records since_clear;
  int64_t last_seq = 0;  // the seq of its newest stored record; 0 for none
  std::optional<PendingClear> pending;
  bool release_requested = false;
  bool full = false;           // its last reply was full
  std::optional<Place> place;  // where it last answered
};

// What one reading adds, committed in one transaction with what it decided.
struct Batch {
  std::string device;
  Place place;
  std::string read_at;  // UTC, ISO 8601
  Records records;      // the new records, in the device's order: seq last_seq + 1, ...
  ClearVerdict verdict = ClearVerdict::kNone;  // of the pending clear
  bool reset = false;  // the records stored so far no longer count as held by the device
  bool full = false;   // the reply was full: not cleared, harvested more often
  // And the intent to clear what is then stored of the device, if the next
  // reading equals it (a release: of a full device).
  bool intend_clear = false;
  bool release = false;
};
// The history after the batch, as the store now holds it.
void Apply(const Batch& batch, DeviceHistory& history);
// True when the batch changes what the store holds of the device: when it
// does not, nothing is written.
bool Changes(const Batch& batch, const DeviceHistory& history);

// What a harvest (or an attempt) came to at one place.
struct Attempt {
  Place place;
  std::optional<std::string> device;  // the Ethernet address that answered there
  std::string at;                     // UTC, ISO 8601
  bool harvested = false;
  std::string outcome;  // "harvested", "no reply", "port", "conflict", "store", ...
  std::string message;  // what happened, for a person
  uint32_t failures = 0;
  std::string retry_at;  // in back-off until then; "" when not
  std::string conflict;  // the other place that answered with the same address
  // A device answered (harvested, or in conflict with another place).
  bool answered() const { return harvested || outcome == "conflict"; }
  std::optional<int64_t> drift_seconds;
  std::optional<double> window_ms;  // the read-to-clear window of a clear made
};

// One decision or happening worth keeping, as the collector's log has it.
struct Event {
  std::string at;  // UTC, ISO 8601
  std::string device;
  std::optional<Place> place;
  std::string kind;  // "clear acted", "clear not acted", "cleared elsewhere", "clock set", ...
  std::string message;
};

// What the store says of one device, or of a place where none answered.
struct DeviceStatus {
  std::string device;  // "" when nothing answered at the place
  std::optional<Place> place;
  std::string first_seen, last_attempt, last_harvest, outcome, message;
  int64_t records = 0;
  std::optional<int64_t> drift_seconds;
  std::string drift_at;
  bool full = false, release_requested = false, clear_pending = false;
  uint32_t failures = 0;
  std::string retry_at, conflict;
  std::optional<double> last_window_ms, max_window_ms;
};

class LineStore;

class Store {
 public:
  virtual ~Store() = default;

  // True when this process now holds the store's collector lock: one
  // collector a store. False when another holds it.
  virtual bool TakeCollectorLock() = 0;

  // The device's history; a device met for the first time is added.
  virtual DeviceHistory History(const std::string& device) = 0;
  // Stores the batch, its decisions and its intent to clear, durably, in
  // one transaction: the intent's id, when it has one.
  virtual std::optional<int64_t> Commit(const Batch& batch) = 0;
  // The same, asked now and taken later: a store that works on its own
  // thread does it while the line carries a call that does not need it.
  // The future holds the StoreError of a call that failed. By default the
  // call is made at once.
  virtual std::future<DeviceHistory> HistoryLater(const std::string& device);
  virtual std::future<std::optional<int64_t>> CommitLater(const Batch& batch);
  // The clear was acknowledged: its records are known erased. The clear was
  // never sent. Neither waits for the disk: an intent whose outcome the
  // store lost is decided by the next reading, as any is.
  virtual void ClearDone(int64_t clear, double window_ms) = 0;
  virtual void WithdrawClear(int64_t clear) = 0;

  // What a person reads: a place's last attempt, an event.
  virtual void Note(const Attempt& attempt) = 0;
  virtual void Log(const Event& event) = 0;
  // ClearDone, WithdrawClear, Note and Log may return before the write is
  // done, in a store that works on its own thread: a failure is then said
  // on standard error, and what relies on none of them is right without
  // them (a clear whose outcome is not written is decided by the next
  // reading). Every later call sees them done.

  // Notes that the device answers at place now, and gives another place,
  // on none of known (the lines whose places the caller knows itself),
  // where it answered since it last answered here, or within recent: where
  // the places of other collectors are in the store too, two devices with
  // one Ethernet address are found across them. Nothing for a store one
  // collector has to itself, whose own places it knows.
  virtual std::optional<Place> NoteAnswer(const std::string& device, const Place& place,
                                          const std::set<std::string>& known,
                                          std::chrono::milliseconds recent) {
    (void)device;
    (void)place;
    (void)known;
    (void)recent;
    return std::nullopt;
  }

  // Every device and place, in the order of their lines and addresses.
  virtual std::vector<DeviceStatus> Status() = 0;
  // Asks for the release of a full device at its next harvest; the device's
  // status, or nothing when the store does not know it.
  virtual std::optional<DeviceStatus> RequestRelease(const std::string& device) = 0;

  // The store as the worker of one line uses it: key names the line for the
  // whole fleet (LineKey), call_bound is the longest one call on it takes.
  // A store that one collector has to itself holds every line.
  virtual std::unique_ptr<LineStore> ForLine(const std::string& key,
                                             std::chrono::milliseconds call_bound);
  // Which collector holds each of these lines, by key ("" for none); empty
  // for a store that one collector has to itself.
  virtual std::map<std::string, std::string> Holders(const std::vector<std::string>& keys) {
    (void)keys;
    return {};
  }
};

// ---- Lines that several collectors share ----------------------------------------

// Whether this collector may poll a line.
struct LineHold {
  enum class State {
    kHeld,         // this collector holds the line
    kElsewhere,    // another collector holds it: not polled, asked again at the interval
    kUnreachable,  // the store does not answer: not polled, asked again at next
  };
  State state = State::kHeld;
  // kHeld: polling may begin then (a line just taken waits until whoever
  // held it before has surely stopped sending on it). kUnreachable: when the
  // store is tried again.
  std::chrono::steady_clock::time_point next{};
  std::string message;  // why not, for the log
};

// One line's view of the store. Every write through it goes on the session
// that holds the line, and fails once that session is gone.
class LineStore : public Store {
 public:
  // Takes the line, or confirms that this collector still holds it: asked
  // before each harvest and each scan.
  virtual LineHold Hold() = 0;
  // True when a call may go out on the line now: the line is held and the
  // store confirmed it within its lease (confirmed again when not).
  virtual bool MayCall() = 0;
};

// The line a device's text names: a server's URL without its query (?keep=
// says how the line is reached, not which it is), a path as it is.
std::string LineDevice(const std::string& device);
// The name of a line for the whole fleet: a server's URL (LineDevice), a
// local path with this host's machine id before it (/dev/ttyUSB0 on two
// hosts is two lines).
std::string LineKey(const std::string& device);

// How a store that cannot be reached is tried again: after first, then
// after twice as long each time, up to ceiling.
struct StoreRetry {
  std::chrono::milliseconds first{std::chrono::seconds(1)};
  std::chrono::milliseconds ceiling{std::chrono::minutes(1)};
};

// The kinds of store: "sqlite" (a file; target is its path) and
// "postgresql" (target is a URL or a connection string, "" for the PG*
// environment).
std::unique_ptr<Store> OpenStore(const std::string& kind, const std::string& target,
                                 const StoreRetry& retry = {});

// A time in UTC, 2026-12-22T15:30:00.123Z; and now.
std::string UtcText(std::chrono::system_clock::time_point when);
std::string UtcNow();

}  // namespace tq37collect
