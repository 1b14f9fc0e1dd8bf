/*
 * Carries out the parts of the store interface that need no database: the arithmetic on a device's
 * history, ready-made futures, the view of a single line, line names, the choice of store and UTC
 * text. Changes compares a batch with the history before it, and Apply then moves that history
 * forward in memory. A store that overrides neither the Later calls nor ForLine gets immediate
 * calls and a view that forwards to it.
 */
#include "store.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "postgres_store.h"
#include "remote.h"
#include "sqlite_store.h"

namespace tq37collect {

std::string PlaceText(const Place& place) {
  return place.line + " address " + std::to_string(place.address);
}

// A batch's intend_clear leaves pending unset here: the intent's id comes from Commit, not from
// the batch.
void Apply(const Batch& batch, DeviceHistory& history) {
  if (batch.verdict != ClearVerdict::kNone) history.pending.reset();
  // Must come before the insert, so that a reset drops the older records but keeps the batch's
  // own.
  if (batch.reset) history.since_clear.clear();
  history.since_clear.insert(history.since_clear.end(), batch.records.begin(), batch.records.end());
  // Drops the oldest beyond one reply's worth: 120 held and 10 new make 130, so the first 3 go and
  // 127 stay.
  if (history.since_clear.size() > kRecordsPerReply) {
    history.since_clear.erase(history.since_clear.begin(),
                              history.since_clear.end() - kRecordsPerReply);
  }
  // Counts every new record, trimmed or not, and goes on through a reset, so sequence numbers are
  // not reused.
  history.last_seq += static_cast<int64_t>(batch.records.size());
  history.full = batch.full;
  history.place = batch.place;
}

// Ask this before Apply, which copies full and place into the history and would hide their change.
// A different read_at alone is no change.
bool Changes(const Batch& batch, const DeviceHistory& history) {
  return !batch.records.empty() || batch.verdict != ClearVerdict::kNone || batch.reset ||
         batch.intend_clear || batch.full != history.full || batch.place != history.place;
}

namespace {

// Runs the call before returning, so the future is already ready; an exception is kept in it and
// rethrown by get().
template <typename T, typename F>
std::future<T> Now(F call) {
  std::promise<T> promise;
  try {
    promise.set_value(call());
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  return promise.get_future();
}

}  // namespace

std::future<DeviceHistory> Store::HistoryLater(const std::string& device) {
  // Capturing by reference is enough because the lambda has finished when Now returns.
  return Now<DeviceHistory>([&] { return History(device); });
}

std::future<std::optional<int64_t>> Store::CommitLater(const Batch& batch) {
  return Now<std::optional<int64_t>>([&] { return Commit(batch); });
}

namespace {

// The view of a store that one collector has to itself: every line is held.
class SoleLineStore : public LineStore {
 public:
  explicit SoleLineStore(Store& store) : store_(store) {}
  // A default LineHold is kHeld with next at the clock's epoch, so polling may begin at once.
  LineHold Hold() override { return LineHold{}; }
  bool MayCall() override { return true; }

  bool TakeCollectorLock() override { return store_.TakeCollectorLock(); }
  DeviceHistory History(const std::string& device) override { return store_.History(device); }
  std::optional<int64_t> Commit(const Batch& batch) override { return store_.Commit(batch); }
  std::future<DeviceHistory> HistoryLater(const std::string& device) override {
    return store_.HistoryLater(device);
  }
  std::future<std::optional<int64_t>> CommitLater(const Batch& batch) override {
    return store_.CommitLater(batch);
  }
  void ClearDone(int64_t clear, double window_ms) override { store_.ClearDone(clear, window_ms); }
  void WithdrawClear(int64_t clear) override { store_.WithdrawClear(clear); }
  void Note(const Attempt& attempt) override { store_.Note(attempt); }
  void Log(const Event& event) override { store_.Log(event); }
  std::vector<DeviceStatus> Status() override { return store_.Status(); }
  std::optional<DeviceStatus> RequestRelease(const std::string& device) override {
    return store_.RequestRelease(device);
  }
  std::optional<Place> NoteAnswer(const std::string& device, const Place& place,
                                  const std::set<std::string>& known,
                                  std::chrono::milliseconds recent) override {
    return store_.NoteAnswer(device, place, known, recent);
  }

 private:
  // Not owned: the store must outlive each view that ForLine made of it.
  Store& store_;
};

// This host's machine id (systemd's, or D-Bus's before it), else its name.
std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    // Takes the first word; a missing or empty file leads on to the next path.
    if (in >> id && !id.empty()) return id;
  }
  char name[256] = {};
  // The last byte stays zero, so even a name cut short is terminated; if the call fails the name
  // is empty.
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

std::unique_ptr<LineStore> Store::ForLine(const std::string& key,
                                          std::chrono::milliseconds call_bound) {
  (void)key;
  (void)call_bound;
  return std::make_unique<SoleLineStore>(*this);
}

std::string LineDevice(const std::string& device) {
  // Without a '?', find gives npos and substr keeps the whole URL.
  return tq37ops::IsServerUrl(device) ? device.substr(0, device.find('?')) : device;
}

std::string LineKey(const std::string& device) {
  if (tq37ops::IsServerUrl(device)) return LineDevice(device);
  // Read once, at the first local path, and kept for the life of the process.
  static const std::string machine = MachineId();
  return machine + ":" + device;
}

std::unique_ptr<Store> OpenStore(const std::string& kind, const std::string& target,
                                 const StoreRetry& retry) {
  if (kind == "sqlite") return OpenSqliteStore(target);
  if (kind == "postgresql") return OpenPostgresStore(target, retry);
  throw StoreError("no store of the kind '" + kind + "'");
}

std::string UtcText(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // Splits the count: 1500 ms gives second 1 here and .500 from the remainder below.
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return text;
}

std::string UtcNow() { return UtcText(std::chrono::system_clock::now()); }

}  // namespace tq37collect
