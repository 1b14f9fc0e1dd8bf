// des_bit_steps.h - DES one bit at a time, exactly as the tables define it.
//
// These are the definitions the engine is derived from: the compiler runs
// them to build the engine's tables (des_round_tables.h), and the tests run
// them as the reference the engine is compared against. The engine itself
// (des_block_cipher.cpp) never calls them at run time.
//
// Bit strings are held most significant bit first: bit k is in byte k / 8
// under the mask 0x80 >> (k % 8).
#pragma once

#include <array>
#include <cstdint>

#include "cipher/des_tables.h"

namespace tq37 {

constexpr bool TestBit(const uint8_t* bits, unsigned k) {
  return (bits[k / 8] & kDesBitMasks[k % 8]) != 0;
}

constexpr void SetBit(uint8_t* bits, unsigned k) {
  bits[k / 8] = static_cast<uint8_t>(bits[k / 8] | kDesBitMasks[k % 8]);
}

// Clears all 8 destination bytes, then sets output bit i for i < count when
// source bit table[i] is set. count is at most 64.
constexpr void PermuteBits(const uint8_t* source, uint8_t destination[8], const uint8_t* table,
                           unsigned count) {
  for (unsigned i = 0; i < 8; ++i) destination[i] = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (TestBit(source, table[i])) SetBit(destination, i);
  }
}

// Rotates both 28-bit halves of the PC-1 key register (bytes 0 to 6, C = bits
// 0 to 27, D = bits 28 to 55) left by one position, in place.
constexpr void RotateKeyHalves(uint8_t key_register[8]) {
  uint8_t old[8] = {};
  for (unsigned i = 0; i < 8; ++i) old[i] = key_register[i];
  for (unsigned i = 0; i < 6; ++i) {
    key_register[i] = static_cast<uint8_t>((old[i] << 1) | (old[i + 1] >> 7));
  }
  key_register[6] = static_cast<uint8_t>(old[6] << 1);
  // The shift moved old bit 28 (first of D) into bit 27 (last of C); put the
  // bits that left each half back at that half's end.
  key_register[27 / 8] = static_cast<uint8_t>(key_register[27 / 8] & ~kDesBitMasks[27 % 8]);
  if (TestBit(old, 0)) SetBit(key_register, 27);
  if (TestBit(old, 28)) SetBit(key_register, 55);
}

// The sixteen subkeys of key, each the grouped PC-2 output for one round:
// entry i serves round i+1 when enciphering.
using BitSubkeys = std::array<std::array<uint8_t, 8>, 16>;

constexpr BitSubkeys BitKeySchedule(const uint8_t key[8]) {
  BitSubkeys subkeys{};
  uint8_t key_register[8] = {};
  PermuteBits(key, key_register, kDesPermutedChoice1.data(), 56);
  for (unsigned round = 0; round < 16; ++round) {
    for (unsigned shift = 0; shift < kDesKeyShifts[round]; ++shift) RotateKeyHalves(key_register);
    PermuteBits(key_register, subkeys[round].data(), kDesGroupedPermutedChoice2.data(), 64);
  }
  return subkeys;
}

// The cipher function f: 4 result bytes from one subkey and the right half.
constexpr void RoundFunction(const uint8_t subkey[8], const uint8_t right[4], uint8_t result[4]) {
  uint8_t expanded[8] = {};
  PermuteBits(right, expanded, kDesGroupedExpansion.data(), 64);
  uint8_t selected[8] = {};
  for (unsigned j = 0; j < 8; ++j) {
    selected[j] = kDesSelectionFunctions[j][(expanded[j] ^ subkey[j]) & 0x3F];
  }
  uint8_t permuted[8] = {};
  PermuteBits(selected, permuted, kDesNibblePermutation.data(), 32);
  for (unsigned i = 0; i < 4; ++i) result[i] = permuted[i];
}

// One block under key, enciphered (decipher == 0) or deciphered: IP, sixteen
// rounds, the halves exchanged, the final permutation. No cache.
constexpr void BitCryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t decipher,
                             uint8_t output[8]) {
  const BitSubkeys subkeys = BitKeySchedule(key);
  uint8_t block[8] = {};
  PermuteBits(input, block, kDesInitialPermutation.data(), 64);
  uint8_t left[4] = {}, right[4] = {};
  for (unsigned i = 0; i < 4; ++i) {
    left[i] = block[i];
    right[i] = block[4 + i];
  }
  for (unsigned round = 0; round < 16; ++round) {
    uint8_t f[4] = {};
    RoundFunction(subkeys[decipher == 0 ? round : 15 - round].data(), right, f);
    for (unsigned i = 0; i < 4; ++i) {
      const uint8_t new_right = static_cast<uint8_t>(left[i] ^ f[i]);
      left[i] = right[i];
      right[i] = new_right;
    }
  }
  for (unsigned i = 0; i < 4; ++i) {
    block[i] = right[i];
    block[4 + i] = left[i];
  }
  PermuteBits(block, output, kDesFinalPermutation.data(), 64);
}

}  // namespace tq37
