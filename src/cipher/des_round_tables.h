// des_round_tables.h - the tables and permutations the block engine runs on,
// derived at compile time from the bit-at-a-time definitions
// (des_bit_steps.h) and checked against them here.
//
// Layout. The halves L and R are 32-bit words, the first bit of the half as
// the word's most significant bit, and held rotated left by 5 through the
// rounds. Then the expansion needs no table: the word itself holds the 6-bit
// windows of E for S-boxes 1, 7, 5 and 3 in its four bytes (low to high), and
// the word rotated left by 4 more holds those of S-boxes 2, 8, 6 and 4. A
// round's subkey is two words laid out the same way, and each S-box, merged
// with P and the rotation, is one 64-entry table of words.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "cipher/des_bit_steps.h"
#include "cipher/des_tables.h"

namespace tq37::des_rounds {

// The rotation the halves are held in.
inline constexpr int kHalfRotation = 5;

// Which subkey word (0 or 1) and which byte of it serve each S-box.
inline constexpr std::array<unsigned, 8> kBoxWord = {0, 1, 0, 1, 0, 1, 0, 1};
inline constexpr std::array<unsigned, 8> kBoxByte = {0, 0, 3, 3, 2, 2, 1, 1};

constexpr uint32_t BigEndianWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// S-box s+1 followed by P, rotated: entry v, for the six expanded bits v (the
// first of them as v's most significant bit) after the subkey.
constexpr std::array<std::array<uint32_t, 64>, 8> SelectAndPermute() {
  std::array<std::array<uint32_t, 64>, 8> boxes{};
  for (unsigned s = 0; s < 8; ++s) {
    for (unsigned v = 0; v < 64; ++v) {
      const unsigned row = ((v >> 4) & 2) | (v & 1);
      const unsigned column = (v >> 1) & 0x0F;
      uint8_t selected[8] = {};
      selected[s] = kDesSelectionFunctions[s][row * 16 + column];
      uint8_t permuted[8] = {};
      PermuteBits(selected, permuted, kDesNibblePermutation.data(), 32);
      boxes[s][v] = std::rotl(BigEndianWord(permuted), kHalfRotation);
    }
  }
  return boxes;
}

inline constexpr std::array<std::array<uint32_t, 64>, 8> kSelectAndPermute = SelectAndPermute();

// PC-1 by nibbles: entry [n][v] is C (high word) and D (low word), each a
// 28-bit number whose most significant bit is the half's first bit, for a key
// whose little-endian 64-bit value has nibble n equal to v and all else zero.
constexpr std::array<std::array<uint64_t, 16>, 16> ChooseKeyHalves() {
  std::array<std::array<uint64_t, 16>, 16> table{};
  for (unsigned n = 0; n < 16; ++n) {
    for (unsigned v = 0; v < 16; ++v) {
      uint8_t key[8] = {};
      key[n / 2] = static_cast<uint8_t>(v << (4 * (n % 2)));
      uint8_t key_register[8] = {};
      PermuteBits(key, key_register, kDesPermutedChoice1.data(), 56);
      uint64_t c = 0, d = 0;
      for (unsigned bit = 0; bit < 28; ++bit) {
        c = c << 1 | (TestBit(key_register, bit) ? 1 : 0);
        d = d << 1 | (TestBit(key_register, 28 + bit) ? 1 : 0);
      }
      table[n][v] = c << 32 | d;
    }
  }
  return table;
}

inline constexpr std::array<std::array<uint64_t, 16>, 16> kChooseKeyHalves = ChooseKeyHalves();

// PC-2 by nibbles: entry [n][v] for n < 7 is nibble n of C equal to v, for
// n >= 7 nibble n - 7 of D, all else zero; the round's two subkey words, the
// first as the low word.
constexpr std::array<std::array<uint64_t, 16>, 14> ChooseSubkey() {
  constexpr std::array<uint8_t, 48> choice = des_layout::CountFromZero(fips::kPermutedChoice2);
  std::array<std::array<uint64_t, 16>, 14> table{};
  for (unsigned n = 0; n < 14; ++n) {
    for (unsigned v = 0; v < 16; ++v) {
      // The register bit of each bit of v: C's and D's least significant bits
      // are register bits 27 and 55.
      uint8_t key_register[8] = {};
      for (unsigned b = 0; b < 4; ++b) {
        if ((v >> b & 1) == 0) continue;
        const unsigned value_bit = 4 * (n % 7) + b;
        SetBit(key_register, (n < 7 ? 27 : 55) - value_bit);
      }
      uint8_t chosen[8] = {};
      PermuteBits(key_register, chosen, choice.data(), 48);
      uint64_t words = 0;
      for (unsigned group = 0; group < 8; ++group) {
        uint64_t bits = 0;
        for (unsigned k = 0; k < 6; ++k)
          bits = bits << 1 | (TestBit(chosen, 6 * group + k) ? 1 : 0);
        words |= bits << (32 * kBoxWord[group] + 8 * kBoxByte[group]);
      }
      table[n][v] = words;
    }
  }
  return table;
}

inline constexpr std::array<std::array<uint64_t, 16>, 14> kChooseSubkey = ChooseSubkey();

// Exchanges the bits of high selected by mask with the bits of low shift
// places above them.
constexpr void SwapBits(uint32_t& low, uint32_t& high, int shift, uint32_t mask) {
  const uint32_t t = ((low >> shift) ^ high) & mask;
  high ^= t;
  low ^= t << shift;
}

// IP on a block loaded as two little-endian words (bytes 0 to 3 in low,
// bytes 4 to 7 in high). Seen as an 8 x 8 matrix of bits, IP is a
// transposition with the rows reordered: five exchanges between the words.
// Afterwards low holds L and high holds R.
constexpr void InitialPermutation(uint32_t& low, uint32_t& high) {
  SwapBits(low, high, 4, 0x0F0F0F0F);
  SwapBits(low, high, 16, 0x0000FFFF);
  SwapBits(low, high, 2, 0x33333333);
  SwapBits(low, high, 8, 0x00FF00FF);
  SwapBits(low, high, 1, 0x55555555);
}

// The final permutation, IP's inverse: the same exchanges in reverse order.
// low holds the first half of its input, high the second; afterwards they
// hold the output as two little-endian words.
constexpr void FinalPermutation(uint32_t& low, uint32_t& high) {
  SwapBits(low, high, 1, 0x55555555);
  SwapBits(low, high, 8, 0x00FF00FF);
  SwapBits(low, high, 2, 0x33333333);
  SwapBits(low, high, 16, 0x0000FFFF);
  SwapBits(low, high, 4, 0x0F0F0F0F);
}

// The two words of a block: little-endian, as the engine loads and stores
// blocks, or big-endian, as it holds the halves.
constexpr void BlockWords(const uint8_t* bytes, bool big_endian, uint32_t& low, uint32_t& high) {
  low = high = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned shift = big_endian ? 24 - 8 * i : 8 * i;
    low |= static_cast<uint32_t>(bytes[i]) << shift;
    high |= static_cast<uint32_t>(bytes[4 + i]) << shift;
  }
}

// Whether exchanges, from words of one kind to words of the other, permute
// the bits as table does. The permutations are linear in the bits: agreeing
// on every single-bit input, they agree on every input.
constexpr bool ExchangesAre(const std::array<uint8_t, 64>& table,
                            void (*exchanges)(uint32_t&, uint32_t&), bool big_endian_input) {
  for (unsigned k = 0; k < 64; ++k) {
    uint8_t input[8] = {};
    SetBit(input, k);
    uint8_t expected[8] = {};
    PermuteBits(input, expected, table.data(), 64);
    uint32_t low = 0, high = 0, expected_low = 0, expected_high = 0;
    BlockWords(input, big_endian_input, low, high);
    exchanges(low, high);
    BlockWords(expected, !big_endian_input, expected_low, expected_high);
    if (low != expected_low || high != expected_high) return false;
  }
  return true;
}

static_assert(ExchangesAre(kDesInitialPermutation, InitialPermutation, false),
              "the exchanges are not IP");
static_assert(ExchangesAre(kDesFinalPermutation, FinalPermutation, true),
              "the exchanges are not the final permutation");

}  // namespace tq37::des_rounds
