// The collector: one worker a line, the lines in parallel, the devices of a
// line one after another, each at its interval; a device or a line that does
// not answer waits a growing pause, so that it costs its line at most one
// time-out a pause and never delays another line.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "store.h"

namespace tq37collect {

// The exit status of a round of --once in which some device was not
// harvested.
inline constexpr int kNotAllHarvested = 9;

struct CollectorRun {
  const Config& config;
  Store& store;
  bool once = false;              // one round over every device, then return
  std::function<bool()> stopped;  // true once a stop signal came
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
