#include "store.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "sqlite_store.h"

namespace tq37collect {

std::string PlaceText(const Place& place) {
  return place.line + " address " + std::to_string(place.address);
}

void Apply(const Batch& batch, DeviceHistory& history) {
  if (batch.verdict != ClearVerdict::kNone) history.pending.reset();
  if (batch.reset) history.since_clear.clear();
  history.since_clear.insert(history.since_clear.end(), batch.records.begin(), batch.records.end());
  if (history.since_clear.size() > kRecordsPerReply) {
    history.since_clear.erase(history.since_clear.begin(),
                              history.since_clear.end() - kRecordsPerReply);
  }
  history.last_seq += static_cast<int64_t>(batch.records.size());
  history.full = batch.full;
  history.place = batch.place;
}

bool Changes(const Batch& batch, const DeviceHistory& history) {
  return !batch.records.empty() || batch.verdict != ClearVerdict::kNone || batch.reset ||
         batch.intend_clear || batch.full != history.full || batch.place != history.place;
}

std::unique_ptr<Store> OpenStore(const std::string& kind, const std::string& target) {
  if (kind == "sqlite") return OpenSqliteStore(target);
  throw StoreError("no store of the kind '" + kind + "'");
}

std::string UtcText(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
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
