// des_code_test.cpp - DesCode's input rules, direction and output, in this
// process under the default key. ctest runs it with TQ37_DES_KEY unset; run
// by hand with the variable set, these tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cipher/des_block_cipher.h"
#include "des_test_support.h"
#include "tq37.h"

namespace des_test {
namespace {

// Drives DesCode and judges it by its return value and by which bytes of a marked buffer have
// changed. SetUp fills output_ with Sentinel, a test calls DesCode, and then WrittenText or
// OutputUntouched inspects the buffer; the expected digits come from OpenSslCrypt under
// DefaultKey. Tests that go through a table of cases refill the buffer for each case, because an
// accepted text leaves its result behind. The last two tests watch tq37::ScheduleBuildCount
// instead, to see whether a call reached the engine with a key that was not cached.
constexpr char Sentinel = '\x5A';
// DesCode may write 17 bytes, so 23 marked bytes remain behind them to show an overrun.
constexpr size_t OutputSize = 40;

class DesCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // A variable that is set but empty also skips, since getenv then gives a non-null pointer.
    if (std::getenv("TQ37_DES_KEY") != nullptr) {
      GTEST_SKIP() << "TQ37_DES_KEY is set; these tests expect the default key";
    }
    std::memset(output_, Sentinel, sizeof output_);
  }

  // The 16 characters DesCode must give for the first 16 characters of text.
  static std::string Expected(const std::string& text, bool decipher) {
    // The cut to 16 characters lets accepted longer texts through, as BlockFromHex fails the test
    // on any other length.
    return HexFromBlock(OpenSslCrypt(DefaultKey, BlockFromHex(text.substr(0, 16)), decipher));
  }

  // Looks at the whole buffer, so digits written before a bad character was found would show as
  // well.
  bool OutputUntouched() const {
    for (char c : output_) {
      if (c != Sentinel) return false;
    }
    return true;
  }

  // Exactly 17 bytes written: 16 upper-case digits, then a zero byte.
  std::string WrittenText() const {
    // These are EXPECT checks because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(output_[16], '\0');
    for (size_t k = 17; k < OutputSize; ++k) EXPECT_EQ(output_[k], Sentinel) << "byte " << k;
    return std::string(output_, 16);
  }

  char output_[OutputSize];
};

struct InputCase {
  const char* what;
  std::string text;
  bool accepted;
};

// The refused characters sit right beside the accepted ranges: '/' is 0x2F and ':' is 0x3A, around
// '0' to '9'; '@' is 0x40 and 'G' is 0x47, around 'A' to 'F'. 0xC1 is 'A' (0x41) with the top bit
// set, so a check that dropped that bit would take it for a digit.
const InputCase InputCases[] = {
    {"upper-case digits", "0123456789ABCDEF", true},
    {"all digits", "9876543210012345", true},
    {"all letters", "FEDCBAABCDEFFACE", true},
    {"17 characters, the 17th ignored", "0123456789ABCDEF0", true},
    {"17 characters, a 17th that is no digit", "0123456789ABCDEFz", true},
    {"longer text", "0123456789ABCDEF 0123 trailing", true},
    {"lower-case digits", "0123456789abcdef", false},
    {"one lower-case letter first", "a123456789ABCDEF", false},
    {"one lower-case letter last", "0123456789ABCDEf", false},
    {"15 characters", "0123456789ABCDE", false},
    {"empty", "", false},
    {"blank first", " 123456789ABCDEF", false},
    {"blank in the middle", "01234567 9ABCDEF", false},
    {"blank last", "0123456789ABCDE ", false},
    {"leading blank, then 16 digits", " 0123456789ABCDEF", false},
    {"plus sign", "+123456789ABCDEF", false},
    {"minus sign", "-123456789ABCDEF", false},
    {"0x prefix", "0x23456789ABCDEF", false},
    {"colon separators", "01:23:45:67:89:AB", false},
    {"hyphen separator", "01234567-9ABCDEF", false},
    {"tab", "0123456\t89ABCDEF", false},
    {"'/' below '0'", "0123456789ABCDE/", false},
    {"':' above '9'", "0123456789ABCDE:", false},
    {"'@' below 'A'", "0123456789ABCDE@", false},
    {"'G' above 'F'", "0123456789ABCDEG", false},
    {"'`' below 'a'", "0123456789ABCDE`", false},
    {"a byte above 0x7F", "0123456789ABCDE\xC1", false},
};

TEST_F(DesCodeTest, AcceptsOnlySixteenUpperCaseHexadecimalDigits) {
  for (const InputCase& c : InputCases) {
    SCOPED_TRACE(c.what);
    // Without the refill, a refused case after an accepted one would find the earlier digits and
    // fail OutputUntouched.
    std::memset(output_, Sentinel, sizeof output_);
    const int32_t result = DesCode('0', c.text.c_str(), output_);
    if (c.accepted) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(WrittenText(), Expected(c.text, false));
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(OutputUntouched());
    }
  }
}

struct ModeCase {
  int32_t mode;
  bool deciphers;
};

const ModeCase ModeCases[] = {
    {0x31, true},              // the character 1
    {0x131, true},             // only the low byte counts
    {0x7FFFFF31, true},        // ...whatever the others hold
    {-207, true},              // 0xFFFFFF31
    {INT32_MIN | 0x31, true},  // 0x80000031
    {1, false},                // the number 1
    {0, false},                // the number 0
    {'0', false},              // the character 0
    {0x32, false},             // the character 2
    {0x3100, false},           // 0x31 outside the low byte
    {0x13, false},             // the nibbles swapped
    {-1, false},               // 0xFFFFFFFF
    {'d', false},              // letters that might read as a direction
    {'D', false},
    {INT32_MIN, false},
};

// The text stays the same for every mode, so only the direction can change the expected digits.
// For instance -1 has the low byte 0xFF and INT32_MIN has 0x00; neither is 0x31, so both encipher.
TEST_F(DesCodeTest, DeciphersOnlyWhenTheLowByteOfModeIsTheCharacterOne) {
  const std::string text = "A5A5C3C30F0F9669";
  for (const ModeCase& c : ModeCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    std::memset(output_, Sentinel, sizeof output_);
    ASSERT_EQ(DesCode(c.mode, text.c_str(), output_), 0);
    EXPECT_EQ(WrittenText(), Expected(text, c.deciphers));
  }
}

TEST_F(DesCodeTest, DecipheringTheResultGivesTheTextBack) {
  for (const char* text : {"0000000000000000", "FFFFFFFFFFFFFFFF", "0123456789ABCDEF",
                           "B4FAC2EBC3DCD4BF", "8000000000000001"}) {
    char enciphered[17], deciphered[17];
    ASSERT_EQ(DesCode('0', text, enciphered), 0);
    // The first result is passed on as it is, so this also requires DesCode's output to meet its
    // own input rules.
    ASSERT_EQ(DesCode('1', enciphered, deciphered), 0);
    EXPECT_STREQ(deciphered, text);
  }
}

// Texts in heap blocks of exactly their length, no terminator: reading past
// the end is an AddressSanitizer error.
std::unique_ptr<char[]> ExactCopy(const char* text, size_t length) {
  auto copy = std::make_unique<char[]>(length);
  std::memcpy(copy.get(), text, length);
  return copy;
}

TEST_F(DesCodeTest, ReadsExactlySixteenCharactersAndNothingAfterABadOne) {
  const auto sixteen = ExactCopy("0123456789ABCDEF", 16);
  ASSERT_EQ(DesCode('0', sixteen.get(), output_), 0);
  EXPECT_EQ(WrittenText(), Expected("0123456789ABCDEF", false));

  // One refill serves the three refusals below: none of them may write, so a single check at the
  // end covers them all.
  std::memset(output_, Sentinel, sizeof output_);
  // The bad character is at index 2, the last byte of the block; a read of index 3 would be out of
  // bounds.
  const auto badThird = ExactCopy("01g", 3);
  EXPECT_EQ(DesCode('0', badThird.get(), output_), 1);
  const auto badFirst = ExactCopy("a", 1);
  EXPECT_EQ(DesCode('0', badFirst.get(), output_), 1);
  const auto shortText = ExactCopy("0123456789ABCDE", 16);  // with its zero byte
  EXPECT_EQ(DesCode('0', shortText.get(), output_), 1);
  EXPECT_TRUE(OutputUntouched());
}

TEST_F(DesCodeTest, ARefusedTextLeavesTheEngineAlone) {
  char result[17];
  ASSERT_EQ(DesCode('0', "0123456789ABCDEF", result), 0);     // caches the default key
  // With the default key still cached, an engine call made for the refused text would not raise
  // the count and would go unnoticed.
  EngineCrypt(BlockFromHex("0101010101010101"), Block{}, 0);  // caches another key
  const uint32_t before = tq37::ScheduleBuildCount();
  EXPECT_EQ(DesCode('0', "0123456789abcdef", output_), 1);
  EXPECT_EQ(tq37::ScheduleBuildCount(), before);
  EXPECT_TRUE(OutputUntouched());
}

TEST_F(DesCodeTest, BuildsTheKeyScheduleOnceOverManyCalls) {
  char result[17];
  // Whether this call builds depends on the key cached before it, so the count is taken only
  // afterwards.
  ASSERT_EQ(DesCode('0', "0123456789ABCDEF", result), 0);
  const uint32_t before = tq37::ScheduleBuildCount();
  // Odd i deciphers and even i enciphers, which shows that both directions share one schedule.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(DesCode(i % 2 ? '1' : '0', "0123456789ABCDEF", result), 0);
  EXPECT_EQ(tq37::ScheduleBuildCount(), before);
}

}  // namespace
}  // namespace des_test
