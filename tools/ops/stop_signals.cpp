#include "stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "results.h"

namespace tq37ops {
namespace {

// Lock-free, so that a handler may set it.
std::atomic<int> first_signal{0};

void EndAtOnce() { std::_Exit(exit_status::kSignal + first_signal); }

extern "C" void OnStopSignal(int number) {
  int none = 0;
  if (first_signal.compare_exchange_strong(none, number)) return;
  // A second one: at once. The port goes with the process; the call in
  // progress is not waited for.
  static constexpr char kAtOnce[] = "tq37: stopped at once\n";
#if defined(_WIN32)
  _write(2, kAtOnce, sizeof kAtOnce - 1);
#else
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
#endif
  EndAtOnce();
}

}  // namespace

void StopSignals::Catch() {
#if defined(_WIN32)
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
#endif
}

int StopSignals::Caught() { return first_signal; }

void StopSignals::Pause(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!Stopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#if defined(_WIN32)

// The console's events come to a thread that the system starts for them.
struct StopSignals::Watch {
  std::function<void()> on_stop, at_once;
  std::atomic<int> events{0};
};

namespace {

std::atomic<StopSignals::Watch*> watching{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD) {
  StopSignals::Watch* w = watching;
  if (w == nullptr) return FALSE;  // the handler of Catch takes it
  if (w->events++ == 0) {
    int none = 0;
    first_signal.compare_exchange_strong(none, SIGINT);
    w->on_stop();
  } else {
    w->at_once();
    ExitProcess(exit_status::kSignal + first_signal);
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop, std::function<void()> at_once)
    : watch_(new Watch{std::move(on_stop), std::move(at_once)}) {
  watching = watch_.get();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  watching = nullptr;
}

#else

// The signals, blocked in every thread but waited for by one.
struct StopSignals::Watch {
  sigset_t signals, previous;
  std::atomic<bool> done{false};
  std::thread waiter;
};

StopSignals::StopSignals(std::function<void()> on_stop, std::function<void()> at_once)
    : watch_(new Watch) {
  Watch& w = *watch_;
  sigemptyset(&w.signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&w.signals, number);
  pthread_sigmask(SIG_BLOCK, &w.signals, &w.previous);
  w.waiter = std::thread([&w, on_stop = std::move(on_stop), at_once = std::move(at_once)] {
    int number = 0;
    sigwait(&w.signals, &number);
    if (w.done) return;
    int none = 0;
    first_signal.compare_exchange_strong(none, number);
    on_stop();
    sigwait(&w.signals, &number);
    if (w.done) return;
    at_once();
    EndAtOnce();
  });
}

StopSignals::~StopSignals() {
  Watch& w = *watch_;
  // The waiter ends at the signal it waits for.
  w.done = true;
  pthread_kill(w.waiter.native_handle(), SIGTERM);
  w.waiter.join();
  pthread_sigmask(SIG_SETMASK, &w.previous, nullptr);
}

#endif

}  // namespace tq37ops
