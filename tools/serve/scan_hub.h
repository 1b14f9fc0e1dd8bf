// The scan's progress for the page's event stream: the events of the scan
// that runs, and of the last ones, each with its id, until the server stops.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "answers.h"

namespace tq37serve {

inline constexpr size_t kScanEventsKept = 2000;

class ScanHub {
 public:
  // False when a scan runs already.
  bool Begin(uint32_t from, uint32_t to) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_) return false;
    running_ = true;
    stop_ = false;
    scan_start_ = next_id_;
    PublishLocked("start", Json{{"from", from}, {"to", to}});
    return true;
  }
  void Publish(const char* event, const Json& data) {
    std::lock_guard<std::mutex> hold(mutex_);
    PublishLocked(event, data);
  }
  void End(const Json& scan) {
    std::lock_guard<std::mutex> hold(mutex_);
    PublishLocked("done", scan);
    running_ = false;
  }
  // True when a scan was running and is asked to stop.
  bool RequestStop() {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = running_;
    return running_;
  }
  bool StopRequested() {
    std::lock_guard<std::mutex> hold(mutex_);
    return stop_ || closing_;
  }
  // Ends every stream and every scan: the server stops.
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  // Where a new stream begins: at the start of the running scan, else with
  // the next event (a finished scan is not told again).
  uint64_t StreamStart() {
    std::lock_guard<std::mutex> hold(mutex_);
    return running_ ? scan_start_ : next_id_;
  }
  // The events from id on, waiting up to wait for one; id moves past them.
  std::vector<std::string> From(uint64_t& id, std::chrono::milliseconds wait, bool* closing) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, wait, [&] { return closing_ || next_id_ > id; });
    *closing = closing_;
    std::vector<std::string> out;
    for (const auto& [event_id, text] : events_) {
      if (event_id >= id) out.push_back(text);
    }
    id = std::max(id, next_id_);
    return out;
  }

 private:
  void PublishLocked(const char* event, const Json& data) {
    const uint64_t id = next_id_++;
    events_.emplace_back(id, "id: " + std::to_string(id) + "\nevent: " + event +
                                 "\ndata: " + JsonText(data) + "\n\n");
    if (events_.size() > kScanEventsKept) events_.pop_front();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, std::string>> events_;
  uint64_t next_id_ = 1;
  uint64_t scan_start_ = 1;
  bool running_ = false;
  bool stop_ = false;
  bool closing_ = false;
};

}  // namespace tq37serve
