// The collector: one worker a line, the lines in parallel, the devices of a
// line one after another, each at its interval; a device or a line that does
// not answer waits a growing pause, so that it costs its line at most one
// time-out a pause and never delays another line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config.h"
#include "harvest.h"
#include "store.h"

namespace tq37collect {

// The exit status of a round of --once in which some device was not
// harvested.
inline constexpr int kNotAllHarvested = 9;

// What watches a run and shares its lines (the service's metrics and page):
// told of each call and each attempt by the line's worker, in that worker's
// thread, and asked how the worker waits, so that work for the line can run
// between two harvests. Lines are counted as in the configuration, from 0.
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  virtual void Called(size_t line, const tq37ops::LibraryCall& call);
  virtual void Attempted(size_t line, const Attempt& attempt, const HarvestResult& result,
                         std::chrono::steady_clock::duration took);
  // Whether this collector holds the line (a store that collectors share
  // gives each line to one of them), and who does.
  virtual void Held(size_t line, bool held, const std::string& holder);
  // Waits until when: false when the run was stopped first. Work for the
  // line may go out meanwhile while may_call says the line is this
  // collector's.
  virtual bool Wait(size_t line, std::chrono::steady_clock::time_point when,
                    const std::function<bool()>& stopped, const std::function<bool()>& may_call);
};

struct CollectorRun {
  const Config& config;
  Store& store;
  bool once = false;              // one round over every device, then return
  std::function<bool()> stopped;  // true once a stop signal came
  RunHooks* hooks = nullptr;      // none: the run waits by itself
};

// Names each line's port for the library (line i is port i), after the
// checks that need the machine: the system console is refused, a server's
// host name is looked up; and sets how long its connection is kept
// (keep_seconds, made the URL's ?keep= when the key did not say). Why a
// line cannot be used, or "".
std::string PrepareLines(Config& config);

// Runs until stopped (0), or one round with once (0 when every device was
// harvested, else kNotAllHarvested).
int Collect(const CollectorRun& run);

}  // namespace tq37collect
