// The network kinds of link against scripted servers on the loopback
// address, for what a kept connection and the bounds of a call must stand:
// a server that never pauses, late replies, a busy server while other ports
// let theirs go, a reset in the middle of a header, words longer than the
// record keeps, a connection kept across calls, a server that restarts or
// vanishes between calls, idle closes and stale bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tq37.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "scripted_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tq37test::ScriptedServer;
using Step = ScriptedServer::Step;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPort = 11;
constexpr uint16_t kAddress = 7;
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;
constexpr uint8_t COM = 44;

Bytes Answer(uint8_t code, Bytes value) {
  Bytes bytes = {IAC, SB, COM, code};
  bytes.insert(bytes.end(), value.begin(), value.end());
  bytes.push_back(IAC);
  bytes.push_back(SE);
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

const Bytes kGreeting = {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 0, IAC, DO, 0, IAC, DO, COM};
const Bytes kPurgeRequest = {IAC, SB, COM, 12, 3, IAC, SE};
const Bytes kPurgeAnswer = Answer(112, {3});
const Bytes kAnswers = Join({Answer(101, {0, 0, 0x4B, 0}), Answer(102, {8}), Answer(103, {1}),
                             Answer(104, {1}), Answer(105, {1}), kPurgeAnswer});

// ReadChlFPC to kAddress, and its reply with a channel.
const Bytes kRequest = tq37sim::BuildFrame(kAddress, {0xF1});
Bytes ChannelReply(uint8_t channel) { return tq37sim::BuildFrame(kAddress, {0xF1, 1, channel}); }

// A connection's opening steps: nothing for raw TCP; for RFC 2217 the
// server's offer, then its answers once the client's settings are in.
std::vector<Step> Opening(bool rfc2217) {
  if (!rfc2217) return {};
  return {ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
          ScriptedServer::Send(kAnswers)};
}

// One call's turn on a connection kept since an earlier one: for RFC 2217
// the client's purge and its answer first.
std::vector<Step> Resumption(bool rfc2217) {
  if (!rfc2217) return {};
  return {ScriptedServer::Await(kPurgeRequest), ScriptedServer::Send(kPurgeAnswer)};
}

std::vector<Step> Steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Replies the request once it is in.
std::vector<Step> Serve(uint8_t channel, int delay_ms = 0) {
  return {ScriptedServer::Await(kRequest), ScriptedServer::Pause(delay_ms),
          ScriptedServer::Send(ChannelReply(channel))};
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t Count(const Bytes& haystack, const Bytes& needle) {
  size_t n = 0;
  for (auto at = haystack.begin();
       (at = std::search(at, haystack.end(), needle.begin(), needle.end())) != haystack.end();
       at += static_cast<long>(needle.size())) {
    ++n;
  }
  return n;
}

struct Mode {
  const char* name;
  const char* scheme;
  bool rfc2217;
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }
const Mode kModes[] = {{"raw", "tcp", false}, {"rfc2217", "rfc2217", true}};

class KeptLinkTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    TQ37_SetPortTimeout(kPort, 300);
  }
  void TearDown() override {
    TQ37_SetPortDevice(port_, nullptr);
    TQ37_SetPortTimeout(port_, 0);
    server_.Join();
  }
  bool rfc2217() const { return GetParam().rfc2217; }
  // Bytes as the server sends them: 0xFF doubled with RFC 2217.
  Bytes OnWire(const Bytes& data) const {
    Bytes out;
    for (uint8_t b : data) {
      out.push_back(b);
      if (rfc2217() && b == IAC) out.push_back(IAC);
    }
    return out;
  }
  void Use(const std::string& query = "") {
    ASSERT_EQ(TQ37_SetPortDevice(port_, (server_.Url(GetParam().scheme) + query).c_str()), 0);
  }
  static TQ37_CALL_RECORD LastCall() {
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    EXPECT_EQ(TQ37_LastCall(&record), 0);
    return record;
  }
  int32_t ReadChannel(uint8_t* channel) const { return ReadChlFPC(port_, kAddress, channel); }

  ScriptedServer server_;
  // The port of the test's calls: a test that calls TQ37_SetPortKeep has
  // one of its own, whose keep is the host's from then on.
  int32_t port_ = kPort;
};

TEST_P(KeptLinkTest, AServerThatNeverPausesHoldsACallNoLongerThanItsConnectionsBound) {
  // From the moment it takes the connection, and between two calls on a
  // kept one.
  for (const bool kept : {false, true}) {
    TQ37_SetPortDevice(kPort, nullptr);
    server_.Join();
    TQ37_SetPortTimeout(kPort, 300);
    if (kept) {
      Use("?keep=30");
      server_.Play(Steps({Opening(rfc2217()), Serve(3), {ScriptedServer::Flood(3000)}}));
      uint8_t channel = 0;
      ASSERT_EQ(ReadChannel(&channel), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      Use();
      server_.Play({ScriptedServer::Flood(3000)});
    }
    TQ37_SetPortTimeout(kPort, 200);
    const auto start = Clock::now();
    uint8_t channel = 0;
    const int32_t result = ReadChannel(&channel);
    const double ms = MillisecondsSince(start);
    // The connection's bound: the time-out, but at least a second.
    EXPECT_LT(ms, 1000 + 300) << kept;
    const TQ37_CALL_RECORD record = LastCall();
    // A raw connection may send its request at a moment when nothing is
    // waiting to be dropped: before a new connection's first bytes come, or
    // on a kept one when the flood's thread was held up on a loaded machine.
    // The flood is then the reply, and no header; the bound above holds all
    // the same.
    if (!rfc2217() && result == 8) continue;
    EXPECT_EQ(result, 1) << kept;
    EXPECT_EQ(record.request_length, 0u) << kept << " nothing sent";
    if (!rfc2217()) {
      EXPECT_STREQ(record.error_text, "the server sent without a pause for the whole time-out")
          << kept;
    }
  }
}

TEST_P(KeptLinkTest, ALateReplyIsNeverTakenForTheNextCallsReply) {
  // The device answers the first request 100 ms late, after the call gave
  // up at 40 ms; the server hands that reply on (raw TCP: to the next
  // connection as it is made, as ser2net does; RFC 2217: after the purge,
  // as a line does while the reply is still on its way; a kept connection:
  // as it comes). The next call, with the same request, must take its own.
  for (const bool kept : {false, true}) {
    const Bytes stale = ChannelReply(0x11);
    std::vector<Step> steps;
    if (kept) {
      steps = Steps({Opening(rfc2217()),
                     {ScriptedServer::Await(kRequest), ScriptedServer::Pause(100),
                      ScriptedServer::Send(stale)},
                     Resumption(rfc2217()),
                     Serve(0x22, 30),
                     {ScriptedServer::AwaitClose()}});
      server_.Play(steps);
    } else {
      // Two connections: the first gives up; the second gets the stale
      // reply first.
      server_.Play(Steps({Opening(rfc2217()),
                          {ScriptedServer::Await(kRequest), ScriptedServer::Pause(100),
                           ScriptedServer::Send(stale), ScriptedServer::Pause(20)}}),
                   1);
    }
    Use(kept ? "?keep=30" : "");
    TQ37_SetPortTimeout(kPort, 40);
    uint8_t channel = 0;
    EXPECT_NE(ReadChannel(&channel), 0) << kept;
    if (!kept) {
      server_.Join();
      server_.Play(Steps({Opening(rfc2217()),
                          {ScriptedServer::Pause(15), ScriptedServer::Send(stale)},
                          Serve(0x22, 30)}));
    }
    TQ37_SetPortTimeout(kPort, 300);
    channel = 0;
    EXPECT_EQ(ReadChannel(&channel), 0) << kept;
    EXPECT_EQ(channel, 0x22) << kept << ": the reply of the request given up on";
    TQ37_SetPortDevice(kPort, nullptr);
    server_.Join();
    EXPECT_TRUE(server_.Completed()) << kept;
  }
}

TEST_P(KeptLinkTest, ALateReplyIsAwaitedThroughTheCallsOfOtherRequests) {
  // ReadChlFPC gives up; KX_CheckSelf to the same device is answered at
  // once; the late channel comes after it, as the next ReadChlFPC begins.
  const Bytes check = tq37sim::BuildFrame(kAddress, {0xF8});
  Use("?keep=30");
  server_.Play(
      Steps({Opening(rfc2217()),
             {ScriptedServer::Await(kRequest)},
             Resumption(rfc2217()),
             {ScriptedServer::Await(check),
              ScriptedServer::Send(OnWire(tq37sim::BuildFrame(kAddress, {0xF8, 0x00, kAddress}))),
              ScriptedServer::Pause(60), ScriptedServer::Send(ChannelReply(0x11))},
             Resumption(rfc2217()),
             Serve(0x22),
             {ScriptedServer::AwaitClose()}}));
  TQ37_SetPortTimeout(kPort, 40);
  uint8_t channel = 0;
  EXPECT_NE(ReadChannel(&channel), 0);
  TQ37_SetPortTimeout(kPort, 300);
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 0);
  EXPECT_EQ(ReadChannel(&channel), 0);
  EXPECT_EQ(channel, 0x22) << "the reply of the request given up on";
  TQ37_SetPortDevice(kPort, nullptr);
  server_.Join();
  EXPECT_TRUE(server_.Completed());
}

TEST_P(KeptLinkTest, AConnectionIsKeptAcrossCallsAndEachRequestGoesOnce) {
  Use("?keep=30");
  std::vector<Step> steps = Opening(rfc2217());
  for (int i = 0; i < 5; ++i) {
    if (i != 0) steps = Steps({steps, Resumption(rfc2217())});
    steps = Steps({steps, Serve(static_cast<uint8_t>(i + 1))});
  }
  steps.push_back(ScriptedServer::AwaitClose());
  server_.Play(steps);
  for (int i = 0; i < 5; ++i) {
    uint8_t channel = 0;
    EXPECT_EQ(ReadChannel(&channel), 0) << i;
    EXPECT_EQ(channel, i + 1);
  }
  // A new device closes it.
  TQ37_SetPortDevice(kPort, nullptr);
  server_.Join();
  EXPECT_TRUE(server_.Completed());
  EXPECT_TRUE(server_.ClientClosed());
  EXPECT_EQ(server_.Accepted(), 1);
  EXPECT_EQ(Count(server_.Received(), kRequest), 5u);
}

TEST_P(KeptLinkTest, AServerRestartedBetweenCallsIsConnectedAgainOnceAndNothingIsRepeated) {
  Use("?keep=30");
  // The first connection serves one call and ends: the server restarted.
  server_.Play(Steps({Opening(rfc2217()), Serve(1), {ScriptedServer::Pause(20)}}));
  uint8_t channel = 0;
  ASSERT_EQ(ReadChannel(&channel), 0);
  server_.Join();
  server_.Play(Steps({Opening(rfc2217()), Serve(2), {ScriptedServer::AwaitClose()}}));
  EXPECT_EQ(ReadChannel(&channel), 0);
  EXPECT_EQ(channel, 2);
  TQ37_SetPortDevice(kPort, nullptr);
  server_.Join();
  EXPECT_TRUE(server_.Completed());
  EXPECT_EQ(Count(server_.Received(), kRequest), 1u);
  EXPECT_EQ(server_.Accepted(), 2);
}

TEST_P(KeptLinkTest, ARequestWrittenIsNeverSentAgainWhenTheConnectionEndsAfterIt) {
  Use("?keep=30");
  server_.Play(Steps({Opening(rfc2217()), {ScriptedServer::Await(kRequest)}}), 2);
  uint8_t channel = 0;
  EXPECT_EQ(ReadChannel(&channel), 8);
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_STREQ(record.error_text, "no reply: the server closed the connection");
  // Only the call's own connection: the server's second never came.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.Accepted(), 1);
  TQ37_SetPortDevice(kPort, nullptr);
  // The script waits for its second connection: let it have one.
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
  }
  server_.Join();
}

TEST_P(KeptLinkTest, AnIdleConnectionPastItsKeepIsClosedByTheNextCallWhichConnectsAnew) {
  port_ = kPort + 2 + (rfc2217() ? 1 : 0);
  TQ37_SetPortTimeout(port_, 300);
  Use("?keep=1");
  server_.Play(Steps({Opening(rfc2217()), Serve(1), {ScriptedServer::AwaitClose()}}));
  uint8_t channel = 0;
  ASSERT_EQ(ReadChannel(&channel), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Still open: the library has no thread to close it.
  EXPECT_FALSE(server_.ClientClosed());
  std::thread next([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadChannel(&channel), 0);
  });
  server_.Join();
  EXPECT_TRUE(server_.ClientClosed());
  server_.Play(Steps({Opening(rfc2217()), Serve(2), {ScriptedServer::AwaitClose()}}));
  next.join();
  EXPECT_EQ(channel, 2);
  // TQ37_SetPortKeep(port, 0) closes it, and the host's keep wins over the
  // URL's from then on.
  EXPECT_EQ(TQ37_SetPortKeep(port_, 0), 0);
  server_.Join();
  EXPECT_TRUE(server_.ClientClosed());
  EXPECT_EQ(server_.Accepted(), 2);
  server_.Play(Steps({Opening(rfc2217()), Serve(3), {ScriptedServer::AwaitClose()}}));
  EXPECT_EQ(ReadChannel(&channel), 0);
  server_.Join();
  EXPECT_TRUE(server_.ClientClosed()) << "a connection per call";
  for (const int32_t refused : {-1, 3601}) EXPECT_EQ(TQ37_SetPortKeep(port_, refused), 12);
}

TEST_P(KeptLinkTest, WhatTheServerSentBetweenCallsNeverReachesAReply) {
  Use("?keep=30");
  // Between the calls the server sends what looks like a reply, and noise.
  server_.Play(Steps({Opening(rfc2217()),
                      Serve(1),
                      {ScriptedServer::Pause(20), ScriptedServer::Send(ChannelReply(0x44)),
                       ScriptedServer::Send({0x00, 0xAA, 0x13})},
                      Resumption(rfc2217()),
                      Serve(2),
                      {ScriptedServer::AwaitClose()}}));
  uint8_t channel = 0;
  ASSERT_EQ(ReadChannel(&channel), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ReadChannel(&channel), 0);
  EXPECT_EQ(channel, 2);
  TQ37_SetPortDevice(kPort, nullptr);
  server_.Join();
  EXPECT_TRUE(server_.Completed());
}

TEST_P(KeptLinkTest, AServerThatResetsInsideTheHeaderIsNamed) {
  Use();
  const Bytes reply = ChannelReply(1);
  server_.Play(Steps({Opening(rfc2217()),
                      {ScriptedServer::Await(kRequest),
                       ScriptedServer::Send(Bytes(reply.begin(), reply.begin() + 5)),
                       ScriptedServer::Pause(20), ScriptedServer::Reset()}}));
  uint8_t channel = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadChannel(&channel), 8);
  EXPECT_LT(MillisecondsSince(start), 250) << "at once, not at the time-out";
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_SHORT_HEADER});
  EXPECT_STREQ(record.error_text,
               "the reply header was cut short: the server reset the connection");
}

TEST_P(KeptLinkTest, ABusyServerGivesOneAtOnceWhileOtherPortsLetTheirServersGo) {
  // Another port of the process calls another server back to back, letting
  // its connection go each time.
  ScriptedServer other;
  ASSERT_TRUE(other.ok());
  constexpr int kOtherCalls = 400;
  other.Play(Serve(9), kOtherCalls);
  ASSERT_EQ(TQ37_SetPortDevice(kPort + 1, other.Url("tcp").c_str()), 0);
  std::thread caller([&] {
    for (int i = 0; i < kOtherCalls; ++i) {
      uint8_t channel = 0;
      ReadChlFPC(kPort + 1, kAddress, &channel);
    }
  });
  // Busy three times, then slow: a call that tried again would meet it.
  const std::vector<Step> busy =
      Steps({rfc2217() ? std::vector<Step>{ScriptedServer::Send(kGreeting)} : std::vector<Step>{},
             {ScriptedServer::Send(Text("Port already in use\r\n")), ScriptedServer::Close()}});
  Use();
  TQ37_SetPortTimeout(kPort, 100);
  server_.Play(busy, 3);
  // While the other port's calls go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  uint8_t channel = 0;
  const int32_t result = ReadChannel(&channel);
  const double ms = MillisecondsSince(start);
  const int connections = server_.Accepted();
  caller.join();
  TQ37_SetPortDevice(kPort + 1, nullptr);
  // Let the script end.
  for (int i = server_.Accepted(); i < 3; ++i) ReadChannel(&channel);
  server_.Join();
  other.Join();
  // The server's refusal is known (RFC 2217) before anything is sent; in
  // raw TCP it is when it came with the connection, else it is the reply.
  EXPECT_TRUE(result == 1 || (!rfc2217() && result == 8)) << result;
  EXPECT_EQ(connections, 1) << "no other try: no call of this process let this server go";
  EXPECT_LT(ms, 4 * 100) << "within the bound";
}

TEST_P(KeptLinkTest, ServerWordsLongerThanTheRecordKeepsStillSayTheyAreBusy) {
  Use();
  const std::string motd(120, 'x');
  // Raw TCP: the words are there as the connection is made, and closed.
  server_.Play(
      Steps({rfc2217() ? std::vector<Step>{ScriptedServer::Send(kGreeting)} : std::vector<Step>{},
             {ScriptedServer::Send(Text(motd + "\r\nPort already in use\r\n")),
              ScriptedServer::Close()}}));
  uint8_t channel = 0;
  const int32_t result = ReadChannel(&channel);
  const TQ37_CALL_RECORD record = LastCall();
  // A new raw connection may send its request before the words come: they
  // are then the reply.
  if (!rfc2217() && result == 8) {
    EXPECT_EQ(std::string(record.error_text).rfind("the server sent text, not a reply: xxx", 0),
              0u);
    return;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BUSY}) << record.error_text;
  EXPECT_STREQ(record.step, rfc2217() ? "negotiate" : "connect");
  EXPECT_EQ(record.request_length, 0u);
}

TEST_P(KeptLinkTest, AServerGoneWithoutAWordIsFoundByKeepAliveBeforeTheNextRequest) {
  if (geteuid() != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs CAP_NET_ADMIN (CI=true)";
    GTEST_SKIP() << "a half-open connection needs CAP_NET_ADMIN (TCP_REPAIR)";
  }
  Use("?keep=60");
  server_.Play(Steps({Opening(rfc2217()), Serve(1), {ScriptedServer::Vanish()}}));
  uint8_t channel = 0;
  ASSERT_EQ(ReadChannel(&channel), 0);
  server_.Join();
  ASSERT_TRUE(server_.Completed()) << "TCP_REPAIR refused";
  // Keep-alive's first probe after 5 s idle finds the connection gone (on
  // the loopback address the stack answers the probe with a reset; a peer
  // that is gone altogether answers none of three, a second apart).
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  server_.Play(Steps({Opening(rfc2217()), Serve(2), {ScriptedServer::AwaitClose()}}));
  EXPECT_EQ(ReadChannel(&channel), 0);
  EXPECT_EQ(channel, 2);
  TQ37_SetPortDevice(kPort, nullptr);
  server_.Join();
  EXPECT_EQ(Count(server_.Received(), kRequest), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptLinkTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
