// The fixture of the remote tests: the lines (remote_lines.h) for the whole
// test program, and the record of a call.
#pragma once

#include <gtest/gtest.h>
#include <tq37.h>

#include "remote_lines.h"

namespace tq37remote {

// One Lines for the whole test program, started by the first test that needs
// it; a missing ser2net skips the tests, or fails them under CI=true.
inline Lines* lines = nullptr;

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lines == nullptr && !tq37test::Ser2net::Program().empty()) lines = new Lines;
  }
  static void TearDownTestSuite() {
    delete lines;
    lines = nullptr;
  }
  void SetUp() override {
    if (tq37test::Ser2net::Program().empty()) {
      if (tq37test::Ser2net::Required()) FAIL() << "ser2net is not installed (CI=true)";
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->error(), "");
  }
  void TearDown() override {
    for (int32_t port : {3, 4, 5}) {
      TQ37_SetPortDevice(port, nullptr);
      TQ37_SetPortTimeout(port, 0);
    }
  }
  // COM<port> reaches the accepter.
  static void Use(int32_t port, Accepter accepter) {
    ASSERT_EQ(TQ37_SetPortDevice(port, lines->Url(accepter).c_str()), 0);
  }
  static TQ37_CALL_RECORD LastCall() {
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    EXPECT_EQ(TQ37_LastCall(&record), 0);
    return record;
  }
};

}  // namespace tq37remote
