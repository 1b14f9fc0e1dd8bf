// des_engine_steps_test.cpp - the bit-at-a-time definitions the engine is
// derived from: the bit numbering of PermuteBits, the key register of
// RotateKeyHalves; and the engine against them on random keys and blocks.
// The results of the whole engine are also tested against known answers and
// OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "cipher/des_bit_steps.h"
#include "cipher/des_block_cipher.h"
#include "des_test_support.h"

namespace des_test {
namespace {

Block SingleBit(unsigned k) {
  Block bits{};
  bits[k / 8] = static_cast<uint8_t>(0x80 >> (k % 8));
  return bits;
}

TEST(DesEngineSteps, PermuteBitsCountsBitsFromTheMostSignificantAndClearsAllEightBytes) {
  // Output bit i copies input bit 63 - i: a reversal.
  uint8_t reverse[64];
  for (unsigned i = 0; i < 64; ++i) reverse[i] = static_cast<uint8_t>(63 - i);
  for (unsigned count : {64u, 56u, 32u}) {
    for (unsigned k = 0; k < 64; ++k) {
      Block destination;
      destination.fill(0xFF);
      const Block source = SingleBit(k);
      tq37::PermuteBits(source.data(), destination.data(), reverse, count);
      const Block expected = 63 - k < count ? SingleBit(63 - k) : Block{};
      ASSERT_EQ(destination, expected) << "count " << count << " bit " << k;
    }
  }
}

struct Rotation {
  unsigned from;
  unsigned to;
};

// One position to the left within each 28-bit half: C is bits 0 to 27, D bits
// 28 to 55; the bit that leaves a half comes back at its end.
constexpr Rotation Rotations[] = {
    {1, 0}, {8, 7}, {27, 26}, {0, 27}, {29, 28}, {36, 35}, {55, 54}, {28, 55},
};

TEST(DesEngineSteps, RotateKeyHalvesRotatesEachHalfByOne) {
  for (const Rotation& r : Rotations) {
    Block keyRegister = SingleBit(r.from);
    tq37::RotateKeyHalves(keyRegister.data());
    EXPECT_EQ(keyRegister, SingleBit(r.to)) << "bit " << r.from;
  }
}

TEST(DesEngineSteps, TwentyEightRotationsRestoreTheRegisterAndByteSevenStaysZero) {
  std::mt19937_64 random(0x7137'0005);
  for (int i = 0; i < 100; ++i) {
    Block keyRegister{};
    const uint64_t bits = random();
    for (size_t j = 0; j < 7; ++j) keyRegister[j] = static_cast<uint8_t>(bits >> (8 * j));
    Block rotated = keyRegister;
    for (int n = 0; n < 28; ++n) {
      tq37::RotateKeyHalves(rotated.data());
      ASSERT_EQ(rotated[7], 0);
    }
    EXPECT_EQ(rotated, keyRegister);
  }
}

TEST(DesEngineSteps, TheEngineGivesWhatTheBitAtATimeDefinitionGives) {
  std::mt19937_64 random(0x7137'0006);
  for (int i = 0; i < 2000; ++i) {
    const Block key = RandomBlock(random), block = RandomBlock(random);
    for (uint8_t decipher : {0, 1}) {
      Block expected{};
      tq37::BitCryptBlock(block.data(), key.data(), decipher, expected.data());
      ASSERT_EQ(EngineCrypt(key, block, decipher), expected)
          << "key " << HexFromBlock(key) << " block " << HexFromBlock(block) << " decipher "
          << int{decipher};
    }
  }
}

}  // namespace
}  // namespace des_test
