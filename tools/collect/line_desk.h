// Work that reaches a line's worker from outside the collector (the fleet
// page's requests for a device): the worker does it between two harvests,
// so that the collector and the page never send on a line at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tq37collect {

class LineDesk {
 public:
  enum class Done {
    kDone,     // the worker did it
    kClosed,   // the desk closed (the run stopped or reloads) before the worker began it
    kNotHeld,  // the line was not this collector's when the worker came to it
  };
  // Has the worker do job, and waits until it is done. The job throws
  // nothing.
  Done Do(const std::function<void()>& job);

  // The worker's wait until when, doing the jobs that come meanwhile, each
  // while may_call says the line is the collector's: false when stopped
  // first.
  bool Wait(std::chrono::steady_clock::time_point when, const std::function<bool()>& stopped,
            const std::function<bool()>& may_call);

  // Jobs are taken while the desk is open; closing refuses those waiting.
  void Open();
  void Close();

 private:
  struct Job;
  void DoNext(std::unique_lock<std::mutex>& hold, bool may_call);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool open_ = false;
};

// The desks of a run's lines, by the lines' order in the configuration.
class LineDesks {
 public:
  // For a run of count lines: each open.
  void Open(size_t count);
  void Close();
  // The desk of line; nothing outside the run's lines. A desk of a run
  // that ended stays closed.
  std::shared_ptr<LineDesk> Of(size_t line);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<LineDesk>> desks_;
};

}  // namespace tq37collect
