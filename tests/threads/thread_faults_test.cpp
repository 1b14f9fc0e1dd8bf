// What other threads of the host do to a call: fork while it opens its port,
// call back to back on the same port, cancel it, or name its device by
// another path. Real pseudo-terminals with the virtual device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <tq37.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_probe.h"
#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using tq37rel::PortIsFree;

constexpr int32_t kPort = 31;
constexpr int32_t kOtherName = 32;  // the same device under another path
constexpr uint16_t kDevice = 7;

class ThreadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    line_ = std::make_unique<tq37sim::FrameServer>();
    ASSERT_TRUE(line_->ok());
    line_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
    setenv("TQ37_COM31", line_->path().c_str(), 1);
    unsetenv("TQ37_TIMEOUT_MS");
    line_->Start();
  }
  void TearDown() override {
    EXPECT_TRUE(PortIsFree(line_->path().c_str())) << "the port was left held";
    line_->Stop();
    unsetenv("TQ37_COM31");
    unsetenv("TQ37_COM32");
    unsetenv("TQ37_TIMEOUT_MS");
  }

  // The device's faults, changed under the server's lock while it serves.
  void SetSilent(bool silent) {
    std::lock_guard<std::mutex> hold(line_->lock());
    line_->devices()[0].faults().silent = silent;
  }

  std::unique_ptr<tq37sim::FrameServer> line_;
};

// Runs call on a thread of its own and waits for it up to limit; a call that
// does not come back in time ends the test program, whose threads cannot be
// taken back from a lock that is never released.
void WithinOrEnd(const char* what, std::chrono::seconds limit, const std::function<void()>& call) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

// Children forked by another thread while calls open and close the port hold
// copies of whatever descriptor the port had at that moment; none of them
// may keep the port from the parent's next call.
TEST_F(ThreadFaultTest, ChildrenForkedDuringCallsNeverKeepThePortFromTheParent) {
  std::atomic<bool> polling{true};
  std::atomic<int> calls{0}, failures{0};
  std::thread poller([&] {
    while (polling) {
      if (KX_CheckSelf(kPort, kDevice) != RC_OK) ++failures;
      ++calls;
    }
  });
  std::vector<pid_t> children;
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child that lives on a while, as a pool's worker does, and calls
      // nothing of the library.
      usleep(200 * 1000);
      _exit(0);
    }
    children.push_back(child);
    usleep(2000);
  }
  polling = false;
  poller.join();
  for (pid_t child : children) waitpid(child, nullptr, 0);
  EXPECT_GT(calls.load(), 20);
  EXPECT_EQ(failures.load(), 0) << "of " << calls << " calls, with " << children.size()
                                << " children forked";
}

// A thread that calls back to back takes a new turn behind those waiting: a
// single call from another thread waits for the calls ahead of it (the one
// in progress and one from each other poller at most), however fast the
// pollers come back.
TEST_F(ThreadFaultTest, ASingleCallBesidePollersWaitsOnlyForTheCallsAhead) {
  constexpr int kPollers = 2;
  std::atomic<bool> polling{true};
  std::atomic<int> polled{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&] {
      while (polling) {
        KX_CheckSelf(kPort, kDevice);
        ++polled;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> ahead;
  for (int round = 0; round < 21; ++round) {
    // A single call each round, the pollers alone on the line before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int before = polled;
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), RC_OK);
    ahead.push_back(polled - before);
  }
  polling = false;
  for (std::thread& poller : pollers) poller.join();
  // The count can take in a poller call that ended just as this call began,
  // and one that ran while this thread was not scheduled after its call: the
  // median of the rounds leaves such rounds out. Calls that waited behind
  // every poller call would count in the hundreds.
  std::sort(ahead.begin(), ahead.end());
  EXPECT_LE(ahead[ahead.size() / 2], kPollers + 1)
      << "poller calls that went before one call (median of the rounds; most " << ahead.back()
      << ")";
}

// A thread's body: calls the export it is given on the device, again and
// again, with a cancellation point between calls.
void* CallUntilCancelled(void* argument) {
  const auto call = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(argument);
  for (;;) {
    call(kPort, kDevice);
    pthread_testcancel();
  }
  return nullptr;
}

// A thread cancelled inside a call finishes the call: the port is released
// and every later call, from any thread, goes through.
TEST_F(ThreadFaultTest, ACancelledCallLeavesNothingHeld) {
  SetSilent(true);  // each call waits for its whole time-out
  setenv("TQ37_TIMEOUT_MS", "200", 1);
  // With the trace on: a cancel while the trace line is written would hold
  // the trace file's lock, and every call on every port would wait for it.
  const std::string trace = (std::filesystem::temp_directory_path() /
                             ("tq37-cancel-" + std::to_string(getpid()) + ".txt"))
                                .string();
  ASSERT_EQ(KX_DebugStart(trace.c_str()), 1);
  for (int round = 0; round < 3; ++round) {
    // Two callers: the second waits for the port behind the first, and its
    // wait is cancelled too.
    pthread_t caller, waiter;
    ASSERT_EQ(pthread_create(&caller, nullptr, CallUntilCancelled,
                             reinterpret_cast<void*>(&KX_CheckSelf)),
              0);
    ASSERT_EQ(pthread_create(&waiter, nullptr, CallUntilCancelled,
                             reinterpret_cast<void*>(&OnlineCheckFPC)),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 70 * round));
    pthread_cancel(caller);
    pthread_cancel(waiter);
    WithinOrEnd("the cancelled threads", std::chrono::seconds(10), [&] {
      pthread_join(caller, nullptr);
      pthread_join(waiter, nullptr);
    });
  }
  SetSilent(false);
  WithinOrEnd("a call after the cancels", std::chrono::seconds(10),
              [] { EXPECT_EQ(KX_CheckSelf(kPort, kDevice), RC_OK); });
  KX_DebugEnd();
  std::filesystem::remove(trace);
}

// COM31 and COM32 name one device by two paths (as /dev/ttyUSB0 and its
// /dev/serial/by-id/ link do): calls on the two queue as calls on one port,
// and none fails because the other has it.
TEST_F(ThreadFaultTest, TwoPortNumbersOfOneDeviceQueueAsOne) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("tq37-by-id-" + std::to_string(getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(line_->path(), link);
  setenv("TQ37_COM32", link.c_str(), 1);
  constexpr int kThreads = 8, kCalls = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        const int32_t port = (t + call) % 2 == 0 ? kPort : kOtherName;
        if (KX_CheckSelf(port, kDevice) != RC_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::filesystem::remove(link);
  EXPECT_EQ(failures.load(), 0) << "of " << kThreads * kCalls << " calls";
}

}  // namespace
