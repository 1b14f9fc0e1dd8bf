// OpenDevicePort's steps and the frame exchange, against the scripted port.
#include <gtest/gtest.h>
#include <tq37.h>

#include <cstring>

#include "link/frame_exchange.h"
#include "link/port_link.h"
#include "port_double.h"

namespace {

using tq37test::BuildFrame;
using tq37test::Bytes;
using tq37test::port_double;

// Gives each test a port already opened on the scripted link. Tests queue reply bytes in
// port_double.input, call the exchange functions through line(), and then look at what port_double
// recorded.
class FrameExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the open, which obeys port_double.failing and writes to its log. A failure
    // setting left by an earlier test would otherwise break this open.
    tq37test::ResetPortDouble();
    ASSERT_EQ(tq37::OpenDevicePort(port, "COM3", 1000), 0);
    // Drops the entries made by the open itself, so that a test sees only its own calls.
    port_double.calls.clear();
  }
  void TearDown() override { port.Close(); }
  // Usable only while the port is open. If the open in SetUp fails, its ASSERT keeps the test body
  // from running, so no test gets here without a link.
  tq37::Link& line() { return *port.link(); }

  tq37::PortLink port{};
  tq37::ReplyStore reply_store{};
};

// One scripted outcome of opening. The failing text names the step the double refuses, and an
// empty one lets every step succeed.
struct OpenCase {
  const char* failing;
  int32_t result;
  bool held_after;  // until the caller's close
  std::vector<std::string> calls;
};

TEST(OpenDevicePortTest, AFailedOpenHoldsNothingAndAFailedSettingHoldsTheLineUntilClose) {
  // A refused open stops before the timeout is logged and before the line is held. A refused
  // configure comes after both, so its calls equal those of the successful row and only the result
  // differs.
  const OpenCase cases[] = {
      {"open", 1, false, {"open COM3"}},
      {"configure", 1, true, {"open COM3", "timeout 250"}},
      {"", 0, true, {"open COM3", "timeout 250"}},
  };
  for (const OpenCase& c : cases) {
    tq37test::ResetPortDouble();
    // Must follow the reset, which would wipe it.
    port_double.failing = c.failing;
    tq37::PortLink port{};
    EXPECT_EQ(tq37::OpenDevicePort(port, "COM3", 250), c.result) << c.failing;
    // Compared before Close, which adds an entry of its own to the log.
    EXPECT_EQ(port_double.calls, c.calls) << c.failing;
    EXPECT_EQ(port_double.held, c.held_after) << c.failing;
    // After a failed configure the port still reports open, although the result is 1. A caller
    // must therefore close after this failure too.
    EXPECT_EQ(port.IsOpen(), c.held_after) << c.failing;
    port.Close();
    port.Close();  // a second close does nothing
    EXPECT_FALSE(port_double.held) << c.failing;
    // When the open failed, the link's own Close is not reached at all. Otherwise it runs once,
    // although the port is closed twice.
    EXPECT_EQ(port_double.closes, c.held_after ? 1 : 0) << c.failing;
  }
}

TEST(OpenDevicePortTest, ADeviceTextThatNamesNothingIsRefusedBeforeAnythingIsMade) {
  tq37test::ResetPortDouble();
  tq37::PortLink port{};
  EXPECT_EQ(tq37::OpenDevicePort(port, "ftp://h:1", 1000), 1);
  // An empty log shows that the refusal came from reading the text, before any link was asked to
  // open.
  EXPECT_TRUE(port_double.calls.empty());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_STREQ(port.failure().step, "settings");
  EXPECT_EQ(port.failure().fault, uint32_t{TQ37_FAULT_SETTING});
  EXPECT_STREQ(port.failure().subject, "URL");
}

TEST(OpenDevicePortTest, OnlyTheLowEightBitsOfThePortNumberCount) {
  // Worked through: 257 is 0x101, whose low byte 1 gives ttyS0. 0x10C keeps 0x0C, or 12, and gives
  // ttyS11. -1 keeps 0xFF, or 255, and gives ttyS254. The device number is one less than the port
  // number.
  for (auto [argument, opened] : {std::pair{257, "open /dev/ttyS0"},
                                  {0x10C, "open /dev/ttyS11"},
                                  {-1, "open /dev/ttyS254"}}) {
    tq37test::ResetPortDouble();
    KX_CheckSelf(argument, 5);
    // Guards the next line, as front() on an empty vector is undefined. The self check's own
    // result is left alone here, because the first logged call already tells which device was
    // chosen.
    ASSERT_FALSE(port_double.calls.empty()) << argument;
    EXPECT_EQ(port_double.calls.front(), opened) << argument;
  }
  // 256 is COM0, which has no default device: nothing is opened.
  tq37test::ResetPortDouble();
  EXPECT_EQ(KX_CheckSelf(256, 5), 1);
  EXPECT_TRUE(port_double.calls.empty());
}

struct RequestCase {
  uint16_t address;
  uint8_t command;
  Bytes payload;
  Bytes frame;
};

TEST_F(FrameExchangeTest, ARequestIsBuiltInOneBufferAndWrittenOnce) {
  // Bytes 4 and 5 hold the length, counting the command and the payload. Byte 6 is the inverted
  // XOR of those bytes and byte 7 the low byte of their sum. In the last row F3, 00, 20 have XOR
  // D3, inverted 2C, and sum 0x113, kept as 13. That row tells XOR and sum apart, which agree in
  // the others.
  const RequestCase cases[] = {
      {0x0001, 0xF8, {}, {0xAA, 0x00, 0x01, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8}},
      {0x0102, 0xF0, {0x05}, {0xAA, 0x01, 0x02, 0x10, 0x00, 0x02, 0x0A, 0xF5, 0xF0, 0x05}},
      {0xFFFF, 0xF4, {}, {0xAA, 0xFF, 0xFF, 0x10, 0x00, 0x01, 0x0B, 0xF4, 0xF4}},
      {0x0005,
       0xF3,
       {0x00, 0x20},
       {0xAA, 0x00, 0x05, 0x10, 0x00, 0x03, 0x2C, 0x13, 0xF3, 0x00, 0x20}},
  };
  for (const RequestCase& c : cases) {
    // Cleared for each row, so that the comparison with a one-element list also proves the frame
    // went out in a single write.
    port_double.writes.clear();
    uint8_t header[8] = {};
    EXPECT_EQ(tq37::SendRequest(line(), c.address, c.command, c.payload.data(),
                                static_cast<uint16_t>(c.payload.size()), header),
              0);
    EXPECT_EQ(port_double.writes, std::vector<Bytes>{c.frame}) << std::hex << int(c.command);
    EXPECT_EQ(Bytes(header, header + 8), Bytes(c.frame.begin(), c.frame.begin() + 8));
  }
}

// The command adds one to the payload size: 14 + 1 = 0x000F, stored high byte first.
TEST_F(FrameExchangeTest, FourteenBytePayloadCountsFifteenInTheLengthField) {
  const Bytes payload(14, 0x11);
  tq37::SendRequest(line(), 1, 0xD2, payload.data(), 14);
  ASSERT_EQ(port_double.writes.size(), 1u);
  ASSERT_EQ(port_double.writes[0].size(), 8u + 1 + 14);
  EXPECT_EQ(port_double.writes[0][4], 0x00);
  EXPECT_EQ(port_double.writes[0][5], 0x0F);
  // The payload starts at offset 9, after eight header bytes and the command.
  EXPECT_EQ(Bytes(port_double.writes[0].begin() + 9, port_double.writes[0].end()), payload);
}

TEST_F(FrameExchangeTest, AFailedWriteIsNotActedOnAndAnOversizedPayloadSendsNothing) {
  // The double still records the frame before it reports the failure. SendRequest returns 0 all
  // the same, so a caller cannot learn of a failed write from this result.
  port_double.failing = "write";
  const uint8_t payload[1] = {0x05};
  EXPECT_EQ(tq37::SendRequest(line(), 1, 0xF0, payload, 1), 0);
  EXPECT_EQ(port_double.writes.size(), 1u);
  port_double.writes.clear();
  // One byte over the capacity is enough for RC_RANGE, and the size is refused before anything
  // reaches the link.
  const Bytes too_long(tq37::REQUEST_PAYLOAD_CAPACITY + 1, 0x00);
  EXPECT_EQ(
      tq37::SendRequest(line(), 1, 0xF0, too_long.data(), static_cast<uint16_t>(too_long.size())),
      RC_RANGE);
  EXPECT_TRUE(port_double.writes.empty());
}

// One input stream and the state it must leave behind. The count of unread bytes shows at which
// point ReceiveReply stopped taking input.
struct ReceiveCase {
  const char* name;
  Bytes input;
  int result;
  uint32_t fault;
  uint16_t address_after;  // store before: address 0x0777, length 3, bytes 55 66 77 ...
  uint16_t length_after;
  Bytes bytes_after;  // first bytes of the store afterwards
  size_t left_unread;
};

TEST_F(FrameExchangeTest, ReceiveReplyOutcomes) {
  Bytes swapped = BuildFrame(1, {0xF8, 0x00, 0x01});
  std::swap(swapped[6], swapped[7]);
  // The header announces three bytes but only 0x55 arrives. The store already holds 55 66 77, so a
  // check run over the store instead of counting what arrived would wrongly pass.
  Bytes short_body = BuildFrame(2, {0x55, 0x66, 0x77});  // the store would complete the check
  short_body.resize(8 + 1);
  // The length field 0x0201 is 513, one more than the store holds. Both body bytes stay unread, so
  // the length is refused before any body byte is taken.
  Bytes too_long = {0xAA, 0x00, 0x01, 0x10, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02};
  // Twelve bytes in all: eight are taken as a header and refused, and four remain. There is no
  // search for a later start byte within the stream.
  Bytes noise_then_frame = {0x55};
  for (uint8_t b : BuildFrame(1, {0xF8, 0x00, 0x01})) noise_then_frame.push_back(b);
  Bytes bad_kind = BuildFrame(1, {0xF8, 0x00, 0x01});
  bad_kind[3] = 0x11;
  const Bytes before = {0x55, 0x66, 0x77};

  // Result 7 means the header was missing, cut short or wrong, and 15 that the length or body was.
  // Address and length change only on success, but the stored bytes may not be relied on after a
  // failure: swapped check bytes leave the new body in place. An empty body is valid, with XOR 0
  // inverted to FF and sum 00.
  const ReceiveCase cases[] = {
      {"nothing arrives", {}, 7, TQ37_FAULT_NO_REPLY, 0x0777, 3, before, 0},
      {"three header bytes", {0xAA, 0x00, 0x01}, 7, TQ37_FAULT_SHORT_HEADER, 0x0777, 3, before, 0},
      {"seven header bytes",
       {0xAA, 0x00, 0x01, 0x10, 0x00, 0x00, 0xFF},
       7,
       TQ37_FAULT_SHORT_HEADER,
       0x0777,
       3,
       before,
       0},
      {"start byte 0x55 before a good frame", noise_then_frame, 7, TQ37_FAULT_BAD_HEADER, 0x0777, 3,
       before, 4},
      {"kind byte not 0x10", bad_kind, 7, TQ37_FAULT_BAD_HEADER, 0x0777, 3, before, 3},
      {"good reply",
       BuildFrame(1, {0xF8, 0x00, 0x01}),
       0,
       TQ37_FAULT_NONE,
       0x0001,
       3,
       {0xF8, 0x00, 0x01},
       0},
      {"length 0 with checks FF 00",
       {0xAA, 0x12, 0x34, 0x10, 0x00, 0x00, 0xFF, 0x00},
       0,
       TQ37_FAULT_NONE,
       0x1234,
       0,
       before,
       0},
      {"check bytes swapped",
       swapped,
       15,
       TQ37_FAULT_CHECK_BYTES,
       0x0777,
       3,
       {0xF8, 0x00, 0x01},
       0},
      {"body cut short", short_body, 15, TQ37_FAULT_SHORT_BODY, 0x0777, 3, before, 0},
      {"length field 513", too_long, 15, TQ37_FAULT_TOO_LONG, 0x0777, 3, before, 2},
      {"reply from another address",
       BuildFrame(0x0102, {0xF0, 0x01}),
       0,
       TQ37_FAULT_NONE,
       0x0102,
       2,
       {0xF0, 0x01},
       0},
  };
  for (const ReceiveCase& c : cases) {
    port_double.input.clear();
    // Restored for every row, because a successful row overwrites the store that the later rows
    // expect to find unchanged.
    reply_store.address = 0x0777;
    reply_store.length = 3;
    std::memcpy(reply_store.bytes, before.data(), before.size());
    port_double.input = c.input;
    tq37::ReplyArrival arrival = {};
    EXPECT_EQ(tq37::ReceiveReply(line(), 1000, &reply_store.address, &reply_store.length,
                                 reply_store.bytes, &arrival),
              c.result)
        << c.name;
    EXPECT_EQ(arrival.fault, c.fault) << c.name;
    EXPECT_EQ(reply_store.address, c.address_after) << c.name;
    EXPECT_EQ(reply_store.length, c.length_after) << c.name;
    EXPECT_EQ(Bytes(reply_store.bytes, reply_store.bytes + c.bytes_after.size()), c.bytes_after)
        << c.name;
    EXPECT_EQ(port_double.input.size(), c.left_unread) << c.name;
  }
}

TEST_F(FrameExchangeTest, ABodyOfExactly512BytesFillsTheStore) {
  Bytes body(512);
  // Neighbouring bytes differ, so a body stored one place off would not match.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  port_double.input = BuildFrame(9, body);
  ASSERT_EQ(tq37::ReceiveReply(line(), 1000, &reply_store.address, &reply_store.length,
                               reply_store.bytes),
            0);
  EXPECT_EQ(reply_store.length, 512);
  EXPECT_EQ(Bytes(reply_store.bytes, reply_store.bytes + 512), body);
}

// The third argument seeds both checks, so the command can be passed apart from its payload. For
// F0 05 11 13 the XOR is F7, inverted 08, and the sum 0x119 keeps 19, giving 0x0819 either way. A
// seed of 0 changes neither check, and the two output pointers may be null.
TEST_F(FrameExchangeTest, FrameCheckFromTheCommandOverThePayloadEqualsTheCheckOverTheBody) {
  const uint8_t body[] = {0xF0, 0x05, 0x11, 0x13};
  uint8_t x = 0, s = 0;
  const uint16_t over_body = tq37::FrameCheck(body, 4, 0, nullptr, nullptr);
  EXPECT_EQ(tq37::FrameCheck(body + 1, 3, body[0], &x, &s), over_body);
  EXPECT_EQ(over_body, (x << 8) | s);
  EXPECT_EQ(tq37::FrameCheck(nullptr, 0, 0xF8, nullptr, nullptr), 0x07F8);
}

}  // namespace
