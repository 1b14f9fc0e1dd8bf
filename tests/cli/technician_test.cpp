// tq37 as a technician uses it: refusals before anything is sent, honest
// results and exit statuses, Ctrl-C in the middle of a call, the port's
// cause of failure, and the whole-device commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using nlohmann::json;
using tq37sim::DeviceState;
using tq37test::Distinct;
using tq37test::Fields;
using tq37test::Lines;
using tq37test::RunResult;
using tq37test::RunTq37;
using tq37test::Tq37Test;

// Puts the path of the built program in front, so the result is a whole command line:
// Cli({"scan"}) gives {TQ37_CLI_PATH, "scan"}. The list is taken by value, so the insert changes a
// copy and not the caller's list.
std::vector<std::string> Cli(std::vector<std::string> args) {
  args.insert(args.begin(), TQ37_CLI_PATH);
  return args;
}

using tq37test::Count;

// Waits until the text that get() returns holds part.
bool WaitFor(const std::function<std::string()>& get, const std::string& part,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  // The steady clock keeps the deadline right when the system time is set during the wait. get()
  // is called afresh every 10 ms, so it must return the current text, not a snapshot taken
  // earlier.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (get().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The year in local time, not UTC, because it is compared with the start of a read_at column that
// carries a local offset. tm_year counts from 1900.
std::string LocalYear() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return std::to_string(1900 + local.tm_year);
}

DeviceState Numbered(uint16_t number) {
  DeviceState state = tq37sim::DefaultState(number);
  return state;
}

// ---- Commands with a strict reply check refuse 'any' before sending --------

struct StrictCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold nothing
  // but letters, digits and underscores.
  const char* title;
  std::vector<std::string> args;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would show the bytes of the struct instead of the command line.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << tq37test::Joined(c.args); }

// Tq37Test already brings ::testing::Test with it, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StrictCommands : public Tq37Test, public ::testing::WithParamInterface<StrictCase> {};

TEST_P(StrictCommands, RefuseAnyAddressAndSendNothing) {
  Serve();
  const RunResult r = Tq37(GetParam().args);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find("--address"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tq37 scan"), std::string::npos) << r.err;
  // An empty list shows that the refusal came before the first frame, not after a reply had been
  // looked at.
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_EQ(State().records.size(), 2u) << "the records must still be there";
}

// No case gives --address, so each would go to any device that listens. The options that change
// how a command clears (--legacy, --clear-after) must not open a way round the refusal.
INSTANTIATE_TEST_SUITE_P(
    Tq37, StrictCommands,
    ::testing::Values(StrictCase{"clear", {"clear"}},
                      StrictCase{"clear_legacy", {"clear", "--legacy"}},
                      StrictCase{"check", {"check"}}, StrictCase{"record", {"record"}},
                      StrictCase{"records_clear_after", {"records", "--clear-after"}}),
    [](const auto& info) { return info.param.title; });

// ---- Renumbering ----------------------------------------------------------------

class LineOfThree : public Tq37Test {
 protected:
  // The order matters: State(i) takes the place on the line, not the device number, so State(2) is
  // device 12, and the first place, number 3, is the one that answers a call to any device.
  void SetUp() override {
    Serve({tq37sim::Device(Numbered(3)), tq37sim::Device(Numbered(7)),
           tq37sim::Device(Numbered(12))});
  }
};

TEST_F(LineOfThree, RenumberingReportsTheNewNumberThatAnswers) {
  // The first check of number 20 meets silence and costs a whole time-out, so 200 ms keeps the
  // case short.
  const RunResult r = Tq37({"--address", "12", "number", "20"}, {"TQ37_TIMEOUT_MS=200"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "device 12 is now 20\n");
  EXPECT_EQ(State(2).number, 20);
  // Number 20 was asked before and after: free first, then device 12 itself.
  const auto frames = server_.Received();
  ASSERT_EQ(frames.size(), 3u);
  // The same question is sent twice with opposite hopes: silence in frame 0 means that the number
  // is free, an answer in frame 2 means that the device took it.
  for (size_t i : {0, 2}) {
    EXPECT_EQ(frames[i].address, 20);
    EXPECT_EQ(frames[i].command, tq37sim::command::kCheckSelf);
  }
  // The setter still goes to the old number, the one the device listens to at that moment.
  EXPECT_EQ(frames[1].address, 12);
  EXPECT_EQ(frames[1].command, tq37sim::command::kSetNumber);
}

TEST_F(LineOfThree, RenumberingThatDidNotTakeFails) {
  // Number 20 is free; device 12's answer to the setter comes from 20 but
  // the device kept its number, and the check of the new number finds
  // nothing there.
  tq37sim::ScriptedReply silence;
  // Scripted replies are used up in the order of the requests: the silence meets the first check
  // of 20, the refusal meets the setter. The last check has no script, and none of the three
  // devices has number 20.
  silence.kind = tq37sim::ScriptedReply::Kind::kSilence;
  server_.Script(silence);
  tq37sim::ScriptedReply refusal;
  // The frame names 20 as its sender, as if the change had been made, so the program cannot take
  // the sender's address as proof.
  refusal.raw = tq37sim::BuildFrame(20, {tq37sim::command::kSetNumber, 1});
  server_.Script(refusal);
  const RunResult r = Tq37({"--json", "--address", "12", "number", "20"});
  // The exit status tells that nothing answers at the new number, 7, while the setter's own
  // result, 15, is kept beside it in set_result.
  EXPECT_EQ(r.exit_status, 7) << r.out;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["set_result"], 15);
  EXPECT_EQ(State(2).number, 12);
}

TEST_F(LineOfThree, JsonNumberReadReportsTheAddressSent) {
  const RunResult r = Tq37({"--json", "--address", "7", "number"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json j = json::parse(r.out);
  // Reading the number goes to any device (65535 is FFFF) whatever --address says, so the JSON
  // must show the address really sent. The value 3 comes from the first device on the line, not
  // from device 7.
  EXPECT_EQ(j["address"], 65535);
  EXPECT_EQ(j["value"], 3);
}

TEST(Tq37Program, MacIsGoneWithAPointerToNumberAndEthernet) {
  // No device is served: the answer must come from the command line alone, before a port is
  // needed.
  const RunResult r = RunTq37({"mac"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("tq37 number"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tq37 ethernet"), std::string::npos) << r.err;
  // The help must carry the warning that a new number sent to several listening devices may be
  // taken by each of them.
  const RunResult help = RunTq37({"number", "--help"});
  EXPECT_NE(help.out.find("every one of them may take the new number"), std::string::npos)
      << help.out;
}

// ---- Messages -------------------------------------------------------------------

TEST_F(Tq37Test, OnlineSaysWhichAddressAnswered) {
  tq37sim::Faults faults;
  faults.wrong_address = true;  // device 1 answers as 2
  Serve({tq37sim::Device(Distinct(), faults)});
  // With an address given, an answer from another one is reported as a mismatch; without one,
  // below, the sender's address is simply the news.
  EXPECT_EQ(Tq37({"--address", "1", "online"}).out,
            "a device answers, but from address 2, not 1\n");
  EXPECT_EQ(Tq37({"online"}).out, "device 2 answers\n");
}

TEST_F(Tq37Test, EmptyValueIsAUsageError) {
  Serve();
  // An empty argument is what a script passes when a quoted variable is unset. Taken as no
  // argument at all, it would turn a set into a read and hide the mistake.
  for (const char* command : {"channel", "clock", "network", "ethernet", "number"}) {
    const RunResult r = Tq37({command, ""});
    EXPECT_EQ(r.exit_status, 2) << command;
    EXPECT_NE(r.err.find("an empty value"), std::string::npos) << r.err;
  }
  // Checked once after the loop, so it covers all five commands.
  EXPECT_TRUE(server_.Received().empty());
}

TEST(Tq37Program, UnknownSubcommandNamesTheClosest) {
  const RunResult r = RunTq37({"chanel"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("unknown subcommand 'chanel'; did you mean 'channel'?"), std::string::npos)
      << r.err;
}

TEST_F(Tq37Test, EveryNumberOptionIsDecimalOrHex) {
  Serve();
  // 010 is ten, not eight; COM8 leads nowhere.
  const std::vector<std::string> env = {"TQ37_COM10=" + server_.path(), "TQ37_COM8=/nonexistent"};
  // Read as octal, 010 would be port 8, whose path does not exist, and the call would fail to open
  // it. Exit status 0 therefore proves port 10.
  EXPECT_EQ(RunTq37({"--port", "010", "--address", "01", "check"}, env).exit_status, 0);
  // 0x0A is ten as well, so this reaches the same line; 12 is the served device's channel.
  EXPECT_EQ(RunTq37({"--port", "0x0A", "channel"}, env).out, "12\n");
  EXPECT_EQ(RunTq37({"-p", "10", "-a", "1", "channel", "010"}, env).exit_status, 0);
  // The value follows the same rule as the options: 010 set channel 10, not 8.
  EXPECT_EQ(State().channel, 10);
  EXPECT_EQ(RunTq37({"-p", "010", "channel", "-7"}, env).exit_status, 2);
}

// ---- Exit statuses a script can rely on -------------------------------------------

struct SilentCase {
  const char* title;
  std::vector<std::string> args;
  int result;  // the library's own code, kept in the JSON
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << tq37test::Joined(c.args); }

class NoDevice : public Tq37Test, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(NoDevice, ExitsSevenWhateverTheResultStyle) {
  // One device, number 1, is served, so address 9 is silent while the port itself opens well. That
  // keeps "no reply" apart from a failure of the port.
  Serve();
  std::vector<std::string> args{"--json", "--address", "9"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = Tq37(args);
  EXPECT_EQ(r.exit_status, 7) << r.out;
  const json j = json::parse(r.out);
  // The library's code differs from call to call, yet the exit status stays 7, so a script has one
  // number to test and the JSON still keeps the detail.
  EXPECT_EQ(j["result"], GetParam().result);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["exit_status"], 7);
  EXPECT_EQ(j["error"]["name"], "no reply");
  // A failed read has no value: the zeros of its buffer are not one.
  if (j.value("action", "") == "read") {
    EXPECT_TRUE(j["value"].is_null()) << r.out;
  }
}

// The cases cover three styles of result for the same silence: 7 from check, clock and records, 8
// from the channel, ethernet and clear calls, and -1 from record.
INSTANTIATE_TEST_SUITE_P(
    Tq37, NoDevice,
    ::testing::Values(SilentCase{"check", {"check"}, 7}, SilentCase{"channel_read", {"channel"}, 8},
                      SilentCase{"channel_set", {"channel", "4"}, 8},
                      SilentCase{"record", {"record"}, -1}, SilentCase{"clock", {"clock"}, 7},
                      SilentCase{"ethernet_set", {"ethernet", "020000000001"}, 8},
                      SilentCase{"clear", {"clear"}, 8}, SilentCase{"records", {"records"}, 7}),
    [](const auto& info) { return info.param.title; });

TEST_F(Tq37Test, UsageErrorsUnderJsonAreOneObject) {
  Serve();
  // The mistakes are found at different stages: a value out of range, a port out of range, an
  // unknown subcommand, and a command that needs --address. The JSON form must hold at each of
  // them.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "channel", "256"},
        std::vector<std::string>{"--json", "--port", "300", "channel"},
        std::vector<std::string>{"-j", "chanel"}, std::vector<std::string>{"-j", "check"}}) {
    const RunResult r = Tq37(args);
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    // parse throws on text after the first value, so it also proves that standard output holds one
    // object and nothing else.
    const json j = json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["error"]["name"], "usage");
  }
}

// ---- Why the port cannot be opened ---------------------------------------------

// The causes themselves: call_record_test.cpp.
TEST_F(Tq37Test, PortsNamesTheProgramThatHoldsALine) {
  Serve();
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
  // O_NONBLOCK keeps the open from waiting for a carrier.
  const int fd = open(server_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor and lasts until the close at the end, so the program
  // must run in between. LOCK_NB makes a lock held elsewhere fail here instead of hanging.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult ports = RunTq37({"ports"}, {"TQ37_COM3=" + server_.path()});
  EXPECT_EQ(ports.exit_status, 0) << ports.err;
  EXPECT_NE(ports.out.find(server_.path()), std::string::npos) << ports.out;
  EXPECT_NE(ports.out.find("--port 3 (TQ37_COM3)"), std::string::npos) << ports.out;
  // The test itself holds the line, so its own process number must be shown. A held line is a
  // finding, not an error: the exit status above stays 0.
  EXPECT_NE(ports.out.find("held by " + std::to_string(getpid())), std::string::npos) << ports.out;
  close(fd);
}

// ---- Stopping in the middle of a call ---------------------------------------------

class Stopping : public Tq37Test {
 protected:
  void SetUp() override {
    Serve({tq37sim::Device(Numbered(1)), tq37sim::Device(Numbered(2))});
    // Open to the unprivileged user that the tests run tq37 as.
    ASSERT_EQ(chmod(server_.path().c_str(), 0666), 0);
  }
  // Starts the program in the background as the unprivileged user. Background wants the program
  // apart from its arguments, so the first word of the finished line, whatever AsNonRoot put
  // there, is split off.
  std::unique_ptr<tq37test::Background> Start(const std::vector<std::string>& args) {
    std::vector<std::string> line = tq37test::AsNonRoot(Cli(args));
    const std::string program = line.front();
    line.erase(line.begin());
    return std::make_unique<tq37test::Background>(program, line);
  }
  // The next call as the unprivileged user: the port must be free for it.
  int CheckAsNonRoot() {
    // env runs the command given in its arguments, so the line needs no splitting here. The status
    // is 0 when the port could be opened and device 1 answered.
    return tq37test::Run(
               "/usr/bin/env",
               tq37test::AsNonRoot(Cli({"--device", server_.path(), "--address", "1", "check"})))
        .exit_status;
  }
};

struct StopCase {
  const char* title;
  int signal_number;
  // By the shell's convention 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM 15
  // gives 143, SIGHUP 1 gives 129.
  int exit_status;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.title; }

class StopSignals : public Stopping, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignals, FinishTheCallReleaseThePortAndExit128PlusTheSignal) {
  // Address 9 is silent: the call waits for its time-out.
  auto tq37 = Start({"--device", server_.path(), "--address", "9", "channel"});
  // The signal must arrive during the call. Sent before the request is out, it would test the
  // start of the program instead.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(tq37->Stop(GetParam().signal_number), GetParam().exit_status) << tq37->err();
  // The call may run to the end of its one-second time-out; the half second more is room for the
  // exit. A further call to the silent address would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(CheckAsNonRoot(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tq37, StopSignals,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, 130},
                                           StopCase{"SIGTERM", SIGTERM, 143},
                                           StopCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return info.param.title; });

TEST_F(Stopping, ScanPrintsEachAddressAtOnceAndStopsWithWhatItFound) {
  auto tq37 = Start({"--device", server_.path(), "scan", "--from", "1", "--to", "20"});
  // Both lines must be there while the scan still runs: this shows that each is written out at
  // once and not held in a buffer until the end.
  ASSERT_TRUE(WaitFor([&] { return tq37->out(); }, "1\n2\n")) << tq37->err();
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
  EXPECT_EQ(tq37->out(), "1\n2\n");
  // Addresses 1 and 2 answered and 3 is being asked; the fourth leaves room for a probe begun
  // before the signal arrives. A scan that went on would send up to 20.
  EXPECT_LE(server_.Received().size(), 4u) << "the scan goes on after Ctrl-C";
  EXPECT_EQ(CheckAsNonRoot(), 0);
}

TEST_F(Stopping, AHostKilledOutrightDoesNotBlockTheLine) {
  auto tq37 = Start({"--device", server_.path(), "--address", "9", "channel"});
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  // SIGKILL cannot be caught, so the program gets no chance to release the line itself. The status
  // is 128 + 9 = 137.
  EXPECT_EQ(tq37->Stop(SIGKILL), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  int status = -1;
  // The line may still be refused just after the kill, so a failed check is tried again for up to
  // a second. Starting from -1 makes the first check run.
  while (status != 0 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(1)) {
    status = CheckAsNonRoot();
  }
  EXPECT_EQ(status, 0) << "the line stayed exclusive after its host was killed";
}

TEST_F(Stopping, WatchRepeatsUntilCtrlC) {
  auto tq37 = Start({"--device", server_.path(), "--address", "2", "--watch", "1", "channel"});
  // WaitFor compares text, so the count of readings is turned into a string and the wait ends when
  // it shows 2. Device 2 has channel 1, which ends each line after two spaces.
  ASSERT_TRUE(WaitFor([&] { return std::to_string(Count(tq37->out(), "  1\n")); }, "2"))
      << tq37->out() << tq37->err();
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
}

TEST_F(Tq37Test, ScanTimeoutShortensEachSilentProbe) {
  Serve();
  const auto start = std::chrono::steady_clock::now();
  // Address 1 answers and 2 to 6 are silent: five waits of 100 ms make half a second, which leaves
  // a loaded machine two seconds below the limit.
  const RunResult r = Tq37({"scan", "--from", "1", "--to", "6", "--timeout", "100"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // Five silent addresses at the default second each would take five.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // Zero, a value too large and an exponent must be refused; they must not be clamped, nor 1e3
  // read as 1.
  for (const char* bad : {"0", "60001", "1e3"}) {
    EXPECT_EQ(Tq37({"scan", "--timeout", bad}).exit_status, 2) << bad;
  }
}

// ---- Reading again and again ------------------------------------------------------

TEST_F(Tq37Test, CountReadsThatManyTimes) {
  Serve();
  const RunResult r = Tq37({"--count", "3", "--interval", "0", "channel"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Repeated readings put something before the value, hence the two spaces; a single reading
  // prints the bare "12".
  EXPECT_EQ(Count(r.out, "  12\n"), 3u) << r.out;
  const RunResult j = Tq37({"-j", "--count", "2", "--interval", "0", "channel"});
  EXPECT_EQ(Count(j.out, "\"value\":12"), 2u) << j.out;
  // Repeating is for reading: a count together with a value to set is a usage error.
  EXPECT_EQ(Tq37({"--count", "2", "channel", "5"}).exit_status, 2);
}

// ---- The trace ----------------------------------------------------------------------

TEST_F(Tq37Test, TraceAppendsOrGoesToStandardError) {
  Serve();
  tq37test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  // A line from before the first run shows that the file is extended, not started anew.
  tq37test::WriteFile(file, "earlier line\n");
  ASSERT_EQ(Tq37({"--trace", file, "--trace-append", "channel"}).exit_status, 0);
  ASSERT_EQ(Tq37({"--trace", file, "--trace-append", "res"}).exit_status, 0);
  const std::string trace = tq37test::ReadFile(file);
  // rfind with position 0 matches at the start alone, so this asks whether the trace begins with
  // the old line.
  EXPECT_EQ(trace.rfind("earlier line\n", 0), 0u) << trace;
  // Each run sends one request to any device, which the trace writes as FFFF; two runs must leave
  // two.
  EXPECT_EQ(Count(trace, " COM1 to FFFF sent "), 2u) << trace;

  const RunResult r = Tq37({"--trace", "-", "channel"});
  // With the trace on standard error, standard output stays the bare value that a script reads.
  EXPECT_EQ(r.out, "12\n");
  EXPECT_EQ(Count(r.err, " COM1 to FFFF sent "), 1u) << r.err;
}

// ---- Records --------------------------------------------------------------------------

TEST_F(Tq37Test, RecordsAsCsvAndClearedAfterwards) {
  Serve();
  // The address is needed for the clear, not for the reading: the last call of this test reads
  // without one.
  const RunResult csv = Tq37({"-a", "1", "records", "--csv", "--clear-after"});
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  const std::vector<std::string> rows = Lines(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_EQ(rows[0], "address,read_at,index,record");
  // The address, when it was read (2026-12-22T15:30:00+01:00), the index
  // from 1, the record.
  const std::vector<std::string> first = Fields(rows[1]), second = Fields(rows[2]);
  ASSERT_EQ(first.size(), 4u) << rows[1];
  ASSERT_EQ(second.size(), 4u) << rows[2];
  EXPECT_EQ(first[0], "1");
  // Nineteen characters of date and time and six of offset make 25. Counted from 0, the T stands
  // at 10 and the colon of the offset at 22.
  EXPECT_EQ(first[1].size(), 25u) << first[1];
  EXPECT_EQ(first[1][10], 'T');
  EXPECT_EQ(first[1][22], ':');
  EXPECT_EQ(first[1].substr(0, 4), LocalYear());
  EXPECT_EQ(first[2], "1");
  EXPECT_EQ(first[3], "DEADBEEF");
  // The same read_at as in the first row: both records came from one reading, so they carry one
  // time.
  EXPECT_EQ(second, (std::vector<std::string>{"1", first[1], "2", "00000001"}));
  EXPECT_TRUE(State().records.empty());
  // A device without records still gives the header, so a program that reads the CSV finds its
  // columns.
  EXPECT_EQ(Tq37({"records", "--csv"}).out, "address,read_at,index,record\n");
}

TEST_F(Tq37Test, RecordsThatCannotBeWrittenOutAreNotCleared) {
  Serve();
  // Each write to /dev/full fails as on a full disk. The shell gets the program as $0 and the port
  // as $1, and exec makes the exit status the program's own.
  const RunResult r = tq37test::Run(
      "/bin/sh", {"-c",
                  std::string("exec \"$0\" -d \"$1\" -a 1 records --csv --clear-after "
                              ">/dev/full"),
                  TQ37_CLI_PATH, server_.path()});
  EXPECT_EQ(r.exit_status, 4) << r.err;
  EXPECT_EQ(State().records.size(), 2u);
  // The count of records alone could also stay at 2 after a refused clear, so the frames are
  // searched to show that none was sent.
  for (const auto& frame : server_.Received()) {
    EXPECT_NE(frame.command, tq37sim::command::kClear);
  }
}

TEST_F(Tq37Test, RecordsAsJsonClearedAfterwards) {
  Serve();
  const RunResult r = Tq37({"-a", "1", "records", "--json", "--clear-after"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second;
  // The reading and the clear are two objects, one a line and in that order, so each line is
  // parsed by itself.
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(json::parse(first)["records"], json({"DEADBEEF", "00000001"}));
  EXPECT_EQ(json::parse(second)["cleared"], true);
  EXPECT_TRUE(State().records.empty());
}

// ---- Network field edits ---------------------------------------------------------

TEST_F(Tq37Test, NetworkChangesOneFieldAndItsOutputGoesBack) {
  Serve();
  ASSERT_EQ(Tq37({"-a", "1", "network", "ip=10.0.0.6"}).exit_status, 0);
  // Address, mask and gateway take four bytes each and the port two, high byte first: 0x01F6 is
  // 502. The ten bytes after the address must be what the device held before.
  EXPECT_EQ(State().network,
            (std::array<uint8_t, 14>{10, 0, 0, 6, 255, 255, 0, 0, 10, 1, 0, 1, 0x01, 0xF6}));
  // Two fields in one argument, the port in hex: 0x1388 is 5000, as the reading below shows it.
  ASSERT_EQ(Tq37({"-a", "1", "network", "port=0x1388,gw=10.0.0.1"}).exit_status, 0);
  const RunResult read = Tq37({"network"});
  const std::string first = read.out.substr(0, read.out.find('\n'));
  EXPECT_EQ(first, "ip=10.0.0.6,mask=255.255.0.0,gw=10.0.0.1,port=5000");
  const DeviceState before = State();
  // What a reading prints must be accepted as a value and change nothing, so that a saved line can
  // be put back.
  ASSERT_EQ(Tq37({"-a", "1", "network", first}).exit_status, 0);
  EXPECT_EQ(State().network, before.network);
}

// ---- show, dump, restore ------------------------------------------------------------

TEST_F(Tq37Test, ShowListsEverySetting) {
  Serve();
  const RunResult text = Tq37({"-a", "1", "show"});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  // The line ends are part of the texts; without them "number        1" would also match a number
  // 12.
  for (const std::string& line : std::vector<std::string>{
           "device 1 on " + server_.path() + "\n", "  channel       12\n", "  res           3\n",
           "  buzzer        0\n", "  relay on time 9 (in the device's unit of time)\n",
           "  mode rst      2\n",
           "  network       ip=10.1.2.3,mask=255.255.0.0,gw=10.1.0.1,port=502\n",
           "  ethernet      0A:1B:2C:3D:4E:5F\n", "  record count  2\n", "  number        1\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "in\n" << text.out;
  }
  const json j = json::parse(Tq37({"-j", "-a", "1", "show"}).out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["device"]["relay_on_time"], 9);
  EXPECT_EQ(j["device"]["network"]["port"], 502);
  EXPECT_EQ(j["device"]["record_count"], 2);
  // One call for each of the nine values listed above and one for the clock, which is left out of
  // the list because it moves.
  EXPECT_EQ(j["calls"].size(), 10u);
}

TEST_F(Tq37Test, ShowOfASilentDeviceNamesWhatFailed) {
  Serve();
  const RunResult r = Tq37({"-a", "5", "show"});
  EXPECT_EQ(r.exit_status, 7);
  // A value that could not be read keeps its row and says so, instead of showing a zero that could
  // be taken for a setting.
  EXPECT_NE(r.out.find("channel       (not read)"), std::string::npos) << r.out;
}

TEST_F(Tq37Test, DumpRestoresOntoAnotherDeviceAndReadsBackEqual) {
  // Place 0 is device 1, the source with distinct values; place 1 is device 2, the target.
  // State(1) below is therefore device 2.
  Serve({tq37sim::Device(Distinct()), tq37sim::Device(Numbered(2))});
  tq37test::TempDir dir;
  const RunResult dump = Tq37({"-a", "1", "dump"});
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  tq37test::WriteFile(dir.File("device.json"), dump.out);

  const RunResult dry = Tq37({"-a", "2", "restore", dir.File("device.json"), "--dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.out.find("channel: 1 -> 12 (would change)"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("ethernet: 02:00:5E:10:00:02 kept (the device's own; --with-identity"
                         " copies 0A:1B:2C:3D:4E:5F)"),
            std::string::npos)
      << dry.out;
  // The dry run has just announced 1 -> 12, and the device must still have 1.
  EXPECT_EQ(State(1).channel, 1);

  const RunResult restore = Tq37({"-a", "2", "restore", dir.File("device.json")});
  EXPECT_EQ(restore.exit_status, 0) << restore.err;
  EXPECT_NE(restore.out.find("channel: 1 -> 12 (written)"), std::string::npos) << restore.out;
  // Copying the number would leave two devices on one line answering to the same address.
  EXPECT_NE(restore.out.find("number: not restored"), std::string::npos) << restore.out;

  // Everything but the identity: device 2 keeps its own IP address and
  // Ethernet address, and says so.
  EXPECT_NE(restore.out.find("network ip: 192.168.1.102 kept (the device's own; --with-identity"
                             " copies 10.1.2.3)"),
            std::string::npos)
      << restore.out;
  EXPECT_NE(restore.out.find("ethernet: 02:00:5E:10:00:02 kept"), std::string::npos) << restore.out;
  json one = json::parse(dump.out)["device"];
  json two = json::parse(Tq37({"-j", "-a", "2", "show"}).out)["device"];
  // The identity is checked here because the loop below erases it from both sides.
  EXPECT_EQ(two["network"]["ip"], "192.168.1.102");
  EXPECT_EQ(two["ethernet"], "02:00:5E:10:00:02");
  for (json* device : {&one, &two}) {
    // What may rightly differ is taken out: the identity, the clock, which moves, and the records,
    // which are not settings. The comparison after the loop then covers each remaining setting
    // without naming it.
    for (const char* key : {"number", "clock", "record_count", "ethernet"}) device->erase(key);
    (*device)["network"].erase("ip");
  }
  EXPECT_EQ(one, two);
  const DeviceState restored = State(1);
  EXPECT_EQ(restored.number, 2);
  // The five records that device 2 began with are still there: a restore writes settings and
  // clears nothing.
  EXPECT_EQ(restored.records.size(), 5u);
}

TEST_F(Tq37Test, RestoreReportsASettingTheDeviceRefused) {
  Serve();
  tq37test::TempDir dir;
  // A file may hold part of the settings. The device refuses channel 255, and res comes after it,
  // so the case shows whether the restore goes on past a refusal.
  tq37test::WriteFile(dir.File("device.json"), R"({"device": {"channel": 255, "res": 4}})");
  const RunResult r = Tq37({"-a", "1", "restore", dir.File("device.json")});
  // One refused setting decides the exit status, although the other one was written.
  EXPECT_EQ(r.exit_status, 15);
  EXPECT_NE(r.out.find("channel: 12 -> 255 (refused: the device refused"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("res: 3 -> 4 (written)"), std::string::npos) << r.out;
  EXPECT_EQ(State().res, 4);
  tq37test::WriteFile(dir.File("bad.json"), R"({"chanel": 1})");
  // An unknown key is a mistake in the file, so it ends as a usage error that names the key,
  // rather than being skipped in silence.
  const RunResult bad = Tq37({"-a", "1", "restore", dir.File("bad.json")});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("\"chanel\""), std::string::npos) << bad.err;
}

// ---- Short options, help, completion, man page ------------------------------------

TEST_F(Tq37Test, ShortOptions) {
  Serve();
  // -d gives the path that is opened, while -p still sets the port number that the result reports.
  const RunResult r = RunTq37({"-p", "2", "-a", "1", "-d", server_.path(), "-j", "check"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["port"], 2);
}

TEST(Tq37Program, HelpSubcommandIsTheSubcommandsHelp) {
  const RunResult help = RunTq37({"help", "channel"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out, RunTq37({"channel", "--help"}).out);
  EXPECT_NE(help.out.find("\ncalls: ReadChlFPC (read), SetChlFPC (set)\n"), std::string::npos)
      << help.out;
  // The same holds without a subcommand: "help" and "--help" must print one text.
  EXPECT_EQ(RunTq37({"help"}).out, RunTq37({"--help"}).out);
  EXPECT_EQ(RunTq37({"help", "chanel"}).exit_status, 2);
}

TEST(Tq37Program, BashCompletesSubcommandsAndTheirOptions) {
  tq37test::TempDir dir;
  const RunResult script = RunTq37({"completion"});
  ASSERT_EQ(script.exit_status, 0);
  tq37test::WriteFile(dir.File("tq37.bash"), script.out);
  struct Case {
    std::string words, expected;
  } cases[] = {{"tq37 cha", "channel"},
               {"tq37 -a 3 rec", "record records"},
               {"tq37 records --c", "--csv --clear-after --count"},
               {"tq37 help sh", "show"}};
  for (const Case& c : cases) {
    // Does what bash does at the Tab key: $1 is left unquoted so that it splits into words, and
    // COMP_CWORD points at the last one. "tq37 -a 3 rec" gives four words and index 3, and the 3
    // after -a must not be taken for the subcommand.
    const RunResult r = tq37test::Run(
        "/bin/bash", {"-c",
                      "source \"$0\"; COMP_WORDS=($1); COMP_CWORD=$((${#COMP_WORDS[@]}-1));"
                      " _tq37; echo \"${COMPREPLY[*]}\"",
                      dir.File("tq37.bash"), c.words});
    // The replies are joined with single spaces, so their order counts as well.
    EXPECT_EQ(r.out, c.expected + "\n") << c.words << "\n" << r.err;
  }
}

TEST(Tq37Program, ManPageHasEverySubcommandAndTheExitStatuses) {
  const RunResult man = RunTq37({"man"});
  ASSERT_EQ(man.exit_status, 0);
  EXPECT_EQ(man.out.rfind(".TH TQ37 1", 0), 0u);
  for (const char* name : {"check", "channel", "show", "dump", "restore", "records", "ports",
                           "scan", "des", "relay\\-on\\-time"}) {
    // A hyphen in a name is written "\-" in the page's source, so the name is looked for in that
    // form.
    EXPECT_NE(man.out.find(std::string(".B ") + name), std::string::npos) << name;
  }
  EXPECT_NE(man.out.find(".SH EXIT STATUS"), std::string::npos);
}

// The reference page of tq37 and its --help name the same subcommands and
// global options.
TEST(Tq37Program, ReferenceAndHelpAgree) {
  const std::string section = tq37test::ReadFile(TQ37_SOURCE_DIR "/docs/tq37.md");
  const size_t start = section.find("## The subcommands");
  ASSERT_NE(start, std::string::npos) << "docs/tq37.md";
  // Cuts the table out, up to the next heading of the same level. When there is none, the count is
  // huge and substr stops at the end of the page.
  const std::string table = section.substr(start, section.find("\n## ", start + 1) - start);
  std::set<std::string> documented;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // A row begins with "| `", three characters, and the name runs from there to the closing
    // backtick.
    if (line.rfind("| `", 0) == 0) documented.insert(line.substr(3, line.find('`', 3) - 3));
  }
  const std::string help = RunTq37({"--help"}).out;
  std::set<std::string> listed;
  std::istringstream help_lines(help.substr(help.find("Subcommands:\n")));
  std::string line;
  std::getline(help_lines, line);
  // The heading line was read just before. The list ends at the first line that is not indented by
  // two spaces.
  while (std::getline(help_lines, line) && line.rfind("  ", 0) == 0) {
    // From column 2 to the next space: "  scan  ..." gives "scan".
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    if (name != "completion" && name != "man") listed.insert(name);
  }
  // The two that print files are named in the prose.
  EXPECT_NE(section.find("`tq37 completion`"), std::string::npos);
  EXPECT_NE(section.find("`tq37 man`"), std::string::npos);
  // Comparing sets ignores the order and fails in both directions: for a subcommand that the help
  // lacks and for one that the page lacks.
  EXPECT_EQ(documented, listed);
  // Every global option of the help, in the section.
  const size_t globals = help.find("Global options:\n");
  // The options run from their heading to the first empty line.
  std::istringstream option_lines(help.substr(globals, help.find("\n\n", globals) - globals));
  std::getline(option_lines, line);
  while (std::getline(option_lines, line)) {
    std::istringstream words(line);
    std::string names;
    words >> names;
    // The first word may hold several spellings, split here at the commas: "-p,--port" gives "-p"
    // and then "--port". After the last one, at is set to the length and the loop ends.
    for (size_t at = 0; at < names.size();) {
      const size_t comma = names.find(',', at);
      const std::string option = names.substr(at, comma - at);
      // The closing backtick is left out of the search, so the page may show the option together
      // with its argument.
      EXPECT_NE(section.find("`" + option), std::string::npos) << option;
      at = comma == std::string::npos ? names.size() : comma + 1;
    }
  }
}

// The README's first command: a broken tour fails the tests, and its last
// lines say where the two programs are and what to try next.
TEST(Demo, EveryStepGoesAsExpectedAndItEndsWithWhatToTryNext) {
  const RunResult r = tq37test::Run("/bin/bash", {TQ37_SOURCE_DIR "/scripts/demo", TQ37_BUILD_DIR});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The demo prints resolved paths, so links and ".." in the build directory are resolved here
  // before comparing.
  const std::string build = std::filesystem::canonical(TQ37_BUILD_DIR).string();
  // If the closing message was not printed, find gives npos and substr throws, which fails the
  // test at this point.
  const std::string end = r.out.substr(r.out.find("demo: all "));
  for (const std::string& said :
       {"  tq37       " + build + "/tools/cli/tq37\n",
        "  tq37-sim   " + build + "/tools/sim/tq37-sim\n",
        build + "/tools/sim/tq37-sim --address 1 --address 2 &",
        build + "/tools/cli/tq37 --device /dev/pts/N scan", std::string("tq37 help")}) {
    EXPECT_NE(end.find(said), std::string::npos) << said << " in\n" << end;
  }
  EXPECT_TRUE(std::filesystem::exists(build + "/tools/cli/tq37"));
}

TEST(SimProgram, Version) {
  const RunResult r = tq37test::Run(TQ37_SIM_PATH, {"--version"});
  EXPECT_EQ(r.exit_status, 0);
  // The whole output is compared, so a change of the version must be made here too.
  EXPECT_EQ(r.out, "tq37-sim 1.0.0.1\n");
}

}  // namespace
