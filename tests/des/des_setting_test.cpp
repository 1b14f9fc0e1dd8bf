// des_setting_test.cpp - the DesCodeKey setting (TQ37_DES_KEY, read once when
// the library loads) and the engine state at load, in fresh processes of the
// probe program; and the setting's parser, in this process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cipher/des_code.h"
#include "des_test_support.h"

namespace des_test {
namespace {

const char* const Texts[] = {"0123456789ABCDEF", "0000000000000000", "FFFFFFFFFFFFFFFF",
                             "95F8A5E5DD31D900"};

// The probe's lines for each text enciphered ('0') and then deciphered ('1').
std::vector<std::string> ProbeBothDirections(const std::optional<std::string>& desKey) {
  std::vector<std::string> args{"code"};
  for (const char* text : Texts) {
    args.insert(args.end(), {"48", text, "49", text});
  }
  return RunProbe(args, desKey);
}

std::vector<std::string> ExpectedBothDirections(const Block& key) {
  std::vector<std::string> lines;
  for (const char* text : Texts) {
    lines.push_back("0 " + HexFromBlock(OpenSslCrypt(key, BlockFromHex(text), false)));
    lines.push_back("0 " + HexFromBlock(OpenSslCrypt(key, BlockFromHex(text), true)));
  }
  return lines;
}

TEST(DesCodeKeySetting, WithoutTheVariableTheDefaultKeyIsUsed) {
  EXPECT_EQ(ProbeBothDirections(std::nullopt), ExpectedBothDirections(DefaultKey));
}

struct GivenKey {
  const char* value;
  const char* key;  // the key it means
};

const GivenKey GivenKeys[] = {
    {"133457799BBCDFF1", "133457799BBCDFF1"},
    {"0e329232ea6d0d73", "0E329232EA6D0D73"},  // lower case is accepted for the setting
    {"a1B2c3D4e5F60718", "A1B2C3D4E5F60718"},
    {"0000000000000000", "0000000000000000"},
    {"B4FAC2EBC3DCD4BE", "B4FAC2EBC3DCD4BE"},  // the default but for one parity bit
};

TEST(DesCodeKeySetting, AGivenKeyIsUsed) {
  for (const GivenKey& given : GivenKeys) {
    SCOPED_TRACE(given.value);
    EXPECT_EQ(ProbeBothDirections(given.value), ExpectedBothDirections(BlockFromHex(given.key)));
  }
}

const char* const MalformedValues[] = {
    "",
    "133457799BBCDFF",    // 15 characters
    "133457799BBCDFF10",  // 17 characters
    " 133457799BBCDFF1",  // leading blank
    "133457799BBCDFF1 ",  // trailing blank
    "13345779 BBCDFF1",   // blank inside, 16 characters
    "133457799BBCDFFG",   // not a digit
    "0x133457799BBCDF",   // prefix
    "13:34:57:79:9B:BC:DF:F1",
    "-133457799BBCDFF",
};

TEST(DesCodeKeySetting, AMalformedValueMakesEveryCallGiveOneAndWriteNothing) {
  const std::vector<std::string> refused(2 * std::size(Texts), "1 untouched");
  for (const char* value : MalformedValues) {
    SCOPED_TRACE(testing::Message() << "TQ37_DES_KEY='" << value << "'");
    EXPECT_EQ(ProbeBothDirections(value), refused);
  }
}

TEST(DesEngineAtLoad, TheAllZeroKeyNeedsNoScheduleBuild) {
  // Builds before and after the first CryptBlock, all-zero key and block,
  // then the standard's answer.
  EXPECT_EQ(RunProbe({"zero-key"}, std::nullopt),
            std::vector<std::string>{"0 0 " + HexFromBlock(OpenSslCrypt(Block{}, Block{}, false))});
}

struct SettingCase {
  const char* value;  // nullptr: the variable is absent
  bool valid;
  const char* key;
};

const SettingCase SettingCases[] = {
    {nullptr, true, "B4FAC2EBC3DCD4BF"},
    {"0123456789ABCDEF", true, "0123456789ABCDEF"},
    {"0123456789abcdef", true, "0123456789ABCDEF"},
    {"FfFfFfFfFfFfFfFf", true, "FFFFFFFFFFFFFFFF"},
    {"", false, nullptr},
    {"0123456789ABCDE", false, nullptr},
    {"0123456789ABCDEF0", false, nullptr},
    {"0123456789ABCDEG", false, nullptr},
    {"g123456789ABCDEF", false, nullptr},
    {"0123456789ABCDE\n", false, nullptr},
    {"0123456789ABCDEF\n", false, nullptr},
};

TEST(DesCodeKeySetting, ParsesSixteenHexadecimalCharactersOfEitherCase) {
  for (const SettingCase& c : SettingCases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    const tq37::DesKeySetting setting = tq37::ReadDesKeySetting(c.value);
    ASSERT_EQ(setting.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(HexFromBlock(std::to_array(setting.key)), c.key);
    }
  }
}

}  // namespace
}  // namespace des_test
