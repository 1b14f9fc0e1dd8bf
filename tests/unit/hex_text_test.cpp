/*
 * Checks the hex digit readers, the in-place decoder and the encoder against values written out by
 * hand. The readers are run over all 256 byte values against two tables filled from kDigits. The
 * converters work on small fixed buffers, which also show that the bytes around the result are
 * left alone.
 */
#include "base/hex_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Every digit with its value to the lenient reader and to the upper-case
// one (-1: not a digit to it). Every byte not listed is no digit to either.
struct Digit {
  char character;
  int value;
  int upper_value;
};

// clang-format off
constexpr Digit kDigits[] = {
    {'0', 0, 0},
    {'1', 1, 1},
    {'2', 2, 2},
    {'3', 3, 3},
    {'4', 4, 4},
    {'5', 5, 5},
    {'6', 6, 6},
    {'7', 7, 7},
    {'8', 8, 8},
    {'9', 9, 9},
    {'A', 10, 10},
    {'B', 11, 11},
    {'C', 12, 12},
    {'D', 13, 13},
    {'E', 14, 14},
    {'F', 15, 15},
    {'a', 10, -1},
    {'b', 11, -1},
    {'c', 12, -1},
    {'d', 13, -1},
    {'e', 14, -1},
    {'f', 15, -1},
};
// clang-format on

TEST(HexDigitValue, EveryByteAgainstTheTableOfDigits) {
  // Both tables start out as -1, so a byte missing from kDigits is expected to be refused. For 'a'
  // the first table ends up with 10 and the second keeps -1.
  int expected[256], expected_upper[256];
  std::fill(std::begin(expected), std::end(expected), -1);
  std::fill(std::begin(expected_upper), std::end(expected_upper), -1);
  for (const Digit& d : kDigits) {
    expected[static_cast<uint8_t>(d.character)] = d.value;
    expected_upper[static_cast<uint8_t>(d.character)] = d.upper_value;
  }
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(tq37::HexDigitValue(static_cast<uint8_t>(c)), expected[c]) << c;
    EXPECT_EQ(tq37::UpperHexDigitValue(static_cast<uint8_t>(c)), expected_upper[c]) << c;
  }
}

TEST(HexToBytesInPlace, ConvertsOverTheStartAndLeavesTheRest) {
  uint8_t text[] = {'0', 'a', '1', 'B'};
  EXPECT_EQ(tq37::HexToBytesInPlace(text, 4), 0);
  // Four digits shrink to two bytes, 0x0A and 0x1B, so the last two places must still hold the
  // characters '1' and 'B'.
  EXPECT_EQ(text[0], 0x0A);
  EXPECT_EQ(text[1], 0x1B);
  EXPECT_EQ(text[2], '1');
  EXPECT_EQ(text[3], 'B');
}

TEST(HexToBytesInPlace, AnyNonDigitFailsAndChangesNothing) {
  // The bad pair follows the good pair "12", so a decoder that wrote as it read would already have
  // turned text[0] into 0x12 before it failed.
  for (const char* bad : {"0G", "0 ", "x0", "0\0"}) {
    uint8_t text[4] = {'1', '2', static_cast<uint8_t>(bad[0]), static_cast<uint8_t>(bad[1])};
    const std::string before(reinterpret_cast<char*>(text), 4);
    EXPECT_NE(tq37::HexToBytesInPlace(text, 4), 0) << bad;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), before) << bad;
  }
}

TEST(BytesToHex, WritesExactlyTwoCharactersPerByte) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  // Two places more than the eight digits need: the '#' marks would show a terminator or any other
  // write past the end.
  char out[10];
  std::memset(out, '#', sizeof out);
  tq37::BytesToHex(bytes, out, 4);
  EXPECT_EQ(std::string(out, 10), "009FA0FF##");
  tq37::BytesToHex(bytes, out, 0);
  EXPECT_EQ(out[0], '0');
}

}  // namespace
