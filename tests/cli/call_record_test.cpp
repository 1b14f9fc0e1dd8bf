// What tq37 says of a call comes from the library's own record of it: the
// device it opened (once), the time-out that applied, the step that failed
// and the system's reason; no trace file of its own and no second look at the
// device.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using nlohmann::json;
using tq37test::Distinct;
using tq37test::Lines;
using tq37test::RunResult;
using tq37test::RunTq37;
using tq37test::Tq37Test;

// Every "{device}" in text replaced by the line's path.
std::string WithDevice(std::string text, const std::string& device) {
  // Each pass searches the text from its start again, which ends because a device path holds no
  // "{device}" itself; 8 is the length of that placeholder. With the line at /dev/pts/5,
  // "{device}: not a tty" becomes "/dev/pts/5: not a tty". A text without the placeholder comes
  // back unchanged, so callers may pass any argument or message through here.
  for (size_t at = text.find("{device}"); at != std::string::npos; at = text.find("{device}")) {
    text.replace(at, 8, device);
  }
  return text;
}

// A descriptor of the line held the way another program would hold it.
class Holder {
 public:
  // A plain open takes neither the lock nor exclusive mode, so a Holder can be built in every case
  // and gets in tq37's way only after Lock or Exclusive. O_NOCTTY keeps the line from becoming the
  // test's controlling terminal. A failed open shows up as false from those two methods, which is
  // why the tests assert their results.
  explicit Holder(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
  ~Holder() {
    if (fd_ >= 0) {
      // Exclusive mode belongs to the terminal, not to this descriptor: while another descriptor
      // keeps the line open, it would outlast the close below. The flock lock needs no such step,
      // since it goes with the close.
      ioctl(fd_, TIOCNXCL);
      close(fd_);
    }
  }
  // A copy would close the same descriptor a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // LOCK_NB makes a lock that is already taken a false result here instead of a test that hangs.
  bool Lock() { return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  bool Exclusive() { return fd_ >= 0 && ioctl(fd_, TIOCEXCL) == 0; }

 private:
  int fd_;
};

// ---- One open of the device, no file of tq37's own ------------------------

struct OpenCase {
  std::string title;
  std::vector<std::string> args;  // after --device <line>
  std::vector<std::string> env;
  bool hold = false;  // another program holds the line with flock
  int exit_status;
  size_t device_opens;  // one per library call
  bool traces = false;  // with --trace <file>: the library makes that file
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpenCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.title; }

class OpensOnce : public Tq37Test, public ::testing::WithParamInterface<OpenCase> {};

// Runs tq37 under strace and judges it by the log of its system calls: how often the device's path
// was opened, and whether anything was created, renamed or removed. Two checks from outside back
// this up, an empty TMPDIR and the number of lines in the trace file.
TEST_P(OpensOnce, AndMakesNoTemporaryFile) {
  const OpenCase& c = GetParam();
  Serve();
  tq37test::TempDir dir, temporary;
  const std::string log = dir.File("strace.log"), trace = dir.File("trace.txt");
  // Opened by the test process, outside strace, so this open does not appear in the log and is not
  // counted below.
  Holder holder(server_.path());
  if (c.hold) {
    ASSERT_TRUE(holder.Lock());
  }

  // -f follows threads and child processes too, so an open made by one of them is counted as well.
  // -o sends the log to a file, which keeps it apart from what tq37 writes to standard error.
  std::vector<std::string> args = {
      "-f",          "-qq", "-e",          "trace=open,openat,creat,unlink,unlinkat,rename,mkdir",
      "-o",          log,   TQ37_CLI_PATH, "--device",
      server_.path()};
  // The trace option and then the case's own arguments follow --device, because the case's
  // arguments end with the command.
  if (c.traces) args.insert(args.end(), {"--trace", trace});
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0",  // no leak check under ptrace
                                  "TMPDIR=" + temporary.File("")};
  env.insert(env.end(), c.env.begin(), c.env.end());
  // strace ends with the exit status of the program it ran, so the status compared next is that of
  // tq37.
  const RunResult r = tq37test::Run("/usr/bin/strace", args, env);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;

  size_t device_opens = 0;
  for (const std::string& line : Lines(tq37test::ReadFile(log))) {
    // Other lines that strace writes, such as those for signals, name none of these calls and are
    // passed over.
    if (line.find("open") == std::string::npos && line.find("unlink") == std::string::npos &&
        line.find("creat") == std::string::npos && line.find("rename") == std::string::npos &&
        line.find("mkdir") == std::string::npos) {
      continue;
    }
    // The quotes belong to the search: without them /dev/pts/1 would also be found in a line about
    // /dev/pts/12. An open that failed is logged with its path too, so refused attempts count as
    // well.
    if (line.find("\"" + server_.path() + "\"") != std::string::npos) ++device_opens;
    // Nothing is made, moved or removed but the trace file asked for.
    const bool makes =
        line.find("O_CREAT") != std::string::npos || line.find("creat(") != std::string::npos ||
        line.find("unlink") != std::string::npos || line.find("rename(") != std::string::npos ||
        line.find("mkdir(") != std::string::npos;
    if (makes) {
      // A call that makes or removes something passes only in a case with a trace, and only when
      // it names the trace file. In the other cases the first such line fails the test, and the
      // line itself is printed.
      EXPECT_TRUE(c.traces && line.find("\"" + trace + "\"") != std::string::npos) << line;
    }
  }
  EXPECT_EQ(device_opens, c.device_opens) << tq37test::ReadFile(log);
  EXPECT_TRUE(std::filesystem::is_empty(temporary.File("")));
  if (c.traces) {
    // The library writes one trace line for each call, and each call opens the device once, so the
    // two numbers have to agree.
    EXPECT_EQ(Lines(tq37test::ReadFile(trace)).size(), c.device_opens);
  }
}

// In "held" the open itself succeeds and flock then refuses it, so one open is counted although
// the exit status is 1. "show" makes ten library calls, which gives ten opens and ten trace lines.
// "silent" lowers the time-out to 100 ms so that the case does not wait out the default of 1000
// ms.
INSTANTIATE_TEST_SUITE_P(
    Tq37, OpensOnce,
    ::testing::Values(
        OpenCase{"answered", {"--address", "1", "check"}, {}, false, 0, 1},
        OpenCase{"silent", {"--address", "9", "check"}, {"TQ37_TIMEOUT_MS=100"}, false, 7, 1},
        OpenCase{"held", {"--address", "1", "check"}, {}, true, 1, 1},
        OpenCase{"traced", {"--address", "1", "check"}, {}, false, 0, 1, true},
        OpenCase{"show", {"--address", "1", "show"}, {}, false, 0, 10, true}),
    [](const auto& info) { return info.param.title; });

// ---- Every message names the time-out and the device ------------------------

struct MessageCase {
  std::string title;
  std::vector<std::string> args;
  std::vector<std::string> env;
  tq37sim::Faults faults;
  std::optional<tq37sim::Bytes> reply;  // scripted instead of the device's own
  int exit_status;
  std::string message;  // part of standard error; {device} is the line
  std::string fault;    // the JSON error's "fault"
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.title; }

class Messages : public Tq37Test, public ::testing::WithParamInterface<MessageCase> {};

// Runs the same command twice, once for its text on standard error and once with --json, and
// expects the same message and exit status from both. Only part of the message is compared, so the
// advice that follows it can change without touching these cases.
TEST_P(Messages, NameTheTimeOutAndTheDevice) {
  const MessageCase& c = GetParam();
  Serve({tq37sim::Device(Distinct(), c.faults)});
  tq37sim::ScriptedReply scripted;
  if (c.reply) {
    scripted.raw = *c.reply;
    // Queued twice because the command runs twice: one reply for the text run and one for the JSON
    // run.
    server_.Script(scripted);
    server_.Script(scripted);
  }
  const RunResult text = Tq37(c.args, c.env);
  EXPECT_EQ(text.exit_status, c.exit_status) << text.err;
  EXPECT_NE(text.err.find(WithDevice(c.message, server_.path())), std::string::npos) << text.err;

  // --json is a global option and goes ahead of the case's arguments, which contain the command.
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = Tq37(args, c.env);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.out;
  json j = json::parse(r.out);  // not const: a key missing from it reads as null
  EXPECT_NE(j["error"]["message"].get<std::string>().find(WithDevice(c.message, server_.path())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(j["fault"], c.fault) << r.out;
  EXPECT_EQ(j["port_device"], server_.path()) << r.out;
}

// Builds a whole frame with length zero bytes as its content and keeps the first 8 bytes, the
// header. The header is therefore a genuine one that announces length bytes, none of which follow.
// Header(1, 513) uses this to show that the length is refused from the header alone.
tq37sim::Bytes Header(uint16_t address, uint16_t length) {
  tq37sim::Bytes frame = tq37sim::BuildFrame(address, tq37sim::Bytes(length, 0));
  frame.resize(8);
  return frame;
}

// Takes off the last byte. The frame for {kReadChannel, 1, 12} is 11 bytes long, so 10 are sent,
// and "short_body" expects exactly these two numbers in its message. The frame must not be empty.
tq37sim::Bytes CutShort(tq37sim::Bytes frame) {
  frame.pop_back();
  return frame;
}

using tq37sim::command::kReadChannel;

// Exit status 7 goes with the cases in which no valid header came: silence, 3 bytes of a header,
// or 8 bytes that are none. Status 15 goes with those in which a header came but the reply was of
// no use. The cases that have to wait set 100 ms, except "silent_default", which leaves the
// variable out to see the default of 1000 ms named. In "form" the content is one byte shorter than
// the three-byte content in "short_body".
INSTANTIATE_TEST_SUITE_P(
    Tq37, Messages,
    ::testing::Values(
        MessageCase{"silent_default",
                    {"--address", "9", "check"},
                    {},
                    {},
                    {},
                    7,
                    "no reply from address 9 within 1000 ms on {device}: is the device powered",
                    "no_reply"},
        MessageCase{"silent_setting",
                    {"--address", "9", "channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    {},
                    7,
                    "no reply from address 9 within 100 ms on {device}",
                    "no_reply"},
        MessageCase{"silent_any",
                    {"channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    tq37sim::Faults{.silent = true},
                    {},
                    7,
                    "no reply from any device within 100 ms on {device}",
                    "no_reply"},
        MessageCase{"show",
                    {"--address", "5", "show"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    {},
                    7,
                    "no reply from address 5 within 100 ms on {device}",
                    "no_reply"},
        MessageCase{"short_header",
                    {"channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    tq37sim::Bytes{0xAA, 0x00, 0x01},
                    7,
                    "only 3 of its 8 header bytes came within 100 ms on {device} (AA 00 01)",
                    "short_header"},
        MessageCase{"bad_header",
                    {"channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    tq37sim::Bytes{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48},
                    7,
                    "what came within 100 ms on {device} is no reply header (41 42 43 44 45 46 47"
                    " 48)",
                    "bad_header"},
        MessageCase{"too_long",
                    {"channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    Header(1, 513),
                    15,
                    "the reply header from address 1 on {device} announces 513 bytes",
                    "too_long"},
        MessageCase{"short_body",
                    {"channel"},
                    {"TQ37_TIMEOUT_MS=100"},
                    {},
                    CutShort(tq37sim::BuildFrame(1, {kReadChannel, 1, 12})),
                    15,
                    "a reply from address 1 began but was cut short: 10 of its 11 bytes came"
                    " within 100 ms on {device}",
                    "short_body"},
        MessageCase{"check_bytes",
                    {"--address", "1", "check"},
                    {},
                    tq37sim::Faults{.damage_check = true},
                    {},
                    15,
                    "the reply from address 1 on {device} was damaged on the line",
                    "check_bytes"},
        MessageCase{"address",
                    {"--address", "1", "channel"},
                    {},
                    tq37sim::Faults{.wrong_address = true},
                    {},
                    15,
                    "the reply came from address 2, not 1",
                    "address"},
        MessageCase{"refused",
                    {"-a", "1", "channel", "255"},
                    {},
                    {},
                    {},
                    15,
                    "the device refused the value (status byte 0)",
                    "refused"},
        MessageCase{"form",
                    {"channel"},
                    {},
                    {},
                    tq37sim::BuildFrame(1, {kReadChannel, 1}),
                    15,
                    "device 1 answered, but not in the form expected (F1 01)",
                    "form"}),
    [](const auto& info) { return info.param.title; });

TEST_F(Tq37Test, ScanOfNothingNamesItsTimeOutAndDevice) {
  Serve();
  // The option and the variable differ on purpose: the message has to name 60 ms, so --timeout
  // must win over the 5000 ms in the environment. No device of the server answers at 5 or 6, so
  // both addresses run into the time-out.
  const RunResult r =
      Tq37({"scan", "--from", "5", "--to", "6", "--timeout", "60"}, {"TQ37_TIMEOUT_MS=5000"});
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_NE(r.err.find("no device answered at addresses 5 to 6 (each within 60 ms on " +
                       server_.path() + ")"),
            std::string::npos)
      << r.err;
}

// ---- Why a port cannot be used ----------------------------------------------------

enum class Hold { kNone, kLock, kExclusive };

// One way in which a port cannot be used. The fault, step and os_call fields hold what the library
// noted when it failed, the first three arguments of NoteFailure for a serial line; message is
// what tq37 makes of it for the user.
struct PortCase {
  std::string title;
  std::vector<std::string> args;  // before --address 1 check; {device} is the line
  std::vector<std::string> env;   // {device} is the line
  Hold hold;
  std::string message;  // part of standard error; {device} is the line, {pid} this test
  std::string fault, step;
  std::string os_call;  // the system call that failed, "" for a setting
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.title; }

class PortCauses : public Tq37Test, public ::testing::WithParamInterface<PortCase> {};

// Brings about one cause, then checks the text message and the JSON fields in two runs. Every case
// must end with exit status 1 and without a byte sent to the device.
TEST_P(PortCauses, AreNamedFromWhatTheLibraryDid) {
  const PortCase& c = GetParam();
  Serve();
  tq37test::TempDir dir;
  // An ordinary file gets surprisingly far in TtyLink::Open: open and flock succeed, TIOCGEXCL
  // fails and is passed over, and TIOCEXCL fails with ENOTTY, which is tolerated. Only reading the
  // line settings fails, so "not_a_tty" expects the step "line settings" and the call "tcgetattr".
  tq37test::WriteFile(dir.File("file"), "not a tty");
  auto fill = [&](std::string text) {
    text = WithDevice(text, server_.path());
    for (size_t at = text.find("{file}"); at != std::string::npos; at = text.find("{file}")) {
      text.replace(at, 6, dir.File("file"));
    }
    const size_t pid = text.find("{pid}");
    // The Holder lives in this process, so the holder that tq37 should name is the test itself.
    // Only the first {pid} is replaced, which is enough as no message here has more than one.
    if (pid != std::string::npos) text.replace(pid, 5, std::to_string(getpid()));
    return text;
  };
  Holder holder(server_.path());
  if (c.hold == Hold::kLock) {
    ASSERT_TRUE(holder.Lock());
  } else if (c.hold == Hold::kExclusive) {
    ASSERT_TRUE(holder.Exclusive());
  }

  std::vector<std::string> args, env;
  for (const std::string& a : c.args) args.push_back(fill(a));
  for (const std::string& e : c.env) env.push_back(fill(e));
  args.insert(args.end(), {"--address", "1", "check"});
  const RunResult text = RunTq37(args, env);
  EXPECT_EQ(text.exit_status, 1) << text.err;
  // The prefix is part of the search, so the message has to begin right after "RC_PORT: ", with
  // the device or the setting at fault.
  EXPECT_NE(text.err.find("RC_PORT: " + fill(c.message)), std::string::npos) << text.err;
  // A setting that names no device names none in the message either.
  EXPECT_EQ(text.err.find("/dev/ttyS"), std::string::npos) << text.err;

  // The Holder is still in scope, so the second run meets the same held line as the first.
  args.insert(args.begin(), "--json");
  json j = json::parse(RunTq37(args, env).out);  // not const: a missing key reads as null
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["fault"], c.fault) << j.dump();
  EXPECT_EQ(j["step"], c.step) << j.dump();
  // A setting is refused before any system call is made on a device, so there is no system error
  // to report, and the field has to be absent rather than empty.
  if (c.os_call.empty()) {
    EXPECT_FALSE(j.contains("system_error")) << j.dump();
  } else {
    EXPECT_EQ(j["system_error"]["call"], c.os_call) << j.dump();
    // This holds for TIOCGEXCL too: that call succeeds and merely reports the exclusive mode, but
    // the library notes EBUSY with it.
    EXPECT_NE(j["system_error"]["number"], 0) << j.dump();
  }
  EXPECT_TRUE(server_.Received().empty());
}

// "held_exclusive" depends on who runs the tests. An ordinary user is refused by open with EBUSY;
// root gets past open and is stopped by the TIOCGEXCL check, so step and call differ while the
// message stays the same. The time-out cases cover three ways to fail in ParseTimeoutSetting: a
// character that is no digit, an empty text, and 60001, one more than MAX_TIMEOUT_MS.
INSTANTIATE_TEST_SUITE_P(
    Tq37, PortCauses,
    ::testing::Values(
        PortCase{"no_such_device",
                 {"--port", "7", "--device", "/nonexistent/ttyUSB9"},
                 {},
                 Hold::kNone,
                 "/nonexistent/ttyUSB9: no such device: is it plugged in?",
                 "system",
                 "open",
                 "open"},
        PortCase{"not_a_tty",
                 {"--device", "{file}"},
                 {},
                 Hold::kNone,
                 "{file}: not a tty, so no serial port",
                 "system",
                 "line settings",
                 "tcgetattr"},
        PortCase{"held",
                 {"--device", "{device}"},
                 {},
                 Hold::kLock,
                 "{device}: held by another program ({pid} ",
                 "busy",
                 "flock",
                 "flock"},
        PortCase{"held_exclusive",
                 {"--device", "{device}"},
                 {},
                 Hold::kExclusive,
                 "{device}: held in exclusive use by another program (which one cannot be"
                 " known: a line's exclusive mode names no holder; open in {pid} ",
                 "busy",
                 geteuid() == 0 ? "exclusive" : "open",
                 geteuid() == 0 ? "TIOCGEXCL" : "open"},
        PortCase{"set_but_empty",
                 {"--port", "4"},
                 {"TQ37_COM4="},
                 Hold::kNone,
                 "COM4 has no device (TQ37_COM4 is set but empty): name one with --device",
                 "setting",
                 "settings",
                 ""},
        PortCase{"timeout_not_a_number",
                 {"--device", "{device}"},
                 {"TQ37_TIMEOUT_MS=abc"},
                 Hold::kNone,
                 "TQ37_TIMEOUT_MS is 'abc', not a whole number of milliseconds from 1 to 60000",
                 "setting",
                 "settings",
                 ""},
        PortCase{"timeout_empty",
                 {"--device", "{device}"},
                 {"TQ37_TIMEOUT_MS="},
                 Hold::kNone,
                 "TQ37_TIMEOUT_MS is '', not a whole number",
                 "setting",
                 "settings",
                 ""},
        PortCase{"timeout_too_long",
                 {"--device", "{device}"},
                 {"TQ37_TIMEOUT_MS=60001"},
                 Hold::kNone,
                 "TQ37_TIMEOUT_MS is '60001', not a whole number",
                 "setting",
                 "settings",
                 ""},
        // The port number is named where it is what the user gave.
        PortCase{"port_and_its_setting",
                 {"--port", "3"},
                 {"TQ37_COM3=/nonexistent/c"},
                 Hold::kNone,
                 "COM3 (/nonexistent/c): no such device",
                 "system",
                 "open",
                 "open"},
        // --device comes before TQ37_COM<n>: the device named is the one opened.
        PortCase{"device_before_environment",
                 {"--device", "/nonexistent/b"},
                 {"TQ37_COM1={device}"},
                 Hold::kNone,
                 "/nonexistent/b: no such device",
                 "system",
                 "open",
                 "open"}),
    [](const auto& info) { return info.param.title; });

// The holder of a line is the program that has its lock, not one that only
// keeps it open (here this test's own device, the far end of the line).
TEST_F(Tq37Test, ABusyLineNamesTheProgramThatHoldsTheLock) {
  Serve();
  tq37test::TempDir dir;
  // The shell writes its parent's process number here, which is that of flock. flock starts the
  // command only once it has the lock, so a number in this file also means that the line is
  // locked. With -o the shell does not inherit the locked descriptor, which leaves flock as the
  // one holder.
  const std::string pid_file = dir.File("pid");
  // flock holds the lock while its command runs, which ends with it.
  tq37test::Background holder(
      "/usr/bin/flock", {"-o", server_.path(), "sh", "-c",
                         "echo $PPID > " + pid_file + "; while kill -0 $PPID; do sleep 0.1; done"});
  std::string pid;
  // Waits at most 200 times 10 ms, about 2 seconds, for the shell to write the number; the
  // assertion below reports it if nothing came.
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    pid = tq37test::ReadFile(pid_file);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // The newline that echo adds has been removed by now; left in, it would keep the number from
  // matching inside the message.
  ASSERT_FALSE(pid.empty()) << holder.err();
  const RunResult r = Tq37({"--address", "1", "check"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find(server_.path() + ": held by another program (" + pid + " flock): close it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(std::to_string(getpid())), std::string::npos) << r.err;
  // Ending flock frees the line. The shell's loop then finds its parent gone and ends too.
  holder.Stop(SIGTERM);
}

// Permission denied, run as a user without access (nobody, as root runs the
// tests in CI): who owns the device and what would let the user in. A group
// is named to join only when it is one for serial lines: joining root or tty
// gives far more than one line.
struct PermissionCase {
  std::string title;
  std::string group;  // of the device; the user is root
  mode_t mode;
  std::string message;  // {device} is the line
  std::string never;    // what the message must not say
};
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.title; }

class PermissionDenied : public Tq37Test, public ::testing::WithParamInterface<PermissionCase> {};

// Makes a device that another user cannot open and runs tq37 as that user. Root can set the owner,
// group and mode each case asks for; an ordinary user cannot, so without root all cases check one
// simpler refusal instead.
TEST_P(PermissionDenied, NamesTheOwnerAndWhatToDo) {
  Serve();
  tq37test::TempDir dir;
  std::string device = server_.path(), message = GetParam().message;
  if (geteuid() != 0) {
    // Without root no other user: a file of this user's that nobody may open.
    device = dir.File("closed");
    tq37test::WriteFile(device, "");
    // Mode 0 refuses even the file's owner, so this works although tq37 runs as the same user who
    // made the file.
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    // The case's own message speaks of root and a group, neither of which applies to this file.
    message = "and nobody may open it for reading and writing";
  } else {
    const struct group* group = getgrnam(GetParam().group.c_str());
    TQ37_SKIP_UNLESS(group != nullptr, "no group " + GetParam().group + " on this machine");
    // Group and mode together decide the advice: the group says whether joining it can be
    // recommended, the mode whether joining it would help at all.
    ASSERT_EQ(chown(device.c_str(), 0, group->gr_gid), 0);
    ASSERT_EQ(chmod(device.c_str(), GetParam().mode), 0);
  }
  std::vector<std::string> command =
      tq37test::AsNonRoot({TQ37_CLI_PATH, "--device", device, "--address", "1", "check"});
  const RunResult r = tq37test::Run("/usr/bin/env", command);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find(device + ": permission denied: it belongs to user"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(WithDevice(message, device)), std::string::npos) << r.err;
  // The forbidden text belongs to the case's group and mode, which were set up only when running
  // as root.
  if (geteuid() == 0) {
    EXPECT_EQ(r.err.find(GetParam().never), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server_.Received().empty());
}

// Mode 0660 appears in the messages as crw-rw----, the c standing for a character device.
// "root_0600" gives the group no access, so joining it would not help, and its message must not
// mention usermod at all. The two cases before it forbid only the command that would add the user
// to that very group.
INSTANTIATE_TEST_SUITE_P(
    Tq37, PermissionDenied,
    ::testing::Values(
        PermissionCase{"dialout_0660", "dialout", 0660,
                       "user 'root' and group 'dialout' (crw-rw----); join the group: sudo"
                       " usermod -aG dialout $USER, then log in again.",
                       "no group for serial lines"},
        PermissionCase{"tty_0660", "tty", 0660,
                       "user 'root' and group 'tty' (crw-rw----); 'tty' is no group for serial"
                       " lines, so do not join it: give the device to group dialout",
                       "usermod -aG tty"},
        PermissionCase{"root_0660", "root", 0660,
                       "user 'root' and group 'root' (crw-rw----); 'root' is no group for serial"
                       " lines, so do not join it",
                       "usermod -aG root"},
        PermissionCase{"root_0600", "root", 0600,
                       "user 'root' and group 'root' (crw-------), and only user 'root' may open"
                       " it: run tq37 as that user, or give the device to group dialout",
                       "usermod"}),
    [](const auto& info) { return info.param.title; });

// ---- --device without the environment ---------------------------------------

TEST_F(Tq37Test, DeviceOptionComesBeforeTheEnvironment) {
  Serve();
  // Either setting would make the call fail if it were used: the first names a device that does
  // not exist, the second is set but empty. Exit status 0 therefore shows that --device was taken
  // instead.
  for (const std::string& setting :
       {std::string("TQ37_COM1=/nonexistent/elsewhere"), std::string("TQ37_COM1=")}) {
    const RunResult r = RunTq37({"--json", "--device", server_.path(), "channel"}, {setting});
    EXPECT_EQ(r.exit_status, 0) << setting << ": " << r.out;
    json j = json::parse(r.out);  // not const: a missing key reads as null
    EXPECT_EQ(j["value"], 12);
    EXPECT_EQ(j["port_device"], server_.path());
    // The environment given here sets no time-out, so DEFAULT_TIMEOUT_MS applies.
    EXPECT_EQ(j["timeout_ms"], 1000);
  }
}

// ---- The trace --------------------------------------------------------------------

// tq37 writes the same line as the library's own trace file, where it adds
// lines to a file or to standard error.
struct TraceCase {
  std::string title;
  std::vector<std::string> args;  // {device} is the line
  std::vector<std::string> env;
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.title; }

class TraceLines : public Tq37Test, public ::testing::WithParamInterface<TraceCase> {};

// Runs one command three times, with the trace going to a new file, to standard error and to a
// file opened for appending, and compares the lines without their time stamps. Everything after
// the stamp has to be the same from run to run, so a trace line cannot carry anything that varies,
// such as a duration.
TEST_P(TraceLines, AreTheLibrarysOwn) {
  Serve();
  tq37test::TempDir dir;
  const std::string file = dir.File("trace.txt"), appended = dir.File("appended.txt");
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(WithDevice(a, server_.path()));
  // Puts the trace options ahead of the case's arguments, which end with the command and its
  // values.
  auto with = [&](std::vector<std::string> trace) {
    trace.insert(trace.end(), args.begin(), args.end());
    return RunTq37(trace, GetParam().env);
  };
  const RunResult library = with({"--trace", file});
  const RunResult standard_error = with({"--trace", "-"});
  with({"--trace", appended, "--trace-append"});
  EXPECT_EQ(library.exit_status, standard_error.exit_status);

  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  // CreateTraceFile sets 0600 with fchmod, so the result does not depend on the umask.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::vector<std::string> own = Lines(tq37test::ReadFile(file));
  ASSERT_EQ(own.size(), 1u) << tq37test::ReadFile(file);
  // Without the time stamp, "2026-12-22 15:41:42.880".
  const std::string line = own.front().substr(23);
  // The date takes positions 0 to 9, so position 10 is the space before the time. This guards the
  // cut at 23 above: 19 characters up to the seconds, a point and 3 digits of milliseconds.
  EXPECT_EQ(own.front()[10], ' ');
  std::string from_error;
  for (const std::string& l : Lines(standard_error.err)) {
    // Standard error also carries the error message of a failing case, so the trace line is
    // recognised by " COM" straight after a 23-character stamp. If no line fits, from_error stays
    // empty and the comparison below fails.
    if (l.find(" COM") == 23) from_error = l.substr(23);
  }
  EXPECT_EQ(from_error, line) << standard_error.err;
  const std::vector<std::string> added = Lines(tq37test::ReadFile(appended));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added.front().substr(23), line);
}

// Failing calls are included because they must leave a trace line as well, even "set_but_empty",
// where there is no device to open.
INSTANTIATE_TEST_SUITE_P(
    Tq37, TraceLines,
    ::testing::Values(
        TraceCase{"answered", {"--device", "{device}", "channel"}, {}},
        TraceCase{"silent",
                  {"--device", "{device}", "--address", "9", "channel"},
                  {"TQ37_TIMEOUT_MS=100"}},
        TraceCase{"refused", {"--device", "{device}", "-a", "1", "channel", "255"}, {}},
        TraceCase{"no_such_device", {"--device", "/nonexistent/ttyUSB9", "channel"}, {}},
        TraceCase{"not_a_tty", {"--device", "/dev/null", "channel"}, {}},
        TraceCase{"set_but_empty", {"--port", "4", "channel"}, {"TQ37_COM4="}}),
    [](const auto& info) { return info.param.title; });

TEST_F(Tq37Test, TraceFileIsTheLibrarysOnItsRules) {
  Serve();
  tq37test::TempDir dir;
  // The target has content so that a trace file opened through the link would show: it would be
  // emptied or gain a line. CreateTraceFile opens with O_NOFOLLOW, so the open fails before
  // anything is changed.
  tq37test::WriteFile(dir.File("target"), "kept\n");
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  const RunResult r = Tq37({"--trace", dir.File("link"), "channel"});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find("plain file of this user's own"), std::string::npos) << r.err;
  EXPECT_EQ(tq37test::ReadFile(dir.File("target")), "kept\n");
  // The command ends at the refused trace file, before anything is sent to the device.
  EXPECT_TRUE(server_.Received().empty());
}

}  // namespace
