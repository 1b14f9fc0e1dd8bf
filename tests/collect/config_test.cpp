// The configuration: every key read, and every kind of mistake an error that
// names the file, the line and the key, so that nothing starts.
#include "config.h"

#include <gtest/gtest.h>

#include <string>

namespace tq37collect {
namespace {

// ParseConfig gets its text from each test and this path beside it. The path matters twice: its
// directory is where a relative store path ends up, and the whole of it opens the problems that
// MistakeTest looks for.
constexpr const char* kFile = "/etc/tq37/collect.toml";

TEST(ConfigTest, ReadsEveryKey) {
  // The top-level key stands before the first table header because TOML gives every key after a
  // header to that header's table. The first [[line]] spells out its timings and lists its
  // addresses. The second leaves its name and timings out, so that the defaults show, and scans
  // instead.
  const Config c = ParseConfig(R"(
backoff_ceiling_seconds = 120
[store]
kind = "sqlite"
path = "records.db"
[clock]
max_drift_seconds = 5
zone = "UTC"
[[line]]
name = "hall-a"
device = "/dev/serial/by-id/usb-adapter-if00"
timeout_ms = 200
interval_seconds = 0.5
full_interval_seconds = 0.25
addresses = [1, 2, 0x10]
[[line]]
device = "rfc2217://10.0.0.7:4001"
addresses = "scan"
scan = { from = 3, to = 40, every_hours = 0.5, timeout_ms = 50 }
keep_seconds = 90
)",
                               kFile);
  EXPECT_EQ(c.store_kind, "sqlite");
  // A relative path is resolved against the directory of the configuration file, not the working
  // directory: "records.db" beside collect.toml becomes a path under /etc/tq37.
  EXPECT_EQ(c.store_path, "/etc/tq37/records.db");
  EXPECT_EQ(c.clock.max_drift_seconds, 5);
  EXPECT_EQ(c.clock.zone, "UTC");
  EXPECT_EQ(c.backoff_ceiling, std::chrono::seconds(120));
  // ASSERT rather than EXPECT, since the checks below index both elements and must not run on a
  // shorter vector.
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].name, "hall-a");
  EXPECT_EQ(c.lines[0].timeout_ms, 200u);
  // Fractions of a second survive: 0.5 is kept as 500 ms, not cut to 0.
  EXPECT_EQ(c.lines[0].interval, std::chrono::milliseconds(500));
  EXPECT_EQ(c.lines[0].full_interval, std::chrono::milliseconds(250));
  // TOML integers may be hexadecimal, so 0x10 is device number 16.
  EXPECT_EQ(c.lines[0].addresses, (std::vector<uint16_t>{1, 2, 16}));
  EXPECT_FALSE(c.lines[0].scan);
  // A line without a name is named after its place in the file, counted from 1.
  EXPECT_EQ(c.lines[1].name, "line2");
  // The second line sets no timings, so this and the next two checks pin the defaults: 1000 ms, 60
  // s and 15 s.
  EXPECT_EQ(c.lines[1].timeout_ms, 1000u);
  EXPECT_EQ(c.lines[1].interval, std::chrono::seconds(60));
  EXPECT_EQ(c.lines[1].full_interval, std::chrono::seconds(15));
  // The scan is empty for a line with listed addresses, as lines[0] shows. This has to stop the
  // test if it is empty here too, because the checks that follow dereference it.
  ASSERT_TRUE(c.lines[1].scan);
  EXPECT_EQ(c.lines[1].scan->from, 3);
  EXPECT_EQ(c.lines[1].scan->to, 40);
  // Half an hour, 0.5, becomes 30 minutes, so whole hours are not the smallest step.
  EXPECT_EQ(c.lines[1].scan->every, std::chrono::minutes(30));
  EXPECT_EQ(c.lines[1].scan->timeout_ms, 50u);
  // Left out is kept apart from any number, so that a reader of the configuration can tell "not
  // set" from a value that was given.
  EXPECT_FALSE(c.lines[0].keep_seconds);
  EXPECT_EQ(c.lines[1].keep_seconds, 90u);
  EXPECT_FALSE(c.clock.keep_without_store);
}

TEST(ConfigTest, ReadsAPostgresqlStore) {
  const Config c = ParseConfig(R"(
[store]
kind = "postgresql"
url = "postgresql://collector@db.example/fleet?sslmode=verify-full"
[clock]
keep_without_store = true
[[line]]
device = "rfc2217://10.0.0.7:4001"
addresses = [1]
)",
                               kFile);
  EXPECT_EQ(c.store_kind, "postgresql");
  // For PostgreSQL the target is the URL as written, with its query part still attached.
  EXPECT_EQ(StoreTarget(c), "postgresql://collector@db.example/fleet?sslmode=verify-full");
  EXPECT_TRUE(c.clock.keep_without_store);
  // Without a URL, libpq's PG* environment names the database.
  EXPECT_EQ(StoreTarget(
                ParseConfig("[store]\nkind = \"postgresql\"\n[[line]]\ndevice = \"/dev/ttyUSB0\"\n"
                            "addresses = [1]\n",
                            kFile)),
            "");
}

// One row of the table below: a text with a mistake in it and the problem it has to raise. The
// members point at string literals, which live as long as the program, so copying a row is
// harmless.
struct Mistake {
  // Becomes the last part of the test's name, so it has to be unique in the table and made only of
  // letters, digits and underscores.
  const char* name;
  const char* text;
  const char* problem;  // one of the problems, whole
};

class MistakeTest : public ::testing::TestWithParam<Mistake> {};

// Looks for the wanted problem among all those reported, so a text may raise others besides it
// without failing.
TEST_P(MistakeTest, NamesTheFileTheLineAndTheKey) {
  const Mistake& m = GetParam();
  try {
    ParseConfig(m.text, kFile);
    // Reached only if ParseConfig returns, which means the mistake was accepted.
    FAIL() << "taken: " << m.text;
  } catch (const ConfigError& e) {
    // The row's problem begins with its line number, so joining it to the path with a colon gives
    // path:line: key: reason.
    const std::string wanted = std::string(kFile) + ":" + m.problem;
    // Compares whole strings, so a change of wording, key or line number in a message fails its
    // row.
    EXPECT_NE(std::find(e.problems.begin(), e.problems.end(), wanted), e.problems.end())
        << "wanted: " << wanted << "\ngot:\n"
        << e.what();
  }
}

// A macro, so that the compiler can join it to the neighbouring literals. It is three lines long
// and ends inside the [[line]] table, so a key written after it belongs to that line.
#define LINE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = [1]\n"
#define STORE "[store]\npath = \"c.db\"\n"

INSTANTIATE_TEST_SUITE_P(
    Table, MistakeTest,
    ::testing::Values(
        Mistake{"not_toml", STORE "[[line]\n",
                "3: Error while parsing table header: expected ']', saw '\\n'"},
        Mistake{"unknown_top_key", "colour = 3\n" STORE LINE,
                "1: colour: unknown key (the top level takes store, clock, "
                "backoff_ceiling_seconds, line)"},
        Mistake{"unknown_line_key", STORE LINE "intervall = 3\n",
                "6: line[1].intervall: unknown key (line[1] takes name, device, timeout_ms, "
                "interval_seconds, full_interval_seconds, addresses, scan, keep_seconds)"},
        Mistake{"no_store", LINE, "1: store: missing: [store] with path = \"...\""},
        Mistake{"no_store_path", "[store]\nkind = \"sqlite\"\n" LINE,
                "1: store.path: missing: the store's file"},
        Mistake{"unknown_store_kind", "[store]\nkind = \"oracle\"\npath = \"x\"\n" LINE,
                "2: store.kind: 'oracle' is no kind of store this tq37 has (\"sqlite\", "
                "\"postgresql\")"},
        Mistake{"postgres_url_with_password",
                "[store]\nkind = \"postgresql\"\nurl = \"postgresql://c:secret@db/fleet\"\n" LINE,
                "3: store.url: it holds a password, which tq37 takes only from ~/.pgpass (or"
                " PGPASSFILE) or PGPASSWORD, never from its configuration"},
        Mistake{"postgres_with_path", "[store]\nkind = \"postgresql\"\npath = \"x.db\"\n" LINE,
                "3: store.path: only with kind = \"sqlite\" (PostgreSQL's is url)"},
        Mistake{"sqlite_with_url",
                "[store]\npath = \"x.db\"\nurl = \"postgresql://db/fleet\"\n" LINE,
                "3: store.url: only with kind = \"postgresql\""},
        Mistake{"keep_clocks_not_true_or_false", STORE "[clock]\nkeep_without_store = 1\n" LINE,
                "4: clock.keep_without_store: true or false"},
        Mistake{"no_lines", STORE,
                "1: line: at least one [[line]] table, each with device and addresses"},
        Mistake{"no_device", STORE "[[line]]\naddresses = [1]\n",
                "3: line[1].device: missing: the line's device (a path or a server's URL)"},
        Mistake{"timeout_zero", STORE LINE "timeout_ms = 0\n",
                "6: line[1].timeout_ms: a whole number of milliseconds from 1 to 60000"},
        Mistake{"timeout_text", STORE LINE "timeout_ms = \"200\"\n",
                "6: line[1].timeout_ms: a whole number of milliseconds from 1 to 60000"},
        Mistake{"interval_negative", STORE LINE "interval_seconds = -1\n",
                "6: line[1].interval_seconds: a number of seconds from 0.01 to 86400"},
        Mistake{"address_zero", STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = [1, 0]\n",
                "5: line[1].addresses: each device number is a whole number from 1 to 65534"},
        Mistake{"address_twice", STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = [1, 1]\n",
                "5: line[1].addresses: device number 1 is there twice"},
        Mistake{
            "addresses_word", STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = \"all\"\n",
            "5: line[1].addresses: a list of device numbers ([1, 2, 3]) or \"scan\", not 'all'"},
        Mistake{"no_addresses", STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\n",
                "3: line[1].addresses: missing: the device numbers, or \"scan\""},
        Mistake{"scan_without_scan", STORE LINE "scan = { from = 1 }\n",
                "6: line[1].scan: only with addresses = \"scan\""},
        Mistake{"scan_backwards",
                STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = \"scan\"\n"
                      "scan = { from = 9, to = 3 }\n",
                "6: line[1].scan.from: above scan.to"},
        Mistake{"scan_unknown_key",
                STORE "[[line]]\ndevice = \"/dev/ttyUSB0\"\naddresses = \"scan\"\n"
                      "scan = { form = 1 }\n",
                "6: line[1].scan.form: unknown key (line[1].scan takes from, to, every_hours, "
                "timeout_ms)"},
        Mistake{"two_lines_one_name",
                STORE LINE "name = \"a\"\n[[line]]\nname = \"a\"\n"
                           "device = \"/dev/ttyUSB1\"\naddresses = [1]\n",
                "7: line[2].name: 'a' names another line too"},
        Mistake{
            "two_lines_one_device", STORE LINE LINE,
            "6: line[2].device: '/dev/ttyUSB0' is another line's device too: one worker a line"},
        Mistake{"two_lines_one_server",
                STORE "[[line]]\ndevice = \"tcp://10.0.0.7:4001?keep=5\"\naddresses = [1]\n"
                      "[[line]]\ndevice = \"tcp://10.0.0.7:4001\"\naddresses = [2]\n",
                "6: line[2].device: 'tcp://10.0.0.7:4001' is another line's device too: one worker"
                " a line"},
        Mistake{"keep_local_line", STORE LINE "keep_seconds = 5\n",
                "6: line[1].keep_seconds: only for a line behind a serial device server"
                " (rfc2217:// or tcp://): a local line is opened for each call"},
        Mistake{"keep_too_long",
                STORE "[[line]]\ndevice = \"tcp://10.0.0.7:4001\"\naddresses = [1]\n"
                      "keep_seconds = 3601\n",
                "6: line[1].keep_seconds: a whole number of seconds from 0 to 3600"},
        Mistake{"zone_unknown", STORE "[clock]\nzone = \"Mars/Olympus\"\n" LINE,
                "4: clock.zone: 'Mars/Olympus' is no time zone of this machine (such as "
                "\"Europe/Berlin\" or \"UTC\")"},
        Mistake{"zone_path", STORE "[clock]\nzone = \"../../etc/passwd\"\n" LINE,
                "4: clock.zone: '../../etc/passwd' is no time zone of this machine (such as "
                "\"Europe/Berlin\" or \"UTC\")"},
        Mistake{"drift_zero", STORE "[clock]\nmax_drift_seconds = 0\n" LINE,
                "4: clock.max_drift_seconds: a whole number of seconds from 1 to 86400"},
        Mistake{
            "clock_unknown_key", STORE "[clock]\nset = false\n" LINE,
            "4: clock.set: unknown key (clock takes max_drift_seconds, zone, keep_without_store)"},
        Mistake{"line_not_table", "line = 3\n" STORE,
                "1: line: at least one [[line]] table, each with device and addresses"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three separate mistakes in one table: a timeout out of range, an interval of the wrong type and
// an empty name. The exact count fails both if parsing stops at the first and if one mistake is
// reported twice.
TEST(ConfigTest, NamesEveryMistakeAtOnce) {
  try {
    ParseConfig(STORE LINE "timeout_ms = 0\ninterval_seconds = \"x\"\nname = \"\"\n", kFile);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.problems.size(), 3u) << e.what();
  }
}

// 257 is the smallest number over the limit. Each line gets a device of its own, so that no
// problem about shared devices mixes with the one looked for.
TEST(ConfigTest, MoreThan256LinesAreRefused) {
  std::string text = STORE;
  for (int i = 0; i < 257; ++i) {
    text += "[[line]]\ndevice = \"/dev/ttyUSB" + std::to_string(i) + "\"\naddresses = [1]\n";
  }
  try {
    ParseConfig(text, kFile);
    FAIL();
  } catch (const ConfigError& e) {
    // Searches the joined text for the count and the limit alone, leaving the line number and key
    // in front of them open.
    EXPECT_NE(std::string(e.what()).find("257 lines, more than the 256 one collector takes"),
              std::string::npos)
        << e.what();
  }
}

// Uses ReadConfig, which takes only a path and opens the file itself. The failure arrives as the
// same ConfigError as a parsing mistake, so a caller needs one handler for both.
TEST(ConfigTest, AFileThatCannotBeReadIsNamed) {
  try {
    ReadConfig("/nonexistent/collect.toml");
    FAIL();
  } catch (const ConfigError& e) {
    // Equality on the whole text: path and the system's reason, with no line number, as there is
    // no line to point to.
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/collect.toml: cannot be read: No such file or directory");
  }
}

}  // namespace
}  // namespace tq37collect
