// Kept connections and late replies against ser2net: the late reply of
// every command never taken for the next call's, with a connection per call
// and with one kept; a kept connection across calls holds the server's port;
// threads, fork and pthread_cancel on a kept port; a scan at the line's
// shortest time-out.
#include <pthread.h>
#include <sys/wait.h>
#include <tq37.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "call_table.h"
#include "ser2net_fixture.h"

namespace tq37remote {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct KeptMode {
  const char* name;
  Accepter accepter;
  bool kept;
};
void PrintTo(const KeptMode& mode, std::ostream* out) { *out << mode.name; }

const KeptMode kKeptModes[] = {
    {"raw", kRaw, false},
    {"rfc2217", kRfc2217, false},
    {"raw_kept", kRaw, true},
    {"rfc2217_kept", kRfc2217, true},
};

class KeptRemoteTest : public RemoteTest, public ::testing::WithParamInterface<KeptMode> {
 protected:
  void UseMode() {
    const KeptMode& m = GetParam();
    const std::string url = lines->Url(m.accepter) + (m.kept ? "?keep=30" : "");
    ASSERT_EQ(TQ37_SetPortDevice(3, url.c_str()), 0);
  }
  // Device 5's answers come this late.
  static void DelayDevice(Accepter accepter, uint32_t ms) {
    tq37sim::FrameServer& line = lines->line(accepter);
    std::lock_guard<std::mutex> guard(line.lock());
    line.devices()[0].faults().delay_ms = ms;
  }
};

TEST_P(KeptRemoteTest, NoCommandTakesTheLateReplyOfTheRequestBeforeIt) {
  const KeptMode& m = GetParam();
  UseMode();
  for (const tq37rel::ExportInfo& e : tq37rel::kExports) {
    // The device answers 80 ms after each request; the first call gives up
    // at 40 ms, and the same call follows at once, with time to wait.
    DelayDevice(m.accepter, 80);
    tq37rel::CallerBuffer buffer;
    buffer.PrepareFor(e);
    TQ37_SetPortTimeout(3, 40);
    EXPECT_FALSE(
        tq37rel::Succeeded(e, tq37rel::Call(e, 3, kDevice, tq37rel::AcceptedValue(e), &buffer)))
        << e.name;
    TQ37_SetPortTimeout(3, 200);
    buffer.PrepareFor(e);
    const auto start = Clock::now();
    const int32_t result = tq37rel::Call(e, 3, kDevice, tq37rel::AcceptedValue(e), &buffer);
    const double ms = MillisecondsSince(start);
    EXPECT_TRUE(tq37rel::Succeeded(e, result)) << e.name << " gave " << result;
    // Its own reply, which the device sends 80 ms after this request: the
    // late one of the call before came sooner.
    EXPECT_GE(ms, 80) << e.name;
  }
  DelayDevice(m.accepter, 0);
}

TEST_P(KeptRemoteTest, AScanAtTheShortestTimeOutFindsEveryDeviceThroughAKeptConnection) {
  const KeptMode& m = GetParam();
  UseMode();
  // Back-to-back probes of 1 to 8 at 9 ms: devices 1 and 5 answer.
  TQ37_SetPortTimeout(3, 9);
  for (int scan = 0; scan < 6; ++scan) {
    std::vector<int> found;
    for (int address = 1; address <= 8; ++address) {
      const int32_t result = OnlineCheckFPC(3, address);
      if (result == 0) found.push_back(address);
      const TQ37_CALL_RECORD record = LastCall();
      // The negotiation is bounded apart from the 9 ms: never cut short by
      // it. (A connection per call may meet ser2net still closing the last
      // one, which refuses it for a moment.)
      EXPECT_EQ(std::string(record.error_text).find("no answer within the time-out"),
                std::string::npos)
          << "scan " << scan << " address " << address << ": " << record.error_text;
      if (m.kept) {
        EXPECT_NE(result, 1) << address << ": " << record.error_text;
      }
    }
    if (m.kept) {
      EXPECT_EQ(found, (std::vector<int>{1, 5})) << "scan " << scan;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptRemoteTest, ::testing::ValuesIn(kKeptModes),
                         [](const auto& info) { return std::string(info.param.name); });

// The same on a kept connection alone.
class KeptPortTest : public KeptRemoteTest {};

TEST_P(KeptPortTest, AKeptConnectionHoldsTheServersPortUntilTheHostLetsItGo) {
  const KeptMode& m = GetParam();
  // A port of its own, whose keep the host sets.
  ASSERT_EQ(TQ37_SetPortDevice(5, lines->Url(m.accepter).c_str()), 0);
  ASSERT_EQ(TQ37_SetPortKeep(5, 30), 0);
  const size_t seen = lines->line(m.accepter).Received().size();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(KX_CheckSelf(5, kDevice), 0) << i;
  EXPECT_EQ(lines->line(m.accepter).Received().size(), seen + 20) << "each request once";
  {
    // Between calls the server's port is this process's: another client is
    // refused.
    OtherClient other(lines->port(m.accepter));
    EXPECT_FALSE(other.served());
  }
  ASSERT_EQ(TQ37_SetPortKeep(5, 0), 0);
  OtherClient other(lines->port(m.accepter));
  EXPECT_TRUE(other.served());
}

TEST_P(KeptPortTest, ThreadsOnOneKeptPortEachGetTheirOwnReply) {
  const KeptMode& m = GetParam();
  UseMode();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        uint8_t records[TQ37_RECORDS_MAX_BYTES];
        const int32_t result =
            t % 2 == 0 ? ReadDataFPC(3, kFFDevice, 0, records) : KX_CheckSelf(3, kDevice);
        if (result != 0) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << m.name;
}

TEST_P(KeptPortTest, AChildNeverUsesTheParentsKeptConnection) {
  UseMode();
  ASSERT_EQ(KX_CheckSelf(3, kDevice), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The parent's connection holds the server: the child's own is refused,
    // and the parent's is left as it was.
    const int32_t result = KX_CheckSelf(3, kDevice);
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    TQ37_LastCall(&record);
    const bool refused =
        result != 0 && std::string(record.error_text).find("already in use") != std::string::npos;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KX_CheckSelf(3, kDevice), 0) << i;
}

TEST_P(KeptPortTest, ACancelledCallerLeavesTheConnectionUsable) {
  UseMode();
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> started{false};
    pthread_t caller;
    auto loop = [](void* flag) -> void* {
      for (;;) {
        KX_CheckSelf(3, kDevice);
        static_cast<std::atomic<bool>*>(flag)->store(true);
        pthread_testcancel();
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&caller, nullptr, loop, &started), 0);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    pthread_cancel(caller);
    pthread_join(caller, nullptr);
    EXPECT_EQ(KX_CheckSelf(3, kDevice), 0) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptPortTest, ::testing::Values(kKeptModes[2], kKeptModes[3]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq37remote
