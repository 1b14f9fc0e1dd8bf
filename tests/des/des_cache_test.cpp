// des_cache_test.cpp - the key-schedule cache of CryptBlock, observed through
// tq37::ScheduleBuildCount(). The state at load (all zero) is tested in a
// fresh process in des_setting_test.cpp.
#include <gtest/gtest.h>

#include "cipher/des_block_cipher.h"
#include "des_test_support.h"

namespace des_test {
namespace {

struct CacheStep {
  const char* what;
  const char* key;
  uint8_t decipher;
  int calls;
  uint32_t builds;  // schedule builds expected over all calls of the step
};

// Run in order, after a first call with a key no step uses. K1 and K2 differ
// in their key bits; K1 with other parity bits is the same DES key but a
// different 64-bit value.
constexpr CacheStep CacheSteps[] = {
    {"K1 for the first time", "133457799BBCDFF1", 0, 1, 1},
    {"K1 over many calls", "133457799BBCDFF1", 0, 200, 0},
    {"K1, deciphering", "133457799BBCDFF1", 1, 20, 0},
    {"a new key K2", "0E329232EA6D0D73", 0, 1, 1},
    {"K2 again", "0E329232EA6D0D73", 1, 10, 0},
    {"K1 again", "133457799BBCDFF1", 0, 1, 1},
    {"K1 with every parity bit flipped", "123556789ABDDEF0", 0, 1, 1},
    {"the same, again", "123556789ABDDEF0", 0, 10, 0},
    {"K1 with the last parity bit flipped", "133457799BBCDFF0", 1, 1, 1},
    {"K1 back", "133457799BBCDFF1", 1, 1, 1},
    {"the all-zero key, no longer cached", "0000000000000000", 0, 1, 1},
    {"the all-zero key again", "0000000000000000", 0, 5, 0},
};

TEST(DesCache, BuildsTheScheduleOnlyForAKeyThatDiffersFromTheLast) {
  const Block block = BlockFromHex("0123456789ABCDEF");
  EngineCrypt(BlockFromHex("F1E2D3C4B5A69788"), block, 0);
  for (const CacheStep& step : CacheSteps) {
    SCOPED_TRACE(step.what);
    const Block key = BlockFromHex(step.key);
    const uint32_t before = tq37::ScheduleBuildCount();
    for (int i = 0; i < step.calls; ++i) {
      ASSERT_EQ(EngineCrypt(key, block, step.decipher),
                OpenSslCrypt(key, block, step.decipher != 0));
    }
    EXPECT_EQ(tq37::ScheduleBuildCount() - before, step.builds);
  }
}

TEST(DesCache, KeysThatDifferOnlyInParityGiveTheSameResult) {
  const Block key = BlockFromHex("7CA110454A1A6E57");
  const Block block = BlockFromHex("01A1D6D039776742");
  const Block expected = BlockFromHex("690F5B0D9A26939B");
  EngineCrypt(BlockFromHex("F1E2D3C4B5A69788"), block, 0);  // so that the first variant rebuilds
  for (unsigned parity = 0; parity < 256; ++parity) {
    Block variant = key;
    for (size_t j = 0; j < 8; ++j) variant[j] ^= static_cast<uint8_t>((parity >> j) & 1);
    const uint32_t before = tq37::ScheduleBuildCount();
    ASSERT_EQ(EngineCrypt(variant, block, 0), expected) << HexFromBlock(variant);
    ASSERT_EQ(EngineCrypt(variant, expected, 1), block) << HexFromBlock(variant);
    // Each variant is a different 64-bit key to the cache: one rebuild, then
    // the second call (other direction) reuses it.
    EXPECT_EQ(tq37::ScheduleBuildCount() - before, 1u) << HexFromBlock(variant);
  }
}

}  // namespace
}  // namespace des_test
