// The library against ser2net, the real serial device server, in raw TCP
// mode and with RFC 2217: every family of commands, 0xFF both ways, a silent
// device, a busy port and a device that another accepter holds, a device
// that is gone, a banner, back-to-back calls, and threads on one remote port
// and on several.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "call_table.h"
#include "ser2net_fixture.h"

namespace tq37remote {
namespace {

using tq37sim::Bytes;

double Milliseconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Mode {
  const char* name;
  Accepter accepter;
  // On one line: the accepter a call uses, and another that holds the line.
  Accepter shared, other_accepter;
  Accepter banner, gone, second;
  bool rfc2217;
};

const Mode kModes[] = {
    {"raw", kRaw, kRawShared, kRfc2217Shared, kRawBanner, kRawGone, kRawSecond, false},
    {"rfc2217", kRfc2217, kRfc2217Shared, kRawShared, kRfc2217Banner, kRfc2217Gone, kRfc2217Second,
     true},
};

class RemoteModeTest : public RemoteTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(RemoteModeTest, EveryCommandPasses) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  for (const tq37rel::ExportInfo& e : tq37rel::kExports) {
    tq37rel::CallerBuffer buffer;
    buffer.PrepareFor(e);
    const int32_t result = tq37rel::Call(e, 3, kDevice, tq37rel::AcceptedValue(e), &buffer);
    EXPECT_TRUE(tq37rel::Succeeded(e, result)) << e.name << " gave " << result;
  }
  // What the commands set is what the device now holds.
  uint8_t channel = 0;
  EXPECT_EQ(SetChlFPC(3, kDevice, 77), 0);
  EXPECT_EQ(ReadChlFPC(3, kDevice, &channel), 0);
  EXPECT_EQ(channel, 77);
}

TEST_P(RemoteModeTest, FFGoesBothWaysUnchanged) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  EXPECT_EQ(KX_CheckSelf(3, kFFDevice), 0);
  TQ37_CALL_RECORD record = LastCall();
  EXPECT_EQ(record.request[2], 0xFF);
  EXPECT_EQ(record.reply[9], 0x12);
  EXPECT_EQ(record.reply[10], 0xFF);
  // 127 records full of 0xFF: a 517-byte reply.
  uint8_t records[TQ37_RECORDS_MAX_BYTES];
  ASSERT_EQ(ReadDataFPC(3, kFFDevice, 0, records), 0);
  record = LastCall();
  EXPECT_EQ(record.reply_length, 517u);
  EXPECT_EQ(records[0], 127);
  const std::string text(reinterpret_cast<char*>(records) + 1, 8 * 127);
  EXPECT_EQ(text.substr(0, 16), "FF00FFFFFF01FFFE");
  EXPECT_EQ(text.substr(8 * 126), "FF7EFF81");
}

TEST_P(RemoteModeTest, ASilentDeviceCostsOneTimeOut) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  TQ37_SetPortTimeout(3, 300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KX_CheckSelf(3, kNobody), 7);
  const double ms = Milliseconds(start);
  EXPECT_GE(ms, 295);
  EXPECT_LT(ms, 300 + 250);  // the connection and negotiation, then one time-out
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_NO_REPLY});
  EXPECT_STREQ(record.error_text, "no reply within the time-out");
}

TEST_P(RemoteModeTest, ABusyPortIsNamed) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  OtherClient other(lines->port(m.accepter));
  ASSERT_TRUE(other.served());
  const size_t seen = lines->line(m.accepter).Received().size();
  const int32_t result = KX_CheckSelf(3, kDevice);
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_EQ(lines->line(m.accepter).Received().size(), seen) << "nothing reached the device";
  if (m.rfc2217) {
    // Known before anything was sent.
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(record.step, "negotiate");
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BUSY});
    EXPECT_STREQ(record.error_text, "Port already in use");
    EXPECT_EQ(record.request_length, 0u);
  } else if (result == 1) {
    // The server's words were there as the connection was made, before the
    // request: it is known at once.
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BUSY});
    EXPECT_STREQ(record.error_text, "Port already in use");
    EXPECT_EQ(record.request_length, 0u);
  } else {
    // The request has left before the server's words come.
    EXPECT_EQ(result, 7);
    EXPECT_STREQ(record.error_text, "the server sent text, not a reply: Port already in use");
  }
}

TEST_P(RemoteModeTest, ADeviceThatAnotherAccepterHoldsIsNamed) {
  const Mode& m = GetParam();
  Use(3, m.shared);
  OtherClient other(lines->port(m.other_accepter));
  ASSERT_TRUE(other.served());
  const int32_t result = KX_CheckSelf(3, kDevice);
  const TQ37_CALL_RECORD record = LastCall();
  if (m.rfc2217) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BUSY});
    EXPECT_STREQ(record.error_text, "Port's device already in use");
    EXPECT_EQ(record.request_length, 0u);
  } else if (result == 1) {
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BUSY});
    EXPECT_STREQ(record.error_text, "Port's device already in use");
  } else {
    EXPECT_EQ(result, 7);
    EXPECT_STREQ(record.error_text,
                 "the server sent text, not a reply: Port's device already in use");
  }
}

TEST_P(RemoteModeTest, ADeviceThatIsGoneIsNamed) {
  const Mode& m = GetParam();
  Use(3, m.gone);
  const int32_t result = KX_CheckSelf(3, kDevice);
  const TQ37_CALL_RECORD record = LastCall();
  const std::string text = record.error_text;
  if (m.rfc2217) {
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(record.step, "negotiate");
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_SYSTEM});
    EXPECT_EQ(text.rfind("Device open failure", 0), 0u) << text;
  } else if (result == 1) {
    EXPECT_EQ(text.rfind("Device open failure", 0), 0u) << text;
  } else {
    EXPECT_EQ(result, 7);
    EXPECT_EQ(text.rfind("the server sent text, not a reply: Device open failure", 0), 0u) << text;
  }
}

TEST_P(RemoteModeTest, BackToBackCallsEachPass) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kCalls = 40;
  int passed = 0;
  for (int i = 0; i < kCalls; ++i) passed += KX_CheckSelf(3, kDevice) == 0;
  EXPECT_EQ(passed, kCalls);
  // ser2net takes the next connection about 10 ms after a close; the call
  // waits for it within its time-out, never in a sleep of its own.
  std::printf("%s: %d back-to-back calls, %.1f ms each\n", m.name, kCalls,
              Milliseconds(start) / kCalls);
}

TEST_P(RemoteModeTest, ThreadsOnOneRemotePortAndOnSeveral) {
  const Mode& m = GetParam();
  Use(3, m.accepter);
  Use(4, m.second);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const int32_t port = t % 2 == 0 ? 3 : 4;
      for (int i = 0; i < 8; ++i) {
        uint8_t records[TQ37_RECORDS_MAX_BYTES];
        const int32_t result =
            t % 3 == 0 ? ReadDataFPC(port, kFFDevice, 0, records) : KX_CheckSelf(port, kDevice);
        if (result != 0) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTest, WithRfc2217ABannerIsDropped) {
  Use(3, kRfc2217Banner);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(KX_CheckSelf(3, kDevice), 0);
}

TEST_F(RemoteTest, InRawModeABannerFailsTheCallWithItsText) {
  // The banner comes as the server takes the connection, after this end has
  // connected: the reply read meets it first. Once in a while, under load,
  // the server is still closing the last connection as the next arrives, and
  // refuses it in text too.
  Use(3, kRawBanner);
  int failed_with_the_banner = 0;
  for (int i = 0; i < 5; ++i) {
    const int32_t result = KX_CheckSelf(3, kDevice);
    const TQ37_CALL_RECORD record = LastCall();
    const std::string text = record.error_text;
    if (text == "the server sent text, not a reply: tq37 test line C") {
      EXPECT_EQ(result, 7);
      ++failed_with_the_banner;
    } else if (result != 0) {
      EXPECT_NE(text.find("Port already in use"), std::string::npos) << result << " " << text;
    }
  }
  EXPECT_GT(failed_with_the_banner, 0);
}

TEST_F(RemoteTest, TwoPortNumbersOfOneServerQueueAsOne) {
  // Both name the same RFC 2217 port: a call that finds it busy because the
  // other port number's call holds it waits for that call, and passes.
  Use(3, kRfc2217);
  Use(4, kRfc2217);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int32_t port : {3, 4, 3, 4}) {
    threads.emplace_back([&, port] {
      for (int i = 0; i < 10; ++i) {
        if (KX_CheckSelf(port, kDevice) != 0) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(RemoteTest, TheTraceLineNamesTheServersReason) {
  const std::string trace = ::testing::TempDir() + "/tq37_remote_trace_" + std::to_string(getpid());
  ASSERT_EQ(KX_DebugStart(trace.c_str()), 1);
  Use(3, kRfc2217);
  {
    OtherClient other(lines->port(kRfc2217));
    ASSERT_TRUE(other.served());
    EXPECT_EQ(KX_CheckSelf(3, kDevice), 1);
  }
  ASSERT_EQ(TQ37_SetPortDevice(3, "rfc2217://127.0.0.1"), 0);
  EXPECT_EQ(KX_CheckSelf(3, kDevice), 1);
  KX_DebugEnd();
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(trace.c_str());
  EXPECT_NE(text.str().find(" COM3 to 0005 port not opened (server: Port already in use) "
                            "result 1\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(" COM3 to 0005 port not opened (URL: no port after the host "
                            "(HOST:PORT)) result 1\n"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace tq37remote
