// des_block_cipher.cpp - the DES block engine: one 8-byte block, FIPS 46-3.
#include "cipher/des_block_cipher.h"

#include "cipher/des_tables.h"

namespace tq37 {
namespace {

// The one engine state, constant-initialized to zero before any code runs.
constinit DesBlockCipher desBlockCipher{};
constinit uint32_t scheduleBuildCount = 0;

bool TestBit(const uint8_t* bits, unsigned k) { return (bits[k / 8] & DesBitMasks[k % 8]) != 0; }

void SetBit(uint8_t* bits, unsigned k) { bits[k / 8] |= DesBitMasks[k % 8]; }

}  // namespace

void PermuteBits(const uint8_t* source, uint8_t destination[8], const uint8_t* table,
                 unsigned count) {
  for (unsigned i = 0; i < 8; ++i) destination[i] = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (TestBit(source, table[i])) SetBit(destination, i);
  }
}

void RotateKeyHalves(uint8_t keyRegister[8]) {
  uint8_t old[8];
  for (unsigned i = 0; i < 8; ++i) old[i] = keyRegister[i];
  for (unsigned i = 0; i < 6; ++i) {
    keyRegister[i] = static_cast<uint8_t>((old[i] << 1) | (old[i + 1] >> 7));
  }
  keyRegister[6] = static_cast<uint8_t>(old[6] << 1);
  // The shift moved old bit 28 (first of D) into bit 27 (last of C); put the
  // bits that left each half back at that half's end.
  keyRegister[27 / 8] &= static_cast<uint8_t>(~DesBitMasks[27 % 8]);
  if (TestBit(old, 0)) SetBit(keyRegister, 27);
  if (TestBit(old, 28)) SetBit(keyRegister, 55);
}

void BuildKeySchedule(const uint8_t key[8]) {
  for (unsigned i = 0; i < 8; ++i) desBlockCipher.CachedKey[i] = key[i];
  uint8_t keyRegister[8];
  PermuteBits(key, keyRegister, DesPermutedChoice1.data(), 56);
  for (unsigned round = 0; round < 16; ++round) {
    for (unsigned shift = 0; shift < DesKeyShifts[round]; ++shift) RotateKeyHalves(keyRegister);
    PermuteBits(keyRegister, desBlockCipher.Subkeys[round], DesGroupedPermutedChoice2.data(), 64);
  }
  ++scheduleBuildCount;
}

void RoundFunction(const uint8_t subkey[8], const uint8_t right[4], uint8_t result[4]) {
  uint8_t expanded[8];
  PermuteBits(right, expanded, DesGroupedExpansion.data(), 64);
  uint8_t selected[8];
  for (unsigned j = 0; j < 8; ++j) {
    selected[j] = DesSelectionFunctions[j][(expanded[j] ^ subkey[j]) & 0x3F];
  }
  uint8_t permuted[8];
  PermuteBits(selected, permuted, DesNibblePermutation.data(), 32);
  for (unsigned i = 0; i < 4; ++i) result[i] = permuted[i];
}

void CryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t decipher, uint8_t output[8]) {
  for (unsigned i = 0; i < 8; ++i) {
    if (key[i] != desBlockCipher.CachedKey[i]) {
      BuildKeySchedule(key);
      break;
    }
  }

  uint8_t block[8];
  PermuteBits(input, block, DesInitialPermutation.data(), 64);
  uint8_t left[4], right[4];
  for (unsigned i = 0; i < 4; ++i) {
    left[i] = block[i];
    right[i] = block[4 + i];
  }
  for (unsigned round = 0; round < 16; ++round) {
    const uint8_t* subkey = desBlockCipher.Subkeys[decipher == 0 ? round : 15 - round];
    uint8_t f[4];
    RoundFunction(subkey, right, f);
    for (unsigned i = 0; i < 4; ++i) {
      const uint8_t newRight = static_cast<uint8_t>(left[i] ^ f[i]);
      left[i] = right[i];
      right[i] = newRight;
    }
  }
  // The halves are exchanged after the last round: R, then L.
  for (unsigned i = 0; i < 4; ++i) {
    block[i] = right[i];
    block[4 + i] = left[i];
  }
  PermuteBits(block, output, DesFinalPermutation.data(), 64);
}

uint32_t ScheduleBuildCount() { return scheduleBuildCount; }

}  // namespace tq37
