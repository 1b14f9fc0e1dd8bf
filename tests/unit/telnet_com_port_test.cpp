// The client's side of Telnet with COM-PORT-OPTION, on bytes alone: what it
// sends, which answers make it ready, what it refuses, what is data.
#include "link/telnet_com_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tq37::ComPortSession;

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr uint8_t COM = 44;

// Also builds the client's own commands, which share the frame and differ only in having codes
// below 100. A 0xFF in the value is doubled: Answer(101, {0, 0, 0xFF, 0}) gives FF FA 2C 65 00 00
// FF FF 00 FF F0.
Bytes Answer(uint8_t code, Bytes value) {
  Bytes bytes = {IAC, SB, COM, code};
  for (uint8_t b : value) {
    bytes.push_back(b);
    if (b == IAC) bytes.push_back(IAC);
  }
  bytes.push_back(IAC);
  bytes.push_back(SE);
  return bytes;
}

// The server's consent to the option. These constants have to stay above the case tables, which
// are built from them when the program starts, in the order of definition.
const Bytes kDoComPort = {IAC, DO, COM};
// 19200 baud as four bytes, most significant first: 0x4B00 is 75 * 256.
const Bytes kBaud = Answer(101, {0x00, 0x00, 0x4B, 0x00});
const Bytes kDataSize = Answer(102, {8});
const Bytes kParity = Answer(103, {1});
const Bytes kStopSize = Answer(104, {1});
// Code 105 answers three different requests, for flow control, DTR and RTS, so the value decides
// which one is meant. Value 1 is the one that is awaited.
const Bytes kFlow = Answer(105, {1});
const Bytes kPurge = Answer(112, {3});
// This and kNotifyLine come unasked and must neither count as answers nor come out as data.
const Bytes kNotifyModem = Answer(107, {0x30});
const Bytes kNotifyLine = Answer(106, {0x60});

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds bytes in pieces of piece bytes; the data that came out.
Bytes Feed(ComPortSession& session, Bytes bytes, size_t piece = 0) {
  // Zero stands for the whole stream in one piece. With an empty stream piece stays 0, but the
  // loop below does not run at all.
  if (piece == 0) piece = bytes.size();
  Bytes data;
  // The last piece may be shorter: 10 bytes in pieces of 4 go in as 4, 4 and 2.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    Bytes chunk(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece));
    // Take works in place: it moves the data to the front of the buffer it is given and returns
    // how many bytes that is. Each piece is therefore a copy, of which only the first n bytes are
    // used afterwards.
    const uint32_t n = session.Take(chunk.data(), static_cast<uint32_t>(chunk.size()));
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  return data;
}

TEST(ComPortSessionTest, TheGreetingOffersBinaryAndComPortAndTheSettingsAskForTheLine) {
  ComPortSession session;
  uint8_t out[ComPortSession::kSettingsBytes];
  const uint32_t greeting = session.Greeting(out);
  EXPECT_EQ(Bytes(out, out + greeting), (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, COM}));
  const uint32_t settings = session.Settings(out);
  // Control goes out three times: 1 for no flow control, 8 to clear DTR and 11 to clear RTS. The
  // purge is last, so line bytes from before the settings are thrown away. In all it is 59 bytes:
  // 10 for the baud rate and 7 for each of the seven others.
  EXPECT_EQ(Bytes(out, out + settings), Join({Answer(1, {0x00, 0x00, 0x4B, 0x00}), Answer(2, {8}),
                                              Answer(3, {1}), Answer(4, {1}), Answer(5, {1}),
                                              Answer(5, {8}), Answer(5, {11}), Answer(12, {3})}));
  EXPECT_LE(settings, ComPortSession::kSettingsBytes);
}

// A stream, how it is cut up, and what must hold after it. A stream that leaves the session not
// ready is still no failure; the session is only waiting.
struct ReadyCase {
  const char* name;
  Bytes stream;
  size_t piece;  // 0: all at once
  bool ready;
  Bytes data;  // what came out as data
};

// clang-format off
const ReadyCase kReadyCases[] = {
    {"answers in order", Join({kDoComPort, kBaud, kDataSize, kParity, kStopSize, kFlow, kPurge}), 0, true, {}},
    {"answers out of order", Join({kDoComPort, kPurge, kFlow, kStopSize, kBaud, kParity, kDataSize}), 0, true, {}},
    {"a byte at a time", Join({kDoComPort, kPurge, kFlow, kStopSize, kBaud, kParity, kDataSize}), 1, true, {}},
    {"notifications between the answers", Join({kNotifyModem, kDoComPort, kBaud, kNotifyLine, kDataSize, kParity, kStopSize, kFlow, kPurge}), 0, true, {}},
    {"DTR and RTS answers are checked, not awaited", Join({kDoComPort, kBaud, kDataSize, kParity, kStopSize, kFlow, Answer(105, {8}), Answer(105, {11}), kPurge}), 0, true, {}},
    {"a banner among the answers is data", Join({kDoComPort, kPurge, {'h', 'i', '\r', '\n'}, kBaud, kDataSize, kParity, kStopSize, kFlow}), 0, true, {'h', 'i', '\r', '\n'}},
    {"one answer missing", Join({kDoComPort, kBaud, kDataSize, kParity, kStopSize, kPurge}), 0, false, {}},
    {"answers before COM-PORT-OPTION was agreed to", Join({kBaud, kDataSize, kParity, kStopSize, kFlow, kPurge}), 0, false, {}},
};
// clang-format on

TEST(ComPortSessionTest, ReadyOnceEveryAwaitedAnswerIsInWhateverTheirOrder) {
  for (const ReadyCase& c : kReadyCases) {
    ComPortSession session;
    uint8_t out[ComPortSession::kSettingsBytes];
    // The bytes written are not looked at here, but the greeting comes before any input, as it
    // would on a connection.
    session.Greeting(out);
    EXPECT_EQ(Feed(session, c.stream, c.piece), c.data) << c.name;
    EXPECT_EQ(session.Ready(), c.ready) << c.name;
    // Checked for the cases that are not ready too: a missing answer leaves FailedName null, and
    // giving up on it is left to the caller.
    EXPECT_EQ(session.FailedName(), nullptr) << c.name;
  }
}

// The stream holds only what goes wrong; the test itself adds the correct answers after it. Both
// texts are compared whole.
struct FailCase {
  const char* name;
  Bytes stream;
  const char* failed;
  const char* reason;
};

// clang-format off
const FailCase kFailCases[] = {
    {"DONT COM-PORT-OPTION", {IAC, DONT, COM}, "COM-PORT-OPTION", "refused by the server"},
    {"WONT COM-PORT-OPTION", {IAC, WONT, COM}, "COM-PORT-OPTION", "refused by the server"},
    {"DONT BINARY", Join({kDoComPort, {IAC, DONT, 0}}), "BINARY", "refused by the server: 8-bit data would not pass"},
    {"another baud rate", Join({kDoComPort, Answer(101, {0x00, 0x00, 0x25, 0x80})}), "SET-BAUDRATE", "the server set 9600 baud"},
    {"a baud rate with 0xFF in it", Join({kDoComPort, Answer(101, {0x00, 0x00, 0xFF, 0x00})}), "SET-BAUDRATE", "the server set 65280 baud"},
    {"7 data bits", Join({kDoComPort, Answer(102, {7})}), "SET-DATASIZE", "the server set 7 data bits"},
    {"even parity", Join({kDoComPort, Answer(103, {3})}), "SET-PARITY", "the server set parity 3 (1 is none)"},
    {"two stop bits", Join({kDoComPort, Answer(104, {2})}), "SET-STOPSIZE", "the server set stop size 2 (1 is one bit)"},
    {"hardware flow control kept", Join({kDoComPort, Answer(105, {3})}), "SET-CONTROL", "the server kept flow control 3 (1 is none)"},
    {"DTR left on", Join({kDoComPort, Answer(105, {7})}), "SET-CONTROL", "the server did not clear DTR"},
    {"RTS left on", Join({kDoComPort, Answer(105, {10})}), "SET-CONTROL", "the server did not clear RTS"},
    {"a purge of one way", Join({kDoComPort, Answer(112, {1})}), "PURGE-DATA", "the server purged 1 (3 is both ways)"},
    {"a baud answer cut short", Join({kDoComPort, Answer(101, {0x4B, 0x00})}), "SET-BAUDRATE", "a malformed answer"},
};
// clang-format on

TEST(ComPortSessionTest, ARefusalOrAnAnswerOtherThanAskedFailsTheSession) {
  for (const FailCase& c : kFailCases) {
    ComPortSession session;
    uint8_t out[ComPortSession::kSettingsBytes];
    session.Greeting(out);
    // A full set of correct answers follows the bad one, so a failure has to stick. After an
    // answer of 0x2580, which is 9600, the later answer of 19200 must not make the session ready.
    Feed(session, Join({c.stream, kBaud, kDataSize, kParity, kStopSize, kFlow, kPurge}));
    EXPECT_FALSE(session.Ready()) << c.name;
    // ASSERT ends the whole test here, so a case without a failure also keeps the later ones from
    // running.
    ASSERT_NE(session.FailedName(), nullptr) << c.name;
    EXPECT_STREQ(session.FailedName(), c.failed) << c.name;
    EXPECT_STREQ(session.FailedReason(), c.reason) << c.name;
  }
}

TEST(ComPortSessionTest, DataIsUndoubledAndNotificationsAreNeverData) {
  ComPortSession session;
  uint8_t out[ComPortSession::kSettingsBytes];
  session.Greeting(out);
  Feed(session, Join({kDoComPort, kBaud, kDataSize, kParity, kStopSize, kFlow, kPurge}));
  ASSERT_TRUE(session.Ready());
  // A reply with 0xFF in it, a notification in its middle, a NOP and a
  // doubled 0xFF split between two reads.
  const Bytes stream =
      Join({{0xAA, 0x12, IAC, IAC, 0x10}, kNotifyLine, {0x00, 0x03, IAC, 241, 0x06}, {IAC}});
  // The first byte completes the 0xFF that ended the stream before. If the session forgot that
  // half between calls, it would read IAC 0xF9 as a telnet command and lose both bytes from the
  // data.
  const Bytes rest = {IAC, 0xF9, 0xF8, 0x12, IAC, IAC};
  Bytes data = Feed(session, stream);
  const Bytes more = Feed(session, rest);
  data.insert(data.end(), more.begin(), more.end());
  // The notification and the two bytes of the NOP are gone, and the three doubled pairs have each
  // become one 0xFF, which leaves 12 bytes.
  EXPECT_EQ(data, (Bytes{0xAA, 0x12, 0xFF, 0x10, 0x00, 0x03, 0x06, 0xFF, 0xF9, 0xF8, 0x12, 0xFF}));
  // After the session is ready, answers no longer change it.
  Feed(session, Answer(101, {0, 0, 0x25, 0x80}));
  // The same 9600 baud answer fails a session that is not yet ready, as kFailCases shows.
  EXPECT_TRUE(session.Ready());
}

TEST(ComPortSessionTest, TheServersOtherRequestsAreRefusedOnceAndItsOffersOfOursAccepted) {
  ComPortSession session;
  uint8_t out[ComPortSession::kSettingsBytes];
  session.Greeting(out);
  // ser2net's greeting: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY,
  // WILL BINARY, DO COM-PORT-OPTION; then DO ECHO twice, DO TERMINAL-TYPE.
  Feed(session, {IAC, WILL, 3, IAC, DO, 3,   IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0,
                 IAC, WILL, 0, IAC, DO, COM, IAC, DO,   1, IAC, DO,   1, IAC, DO, 24});
  EXPECT_TRUE(session.Agreed());
  // Five replies to ten commands. DO 0, WILL 0 and DO COM get none because the greeting already
  // offered them, DONT 1 asks for what is already so, and the second DO 1 was refused the first
  // time.
  EXPECT_EQ(Bytes(session.Replies(), session.Replies() + session.ReplyCount()),
            (Bytes{IAC, DO, 3, IAC, WILL, 3, IAC, DONT, 1, IAC, WONT, 1, IAC, WONT, 24}));
  // Emptying the replies must not make the session forget what it has refused. The two requests
  // repeated below would otherwise be refused again, and two ends that keep answering each other
  // could go on without end.
  session.ClearReplies();
  Feed(session, {IAC, WILL, 1, IAC, DO, 24});
  EXPECT_EQ(session.ReplyCount(), 0u);
}

TEST(ComPortSessionTest, WhatIsAwaitedNamesTheFirstAnswerMissing) {
  ComPortSession session;
  uint8_t out[ComPortSession::kSettingsBytes];
  session.Greeting(out);
  // Until the server agrees to the option, the option itself is what is awaited, ahead of any
  // setting.
  EXPECT_STREQ(session.Awaited(), "COM-PORT-OPTION");
  Feed(session, Join({kDoComPort, kBaud, kDataSize}));
  // With baud rate and data size in, parity is next in the order the settings were sent. This name
  // is what a time-out can report.
  EXPECT_STREQ(session.Awaited(), "SET-PARITY");
}

TEST(ComPortSessionTest, EscapingDoublesEveryFF) {
  const Bytes data = {0xAA, 0x12, 0xFF, 0x10, 0xFF, 0xFF};
  // Twice the input, the most that escaping can need: six bytes of 0xFF would fill it.
  uint8_t out[12];
  const uint32_t n = ComPortSession::EscapeData(data.data(), 6, out);
  // Three of the six bytes are 0xFF, so n is 9. The two adjacent ones become four, since each is
  // doubled on its own and not taken as an escaped pair.
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0xAA, 0x12, 0xFF, 0xFF, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
