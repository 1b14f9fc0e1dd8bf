// What keeps a technician from misconfiguring a plant without a word: the
// system console never opened, a renumbering that would put two devices
// under one number refused, a copy that keeps the target's identity, writes
// only to an address named, records that merge and are never lost to a
// clear, Ctrl-C that says what was not done, causes a script can tell apart,
// and a scan with a time-out of its own. Each against the virtual device on
// a pseudo-terminal of the test's own; the system console is only ever named
// through a consoles file of the test's, never approached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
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
using tq37test::Joined;
using tq37test::Lines;
using tq37test::RunResult;
using tq37test::RunTq37;
using tq37test::Tq37Test;

// A device with the simulator's defaults under the given number. Beside Distinct() it serves as
// the plain device, so that a value copied onto it shows up as a difference.
DeviceState Numbered(uint16_t number) { return tq37sim::DefaultState(number); }

// Runs tq37 through the shell, for redirections: "$0" is tq37, "$1" the line,
// "$2" a file.
RunResult Shell(const std::string& script, const std::string& device, const std::string& file) {
  // With -c the shell takes the first operand after the script as $0 and the next ones as $1 and
  // $2. The paths thus travel as arguments and are not pasted into the script, where their
  // characters could be read as shell syntax. The scripts use exec, so the exit status checked is
  // tq37's own.
  return tq37test::Run("/bin/sh", {"-c", script, TQ37_CLI_PATH, device, file});
}

// ---- The system console ------------------------------------------------------------
// /proc/consoles of this machine may name the very port that is its console;
// the tests name their own pseudo-terminal as a console instead, in a file of
// the same form that TQ37_CONSOLES adds.

enum class Named { kByName, kByNumber, kBySetting };

// named chooses both what the consoles file says and how the line is given to tq37; args is the
// command that follows that choice of line.
struct ConsoleCase {
  std::string title;
  Named named;
  std::vector<std::string> args;
};
// GoogleTest finds PrintTo through the namespace of its argument; without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.title; }

class Consoles : public Tq37Test, public ::testing::WithParamInterface<ConsoleCase> {};

// Runs the command twice against a line listed as a console, once as text and once with --json.
// The refusal has to show in the exit status, in the message and in the absence of requests at the
// virtual device.
TEST_P(Consoles, AreNeverOpened) {
  Serve();
  tq37test::TempDir dir;
  const std::string consoles = dir.File("consoles");
  struct stat status;
  // The status supplies st_rdev, the major and minor number of the pseudo-terminal itself, which
  // the kByNumber case writes into the consoles file.
  ASSERT_EQ(stat(server_.path().c_str(), &status), 0);
  std::vector<std::string> args, env = {"TQ37_CONSOLES=" + consoles};
  switch (GetParam().named) {
    case Named::kByName:
      // "pts/5 -W- (EC p a) 0:0": its name, another device number.
      tq37test::WriteFile(consoles, server_.path().substr(5) + "  -W- (EC p a)    0:0\n");
      // substr(5) drops "/dev/", so /dev/pts/5 is listed as pts/5. The entry's 0:0 is not the
      // number of the line, which leaves the name as the one thing that can match.
      args = {"--device", server_.path()};
      break;
    case Named::kByNumber: {
      // Under another name, reached through a link: its device number tells.
      tq37test::WriteFile(consoles, "ttyFAKE7             -W- (EC p a)    " +
                                        std::to_string(major(status.st_rdev)) + ":" +
                                        std::to_string(minor(status.st_rdev)) + "\n");
      // The link's name matches neither ttyFAKE7 nor the pseudo-terminal, so a comparison of names
      // finds nothing here and the device number has to decide.
      ASSERT_EQ(symlink(server_.path().c_str(), dir.File("adapter").c_str()), 0);
      args = {"--device", dir.File("adapter")};
      break;
    }
    case Named::kBySetting:
      tq37test::WriteFile(consoles, server_.path().substr(5) + "  -W- (EC p a)    0:0\n");
      // args stays without --device here, so the line reaches tq37 through the environment alone.
      env.push_back("TQ37_COM1=" + server_.path());
      break;
  }
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // RunTq37 and not the fixture's Tq37(), which would put --device in front whenever it is missing
  // and so turn the kBySetting case into another kByName.
  const RunResult r = RunTq37(args, env);
  EXPECT_EQ(r.exit_status, 1) << Joined(args) << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("system console"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tq37 ports"), std::string::npos) << r.err;
  // The message alone would not prove that the line was left alone; an empty list of requests
  // shows that no command went out before the refusal.
  EXPECT_TRUE(server_.Received().empty());

  // The same arguments and environment again, so that the JSON error is checked for the same
  // refusal as the text above.
  args.insert(args.begin(), "--json");
  const RunResult j = RunTq37(args, env);
  EXPECT_EQ(j.exit_status, 1);
  json out = json::parse(j.out, nullptr, false);  // not const: a missing key reads as null
  EXPECT_EQ(out["error"]["name"], "console") << j.out;
  EXPECT_TRUE(server_.Received().empty());
}

// Reading one device and scanning are both covered, since a command that writes nothing would
// still send bytes to the console. The titles become part of the test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tq37, Consoles,
    ::testing::Values(ConsoleCase{"by_name", Named::kByName, {"-a", "1", "check"}},
                      ConsoleCase{"by_number", Named::kByNumber, {"-a", "1", "check"}},
                      ConsoleCase{"by_setting", Named::kBySetting, {"channel"}},
                      ConsoleCase{"show", Named::kByName, {"-a", "1", "show"}},
                      ConsoleCase{"scan", Named::kByNumber, {"scan", "--to", "2"}}),
    [](const auto& info) { return info.param.title; });

TEST_F(Tq37Test, ServeNeverOpensAConsoleEither) {
  Serve();
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("consoles"), server_.path().substr(5) + " -W- (EC p a) 0:0\n");
  // Runs in the background because a serve that wrongly accepted the line would not end by itself
  // and would hang the test. Port 0 lets the kernel pick a free port, so that a port in use cannot
  // be the cause of the exit.
  tq37test::Background serve(TQ37_CLI_PATH,
                             {"--device", server_.path(), "serve", "--listen", "127.0.0.1:0"},
                             {"TQ37_CONSOLES=" + dir.File("consoles")});
  const auto status = serve.WaitForExit(std::chrono::seconds(10));
  // An empty status means that serve was still running after 10 s. The assertion has to stop the
  // test here, as the next line dereferences the optional.
  ASSERT_TRUE(status.has_value()) << "tq37 serve served the console";
  EXPECT_EQ(*status, 1) << serve.err();
  EXPECT_NE(serve.err().find("system console"), std::string::npos) << serve.err();
  EXPECT_TRUE(server_.Received().empty());
}

// Being listed as a console must not hide a port: ports still succeeds and shows the line, with
// the reason why it is not opened.
TEST_F(Tq37Test, PortsMarksTheConsole) {
  Serve();
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("consoles"), server_.path().substr(5) + " -W- (EC p a) 0:0\n");
  const RunResult r =
      RunTq37({"ports"}, {"TQ37_COM3=" + server_.path(), "TQ37_CONSOLES=" + dir.File("consoles")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string line;
  for (const std::string& l : Lines(r.out)) {
    // The space after the path keeps /dev/pts/1 from matching the row of /dev/pts/12. If no row
    // matches, line stays empty and both searches below fail.
    if (l.starts_with(server_.path() + " ")) line = l;
  }
  EXPECT_NE(line.find("none: tq37 does not open it"), std::string::npos) << r.out;
  EXPECT_NE(line.find("the system console"), std::string::npos) << r.out;
  EXPECT_TRUE(server_.Received().empty());
}

// ---- Renumbering -----------------------------------------------------------------

class LineOfThree : public Tq37Test {
 protected:
  // The order matters: State() takes an index and not a device number, so State(2) is the device
  // that starts as 12 and remains so after it is renumbered.
  void SetUp() override {
    Serve({tq37sim::Device(Numbered(3)), tq37sim::Device(Numbered(7)),
           tq37sim::Device(Numbered(12))});
  }
};

// One attempt to renumber device 12 on a line that also holds 3 and 7, with the exact traffic it
// may cause.
struct RenumberCase {
  std::string title;
  std::vector<std::string> args;
  int exit_status;
  uint16_t number_after;  // of the device that was 12
  // The requests, as "address command" (243 sets the number, 248 checks).
  std::vector<std::string> requests;
  // Looked for in standard output and standard error together, so a case need not say which of the
  // two carries the message.
  std::string said;  // part of what tq37 said
};
void PrintTo(const RenumberCase& c, std::ostream* os) { *os << c.title; }

class Renumbering : public LineOfThree, public ::testing::WithParamInterface<RenumberCase> {};

TEST_P(Renumbering, NeverPutsTwoDevicesUnderOneNumber) {
  const RenumberCase& c = GetParam();
  // A probe of a free number ends by its time-out; 200 ms keeps the case that asks for number 20
  // short.
  const RunResult r = Tq37(c.args, {"TQ37_TIMEOUT_MS=200"});
  EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
  // Read from the virtual device and not through tq37, so a claim of success without a change
  // would fail here.
  EXPECT_EQ(State(2).number, c.number_after);
  std::vector<std::string> requests;
  for (const auto& frame : server_.Received()) {
    requests.push_back(std::to_string(frame.address) + " " + std::to_string(frame.command));
  }
  // Compares the whole sequence, so the order counts as well: a check of the new number that came
  // after the write instead of before it would fail, and so would a surplus request.
  EXPECT_EQ(requests, c.requests);
}

// For 12 to 3 the check "3 248" is answered and no 243 follows. With --force the first check is
// dropped, and the one after the write remains. For 12 to 20 the first "20 248" meets silence, "12
// 243" writes, and the second "20 248" confirms the new number. The numbers 0 and 65535 are
// refused with no request at all, in hexadecimal too.
INSTANTIATE_TEST_SUITE_P(
    Tq37, Renumbering,
    ::testing::Values(
        RenumberCase{"onto_a_number_that_answers",
                     {"-a", "12", "number", "3"},
                     2,
                     12,
                     {"3 248"},
                     "number in use: a device answers at number 3 already"},
        RenumberCase{"onto_it_on_purpose",
                     {"-a", "12", "number", "3", "--force"},
                     0,
                     3,
                     {"12 243", "3 248"},
                     "device 12 is now 3"},
        RenumberCase{"onto_a_free_number",
                     {"-a", "12", "number", "20"},
                     0,
                     20,
                     {"20 248", "12 243", "20 248"},
                     "device 12 is now 20"},
        RenumberCase{"to_its_own_number",
                     {"-a", "12", "number", "12"},
                     0,
                     12,
                     {"12 248"},
                     "device 12 has number 12 already"},
        RenumberCase{"zero", {"-a", "12", "number", "0"}, 2, 12, {}, "0 is no device number"},
        RenumberCase{"any",
                     {"-a", "12", "number", "65535"},
                     2,
                     12,
                     {},
                     "65535 is the address that every device answers"},
        RenumberCase{"zero_hex", {"-a", "12", "number", "0x0000"}, 2, 12, {}, "no device number"}),
    [](const auto& info) { return info.param.title; });

// ---- A copy keeps the target's identity ---------------------------------------------

struct RestoreCase {
  // Names the case in the test's name and in failure output.
  std::string title;
  std::string file;  // "" for device 1's dump
  // Appended after the file name on the restore command line.
  std::vector<std::string> options;
  int exit_status;
  // Receives the target's state after the run, and standard output followed by standard error. It
  // is a function because the cases differ in which settings must have changed and which must not.
  std::function<void(const DeviceState& target, const std::string& out)> expect;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.title; }

class Restores : public Tq37Test, public ::testing::WithParamInterface<RestoreCase> {};

// Restores onto the device with number 2, either from a dump taken from device 1 in the same test
// or from the text of the case.
TEST_P(Restores, WriteWhatTheyAreAskedAndKeepTheRest) {
  // Device numbers start at 1 here but indexes at 0: the source, number 1, is State(0), and the
  // target, number 2, is State(1).
  Serve({tq37sim::Device(Distinct()), tq37sim::Device(Numbered(2))});
  tq37test::TempDir dir;
  std::string file = GetParam().file;
  if (file.empty()) {
    // The dump's standard output is used as it stands, so these cases also check that restore
    // accepts what dump writes.
    const RunResult dump = Tq37({"-a", "1", "dump"});
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    file = dump.out;
  }
  tq37test::WriteFile(dir.File("device.json"), file);
  std::vector<std::string> args = {"-a", "2", "restore", dir.File("device.json")};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const RunResult r = Tq37(args);
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.out << r.err;
  // Runs for refused restores too; their checks show that the target kept its values.
  GetParam().expect(State(1), r.out + r.err);
}

// The target's state before the restore, equal to Numbered(2) as served above. The cases compare
// with it to show that a setting was left alone.
const DeviceState kTwo = tq37sim::DefaultState(2);

INSTANTIATE_TEST_SUITE_P(
    Tq37, Restores,
    ::testing::Values(
        RestoreCase{"identity_kept",
                    "",
                    {},
                    0,
                    [](const DeviceState& s, const std::string& out) {
                      // 12 is the source's channel from Distinct(), so the copy did take place and
                      // the kept values below are not just the result of a restore that did
                      // nothing.
                      EXPECT_EQ(s.channel, 12);
                      // The ethernet address and the first four bytes of the network block stay
                      // the target's; copied, they would give two devices the same addresses.
                      EXPECT_EQ(s.ethernet, kTwo.ethernet);
                      EXPECT_EQ(
                          std::vector<uint8_t>(s.network.begin(), s.network.begin() + 4),
                          std::vector<uint8_t>(kTwo.network.begin(), kTwo.network.begin() + 4));
                      // The rest of the block is copied.
                      EXPECT_EQ(s.network[12], 0x01);
                      // With the byte before it this is 0x01F6, or 502, the source's port with its
                      // high byte first.
                      EXPECT_EQ(s.network[13], 0xF6);
                      EXPECT_NE(out.find("ethernet: 02:00:5E:10:00:02 kept"), std::string::npos);
                    }},
        RestoreCase{"with_identity",
                    "",
                    {"--with-identity"},
                    0,
                    [](const DeviceState& s, const std::string&) {
                      // With the option, the ethernet address and the whole network block become
                      // the source's, the first four bytes included.
                      EXPECT_EQ(s.ethernet, Distinct().ethernet);
                      EXPECT_EQ(s.network, Distinct().network);
                    }},
        RestoreCase{"only",
                    "",
                    {"--only", "channel,relay-time"},
                    0,
                    [](const DeviceState& s, const std::string&) {
                      EXPECT_EQ(s.channel, 12);
                      EXPECT_EQ(s.relay_on_time, 9);
                      // The dump holds res 3 as well, but --only did not name it, so the target's
                      // own value has to remain.
                      EXPECT_EQ(s.res, kTwo.res);
                      EXPECT_EQ(s.network, kTwo.network);
                    }},
        RestoreCase{"skip",
                    "",
                    {"--skip", "network", "--skip", "buzzer"},
                    0,
                    [](const DeviceState& s, const std::string&) {
                      // The channel shows that skipping takes out the named settings and lets the
                      // rest be copied. The option is given twice here, and both names must count.
                      EXPECT_EQ(s.channel, 12);
                      EXPECT_EQ(s.buzzer, kTwo.buzzer);
                      EXPECT_EQ(s.network, kTwo.network);
                    }},
        // A part of a file: what it leaves out stays, a network field too.
        RestoreCase{"partial",
                    R"({"device": {"res": 4, "network": {"port": 7000}}})",
                    {},
                    0,
                    [](const DeviceState& s, const std::string&) {
                      // The expected block is the target's own with two bytes replaced, so the
                      // comparison fails if restore fills the fields that the file leaves out with
                      // anything else.
                      std::array<uint8_t, 14> network = kTwo.network;
                      // 7000 is 27 * 256 + 88, so byte 12 becomes 27 and byte 13 becomes 88.
                      network[12] = 7000 >> 8;
                      network[13] = 7000 & 0xFF;
                      EXPECT_EQ(s.network, network);
                      EXPECT_EQ(s.res, 4);
                      EXPECT_EQ(s.channel, kTwo.channel);
                    }},
        RestoreCase{"only_ethernet_asks_for_identity",
                    "",
                    {"--only", "ethernet"},
                    2,
                    [](const DeviceState& s, const std::string& out) {
                      // --only alone does not count as consent to copy an identity: the command
                      // ends with status 2 and the address is unchanged.
                      EXPECT_EQ(s.ethernet, kTwo.ethernet);
                      EXPECT_NE(out.find("--with-identity"), std::string::npos) << out;
                    }},
        RestoreCase{"unknown_setting",
                    "",
                    {"--skip", "chanel"},
                    2,
                    [](const DeviceState& s, const std::string& out) {
                      // A misspelt name must stop the restore. If it were ignored, the setting
                      // meant to be skipped would be overwritten; the unchanged channel shows that
                      // the copy did not go ahead.
                      EXPECT_EQ(s.channel, kTwo.channel);
                      EXPECT_NE(out.find("'chanel' is no setting"), std::string::npos) << out;
                    }}),
    [](const auto& info) { return info.param.title; });

TEST_F(Tq37Test, RestoreReadsStandardInput) {
  Serve({tq37sim::Device(Distinct()), tq37sim::Device(Numbered(2))});
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("device.json"), R"({"device": {"channel": 33}})");
  // The shell opens the file as standard input and tq37 sees just "-", so the content can reach it
  // no other way.
  const RunResult r = Shell("exec \"$0\" -d \"$1\" -a 2 restore - < \"$2\"", server_.path(),
                            dir.File("device.json"));
  // 1 is the target's channel before the run, so the message checked next shows the old value as
  // well as the new one.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("channel: 1 -> 33 (written)"), std::string::npos) << r.out;
  EXPECT_EQ(State(1).channel, 33);
}

// ---- A command that writes needs an address -------------------------------------------

struct WriteCase {
  // Becomes the last part of the test's name; PrintTo shows the arguments instead.
  const char* title;
  std::vector<std::string> args;  // {file}: a device file of the test's own
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << Joined(c.args); }

class WithoutAddress : public Tq37Test, public ::testing::WithParamInterface<WriteCase> {};

// Runs writing commands with a line but no address. The refusal must come before any traffic,
// since one device on the line would otherwise take the write.
TEST_P(WithoutAddress, AWriteIsRefusedAndNothingSent) {
  Serve();
  tq37test::TempDir dir;
  // The file asks for channel 3 while the device has 12, so a restore that went through would show
  // in the state.
  tq37test::WriteFile(dir.File("device.json"), R"({"device": {"channel": 3}})");
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // The cases are built before any test runs, when the temporary directory does not exist yet,
    // so its path is put in here.
    if (a == "{file}") a = dir.File("device.json");
  }
  // Tq37() adds --device but no address, which leaves the address as what is missing.
  const RunResult r = Tq37(args);
  EXPECT_EQ(r.exit_status, 2) << Joined(args) << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("or --address any for whichever device hears it"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_EQ(State().channel, 12);
}

INSTANTIATE_TEST_SUITE_P(Tq37, WithoutAddress,
                         ::testing::Values(WriteCase{"channel", {"channel", "9"}},
                                           WriteCase{"mode_rst", {"mode-rst", "1"}},
                                           WriteCase{"number", {"number", "5"}},
                                           WriteCase{"clock", {"clock", "now"}},
                                           WriteCase{"network", {"network", "ip=10.0.0.9"}},
                                           WriteCase{"ethernet", {"ethernet", "02:00:00:00:00:09"}},
                                           WriteCase{"restore", {"restore", "{file}"}}),
                         [](const auto& info) { return info.param.title; });

// ---- Records to a file that grows -----------------------------------------------------

TEST_F(Tq37Test, CsvAddedToAFileHasOneHeaderAndRowsThatSayWhereAndWhen) {
  Serve();
  tq37test::TempDir dir;
  const std::string file = dir.File("records.csv");
  // Two runs append to the same file: the first finds it empty and writes the header, the second
  // finds rows and must not repeat it.
  for (int run = 0; run < 2; ++run) {
    const RunResult r =
        Shell("exec \"$0\" -d \"$1\" -a 1 records --csv >> \"$2\"", server_.path(), file);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  const std::vector<std::string> lines = Lines(tq37test::ReadFile(file));
  // One header and two rows from each of the two runs make 5 lines. A header repeated by the
  // second run would make 6.
  ASSERT_EQ(lines.size(), 5u) << tq37test::ReadFile(file);
  EXPECT_EQ(lines[0], "address,read_at,index,record");
  std::vector<std::string> indexes, records;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 4u) << lines[i];
    EXPECT_EQ(f[0], "1");
    // 19 characters of date and time and 6 of offset from UTC make 25; without the offset the
    // length would be 19.
    EXPECT_EQ(f[1].size(), 25u) << f[1];  // 2026-12-22T15:30:00+01:00
    indexes.push_back(f[2]);
    records.push_back(f[3]);
  }
  // The index starts again at 1 in each run, so it does not identify a row within the whole file.
  EXPECT_EQ(indexes, (std::vector<std::string>{"1", "2", "1", "2"}));
  EXPECT_EQ(records, (std::vector<std::string>{"DEADBEEF", "00000001", "DEADBEEF", "00000001"}));
  // Asked for: no header.
  const RunResult bare = Tq37({"-a", "1", "records", "--csv", "--no-header"});
  // Just the two records of the device; with the header there would be 3 lines.
  EXPECT_EQ(Lines(bare.out).size(), 2u) << bare.out;
  EXPECT_EQ(bare.out.rfind("1,", 0), 0u) << bare.out;
}

TEST_F(Tq37Test, AFullReplyOfRecordsIsNotCleared) {
  DeviceState full = Distinct();
  // 127 records of 4 bytes fill one reply. tq37 cannot tell from such a reply whether the device
  // holds more, so clearing could lose records that were never read.
  full.records.assign(127, {0x00, 0x00, 0x00, 0x2A});
  Serve({tq37sim::Device(full)});
  // A script that runs this again and again learns it from the exit status:
  // it would write the same records every time.
  const RunResult r = Tq37({"-a", "1", "records", "--csv", "--clear-after"});
  EXPECT_EQ(r.exit_status, 10) << r.err;
  // The header and 127 rows: the records are written out in full although the command ends with
  // status 10.
  EXPECT_EQ(Lines(r.out).size(), 128u);
  EXPECT_NE(r.err.find("tq37 records: not cleared: records written, not cleared: 127 records"
                       " came, the most that one reply carries: the device may hold more"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(State().records.size(), 127u);
  // The count above could also be right if the device had ignored a clear; this shows that none
  // was sent.
  for (const auto& frame : server_.Received()) EXPECT_NE(frame.command, tq37sim::command::kClear);

  const RunResult j = Tq37({"-j", "-a", "1", "records", "--clear-after"});
  EXPECT_EQ(j.exit_status, 10);
  // The failure has to be part of the one object and not a second line after it, or a script that
  // reads one object for each run would break.
  ASSERT_EQ(Lines(j.out).size(), 1u) << j.out;
  json out = json::parse(j.out);  // not const: a missing key reads as null
  EXPECT_EQ(out["cleared"], false);
  EXPECT_EQ(out["count"], 127);
  EXPECT_EQ(out["exit_status"], 10);
  EXPECT_EQ(out["error"]["name"], "not cleared");
  // 126 are one reply's worth that holds them all.
  {
    // The server answers from this state while the test runs, so the change is made under its
    // lock. The block ends before the next run because State() takes the same mutex, which cannot
    // be locked twice by one thread.
    std::lock_guard<std::mutex> guard(server_.lock());
    server_.devices()[0].state().records.resize(126);
  }
  // One record fewer than the limit proves that the reply was complete, so this time the clear
  // goes through.
  EXPECT_EQ(Tq37({"-a", "1", "records", "--clear-after"}).exit_status, 0);
  EXPECT_TRUE(State().records.empty());
}

// ---- Ctrl-C says what was not done ------------------------------------------------

class Interrupted : public Tq37Test {
 protected:
  // Returns while tq37 is still running, so that the test can send signals. Unlike Tq37() it puts
  // --device in front without looking for one, so args must not name a line.
  std::unique_ptr<tq37test::Background> Start(std::vector<std::string> args,
                                              const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--device", server_.path()});
    return std::make_unique<tq37test::Background>(TQ37_CLI_PATH, args, env);
  }
};

TEST_F(Interrupted, BeforeTheClearTheRecordsStay) {
  // The delay of 400 ms holds back the reply to the reading, which leaves time for the signal to
  // arrive before a clear could be sent.
  Serve({tq37sim::Device(Distinct(), tq37sim::Faults{.delay_ms = 400})});
  auto tq37 = Start({"-a", "1", "records", "--clear-after"});
  // Waiting for the request, and not for a fixed time, makes sure that tq37 has started and is in
  // the middle of the call when it is stopped.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  // 130 is 128 + 2, the status by which shells report an end by SIGINT.
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
  EXPECT_NE(tq37->err().find("records read, not cleared: stopped before the clear"),
            std::string::npos)
      << tq37->err();
  // The call in progress is completed: its records are printed even though the signal came before
  // the reply.
  EXPECT_EQ(tq37->out(), "DEADBEEF\n00000001\n");
  EXPECT_EQ(State().records.size(), 2u);
}

TEST_F(Interrupted, ARestoreSaysWhatWasWrittenButNotReadBack) {
  // Each reply takes 100 ms, so the signal sent once the twelfth request is in falls before that
  // request is answered.
  Serve({tq37sim::Device(Distinct(), tq37sim::Faults{.delay_ms = 100})});
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("device.json"), R"({"device": {"channel": 5, "res": 6}})");
  auto tq37 = Start({"-a", "1", "restore", dir.File("device.json")});
  // The reading (10 calls) and the two writes: the signal comes during the
  // second write, before the reading back.
  ASSERT_TRUE(server_.WaitForRequests(12, std::chrono::seconds(10)));
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
  EXPECT_NE(tq37->out().find("channel: 12 -> 5 (written, not read back)"), std::string::npos)
      << tq37->out();
  EXPECT_NE(tq37->out().find("res: 3 -> 6 (written, not read back)"), std::string::npos)
      << tq37->out();
  // The report is checked against the device: the first write did take effect, and what is lacking
  // is the reading back.
  EXPECT_EQ(State().channel, 5);
}

// clock now waits for the turn of the second; a Ctrl-C during that wait
// sends nothing.
TEST_F(Interrupted, ClockNowStoppedBeforeTheTurnSetsNothing) {
  Serve();
  using std::chrono::system_clock;
  // Start just after a second has begun, and stop it well before the next.
  const auto second = std::chrono::ceil<std::chrono::seconds>(system_clock::now());
  // Starting 20 ms into a second leaves nearly a whole second until the next turn.
  std::this_thread::sleep_until(second + std::chrono::milliseconds(20));
  auto tq37 = Start({"-a", "1", "clock", "now"});
  // At 400 ms tq37 has had 380 ms to start, and 600 ms remain until the turn. A later signal could
  // come after the clock was set, and a much earlier one before tq37 is ready for it.
  std::this_thread::sleep_until(second + std::chrono::milliseconds(400));
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_NE(tq37->err().find("the clock was not set"), std::string::npos) << tq37->err();
}

// After Ctrl-C the object says what tq37 exits with: 130, not the status of
// the calls that ran.
struct StoppedCase {
  // One command stopped in the middle of its work, with the moment given as a number of requests
  // and not as a time.
  const char* title;
  std::vector<std::string> args;  // {file} is a saved device
  size_t requests;                // before Ctrl-C
  const char* key;                // what the object still holds of the run
};
void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.title; }

class StoppedJson : public Interrupted, public ::testing::WithParamInterface<StoppedCase> {};

// Stops a --json run partway and checks that the object is still written, reports the stop and
// keeps what was gathered so far.
TEST_P(StoppedJson, SaysTheExitStatus) {
  Serve({tq37sim::Device(Distinct(), tq37sim::Faults{.delay_ms = 100})});
  tq37test::TempDir dir;
  tq37test::WriteFile(dir.File("device.json"), R"({"device": {"channel": 5, "res": 6}})");
  std::vector<std::string> args = {"--json"};
  for (const std::string& a : GetParam().args) {
    // Puts the path of the saved device in place of the mark, as the directory is known only now.
    args.push_back(a == "{file}" ? dir.File("device.json") : a);
  }
  auto tq37 = Start(args);
  ASSERT_TRUE(server_.WaitForRequests(GetParam().requests, std::chrono::seconds(10)));
  EXPECT_EQ(tq37->Stop(SIGINT), 130);
  const std::vector<std::string> lines = Lines(tq37->out());
  ASSERT_FALSE(lines.empty()) << tq37->err();
  // The last line is the one parsed, so anything printed before the closing object does not
  // disturb the check.
  json j = json::parse(lines.back());  // not const: a missing key reads as null
  EXPECT_EQ(j["exit_status"], 130) << j.dump();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["stopped_by"], SIGINT);
  // The object must hold more than the error: partial results such as the steps of a restore tell
  // the user what was already done.
  EXPECT_TRUE(j.contains(GetParam().key)) << j.dump();
}

// The restore case waits for 12 requests, ten of the reading and two writes, so that it has steps
// to report.
INSTANTIATE_TEST_SUITE_P(
    Tq37, StoppedJson,
    ::testing::Values(StoppedCase{"scan", {"scan", "--from", "1", "--to", "20"}, 2, "stopped_at"},
                      StoppedCase{"show", {"-a", "1", "show"}, 2, "device"},
                      StoppedCase{"restore", {"-a", "1", "restore", "{file}"}, 12, "steps"}),
    [](const auto& info) { return info.param.title; });

// The first Ctrl-C lets the call in progress run on; the second must end the program without
// waiting for it.
TEST_F(Interrupted, ASecondCtrlCEndsAtOnce) {
  Serve();
  // No device has number 9, so the call stays open for its 5 s, long enough for both signals to
  // fall within it.
  auto tq37 = Start({"-a", "9", "channel"}, {"TQ37_TIMEOUT_MS=5000"});
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  const auto first = std::chrono::steady_clock::now();
  tq37->Signal(SIGINT);
  // Signals of one kind are not queued: a second SIGINT sent while the first is still pending
  // would be merged with it and lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tq37->Signal(SIGINT);
  // If tq37 does not end within 2 s the result is an empty optional, which does not equal 130, so
  // a hang fails here as well.
  EXPECT_EQ(tq37->WaitForExit(std::chrono::seconds(2)), 130) << "the call's 5 s were waited out";
  EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(2));
  EXPECT_NE(tq37->err().find("stopped at once"), std::string::npos) << tq37->err();
}

// ---- Causes a script can tell apart ------------------------------------------------

struct CauseCase {
  // One way in which a reply can be wrong, produced by the device itself, by a fault set on it or
  // by scripted bytes.
  std::string title;
  std::vector<std::string> args;
  tq37sim::Faults faults;
  std::optional<tq37sim::Bytes> reply;  // scripted instead of the device's own
  std::string name;                     // of the JSON error
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.title; }

class WrongReplies : public Tq37Test, public ::testing::WithParamInterface<CauseCase> {};

// The exit status 15 is shared by these causes, so the name in the JSON error is what tells them
// apart.
TEST_P(WrongReplies, EachHaveANameOfTheirOwnAndExitFifteen) {
  Serve({tq37sim::Device(Distinct(), GetParam().faults)});
  // Without a scripted reply the virtual device answers, altered by whatever faults the case sets.
  if (GetParam().reply) {
    tq37sim::ScriptedReply scripted;
    scripted.raw = *GetParam().reply;
    server_.Script(scripted);
  }
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // A reply that was cut short is never completed, so the time-out bounds how long tq37 waits for
  // the rest of it.
  const RunResult r = Tq37(args, {"TQ37_TIMEOUT_MS=100"});
  EXPECT_EQ(r.exit_status, 15) << r.out;
  json j = json::parse(r.out, nullptr, false);  // not const: a missing key reads as null
  EXPECT_EQ(j["error"]["name"], GetParam().name) << r.out;
  EXPECT_EQ(j["exit_status"], 15);
}

// Takes the last byte off a complete frame. The frame must not be empty, as pop_back on an empty
// vector is undefined.
tq37sim::Bytes CutShort(tq37sim::Bytes frame) {
  frame.pop_back();
  return frame;
}

using tq37sim::command::kReadChannel;

// The refused case needs no fault: the device itself turns down channel 255, and as a write it has
// to name an address. cut_short sends a proper answer of channel 12 without its last byte, while
// unexpected sends a complete frame that lacks the channel value.
INSTANTIATE_TEST_SUITE_P(
    Tq37, WrongReplies,
    ::testing::Values(
        CauseCase{"refused", {"-a", "1", "channel", "255"}, {}, {}, "refused"},
        CauseCase{
            "damaged", {"channel"}, tq37sim::Faults{.damage_check = true}, {}, "damaged reply"},
        CauseCase{"wrong_address",
                  {"-a", "1", "channel"},
                  tq37sim::Faults{.wrong_address = true},
                  {},
                  "wrong address"},
        CauseCase{"cut_short",
                  {"channel"},
                  {},
                  CutShort(tq37sim::BuildFrame(1, {kReadChannel, 1, 12})),
                  "reply cut short"},
        CauseCase{"unexpected",
                  {"channel"},
                  {},
                  tq37sim::BuildFrame(1, {kReadChannel, 1}),
                  "unexpected reply"}),
    [](const auto& info) { return info.param.title; });

// ---- The small things --------------------------------------------------------------

TEST_F(Tq37Test, IntervalTakesFractionsOfASecond) {
  Serve();
  const auto start = std::chrono::steady_clock::now();
  // Three readings have two pauses between them, so 0.4 s of waiting in all.
  const RunResult r = Tq37({"--count", "3", "--interval", "0.2", "channel"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
  // If 0.2 were rounded up to a whole second, the two pauses alone would take 2 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The number must be read to its end: a parser that stopped at the second point would take this
  // for 0.2.
  EXPECT_EQ(Tq37({"--count", "2", "--interval", "0.2.1", "channel"}).exit_status, 2);
}

TEST_F(Tq37Test, RepeatedReadsStampTheirFailuresToo) {
  Serve();
  const RunResult r =
      Tq37({"--count", "2", "--interval", "0", "-a", "9", "channel"}, {"TQ37_TIMEOUT_MS=100"});
  // Both readings fail, as no device has number 9, and the run ends with the status for no reply.
  EXPECT_EQ(r.exit_status, 7);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // The date and time take 19 characters, so the two spaces before the message start at index 19.
  // A missing stamp or one with an offset from UTC would move them.
  for (const std::string& line : lines) {
    // "2026-12-22T15:30:00  tq37 channel: no reply: ..."
    EXPECT_EQ(line.find("  tq37 channel: no reply"), 19u) << line;
    // The date takes indexes 0 to 9, which puts the T at 10.
    EXPECT_EQ(line[10], 'T') << line;
  }
}

TEST_F(Tq37Test, ADumpThatCannotBeWrittenSaysWhy) {
  Serve();
  // Every write to /dev/full fails for lack of space, so the dump is read from the device but
  // cannot be delivered. The script has no use for a file, hence the empty argument.
  const RunResult r = Shell("exec \"$0\" -d \"$1\" -a 1 dump > /dev/full", server_.path(), "");
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_NE(r.err.find("standard output could not be written (No space left on device)"),
            std::string::npos)
      << r.err;
}

TEST_F(Tq37Test, ShowAndClockShowTheClockAlike) {
  Serve();
  // The later checks mean nothing unless the clock was set, so a failure here ends the test.
  ASSERT_EQ(Tq37({"-a", "1", "clock", "2030-01-02T03:04:05"}).exit_status, 0);
  const std::string clock = Tq37({"-a", "1", "clock"}).out;
  const std::string show = Tq37({"-a", "1", "show"}).out;
  // The last digit is left open because the clock is read some time after it was set to 05:
  // anything from 05 to 09 matches.
  EXPECT_EQ(clock.rfind("2030-01-02 03:04:0", 0), 0u) << clock;
  EXPECT_NE(show.find("\n  clock         2030-01-02 03:04:0"), std::string::npos) << show;
}

// ---- The scan's own time-out -----------------------------------------------------------

TEST_F(Tq37Test, ScanHasATimeOutOfItsOwn) {
  Serve();
  const auto start = std::chrono::steady_clock::now();
  // Five silent addresses: 5 s at the line's 1 s (or its setting's 5 s).
  const RunResult r =
      Tq37({"--json", "scan", "--from", "1", "--to", "6"}, {"TQ37_TIMEOUT_MS=5000"});
  // Five silent addresses at 100 ms take about 0.5 s. With the 5 s from the environment they would
  // take 25 s, so the limit shows that this setting does not govern the scan.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json j = json::parse(r.out);  // not const: a missing key reads as null
  // The one device that answers is found despite the short time-out, and the silent addresses
  // leave no entries.
  EXPECT_EQ(j["found"], json({1}));
  EXPECT_EQ(j["timeout_ms"], 100);
  // Address 1 answers, so this run has no time-out to wait for; it is there for the notice on
  // standard error.
  const RunResult text = Tq37({"scan", "--to", "1"});
  EXPECT_NE(text.err.find("each within 100 ms (the scan's own time-out"), std::string::npos)
      << text.err;
}

TEST_F(Tq37Test, ScanRefusesATimeOutTheLineCannotMeet) {
  Serve();
  // A probe's 9 bytes and the reply's 8-byte header take 8.9 ms at 19200 baud.
  const RunResult r = Tq37({"scan", "--timeout", "8"});
  // 17 bytes of 10 bits each are 170 bits, which at 19200 baud take 8.85 ms. 8 ms is less than
  // that, and the next whole millisecond, 9, is the least accepted.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("--timeout is 9 to 60000 milliseconds: a probe's request and the reply's"
                       " header take 8.9 ms"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.Received().empty());
  // The limit itself is accepted. The exact comparison also shows that standard output holds
  // nothing but the address found.
  EXPECT_EQ(Tq37({"scan", "--to", "1", "--timeout", "9"}).out, "1\n");
}

}  // namespace
