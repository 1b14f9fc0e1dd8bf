/*
 * Passes jobs from calling threads to the thread that sits in Wait, and blocks each caller until
 * its job has an outcome. One mutex per desk guards the queue, the open flag and the jobs'
 * results; it is released while a job runs. A desk refuses jobs until Open, and Close wakes the
 * callers still queued.
 */
#include "line_desk.h"

#include <algorithm>

namespace tq37collect {

using Steady = std::chrono::steady_clock;

struct LineDesk::Job {
  const std::function<void()>* work;
  // Close sets only done, so a job dropped from the queue reports this initial value.
  Done outcome = Done::kClosed;
  bool done = false;
  std::condition_variable finished;
};

LineDesk::Done LineDesk::Do(const std::function<void()>& job) {
  auto entry = std::make_shared<Job>();
  // A bare pointer is enough, since Do does not return before the job has run or been dropped.
  entry->work = &job;
  std::unique_lock<std::mutex> hold(mutex_);
  if (!open_) return Done::kClosed;
  jobs_.push_back(entry);
  arrived_.notify_all();
  entry->finished.wait(hold, [&] { return entry->done; });
  return entry->outcome;
}

void LineDesk::DoNext(std::unique_lock<std::mutex>& hold, bool may_call) {
  const std::shared_ptr<Job> job = jobs_.front();
  // Taken off before the mutex is released, so a Close during the work cannot report a running job
  // as kClosed.
  jobs_.pop_front();
  if (may_call) {
    hold.unlock();
    (*job->work)();
    hold.lock();
  }
  job->outcome = may_call ? Done::kDone : Done::kNotHeld;
  job->done = true;
  job->finished.notify_all();
}

bool LineDesk::Wait(Steady::time_point when, const std::function<bool()>& stopped,
                    const std::function<bool()>& may_call) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Jobs still queued at a stop keep their callers blocked until Close.
    if (stopped()) return false;
    while (!jobs_.empty() && !stopped()) DoNext(hold, may_call());
    const auto now = Steady::now();
    if (now >= when) return !stopped();
    // The stop is a flag that nobody signals: looked at every 50 ms.
    arrived_.wait_until(hold, std::min(when, now + std::chrono::milliseconds(50)),
                        [&] { return !jobs_.empty(); });
  }
}

void LineDesk::Open() {
  std::lock_guard<std::mutex> hold(mutex_);
  open_ = true;
}

void LineDesk::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  open_ = false;
  for (const std::shared_ptr<Job>& job : jobs_) {
    job->done = true;
    job->finished.notify_all();
  }
  jobs_.clear();
}

void LineDesks::Open(size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  desks_.clear();
  for (size_t i = 0; i < count; ++i) {
    desks_.push_back(std::make_shared<LineDesk>());
    desks_.back()->Open();
  }
}

void LineDesks::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& desk : desks_) desk->Close();
}

std::shared_ptr<LineDesk> LineDesks::Of(size_t line) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A caller's shared_ptr keeps its desk alive after Open replaces the list.
  return line < desks_.size() ? desks_[line] : nullptr;
}

}  // namespace tq37collect
