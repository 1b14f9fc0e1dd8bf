// The stop signals of tq37 and of each of its front ends: Ctrl-C, SIGTERM
// and SIGHUP (Ctrl-C and Ctrl-Break on Windows). The first lets the call in
// progress finish (the library bounds it by its time-out and releases the
// port): a sequence of calls ends before its next one, tq37 prints what it
// has and what it did not do, and exits 128 + the signal. A second one ends
// tq37 at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tq37ops {

class StopSignals {
 public:
  // Catches them from now on, for the rest of the process.
  static void Catch();
  // The first signal's number, 0 before one came.
  static int Caught();
  static bool Stopped() { return Caught() != 0; }
  // Sleeps up to the given time, less when a stop signal comes.
  static void Pause(std::chrono::milliseconds duration);

  // While the object lives, the signals come to a thread of its own instead
  // of a handler, so that what they start may be anything: the first runs
  // on_stop, a second runs at_once and then ends the process (128 + the
  // first). The threads the program starts while it lives never see them
  // (on POSIX they inherit a mask that blocks them), so no call of theirs is
  // interrupted.
  StopSignals(std::function<void()> on_stop, std::function<void()> at_once);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What the watching needs, which differs by platform.
  struct Watch;

 private:
  std::unique_ptr<Watch> watch_;
};

}  // namespace tq37ops
