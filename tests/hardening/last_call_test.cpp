// The host interface beyond the environment: the record of a thread's last
// call (TQ37_LastCall), a port's device named by the host
// (TQ37_SetPortDevice) and its time-out (TQ37_SetPortTimeout), against the
// virtual device on a real pseudo-terminal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "hardening_fixture.h"

namespace tq37hard {
namespace {

using tq37sim::Bytes;

// The size field has to be set before the query, because a size below the record's own is answered
// with RC_RANGE. The record belongs to the calling thread, so this must run on the thread that
// made the call and before that thread makes another.
TQ37_CALL_RECORD LastCall() {
  TQ37_CALL_RECORD record = {};
  record.size = sizeof record;
  EXPECT_EQ(TQ37_LastCall(&record), RC_OK);
  return record;
}

Bytes RequestOf(const TQ37_CALL_RECORD& r) {
  return Bytes(r.request, r.request + r.request_length);
}
Bytes ReplyOf(const TQ37_CALL_RECORD& r) { return Bytes(r.reply, r.reply + r.reply_length); }

class LastCallTest : public HostTest {
 public:
  // For the cases' arrangements.
  tq37sim::Faults& DeviceFaults() { return faults(); }
  // Public, like DeviceFaults, because the table's arrange lambdas are not members of the fixture
  // and reach it only through a LastCallTest reference.
  void ScriptReply(Bytes raw) { Script(std::move(raw)); }

 protected:
  void TearDown() override {
    // Devices and time-outs given to a port are held by the library, not by the fixture, so they
    // would carry over into the next test of the same process. A test that sets another port has
    // to reset it itself.
    for (int32_t port : {kPort, 4, 7}) {
      TQ37_SetPortDevice(port, nullptr);
      TQ37_SetPortTimeout(port, 0);
    }
    unsetenv("TQ37_COM4");
    unsetenv("TQ37_COM7");
    HostTest::TearDown();
  }
  tq37test::TempDir files_;
};

TEST_F(LastCallTest, ASuccessfulCallRecordsWhatWentAndCame) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(KX_CheckSelf(kPort, kDevice), RC_OK);
  const auto took = std::chrono::steady_clock::now() - before;
  const TQ37_CALL_RECORD r = LastCall();
  EXPECT_EQ(r.size, sizeof r);
  EXPECT_EQ(r.result, RC_OK);
  EXPECT_EQ(r.port, kPort);
  EXPECT_EQ(r.address, kDevice);
  EXPECT_EQ(r.command, 0xF8u);
  // The braces turn the header's constant into the field's own type, so that both sides of the
  // comparison are uint32_t.
  EXPECT_EQ(r.fault, uint32_t{TQ37_FAULT_NONE});
  EXPECT_STREQ(r.step, "");
  EXPECT_STREQ(r.error_text, "");
  EXPECT_EQ(r.os_error, 0);
  EXPECT_STREQ(r.device, path());
  EXPECT_EQ(r.timeout_ms, 1000u);
  // Written out byte by byte rather than through BuildFrame, so an encoding error shared by the
  // library and the simulator would still show. The 0x00, 0x05 after the first byte is kDevice.
  EXPECT_EQ(RequestOf(r), (Bytes{0xAA, 0x00, 0x05, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8}));
  EXPECT_EQ(ReplyOf(r), tq37sim::BuildFrame(kDevice, {0xF8, 0x00, kDevice}));
  EXPECT_GT(r.duration_us, 0u);
  // The library's measurement lies inside the one taken around the call, so it can equal but not
  // exceed it.
  EXPECT_LE(r.duration_us, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

// One call in each arrangement, and what its record says.
struct RecordCase {
  // Also the source of the test's name, so titles must still differ once everything but letters
  // and digits is dropped.
  const char* title;
  std::function<void(LastCallTest&)> arrange;
  std::function<int32_t()> call;
  int32_t result;
  const char* step;
  uint32_t fault;
  int os_error;           // -1: not looked at
  // Matched as a substring; an empty string here would match whatever the record says.
  const char* text;       // a part of error_text
  uint32_t reply_length;  // bytes that came back
};

class LastCallCases : public LastCallTest, public ::testing::WithParamInterface<RecordCase> {};

// Each case arranges, calls once and reads the record at once. For "a reply cut short", 9 scripted
// bytes and a 50 ms time-out make the call return RC_REPLY, and the record must then show "read
// body", TQ37_FAULT_SHORT_BODY and a reply_length of 9.
TEST_P(LastCallCases, TheRecordSaysWhichStepFailedAndWhy) {
  const RecordCase& c = GetParam();
  c.arrange(*this);
  EXPECT_EQ(c.call(), c.result);
  const TQ37_CALL_RECORD r = LastCall();
  EXPECT_EQ(r.result, c.result);
  EXPECT_STREQ(r.step, c.step);
  EXPECT_EQ(r.fault, c.fault);
  if (c.os_error >= 0) {
    EXPECT_EQ(r.os_error, c.os_error);
  }
  EXPECT_NE(std::string(r.error_text).find(c.text), std::string::npos) << r.error_text;
  EXPECT_EQ(r.reply_length, c.reply_length);
}

int32_t CheckSelf() { return KX_CheckSelf(kPort, kDevice); }

// The whole self-check reply is 11 bytes, so 9 leaves it two short. Enough arrives for the header
// to be read, which is why the case expects a failure in "read body" and not in "read header".
const Bytes kCutShort = [] {
  Bytes frame = tq37sim::BuildFrame(kDevice, {0xF8, 0x00, kDevice});
  frame.resize(9);
  return frame;
}();

// clang-format off
const RecordCase kRecordCases[] = {
    {"no such device", [](LastCallTest&) { TQ37_SetPortDevice(kPort, "/nonexistent/tty"); }, CheckSelf,
     RC_PORT, "open", TQ37_FAULT_SYSTEM, ENOENT, "No such file or directory", 0},
    {"a setting that is set but empty", [](LastCallTest&) { setenv("TQ37_COM4", "", 1); },
     [] { return KX_CheckSelf(4, kDevice); },
     RC_PORT, "settings", TQ37_FAULT_SETTING, 0, "TQ37_COM4: set but empty", 0},
    {"a malformed time-out", [](LastCallTest&) { setenv("TQ37_TIMEOUT_MS", "100ms", 1); }, CheckSelf,
     RC_PORT, "settings", TQ37_FAULT_SETTING, 0, "TQ37_TIMEOUT_MS: not a whole number", 0},
    {"a device that is no terminal", [](LastCallTest&) { TQ37_SetPortDevice(kPort, "/dev/null"); },
     CheckSelf, RC_PORT, "line settings", TQ37_FAULT_SYSTEM, ENOTTY, "Inappropriate ioctl", 0},
    {"a silent device", [](LastCallTest& t) { t.DeviceFaults().silent = true; TQ37_SetPortTimeout(kPort, 50); },
     CheckSelf, RC_HEADER, "read header", TQ37_FAULT_NO_REPLY, 0, "no reply within the time-out", 0},
    {"a reply cut short", [](LastCallTest& t) { t.ScriptReply(kCutShort); TQ37_SetPortTimeout(kPort, 50); },
     CheckSelf, RC_REPLY, "read body", TQ37_FAULT_SHORT_BODY, 0, "cut short", 9},
    {"wrong check bytes", [](LastCallTest& t) { t.DeviceFaults().damage_check = true; }, CheckSelf,
     RC_REPLY, "read body", TQ37_FAULT_CHECK_BYTES, 0, "check bytes", 11},
    {"a reply from another address", [](LastCallTest& t) { t.DeviceFaults().wrong_address = true; }, CheckSelf,
     RC_REPLY, "reply tests", TQ37_FAULT_ADDRESS, 0, "another address", 11},
    {"a refused value", [](LastCallTest&) {}, [] { return SetChlFPC(kPort, kDevice, 0xFF); },
     RC_REPLY, "reply tests", TQ37_FAULT_REFUSED, 0, "refused", 10},
    {"a refused number, as a setting reader would see it", [](LastCallTest& t) { t.DeviceFaults().refuse = true; },
     [] { uint8_t value = 0; return ReadChlFPC(kPort, kDevice, &value); },
     RC_REPLY, "reply tests", TQ37_FAULT_REFUSED, 0, "refused", 10},
    {"a device number out of range", [](LastCallTest&) {}, [] { return KX_SetNumber(kPort, kDevice, 40); },
     RC_RANGE, "", TQ37_FAULT_ARGUMENT, 0, "1 to 32", 0},
    {"a text that is not hexadecimal", [](LastCallTest&) {},
     [] { char text[13] = "26122515300G"; return SetTimeFPC(kPort, kDevice, text); },
     RC_HEX, "", TQ37_FAULT_ARGUMENT, 0, "not hexadecimal", 0},
};
// clang-format on

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.title; }

INSTANTIATE_TEST_SUITE_P(Outcomes, LastCallCases, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) {
                           // GoogleTest does not accept spaces or punctuation in a test name, so
                           // "no such device" becomes "nosuchdevice". The cast is needed because
                           // isalnum is undefined for negative char values.
                           std::string name;
                           for (const char* c = info.param.title; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Another program holds the line: with its lock, and in exclusive mode.
TEST_F(LastCallTest, AHolderOfTheLineIsNamedAsBusy) {
  const int holder = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, not to the process, so the library's own
  // open of the same line conflicts with this one even within one process.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(CheckSelf(), RC_PORT);
  TQ37_CALL_RECORD r = LastCall();
  EXPECT_STREQ(r.step, "flock");
  EXPECT_EQ(r.fault, uint32_t{TQ37_FAULT_BUSY});
  EXPECT_EQ(r.os_error, EWOULDBLOCK);
  EXPECT_STREQ(r.os_call, "flock");
  // The lock is released first, so that the second call can fail only because of exclusive mode.
  flock(holder, LOCK_UN);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  EXPECT_EQ(CheckSelf(), RC_PORT);
  r = LastCall();
  EXPECT_EQ(r.fault, uint32_t{TQ37_FAULT_BUSY});
  EXPECT_EQ(r.os_error, EBUSY);
  // Root opens a line in exclusive mode and then sees it; others cannot open it.
  EXPECT_STREQ(r.step, geteuid() == 0 ? "exclusive" : "open");
  // Exclusive mode is a state of the terminal and not of this descriptor, so it is cleared
  // explicitly before the close.
  ioctl(holder, TIOCNXCL);
  close(holder);
  // Both calls were refused before anything was sent to the device.
  EXPECT_EQ(RequestsSeen(), 0u);
}

TEST_F(LastCallTest, PermissionDeniedIsTheSystemsReasonForAnotherUser) {
  TQ37_REQUIRE_ROOT();
  // Mode bits do not stop root, so the call has to come from a process running as another user,
  // and only root can start one.
  ASSERT_EQ(chmod(path(), 0600), 0);
  const tq37test::RunResult run = RunHost({}, AsOtherUser());
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  // The record lives in the child process, so it is checked through the "name value" lines the
  // host prints. The newline in each searched text keeps a longer value from matching: "os_error
  // 13\n" is not found in "os_error 130\n".
  EXPECT_NE(run.out.find("step open\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("os_error " + std::to_string(EACCES) + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("error_text Permission denied\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("device ") + path() + "\n"), std::string::npos) << run.out;
}

TEST_F(LastCallTest, TheRecordIsEachThreadsOwn) {
  TQ37_CALL_RECORD r = {};
  // One byte less than the record is the largest size that must be refused.
  r.size = sizeof r - 1;
  EXPECT_EQ(TQ37_LastCall(&r), RC_RANGE);
  EXPECT_EQ(TQ37_LastCall(nullptr), RC_RANGE);
  ASSERT_EQ(KX_CheckSelf(kPort, kDevice), RC_OK);
  std::thread([] {
    TQ37_CALL_RECORD other = {};
    other.size = sizeof other;
    // No call yet on this thread, whatever other threads did.
    EXPECT_EQ(TQ37_LastCall(&other), RC_PORT);
    // Nothing answers at address 9, so this thread's record differs from the main thread's in both
    // result and address. The join comes before the main thread's next query, which must still
    // show kDevice.
    EXPECT_EQ(KX_CheckSelf(kPort, 9), RC_HEADER);
    EXPECT_EQ(TQ37_LastCall(&other), RC_OK);
    EXPECT_EQ(other.address, 9u);
  }).join();
  // A larger size, as a later header's, is kept and filled as far as known.
  struct Larger {
    TQ37_CALL_RECORD record;
    uint32_t more;
  } larger = {};
  larger.record.size = sizeof larger;
  // A recognisable pattern directly behind the record: if the library filled all of the announced
  // size instead of the part it knows, this value would change.
  larger.more = 0x5A5A5A5A;
  EXPECT_EQ(TQ37_LastCall(&larger.record), RC_OK);
  EXPECT_EQ(larger.record.size, sizeof larger);
  EXPECT_EQ(larger.record.address, kDevice);
  EXPECT_EQ(larger.more, 0x5A5A5A5Au);
}

// The host's device for a port comes before TQ37_COM<n>; NULL and "" return
// the port to it.
TEST_F(LastCallTest, TheHostsDeviceComesBeforeTheEnvironmentsUntilReset) {
  // The environment names a device that cannot be opened, so a successful call on port 7 can only
  // have used the one set by the host.
  setenv("TQ37_COM7", "/nonexistent/tty", 1);
  EXPECT_EQ(KX_CheckSelf(7, kDevice), RC_PORT);
  ASSERT_EQ(TQ37_SetPortDevice(7, path()), RC_OK);
  EXPECT_EQ(KX_CheckSelf(7, kDevice), RC_OK);
  EXPECT_STREQ(LastCall().device, path());
  // The port number's low 8 bits count, as for every call.
  EXPECT_EQ(KX_CheckSelf(7 + 256, kDevice), RC_OK);
  // The cast gives both list elements the type const char*, without which the loop's list type
  // cannot be deduced.
  for (const char* reset : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(TQ37_SetPortDevice(7, reset), RC_OK);
    EXPECT_EQ(KX_CheckSelf(7, kDevice), RC_PORT);
    EXPECT_STREQ(LastCall().device, "/nonexistent/tty");
    // Puts the host's device back, so that the next round has something to reset.
    ASSERT_EQ(TQ37_SetPortDevice(7, path()), RC_OK);
  }
  // The text is copied: the host's buffer may change after.
  std::string text = path();
  ASSERT_EQ(TQ37_SetPortDevice(7, text.c_str()), RC_OK);
  // The same length lets the string overwrite its existing buffer, so a library that had kept the
  // pointer would now read a row of x's and fail to open it.
  text.assign(text.size(), 'x');
  EXPECT_EQ(KX_CheckSelf(7, kDevice), RC_OK);
  // Longer than 1023 characters: refused, and nothing changes.
  const std::string too_long(1024, 'a');
  EXPECT_EQ(TQ37_SetPortDevice(7, too_long.c_str()), RC_RANGE);
  // The longest text accepted. A path of slashes alone is the root directory, which cannot serve
  // as a line, so the call fails with RC_PORT while the record must return all 1023 characters
  // uncut.
  EXPECT_EQ(TQ37_SetPortDevice(7, std::string(1023, '/').c_str()), RC_OK);
  EXPECT_EQ(KX_CheckSelf(7, kDevice), RC_PORT);
  EXPECT_EQ(std::string(LastCall().device), std::string(1023, '/'));
  // COM0, which has no default device, gets one this way.
  ASSERT_EQ(TQ37_SetPortDevice(0, path()), RC_OK);
  EXPECT_EQ(KX_CheckSelf(0, kDevice), RC_OK);
  // Port 0 is not among the ports that TearDown resets.
  TQ37_SetPortDevice(0, nullptr);
}

// A silent device on a port set to 100 ms beside another port at the
// default, at the same time: each call ends with its own port's time-out.
TEST_F(LastCallTest, EachPortHasItsOwnTimeOut) {
  tq37sim::FrameServer other;
  ASSERT_TRUE(other.ok());
  other.Start();  // no device: nothing answers there
  ASSERT_EQ(TQ37_SetPortDevice(4, other.path().c_str()), RC_OK);
  faults().silent = true;
  ASSERT_EQ(TQ37_SetPortTimeout(kPort, 100), RC_OK);
  TQ37_CALL_RECORD fast = {}, slow = {};
  // The record has to be fetched inside this thread, since the main thread would get its own. It
  // is handed over through slow, which may be read only after the join.
  std::thread at_default([&] {
    EXPECT_EQ(KX_CheckSelf(4, kDevice), RC_HEADER);
    slow.size = sizeof slow;
    TQ37_LastCall(&slow);
  });
  EXPECT_EQ(KX_CheckSelf(kPort, kDevice), RC_HEADER);
  fast = LastCall();
  at_default.join();
  // Stopped only after the join, so the other line stays in place until the call on it has ended.
  other.Stop();
  EXPECT_EQ(fast.timeout_ms, 100u);
  EXPECT_EQ(slow.timeout_ms, 1000u);
  EXPECT_GE(fast.duration_us, 100'000u);
  // If the calls waited for each other or shared one time-out, the fast one could take about 1000
  // ms. The 900 ms limit rules that out and leaves 800 ms for a slow machine.
  EXPECT_LT(fast.duration_us, 900'000u) << "the 100 ms port waited as long as the other";
  EXPECT_GE(slow.duration_us, 1'000'000u);
}

// The macro is compiled into the test while the function answers from the library, so a library
// built from a header with another version string shows up here.
TEST_F(LastCallTest, TheVersionIsTheHeaders) { EXPECT_STREQ(TQ37_Version(), TQ37_VERSION_STRING); }

}  // namespace
}  // namespace tq37hard
