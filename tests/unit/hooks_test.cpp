// The host hooks: trace file lifecycle and the stored values.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tq37.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "port_double.h"

namespace {

// The process id in the name keeps test programs that run at the same time out of each other's
// files.
std::string TempPath(const char* name) {
  return ::testing::TempDir() + "/tq37_hooks_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened also reads as empty text.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The trace belongs to the process, not to a test, so it is ended both before and after each test;
// otherwise a file left open would receive the next test's lines.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq37test::ResetPortDouble();
    KX_DebugEnd();
  }
  void TearDown() override { KX_DebugEnd(); }
};

TEST_F(HooksTest, DebugEndWithoutAFileReportsNothingClosed) { EXPECT_EQ(KX_DebugEnd(), 0); }

TEST_F(HooksTest, StartEmptiesAnExistingFileWithOwnerOnlyModeAndEndClosesIt) {
  const std::string path = TempPath("existing");
  { std::ofstream(path) << "old contents\n"; }
  // The file starts with wider rights than expected, so the 0600 seen below must come from
  // KX_DebugStart and not from how the file was created.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(KX_DebugStart(path.c_str()), 1);
  EXPECT_EQ(Contents(path), "");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(KX_DebugEnd(), 0);
  EXPECT_EQ(KX_DebugEnd(), 0);  // nothing left to close
  std::remove(path.c_str());
}

TEST_F(HooksTest, StartInAMissingFolderFails) {
  EXPECT_EQ(KX_DebugStart((TempPath("no-such-dir") + "/trace.txt").c_str()), 0);
  EXPECT_EQ(KX_DebugEnd(), 0);
}

TEST_F(HooksTest, AFileHeldByAnotherOpenerIsNotTakenOver) {
  const std::string path = TempPath("held");
  { std::ofstream(path) << "someone else's\n"; }
  const int fd = open(path.c_str(), O_RDWR);
  // A flock lock belongs to the open file, not to the process, so this descriptor blocks a second
  // open in the same process just as another program would. The contents must survive the refused
  // start, which means that the file may not be emptied before the lock is won.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(KX_DebugStart(path.c_str()), 0);
  EXPECT_EQ(Contents(path), "someone else's\n");
  close(fd);
  std::remove(path.c_str());
}

TEST_F(HooksTest, EachTransactionAppendsOneLineWhileTracing) {
  const std::string path = TempPath("lines");
  ASSERT_EQ(KX_DebugStart(path.c_str()), 1);
  // A reply from address 5 with the body F1 01 2A. The first check byte is FF xor F1 xor 01 xor
  // 2A, which is 25; the second is the low byte of the sum 11C, which is 1C.
  tq37test::port_double.input = {0xAA,
                                 0x00,
                                 0x05,
                                 0x10,
                                 0x00,
                                 0x03,
                                 0xFF ^ 0xF1 ^ 0x01 ^ 0x2A,
                                 static_cast<uint8_t>(0xF1 + 0x01 + 0x2A),
                                 0xF1,
                                 0x01,
                                 0x2A};
  uint8_t value = 0;
  // Only the low eight bits of 0x103 count, so the trace names COM3.
  EXPECT_EQ(ReadChlFPC(0x103, 5, &value), 0);
  tq37test::port_double.failing = "open";
  // A call that fails at the open still gets its line in the trace, with the failed step in place
  // of the bytes sent and received.
  EXPECT_EQ(KX_CheckSelf(3, 5), 1);
  // A second start closes the first file before the next.
  const std::string next = TempPath("next");
  ASSERT_EQ(KX_DebugStart(next.c_str()), 1);
  EXPECT_NE(KX_DebugEnd(), 0);
  tq37test::port_double.failing = "";
  KX_CheckSelf(3, 5);  // after the end: not traced

  const std::string trace = Contents(path);
  std::istringstream lines(trace);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  // The third read must fail: two traced calls leave two lines, and the call made after the end
  // leaves none.
  EXPECT_FALSE(std::getline(lines, third));
  EXPECT_NE(first.find(" COM3 to 0005 sent AA00051000010EF1F1 got AA0005100003"), std::string::npos)
      << first;
  EXPECT_NE(first.find("F1012A result 0"), std::string::npos) << first;
  EXPECT_NE(second.find(" COM3 to 0005 port not opened (open: No such file or directory) result 1"),
            std::string::npos)
      << second;
  EXPECT_EQ(Contents(next), "");
  std::remove(path.c_str());
  std::remove(next.c_str());
}

TEST(HostValues, ParentHandleComesBackUnchanged) {
  int window = 0;
  // The address of a local variable serves as the handle; what counts is that the same pointer
  // comes back, and that null is accepted too.
  EXPECT_EQ(KX_SetParentHandle(&window), &window);
  EXPECT_EQ(KX_SetParentHandle(nullptr), nullptr);
  KX_StopReadData();
  KX_StopReadData();
}

}  // namespace
