// The network kinds of link through the exports, against servers that play
// scripts on the loopback address: what ser2net cannot be made to do
// (answers out of order, a notification inside a reply, a refusal of
// COM-PORT-OPTION, an answer other than asked, 0xFF split across reads), and
// what each failure leaves in the record of the call.
#include <gtest/gtest.h>
#include <tq37.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame.h"
#include "scripted_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tq37test::ScriptedServer;
using Step = ScriptedServer::Step;

// Runs KX_CheckSelf against a scripted loopback server, then compares the result, the bytes the
// server received and the record from TQ37_LastCall. A test names the server with Use, starts a
// script with Play, makes the call, and waits in Join before it looks at what the server saw. With
// the rfc2217 scheme the client first negotiates and sets the line, and 0xFF travels doubled; with
// tcp the request goes out at once and unchanged. The last two tests need no script, as their
// calls fail before a connection exists.
constexpr int32_t kPort = 9;
// Telnet's command bytes: IAC starts a command, and IAC SB up to IAC SE encloses an option's data.
// WILL and WONT speak of the sender's own side, DO and DONT of the other side.
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr uint8_t COM = 44;

// Doubles each 0xFF so that telnet does not read it as the start of a command: 0x12 0xFF becomes
// 0x12 0xFF 0xFF.
Bytes Escaped(const Bytes& data) {
  Bytes out;
  for (uint8_t b : data) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  return out;
}

// Only the value is escaped; the IAC bytes of the framing must stay single. Answer(105, {1}) gives
// FF FA 2C 69 01 FF F0, seven bytes.
Bytes Answer(uint8_t code, Bytes value) {
  Bytes bytes = {IAC, SB, COM, code};
  const Bytes escaped = Escaped(value);
  bytes.insert(bytes.end(), escaped.begin(), escaped.end());
  bytes.push_back(IAC);
  bytes.push_back(SE);
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What ser2net sends on a new connection.
const Bytes kGreeting = {IAC, WILL, 3,  IAC, DO,  3,    IAC, WILL, 1,  IAC, DONT,
                         1,   IAC,  DO, 0,   IAC, WILL, 0,   IAC,  DO, COM};
// The client's last setting: the purge. Once it is in, the client has sent
// all it will before the request.
const Bytes kPurgeRequest = {IAC, SB, COM, 12, 3, IAC, SE};
// Each code is the client's own plus 100, so 112 answers the purge's 12. The baud rate is four
// bytes, high byte first: 0x00004B00 is 19200.
const Bytes kAnswers = Join({Answer(101, {0, 0, 0x4B, 0}), Answer(102, {8}), Answer(103, {1}),
                             Answer(104, {1}), Answer(105, {1}), Answer(112, {3})});
// The answer to 102 must stay last and seven bytes long, because a test cuts it off with end() - 7
// to send it late.
const Bytes kAnswersOutOfOrder =
    Join({Answer(112, {3}), Answer(105, {1}), Answer(104, {1}), Answer(101, {0, 0, 0x4B, 0}),
          Answer(103, {1}), Answer(102, {8})});
const Bytes kNotify = Answer(107, {0x30});

// KX_CheckSelf to 0x12FF: 0xFF in the request, and in the reply.
constexpr uint16_t kAddress = 0x12FF;
const Bytes kRequest = tq37sim::BuildFrame(kAddress, {0xF8});
// The reply repeats the request's 0xF8 and then gives the address, high byte first: 0x12 0xFF for
// 0x12FF.
const Bytes kReply = tq37sim::BuildFrame(kAddress, {0xF8, 0x12, 0xFF});

class RemoteLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
    // listening server.
    ASSERT_TRUE(server_.ok());
    // Longer than the short pauses in the scripts that should pass, and longer than the 300 ms
    // limit in the test of a server that closes, so waiting out the time-out there would fail it.
    TQ37_SetPortTimeout(kPort, 400);
  }
  void TearDown() override {
    // Waits for the script to end before the port's settings are put back. These live in the
    // library, not in the fixture, and would otherwise reach the next test.
    server_.Join();
    TQ37_SetPortDevice(kPort, nullptr);
    TQ37_SetPortTimeout(kPort, 0);
  }
  void Use(const char* scheme) {
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(TQ37_SetPortDevice(kPort, server_.Url(scheme).c_str()), 0);
  }
  static TQ37_CALL_RECORD LastCall() {
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    // EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(TQ37_LastCall(&record), 0);
    return record;
  }
  // Whether the client sent the request frame (escaped as given).
  bool RequestSent(const Bytes& request) {
    const Bytes received = server_.Received();
    // Looks anywhere in the stream, since under rfc2217 the negotiation comes before the request.
    return std::search(received.begin(), received.end(), request.begin(), request.end()) !=
           received.end();
  }

  ScriptedServer server_;
};

struct PassCase {
  const char* name;
  std::vector<Step> steps;
};

// Joins step lists written out by hand with the lists that Dribble returns.
std::vector<Step> Steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(RemoteLinkTest, Rfc2217RepliesPassHoweverTheServerOrdersAndSplitsItsBytes) {
  const Bytes escaped_reply = Escaped(kReply);
  // The reply cut in two with a notification between, and split inside a
  // doubled 0xFF.
  const size_t middle = 5;
  // Index of the first byte of the doubled 0xFF. Cutting at ff + 1 puts one 0xFF at the end of a
  // send and its twin at the start of the next, so a client that decoded each read by itself would
  // take the pair apart.
  const size_t ff = static_cast<size_t>(std::find(escaped_reply.begin(), escaped_reply.end(), IAC) -
                                        escaped_reply.begin());
  // In every script the answers wait for the purge and the reply waits for the escaped request. In
  // the second case one answer is held back for 20 ms after the stray line bytes, so those bytes
  // arrive while the negotiation is still open and must not turn up in the reply.
  const PassCase cases[] = {
      {"answers in order",
       Steps({{ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
               ScriptedServer::Send(kAnswers), ScriptedServer::Await(Escaped(kRequest)),
               ScriptedServer::Send(escaped_reply)}})},
      {"answers out of order, with notifications and a banner before them",
       Steps({{ScriptedServer::Send(
                   Join({kNotify, {'w', 'e', 'l', 'c', 'o', 'm', 'e', '\r', '\n'}, kGreeting})),
               ScriptedServer::Await(kPurgeRequest),
               // Line bytes from before the purge among the answers: dropped.
               ScriptedServer::Send(
                   Join({Bytes(kAnswersOutOfOrder.begin(), kAnswersOutOfOrder.end() - 7),
                         {0xAA, 0x00, 0x01, 0x10}})),
               ScriptedServer::Pause(20),
               ScriptedServer::Send(Bytes(kAnswersOutOfOrder.end() - 7, kAnswersOutOfOrder.end())),
               ScriptedServer::Await(Escaped(kRequest)), ScriptedServer::Send(escaped_reply)}})},
      {"a notification inside the reply",
       Steps({{ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
               ScriptedServer::Send(kAnswers), ScriptedServer::Await(Escaped(kRequest)),
               ScriptedServer::Send(Bytes(escaped_reply.begin(), escaped_reply.begin() + middle)),
               ScriptedServer::Pause(10), ScriptedServer::Send(kNotify), ScriptedServer::Pause(10),
               ScriptedServer::Send(Bytes(escaped_reply.begin() + middle, escaped_reply.end()))}})},
      {"0xFF split across reads",
       Steps({{ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
               ScriptedServer::Send(kAnswers), ScriptedServer::Await(Escaped(kRequest)),
               ScriptedServer::Send(Bytes(escaped_reply.begin(), escaped_reply.begin() + ff + 1)),
               ScriptedServer::Pause(20),
               ScriptedServer::Send(Bytes(escaped_reply.begin() + ff + 1, escaped_reply.end()))}})},
      {"every byte on its own",
       Steps({{ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest)},
              ScriptedServer::Dribble(kAnswersOutOfOrder, 0),
              {ScriptedServer::Await(Escaped(kRequest))},
              ScriptedServer::Dribble(escaped_reply, 1)})},
  };
  for (const PassCase& c : cases) {
    Use("rfc2217");
    server_.Play(c.steps);
    EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 0) << c.name;
    server_.Join();
    EXPECT_TRUE(server_.Completed()) << c.name;
    const TQ37_CALL_RECORD record = LastCall();
    // Compared with the unescaped frame, so a notification or a doubled byte left in the reply
    // would fail here.
    EXPECT_EQ(Bytes(record.reply, record.reply + record.reply_length), kReply) << c.name;
    // The request's 0xFF goes doubled on the connection, single in the record.
    EXPECT_EQ(Bytes(record.request, record.request + record.request_length), kRequest) << c.name;
  }
}

TEST_F(RemoteLinkTest, Rfc2217AnswersTheServersOtherRequests) {
  Use("rfc2217");
  // Option 24 is one the client does not take up, so it must say WONT. The script waits for that
  // before it sends any answers, so a client that ignored the request would stall.
  server_.Play({ScriptedServer::Send(Join({kGreeting, {IAC, DO, 24}})),
                ScriptedServer::Await({IAC, WONT, 24}), ScriptedServer::Await(kPurgeRequest),
                ScriptedServer::Send(kAnswers), ScriptedServer::Await(Escaped(kRequest)),
                ScriptedServer::Send(Escaped(kReply))});
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 0);
  server_.Join();
  EXPECT_TRUE(server_.Completed());
  // SGA both ways accepted, ECHO refused.
  const Bytes received = server_.Received();
  // Each answer is looked for on its own, as their order is not part of the check.
  for (const Bytes& said :
       {Bytes{IAC, DO, 3}, Bytes{IAC, WILL, 3}, Bytes{IAC, DONT, 1}, Bytes{IAC, WILL, COM}}) {
    EXPECT_NE(std::search(received.begin(), received.end(), said.begin(), said.end()),
              received.end());
  }
}

struct RefusalCase {
  const char* name;
  std::vector<Step> steps;
  uint32_t fault;
  const char* error_text;  // its beginning
  int connections = 1;
};

TEST_F(RemoteLinkTest, Rfc2217GivesOneWithNothingSentWhenTheServerRefusesOrAnswersOtherwise) {
  // 0x2580 is 9600, where 19200 was asked for; the purge's answer is sent ahead of it, so the
  // mismatch must be found out of order too. The pauses of 1200 ms outlast the second allowed for
  // negotiation, so the client has to give up by itself. The error text names what was left
  // unanswered: the option when the server is silent, or the baud rate when only the settings go
  // unanswered.
  const RefusalCase cases[] = {
      {"WONT COM-PORT-OPTION",
       {ScriptedServer::Send({IAC, WONT, COM}), ScriptedServer::Pause(50)},
       TQ37_FAULT_SYSTEM,
       "COM-PORT-OPTION: refused by the server"},
      {"DONT COM-PORT-OPTION",
       {ScriptedServer::Send({IAC, DONT, COM}), ScriptedServer::Pause(50)},
       TQ37_FAULT_SYSTEM,
       "COM-PORT-OPTION: refused by the server"},
      {"another baud rate",
       {ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
        ScriptedServer::Send(Join({Answer(112, {3}), Answer(101, {0, 0, 0x25, 0x80})})),
        ScriptedServer::Pause(50)},
       TQ37_FAULT_SYSTEM,
       "SET-BAUDRATE: the server set 9600 baud"},
      {"DTR left on",
       {ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
        ScriptedServer::Send(Answer(105, {7})), ScriptedServer::Pause(50)},
       TQ37_FAULT_SYSTEM,
       "SET-CONTROL: the server did not clear DTR"},
      {"a port in use, in text, then closed",
       {ScriptedServer::Send(
            Join({kGreeting, {'P', 'o', 'r', 't', ' ', 'a', 'l', 'r', 'e',  'a', 'd',
                              'y', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'}})),
        ScriptedServer::Close()},
       TQ37_FAULT_BUSY,
       "Port already in use"},
      {"closed without a word",
       {ScriptedServer::Send(kGreeting), ScriptedServer::Close()},
       TQ37_FAULT_SYSTEM,
       "the server closed the connection"},
      {"no answers at all",
       {ScriptedServer::Send(kGreeting), ScriptedServer::Await(kPurgeRequest),
        ScriptedServer::Pause(1200)},
       TQ37_FAULT_SYSTEM,
       "SET-BAUDRATE: no answer within the time-out"},
      {"silent from the start",
       {ScriptedServer::Pause(1200)},
       TQ37_FAULT_SYSTEM,
       "COM-PORT-OPTION: no answer within the time-out"},
  };
  for (const RefusalCase& c : cases) {
    Use("rfc2217");
    server_.Play(c.steps, c.connections);
    const auto start = std::chrono::steady_clock::now();
    // 1 means that the port could not be used; a request that was sent but got no valid reply
    // gives 7, as in the raw TCP tests below.
    EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 1) << c.name;
    // Taken before Join, because the script may still be in its pause after the call has returned.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    server_.Join();
    EXPECT_FALSE(RequestSent(Escaped(kRequest))) << c.name;
    const TQ37_CALL_RECORD record = LastCall();
    EXPECT_STREQ(record.step, "negotiate") << c.name;
    EXPECT_EQ(record.fault, c.fault) << c.name;
    EXPECT_EQ(std::string(record.error_text).rfind(c.error_text, 0), 0u)
        << c.name << ": " << record.error_text;
    // Empty even with TQ37_FAULT_SYSTEM: the server's behaviour ended the call, not a failed
    // system call. A refused connection, by contrast, names "connect".
    EXPECT_STREQ(record.os_call, "") << c.name;
    EXPECT_EQ(record.request_length, 0u) << c.name;
    // Connect and negotiation within their own bound, a second at least,
    // however the server stalls.
    EXPECT_LT(ms, 1000 + 200) << c.name;
  }
}

TEST_F(RemoteLinkTest, RawTcpSendsAndTakesTheBytesAsTheyAre) {
  Use("tcp");
  // 0xFF single both ways, and bytes that would be telnet commands are data.
  const Bytes reply = tq37sim::BuildFrame(kAddress, {0xF8, 0x12, 0xFF});
  server_.Play({ScriptedServer::Await(kRequest), ScriptedServer::Send(reply)});
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 0);
  server_.Join();
  // Equality, not a search: a telnet command before or after the frame would fail it.
  EXPECT_EQ(server_.Received(), kRequest);
}

TEST_F(RemoteLinkTest, RawTcpNamesTheServersTextThatCameForAReply) {
  Use("tcp");
  const std::string banner = "Port already in use\r\n";
  // The text is sent only after the request has arrived, so the call is past connecting and ends
  // with 7 at the header, not with 1 as a refusal.
  server_.Play({ScriptedServer::Await(kRequest),
                ScriptedServer::Send(Bytes(banner.begin(), banner.end())),
                ScriptedServer::Close()});
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 7);
  server_.Join();
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_STREQ(record.step, "read header");
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_BAD_HEADER});
  // The closing "\r\n" of the banner is left out of the error text.
  EXPECT_STREQ(record.error_text, "the server sent text, not a reply: Port already in use");
}

TEST_F(RemoteLinkTest, ARawServerThatClosesWithoutAReplyEndsTheCallAtOnce) {
  Use("tcp");
  server_.Play({ScriptedServer::Await(kRequest), ScriptedServer::Close()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 7);
  // Below the 400 ms time-out of SetUp, so a client that kept waiting after the close would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  server_.Join();
  const TQ37_CALL_RECORD record = LastCall();
  // No bytes came at all, which is a different fault from the bad header that the text gives in
  // the test above.
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_NO_REPLY});
  EXPECT_STREQ(record.error_text, "no reply: the server closed the connection");
}

TEST_F(RemoteLinkTest, ARefusedConnectionIsTheConnectStepsAndSendsNothing) {
  // A port nobody listens on: this server's, once it is gone.
  std::string url;
  {
    // Lives only in this block, so its port is free again before the call. The URL is kept in a
    // string that outlasts it, and server_ still holds a port of its own.
    ScriptedServer gone;
    url = gone.Url("rfc2217");
  }
  ASSERT_EQ(TQ37_SetPortDevice(kPort, url.c_str()), 0);
  EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 1);
  const TQ37_CALL_RECORD record = LastCall();
  EXPECT_STREQ(record.step, "connect");
  EXPECT_STREQ(record.os_call, "connect");
  EXPECT_EQ(record.os_error, ECONNREFUSED);
  EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_SYSTEM});
  EXPECT_STREQ(record.device, url.c_str());
}

TEST_F(RemoteLinkTest, AUrlThatNamesNothingIsASettingAndNothingIsOpened) {
  // One fault in each: an unknown scheme, a host given by name instead of by address, and a
  // missing port number.
  for (const char* device : {"ftp://10.0.0.7:1", "rfc2217://plc.example:4001", "tcp://10.0.0.7"}) {
    // Setting the device succeeds even with a bad URL; the URL is judged when a call uses it.
    ASSERT_EQ(TQ37_SetPortDevice(kPort, device), 0);
    EXPECT_EQ(KX_CheckSelf(kPort, kAddress), 1) << device;
    EXPECT_EQ(KX_GetRecord(kPort, kAddress), -1) << device;
    // Belongs to KX_GetRecord, the later of the two calls, which reports the same failure as -1
    // where KX_CheckSelf gives 1.
    const TQ37_CALL_RECORD record = LastCall();
    EXPECT_STREQ(record.step, "settings") << device;
    EXPECT_EQ(record.fault, uint32_t{TQ37_FAULT_SETTING}) << device;
    EXPECT_EQ(std::string(record.error_text).rfind("URL: ", 0), 0u) << record.error_text;
    EXPECT_STREQ(record.device, device);
  }
}

}  // namespace
