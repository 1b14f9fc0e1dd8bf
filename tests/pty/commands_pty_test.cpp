// Every command export against the virtual device on a pseudo-terminal.
#include <cstring>
#include <mutex>

#include "pty_fixture.h"

namespace tq37pty {
namespace {

using tq37sim::Bytes;

struct SettingCase {
  const char* name;
  int32_t (*set)(int32_t, int32_t, int32_t);
  int32_t (*read)(int32_t, int32_t, uint8_t*);
};

const SettingCase kSettings[] = {
    {"channel", SetChlFPC, ReadChlFPC},
    {"res", SetResFPC, ReadResFPC},
    {"buzzer", SetBuzzerFPC, ReadBuzzerFPC},
    {"relay on-time", SetRelayOnTimeFPC, ReadRelayOnTimeFPC},
    {"mode-rst", SetModeRstFPC, ReadModeRstFPC},
};

TEST_F(PtyTest, EachOneByteSettingIsSetAndReadBack) {
  for (const SettingCase& c : kSettings) {
    for (int32_t value : {0x00, 0x2A, 0x1FE}) {
      EXPECT_EQ(c.set(kPort, kDevice, value), 0) << c.name;
      uint8_t read = 0xEE;
      EXPECT_EQ(c.read(kPort, ADDRESS_ANY, &read), 0) << c.name;
      EXPECT_EQ(read, value & 0xFF) << c.name;
    }
  }
}

TEST_F(PtyTest, ARefusedSettingGivesFifteenAndChangesNothing) {
  for (const SettingCase& c : kSettings) {
    uint8_t before = 0, after = 0;
    ASSERT_EQ(c.read(kPort, kDevice, &before), 0);
    EXPECT_EQ(c.set(kPort, kDevice, 0xFF), 15) << c.name;  // the device refuses 0xFF
    ASSERT_EQ(c.read(kPort, kDevice, &after), 0);
    EXPECT_EQ(after, before) << c.name;
  }
}

TEST_F(PtyTest, SettingsReportEightWithoutADevice) {
  uint8_t untouched = 0xEE;
  EXPECT_EQ(SetChlFPC(kPort, 9, 1), 8);
  EXPECT_EQ(ReadChlFPC(kPort, 9, &untouched), 8);
  EXPECT_EQ(untouched, 0xEE);
}

TEST_F(PtyTest, SettingTheNumberMovesTheDevice) {
  // The device answers under its new number, which the lenient check refuses
  // for a request sent to the old one: 15, though the number did change.
  EXPECT_EQ(SetMacFPC(kPort, kDevice, 0x0102), 15);
  EXPECT_EQ(KX_CheckSelf(kPort, 0x0102), 0);
  uint8_t number[2] = {};
  EXPECT_EQ(ReadMacFPC(kPort, number), 0);
  EXPECT_EQ(number[0], 0x01);
  EXPECT_EQ(number[1], 0x02);
  // The older form answers from the new number, whatever the request went to.
  EXPECT_EQ(KX_SetNumber(kPort, ADDRESS_ANY, 7), 0);
  EXPECT_EQ(KX_CheckSelf(kPort, 7), 0);
  // Setting from any address: the reply comes from 9, which the lenient check
  // takes only because the request went to any device.
  EXPECT_EQ(SetMacFPC(kPort, ADDRESS_ANY, 9), 0);
  EXPECT_EQ(SetMacFPC(kPort, 9, 0), 15);  // the device refuses 0
  EXPECT_EQ(KX_CheckSelf(kPort, 9), 0);
}

TEST_F(PtyTest, TheTwoNumberSettersSideBySide) {
  // Range test before the port: even a port that does not exist.
  setenv("TQ37_COM4", "/nonexistent/tty", 1);
  EXPECT_EQ(KX_SetNumber(4, kDevice, 33), 12);
  EXPECT_EQ(KX_SetNumber(4, kDevice, 0), 12);
  EXPECT_EQ(KX_SetNumber(4, kDevice, 32), 1);
  EXPECT_EQ(SetMacFPC(4, kDevice, 33), 1);
  EXPECT_TRUE(server_->Received().empty());
  // Without a device: the older form passes the exchange's 7 on; the newer
  // one collapses it to 8.
  EXPECT_EQ(KX_SetNumber(kPort, 9, 3), 7);
  EXPECT_EQ(SetMacFPC(kPort, 9, 3), 8);
}

TEST_F(PtyTest, ClockIsSetAndTicks) {
  char text[13] = "261222153000";
  EXPECT_EQ(SetTimeFPC(kPort, kDevice, text), 0);
  char read[12];
  EXPECT_EQ(ReadTimeFPC(kPort, kDevice, read), 0);
  const std::string now(read, 12);
  EXPECT_TRUE(now == "261222153000" || now == "261222153001") << now;
  char invalid[13] = "261322153000";  // month 13
  EXPECT_EQ(SetTimeFPC(kPort, kDevice, invalid), 15);
}

TEST_F(PtyTest, WhatAReaderGivesCanBeHandedBackToItsSetter) {
  const struct {
    const char* name;
    int32_t (*read)(int32_t, int32_t, char*);
    int32_t (*set)(int32_t, int32_t, char*);
    size_t characters;
    const char* value;
  } cases[] = {
      {"network", ReadTcpPrmFPC, SetTcpPrmFPC, 40, "0A000001FFFF0000C0A80001270F000000000000"},
      {"ethernet", ReadEthMacFPC, SetEthMacFPC, 12, "02AB11130D0A"},
      {"clock", ReadTimeFPC, SetTimeFPC, 12, nullptr},
  };
  for (const auto& c : cases) {
    char text[41] = {};
    if (c.value != nullptr) {
      std::memcpy(text, c.value, c.characters);
      ASSERT_EQ(c.set(kPort, kDevice, text), 0) << c.name;
    }
    char read[41] = {};
    ASSERT_EQ(c.read(kPort, kDevice, read), 0) << c.name;
    if (c.value != nullptr) {
      EXPECT_EQ(std::string(read, c.characters), c.value) << c.name;
    }
    std::memcpy(text, read, sizeof text);
    EXPECT_EQ(c.set(kPort, kDevice, text), 0) << c.name;
  }
}

TEST_F(PtyTest, HexReadersLeaveTheBufferOnFailure) {
  char out[40];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(ReadTimeFPC(kPort, 9, out), 7);
  faults().damage_check = true;
  EXPECT_EQ(ReadTcpPrmFPC(kPort, kDevice, out), 15);
  char text[13] = "000000000000";
  EXPECT_EQ(SetEthMacFPC(kPort, kDevice, text), 8);
  faults().damage_check = false;
  faults().wrong_address = true;
  EXPECT_EQ(ReadEthMacFPC(kPort, kDevice, out), 15);
  EXPECT_EQ(std::string(out, 40), std::string(40, '#'));
}

TEST_F(PtyTest, RecordsAreReadThenClearedWithTheGuardOnTheLine) {
  uint8_t records[1017];
  ASSERT_EQ(ReadDataFPC(kPort, kDevice, 0, records), 0);
  ASSERT_EQ(records[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(records) + 1, 16), "0012D6870012D688");

  uint8_t echo = 0;
  EXPECT_EQ(ClearDataFPC(kPort, kDevice, &echo), 0);
  EXPECT_EQ(echo, 0xF5);
  ASSERT_EQ(ReadDataFPC(kPort, kDevice, 0, records), 0);
  EXPECT_EQ(records[0], 0);

  {
    std::lock_guard<std::mutex> guard(server_->lock());
    state().records.assign(3, {1, 2, 3, 4});
  }
  EXPECT_EQ(KX_ClearData(kPort, kDevice), 0);
  ASSERT_EQ(ReadDataFPC(kPort, ADDRESS_ANY, 0, records), 0);
  EXPECT_EQ(records[0], 0);

  const auto frames = server_->Received();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[1].payload, (Bytes{0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0}));
  EXPECT_EQ(frames[3].payload, (Bytes{0x5A, 0xA5}));
}

TEST_F(PtyTest, ClearingIsStrictAboutTheReplyAddress) {
  uint8_t echo = 0;
  // Sent to any device, an acknowledgement from 5 does not pass.
  EXPECT_EQ(KX_ClearData(kPort, ADDRESS_ANY), 15);
  EXPECT_EQ(ClearDataFPC(kPort, ADDRESS_ANY, &echo), 15);
  EXPECT_EQ(echo, 0);
  EXPECT_EQ(KX_ClearData(kPort, 9), 7);
  EXPECT_EQ(ClearDataFPC(kPort, 9, &echo), 8);
}

TEST_F(PtyTest, ARefusingDeviceFailsEveryCommandThatTestsItsStatus) {
  faults().refuse = true;
  uint8_t byte = 0xEE, number[2] = {0xEE, 0xEE}, records[1017];
  records[0] = 0xEE;
  char text[41] = "0000000000000000000000000000000000000000";
  EXPECT_EQ(OnlineCheckFPC(kPort, kDevice), 15);
  EXPECT_EQ(ReadBuzzerFPC(kPort, kDevice, &byte), 15);
  EXPECT_EQ(ReadMacFPC(kPort, number), 15);
  EXPECT_EQ(KX_SetNumber(kPort, kDevice, 5), 15);
  EXPECT_EQ(SetTcpPrmFPC(kPort, kDevice, text), 15);
  EXPECT_EQ(KX_ClearData(kPort, kDevice), 15);
  // A records reply of length 2 holds no whole record; the status of a clear
  // acknowledgement is not tested by the newer clear.
  EXPECT_EQ(ReadDataFPC(kPort, kDevice, 0, records), 0);
  EXPECT_EQ(records[0], 0);
  EXPECT_EQ(ClearDataFPC(kPort, kDevice, &byte), 0);
  EXPECT_EQ(byte, 0xF5);
}

}  // namespace
}  // namespace tq37pty
