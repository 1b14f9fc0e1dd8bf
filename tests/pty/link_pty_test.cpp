// The POSIX serial port and the frame exchange on a real pseudo-terminal.
#include <termios.h>

#include <cstring>
#include <thread>

#include "allocation_count.h"
#include "pty_fixture.h"

namespace tq37pty {
namespace {

using tq37sim::BuildFrame;
using tq37sim::Bytes;
using tq37sim::ScriptedReply;

// Builds a reply the server sends byte for byte, so a test can send frames that are damaged, cut
// short or followed by extra bytes. Callers pass a gap alone to dribble the whole reply, or a gap
// with a byte position to stall once at that point.
ScriptedReply Raw(Bytes bytes, uint32_t gap_ms = 0, std::optional<uint32_t> gap_after = {}) {
  ScriptedReply reply;
  reply.raw = std::move(bytes);
  reply.gap_ms = gap_ms;
  reply.gap_after = gap_after;
  return reply;
}

TEST_F(PtyTest, CheckSelfOnlineAndRecordSucceed) {
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
  EXPECT_EQ(OnlineCheckFPC(kPort, kDevice), 0);
  EXPECT_EQ(KX_GetRecord(kPort, kDevice), 256 + 5);              // status 1, relay on-time 5
  // The extra bits lie just above what is kept: 0x100 is cut from the port, which leaves its low
  // eight bits, and 0x10000 from the address, which leaves its low sixteen.
  EXPECT_EQ(KX_CheckSelf(0x100 + kPort, 0x10000 + kDevice), 0);  // only the low bits count
}

// The lower bound shows that the call really waited for the device. The upper bound rules out a
// second wait: two waits of at least 950 ms would take 1900 ms, over the 1700 allowed.
TEST_F(PtyTest, NoDeviceCostsOneTimeOutNeverTwo) {
  for (const SilentCall& c : kSilentCalls) {
    int32_t result = 0;
    const double ms = Milliseconds([&] { result = c.call(); });
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_GE(ms, 950) << c.name;
    EXPECT_LT(ms, 1700) << c.name;
    EXPECT_TRUE(PortIsFree()) << c.name;
  }
}

// One fault, three results: each export maps a failed exchange in its own way. KX_GetRecord needs
// a negative value, because its good results are a status times 256 plus a setting.
TEST_F(PtyTest, DamagedCheckBytes) {
  faults().damage_check = true;
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 15);
  EXPECT_EQ(OnlineCheckFPC(kPort, kDevice), 8);
  EXPECT_EQ(KX_GetRecord(kPort, kDevice), -1);
}

TEST_F(PtyTest, ReplyFromAnotherAddress) {
  faults().wrong_address = true;
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 15);
  EXPECT_EQ(OnlineCheckFPC(kPort, kDevice), 0);  // no address check
  EXPECT_EQ(KX_GetRecord(kPort, kDevice), -1);
}

TEST_F(PtyTest, APortHeldByAnotherOpenerGivesOne) {
  const int fd = open(server_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so it shuts out the library's own open
  // even within this process. Closing fd below releases it.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 1);
  EXPECT_EQ(KX_GetRecord(kPort, kDevice), -1);
  close(fd);
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
}

TEST_F(PtyTest, PortsWithoutADeviceGiveOne) {
  // A value inherited from the environment would name a device and hide the missing default. Port
  // 256 keeps only its low eight bits, so it is port 0 and reads this setting.
  unsetenv("TQ37_COM0");
  EXPECT_EQ(KX_CheckSelf(256, kDevice), 1);  // COM0 has no default device
  setenv("TQ37_COM0", server_->path().c_str(), 1);
  EXPECT_EQ(KX_CheckSelf(256, kDevice), 0);
  setenv("TQ37_COM4", "/nonexistent/tty", 1);
  EXPECT_EQ(KX_CheckSelf(4, kDevice), 1);
  setenv("TQ37_COM4", "/dev/null", 1);  // exists, but is no terminal
  EXPECT_EQ(KX_CheckSelf(4, kDevice), 1);
}

// A call must force every setting checked here except hardware flow control, which it leaves as it
// found it. That is why the test runs once with CRTSCTS on and once with it off.
TEST_F(PtyTest, LineSettingsAfterACall) {
  for (bool hardware_flow : {true, false}) {
    const int fd = open(server_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios cooked;
    ASSERT_EQ(tcgetattr(fd, &cooked), 0);
    // A terminal as a shell leaves it: line editing, echo, translation,
    // software flow control, 9600 baud, 7E2.
    cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INLCR;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    if (hardware_flow) {
      cooked.c_cflag |= CRTSCTS;
    } else {
      cooked.c_cflag &= ~CRTSCTS;
    }
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
    // The settings belong to the terminal, not to this descriptor, so they are still there when
    // the library opens the line. The reopening below likewise reads what the library left behind.
    close(fd);

    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);

    const int check = open(server_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios after;
    ASSERT_EQ(tcgetattr(check, &after), 0);
    close(check);
    EXPECT_EQ(cfgetispeed(&after), B19200);
    EXPECT_EQ(cfgetospeed(&after), B19200);
    // CSIZE is a field of several bits, so it is masked and compared whole; testing the CS8 bits
    // alone would not do for other sizes.
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(after.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INLCR), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ((after.c_cflag & CRTSCTS) != 0, hardware_flow);
  }
}

// These bytes are ones a cooked terminal acts on: IXON swallows 0x11 and 0x13, ICRNL turns 0x0D
// into 0x0A, ISIG takes 0x03 as an interrupt, and ONLCR puts 0x0D before an outgoing 0x0A.
TEST_F(PtyTest, ControlBytesCrossTheLineUnchangedBothWays) {
  // Leave the terminal cooked first, so the library has to make it raw.
  const int fd = open(server_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios cooked;
  tcgetattr(fd, &cooked);
  cooked.c_iflag |= ICRNL | IXON | IXOFF;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  tcsetattr(fd, TCSANOW, &cooked);
  close(fd);

  char text[13] = "11130D0A0300";
  EXPECT_EQ(SetEthMacFPC(kPort, kDevice, text), 0);
  ASSERT_EQ(server_->Received().size(), 1u);
  EXPECT_EQ(server_->Received()[0].payload, (Bytes{0x11, 0x13, 0x0D, 0x0A, 0x03, 0x00}));

  // The reader drops the leading 0xE3 and gives the six bytes after it as twelve hex digits. It
  // adds no terminator, so the string below is built with an explicit length.
  server_->Script(Raw(BuildFrame(kDevice, {0xE3, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x7F})));
  char out[12];
  EXPECT_EQ(ReadEthMacFPC(kPort, kDevice, out), 0);
  EXPECT_EQ(std::string(out, 12), "11130D0A037F");
}

TEST_F(PtyTest, ARepliesDribbledWithGapsShorterThanTheTimeOutArrive) {
  server_->Script(Raw(BuildFrame(kDevice, {0xF8, 0x00, kDevice}), 60));
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
}

// Where the stall falls decides the result: 7 while the header is incomplete, 15 once the body has
// begun.
TEST_F(PtyTest, AGapLongerThanTheTimeOut) {
  const Bytes frame = BuildFrame(kDevice, {0xF8, 0x00, kDevice});
  server_->Script(Raw(frame, 1300, 4));  // stalls inside the header
  int32_t result = 0;
  double ms = Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, 7);
  EXPECT_LT(ms, 1700);
  // The call gives up after about 1000 ms and the rest arrives at about 1300, so 400 ms more is
  // enough. Without this pause the bytes could arrive after the next call's purge and be taken for
  // its reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the late bytes land

  server_->Script(Raw(frame, 1300, 9));  // stalls inside the body
  ms = Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, 15);
  EXPECT_LT(ms, 2700);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);  // the late bytes were purged
}

TEST_F(PtyTest, BytesLeftOverAfterAFrameArePurgedByTheNextCall) {
  Bytes reply = BuildFrame(kDevice, {0xF8, 0x00, kDevice});
  const Bytes extra = BuildFrame(kDevice, {0xCE, 0x00});
  reply.insert(reply.end(), extra.begin(), extra.end());
  server_->Script(Raw(reply));
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0);
  // Gives the second frame time to reach the terminal, since a purge removes only what has already
  // arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(OnlineCheckFPC(kPort, kDevice), 0);  // not the stale CE 00
}

// The first byte read must be the frame's 0xAA. With 0x55 in its place the call gives 7, as if no
// device had answered, though a whole valid frame follows.
TEST_F(PtyTest, NoiseBeforeTheFrameIsNotHuntedThrough) {
  Bytes reply = {0x55};
  const Bytes frame = BuildFrame(kDevice, {0xF8, 0x00, kDevice});
  reply.insert(reply.end(), frame.begin(), frame.end());
  server_->Script(Raw(reply));
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 7);
}

// The result is the same 7 as for a stall in the header, so only the time tells them apart: under
// 500 ms, the call cannot have sat out its time-out.
TEST_F(PtyTest, TheDeviceHangingUpMidFrameEndsTheCallAtOnce) {
  ScriptedReply reply = Raw({0xAA, 0x00, kDevice, 0x10});
  reply.close_after = true;
  server_->Script(reply);
  int32_t result = 0;
  const double ms = Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, 7);
  EXPECT_LT(ms, 500);
  server_ = std::make_unique<tq37sim::FrameServer>();  // a port for TearDown to check
  server_->AddDevice(tq37sim::Device(tq37sim::DefaultState(kDevice)));
  server_->Start();
}

// Both length bytes are 0xFF, which makes 65535 in either byte order. The call must refuse on the
// header alone, as only one byte follows it.
TEST_F(PtyTest, ALengthFieldOver512IsRefusedWithoutReadingIt) {
  server_->Script(Raw({0xAA, 0x00, kDevice, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0xF8}));
  int32_t result = 0;
  const double ms = Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, 15);
  EXPECT_LT(ms, 500);  // no wait for a body that will never come
}

#if TQ37_COUNTS_ALLOCATIONS
TEST_F(PtyTest, CallsAllocateNothing) {
  tq37rel::AllocationCount allocations;
  uint8_t byte;
  uint8_t number[2];
  char text[41];
  // A count byte and eight characters a record: 1 + 127 * 8 = 1017, room for 127 records.
  uint8_t records[1017];
  char out[17];
  KX_CheckSelf(kPort, kDevice);  // warm-up: first-use work of the C library
  allocations.Start();
  KX_CheckSelf(kPort, kDevice);
  OnlineCheckFPC(kPort, kDevice);
  KX_GetRecord(kPort, kDevice);
  ReadChlFPC(kPort, kDevice, &byte);
  SetChlFPC(kPort, kDevice, 3);
  ReadMacFPC(kPort, number);
  // Fills all 40 characters for the network buffer, but SetTimeFPC uses only the first twelve,
  // "260102030405". Results are not checked here; only the allocation count matters.
  std::memcpy(text, "26010203040526010203040526010203040526AA", 40);
  SetTimeFPC(kPort, kDevice, text);
  ReadTcpPrmFPC(kPort, kDevice, text);
  ReadDataFPC(kPort, kDevice, 0, records);
  KX_CheckSelf(kPort, 9);  // time-out path
  DesCode('0', "0123456789ABCDEF", out);
  EXPECT_EQ(allocations.Stop(), 0);
}
#endif

}  // namespace
}  // namespace tq37pty
