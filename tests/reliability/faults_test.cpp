// Faults of the device and the line, over a real pseudo-terminal: what the
// pseudo-terminal tests of the link do not already show. Each call gives the
// result its style calls for, within its time bound, and leaves the line free.
#include <atomic>
#include <thread>

#include "line_fixture.h"

namespace tq37rel {
namespace {

using tq37sim::BuildFrame;
using tq37sim::Bytes;

// Waits until condition holds, at most timeout_ms.
template <typename Condition>
bool WaitFor(Condition&& condition, int timeout_ms) {
  for (int waited = 0; !condition(); waited += 5) {
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const ExportInfo& Export(const char* name) {
  for (const ExportInfo& e : kExports) {
    if (std::strcmp(e.name, name) == 0) return e;
  }
  ADD_FAILURE() << "no export " << name;
  return kExports[0];
}

TEST_F(LineTest, SwappedCheckBytesFailEveryExportInItsStyleAtOnce) {
  faults().damage_check = true;
  for (const ExportInfo& e : kExports) {
    CallerBuffer buffer;
    buffer.PrepareFor(e);
    const size_t seen = RequestsSeen();
    int32_t result = 0;
    const double ms =
        Milliseconds([&] { result = Call(e, kPort, kDevice, AcceptedValue(e), &buffer); });
    EXPECT_EQ(result, FailedExchange(e, RC_REPLY)) << e.name;
    EXPECT_EQ(RequestsSeen(), seen + 1) << e.name << ": one request, never repeated";
    EXPECT_LT(ms, 500) << e.name;
    EXPECT_TRUE(buffer.AsAfterAFailure(e)) << e.name;
    EXPECT_TRUE(PortIsFree(path())) << e.name;
  }
}

// The device hangs up (the master side closes) while the body is on its way:
// the read ends at once with what came, the body is short, and the library's
// descriptor of the line is gone. The device pauses before its last byte and
// hangs up right after it, so the bytes before the pause have been read: a
// hang-up discards what the reader has not taken yet.
TEST_F(LineTest, TheDeviceHangingUpMidBodyEndsTheCallAtOnce) {
  Bytes records(509, 0x11);
  records[0] = 0xFB;
  const struct {
    const char* name;
    Bytes frame;
    size_t sent;  // bytes of the frame before the pause; one more follows it
  } cases[] = {
      {"KX_CheckSelf", GoodFrame(Export("KX_CheckSelf"), kDevice), 8 + 1},
      {"SetChlFPC", GoodFrame(Export("SetChlFPC"), kDevice), 8},
      {"KX_GetRecord", GoodFrame(Export("KX_GetRecord"), kDevice), 8},
      {"ReadTcpPrmFPC", GoodFrame(Export("ReadTcpPrmFPC"), kDevice), 8 + 7},
      {"ReadDataFPC", BuildFrame(kDevice, records), 8 + 200},
  };
  for (const auto& c : cases) {
    const ExportInfo& e = Export(c.name);
    StartServer();
    tq37sim::ScriptedReply reply;
    reply.raw.assign(c.frame.begin(), c.frame.begin() + static_cast<long>(c.sent + 1));
    reply.gap_ms = 100;
    reply.gap_after = static_cast<uint32_t>(c.sent);
    reply.close_after = true;
    server_->Script(reply);
    const int before = OpenDescriptorCount();
    CallerBuffer buffer;
    buffer.PrepareFor(e);
    int32_t result = 0;
    const double ms =
        Milliseconds([&] { result = Call(e, kPort, kDevice, AcceptedValue(e), &buffer); });
    EXPECT_EQ(result, FailedExchange(e, RC_REPLY)) << c.name;
    EXPECT_LT(ms, 500) << c.name;
    EXPECT_TRUE(buffer.AsAfterAFailure(e)) << c.name;
    // The device's side closed both ends it held; nothing of ours stays.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptorCount() <= before - 2; }, 1000)) << c.name;
    EXPECT_EQ(OpenDescriptorCount(), before - 2) << c.name;
  }
  StartServer();  // a line for TearDown to check
}

// A device that dribbles its reply more slowly than any reply could take: each
// of the two reads ends at its own 1 s time-out, so the call ends after the
// header's dribble and one time-out, with the body short.
TEST_F(LineTest, ADeviceDribblingWithoutEndCostsOneReadTimeOutAfterTheHeader) {
  Bytes frame = {0xAA, 0x00, kDevice, 0x10, 0x00, 100, 0x00, 0x00};
  frame.resize(8 + 30, 0xF8);
  tq37sim::ScriptedReply reply;
  reply.raw = frame;
  reply.gap_ms = 50;  // the header takes 350 ms, the body would take 5 s
  server_->Script(reply);
  int32_t result = 0;
  const double ms = Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, RC_REPLY);
  EXPECT_GE(ms, 1250);
  EXPECT_LT(ms, 2300);
  EXPECT_TRUE(PortIsFree(path()));
}

// A length field past the 512-byte store is refused without reading the body,
// even when the device really sends that much; the next call's open purges
// what is left. 512 itself is the longest reply taken.
TEST_F(LineTest, LengthFieldsPastTheStoreAreRefusedAndTheRestPurged) {
  auto announcing = [](uint16_t length, uint8_t echo) {
    Bytes frame = {
        0xAA, 0x00, kDevice, 0x10, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
        0x00, 0x00};
    Bytes body(length < 1024 ? length : 1024, 0x3C);
    body[0] = echo;
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  };
  for (uint16_t length : {513, 0x8000, 0xFFFF}) {
    for (const char* name : {"KX_CheckSelf", "OnlineCheckFPC", "KX_GetRecord", "ReadDataFPC"}) {
      const ExportInfo& e = Export(name);
      Script(announcing(length, e.code));
      CallerBuffer buffer;
      buffer.Prepare();
      int32_t result = 0;
      const double ms = Milliseconds([&] { result = Call(e, kPort, kDevice, 0, &buffer); });
      EXPECT_EQ(result, FailedExchange(e, RC_REPLY)) << name << " length " << length;
      EXPECT_LT(ms, 500) << name << " length " << length;
      EXPECT_TRUE(buffer.Untouched()) << name << " length " << length;
      EXPECT_TRUE(PortIsFree(path()));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the rest lands
      EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0) << "after " << name << " length " << length;
    }
  }

  Bytes longest(512);
  longest[0] = 0xFB;
  for (size_t i = 1; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i);
  Script(BuildFrame(kDevice, longest));
  CallerBuffer records;
  records.Prepare();
  ASSERT_EQ(ReadDataFPC(kPort, kDevice, 0, records.bytes), 0);
  EXPECT_EQ(records.bytes[0], 127);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(records.bytes) + 1, 8), "01020304");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(records.bytes) + 1 + 8 * 126, 8), "F9FAFBFC");
  EXPECT_TRUE(records.UntouchedFrom(1017));
}

// A device that keeps sending frames and noise nobody asked for: every call
// still sends exactly one request, ends in time with a result of its style,
// takes only a frame from the addressed device, and leaves the line free;
// once the chatter stops, the next call's purge leaves nothing of it.
TEST_F(LineTest, ADeviceTalkingUnaskedNeverHangsACallAndIsGoneOnceItStops) {
  ASSERT_EQ(SetChlFPC(kPort, kDevice, 0x2A), 0);
  const Bytes chatter[] = {
      BuildFrame(kDevice, {0xF1, 0x01, 0x77}),  // a reply to the very request, value 0x77
      BuildFrame(kDevice, {0xCE, 0x01}),        // a reply to another command
      Bytes{0x00, 0x55, 0xFF, 0xAA, 0x10},      // noise
      BuildFrame(9, {0xF1, 0x01, 0x66}),        // from another device
  };
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    for (size_t i = 0; talking; ++i) {
      server_->Inject(chatter[i % 4]);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });

  constexpr size_t kCalls = 60;
  const size_t seen = RequestsSeen();
  int results[16] = {};
  for (size_t i = 0; i < kCalls; ++i) {
    uint8_t value = kGuard;
    int32_t result = -1;
    const double ms = Milliseconds([&] { result = ReadChlFPC(kPort, kDevice, &value); });
    ASSERT_TRUE(result == RC_OK || result == RC_EXCHANGE || result == RC_REPLY) << result;
    ++results[result];
    if (result == RC_OK) {
      EXPECT_TRUE(value == 0x2A || value == 0x77) << int(value);
    } else {
      EXPECT_EQ(value, kGuard);
    }
    EXPECT_LT(ms, 2200) << "two reads of at most 1 s each";
    EXPECT_TRUE(PortIsFree(path()));
  }
  talking = false;
  talker.join();
  // No call repeats its request, and every call that was answered was seen.
  // A request can go unseen: a call that took chatter for its reply ends at
  // once, and the next call's purge of the line may discard its request
  // before the device has read it (a pseudo-terminal's output flush empties
  // the other side's input), which a loaded machine makes likely.
  WaitFor([&] { return RequestsSeen() == seen + kCalls; }, 1000);
  EXPECT_LE(RequestsSeen(), seen + kCalls);
  EXPECT_GE(RequestsSeen(), seen + static_cast<size_t>(results[RC_OK]));
  std::printf("with chatter: %d of %zu calls gave 0, %d gave 8, %d gave 15\n", results[RC_OK],
              kCalls, results[RC_EXCHANGE], results[RC_REPLY]);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint8_t value = 0;
  EXPECT_EQ(ReadChlFPC(kPort, kDevice, &value), 0);
  EXPECT_EQ(value, 0x2A);
}

}  // namespace
}  // namespace tq37rel
