#include "commands/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(HexDigitValue, EveryCharacter) {
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    EXPECT_EQ(tq37::HexDigitValue(static_cast<uint8_t>(c)), expected) << c;
  }
}

TEST(HexToBytesInPlace, ConvertsOverTheStartAndLeavesTheRest) {
  uint8_t text[] = {'0', 'a', '1', 'B'};
  EXPECT_EQ(tq37::HexToBytesInPlace(text, 4), 0);
  EXPECT_EQ(text[0], 0x0A);
  EXPECT_EQ(text[1], 0x1B);
  EXPECT_EQ(text[2], '1');
  EXPECT_EQ(text[3], 'B');
}

TEST(HexToBytesInPlace, AnyNonDigitFailsAndChangesNothing) {
  for (const char* bad : {"0G", "0 ", "x0", "0\0"}) {
    uint8_t text[4] = {'1', '2', static_cast<uint8_t>(bad[0]), static_cast<uint8_t>(bad[1])};
    const std::string before(reinterpret_cast<char*>(text), 4);
    EXPECT_NE(tq37::HexToBytesInPlace(text, 4), 0) << bad;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), before) << bad;
  }
}

TEST(BytesToHex, WritesExactlyTwoCharactersPerByte) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  char out[10];
  std::memset(out, '#', sizeof out);
  tq37::BytesToHex(bytes, out, 4);
  EXPECT_EQ(std::string(out, 10), "009FA0FF##");
  tq37::BytesToHex(bytes, out, 0);
  EXPECT_EQ(out[0], '0');
}

}  // namespace
