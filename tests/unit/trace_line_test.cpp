// The trace line as the module formats it from what a call hands over, and
// the time stamp at its start.
#include "commands/trace_line.h"

#include <gtest/gtest.h>
#include <time.h>
#include <tq37.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/trace_sink.h"
#include "module/trace_file.h"

namespace {

// Reads the file as it stands now; one that cannot be opened gives an empty string.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The local time of second as the trace line writes it, without the
// milliseconds.
std::string LocalSecond(time_t second) {
  struct tm local;
  localtime_r(&second, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Stamp() {
  // One byte longer than the stamp and zeroed, so the text ends there whether or not
  // FormatTraceTime writes a terminator.
  char out[tq37::kTraceTimeLength + 1] = {};
  tq37::FormatTraceTime(out);
  return out;
}

TEST(TraceTime, IsTheLocalTimeToTheMillisecond) {
  // The clock may pass into a new second while the stamp is made, so the second read before it and
  // the one read after it both count as right.
  const time_t before = time(nullptr);
  const std::string stamp = Stamp();
  const time_t after = time(nullptr);
  ASSERT_EQ(stamp.size(), tq37::kTraceTimeLength);
  const std::string second = stamp.substr(0, 19);
  EXPECT_TRUE(second == LocalSecond(before) || second == LocalSecond(after)) << stamp;
  EXPECT_EQ(stamp[19], '.');
  // At least one digit has to follow the point; the next line then rules out anything that is not
  // a digit.
  EXPECT_NE(stamp.substr(20).find_first_of("0123456789"), std::string::npos);
  EXPECT_EQ(stamp.substr(20).find_first_not_of("0123456789"), std::string::npos) << stamp;
}

// The date and time of a second are kept between calls: the next second
// must still show.
TEST(TraceTime, FollowsTheClockIntoTheNextSecond) {
  const std::string first = Stamp();
  timespec now;
  // tv_nsec is how far the second has run. At 400000000 the sleep is 600000 + 20000 microseconds,
  // which ends 20 ms into the next second.
  clock_gettime(CLOCK_REALTIME, &now);
  // Just past the next second's start.
  usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000 + 20000));
  // Read before the second stamp is made, so the stamp shows this second or, if the clock ticks in
  // between, the following one.
  const time_t second = time(nullptr);
  const std::string next = Stamp();
  EXPECT_NE(next.substr(0, 19), first.substr(0, 19));
  EXPECT_TRUE(next.substr(0, 19) == LocalSecond(second) ||
              next.substr(0, 19) == LocalSecond(second + 1))
      << next;
}

class TraceLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from writing to one file.
    path_ = ::testing::TempDir() + "/tq37_trace_line_" + std::to_string(getpid());
    ASSERT_EQ(KX_DebugStart(path_.c_str()), 1);
  }
  void TearDown() override {
    KX_DebugEnd();
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(TraceLineTest, EachTransactionReadsAsItHappened) {
  const uint8_t header[8] = {0xAA, 0x00, 0x05, 0x10, 0x00, 0x03, 0x12, 0x34};
  std::vector<uint8_t> payload(40);
  // Each byte is its own index, so a payload cut after 32 bytes shows as text that ends in 1F.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const uint8_t body[3] = {0xF1, 0x01, 0xFE};
  // The second case hands over 5 bytes of the reply header, so its line shows AA00051000 and no
  // more. In the third, port 0x1FF is printed by its low 8 bits as COM255.
  const struct {
    const char* title;
    tq37::TransactionTrace trace;
    const char* line;  // after the time stamp
  } cases[] = {
      {"a request and its reply",
       {3, 5, true, header, 0xF1, payload.data(), 2, header, 8, body, 3, false, "", "", 0},
       " COM3 to 0005 sent AA00051000031234F10001 got AA00051000031234F101FE result 0\n"},
      {"a payload past 32 bytes is cut, a value result is negative",
       {1, 0xFFFF, true, header, 0xE1, payload.data(), 40, header, 5, body, 0, false, "", "", -1},
       " COM1 to FFFF sent AA00051000031234E1000102030405060708090A0B0C0D0E0F101112131415161718"
       "191A1B1C1D1E1F got AA00051000 result -1\n"},
      {"nothing came back",
       {0x1FF, 0xABCD, true, header, 0xF8, nullptr, 0, header, 0, body, 0, false, "", "", 7},
       " COM255 to ABCD sent AA00051000031234F8 got nothing result 7\n"},
      {"a port that could not be opened, and why",
       {4, 5, false, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, false, "open",
        "No such file or directory", 1},
       " COM4 to 0005 port not opened (open: No such file or directory) result 1\n"},
      {"a port opened but not configured, without a reason",
       {4, 5, false, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, true, "", "", INT_MIN},
       " COM4 to 0005 port not configured result -2147483648\n"},
  };
  // The file is read while the trace is still running, so each line has to have reached it by the
  // time its call returns.
  for (const auto& c : cases) tq37::TraceTransaction(c.trace);
  std::istringstream lines(Contents(path_));
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.title;
    // substr throws when it starts past the end of the string, so a line that is too short has to
    // stop the test here.
    ASSERT_GT(line.size(), tq37::kTraceTimeLength) << c.title;
    // getline drops the line feed, so it is put back before the comparison.
    EXPECT_EQ(line.substr(tq37::kTraceTimeLength) + "\n", c.line) << c.title;
  }
}

}  // namespace
