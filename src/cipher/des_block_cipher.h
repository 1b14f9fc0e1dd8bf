// des_block_cipher.h - DesBlockCipher: DES (FIPS 46-3) on one 8-byte block,
// with a cache of the last key's schedule.
//
// Bit strings are held most significant bit first: bit k is in byte k / 8
// under the mask 0x80 >> (k % 8). The engine state is one process-wide object
// that takes no lock: calls must not overlap.
#ifndef TQ37_CIPHER_DES_BLOCK_CIPHER_H
#define TQ37_CIPHER_DES_BLOCK_CIPHER_H

#include <cstdint>

namespace tq37 {

// The engine state, one per process. Zero at load, which is exactly the
// schedule of the all-zero key.
struct DesBlockCipher {
  uint8_t CachedKey[8];    // the key whose schedule Subkeys holds
  uint8_t Subkeys[16][8];  // grouped PC-2 outputs; entry i serves round i+1 enciphering
};

// Enciphers (decipher == 0) or deciphers (any other value) one block under
// key. The whole input is read before the output is written, so input and
// output may be the same buffer. Rebuilds the schedule only when key differs
// from CachedKey in any of its 64 bits, parity bits included.
void CryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t decipher, uint8_t output[8]);

// The engine's internal steps, declared for CryptBlock and the tests.

// Clears all 8 destination bytes, then sets output bit i for i < count when
// source bit table[i] is set. count is 64, 56 or 32.
void PermuteBits(const uint8_t* source, uint8_t destination[8], const uint8_t* table,
                 unsigned count);

// Rotates both 28-bit halves of the PC-1 key register (bytes 0 to 6, C = bits
// 0 to 27, D = bits 28 to 55) left by one position, in place.
void RotateKeyHalves(uint8_t keyRegister[8]);

// Sets CachedKey to key and Subkeys to its schedule. Called by CryptBlock.
void BuildKeySchedule(const uint8_t key[8]);

// The cipher function f: 4 result bytes from one subkey and the right half.
void RoundFunction(const uint8_t subkey[8], const uint8_t right[4], uint8_t result[4]);

// How many times BuildKeySchedule has run in this process (for the tests).
uint32_t ScheduleBuildCount();

}  // namespace tq37

#endif  // TQ37_CIPHER_DES_BLOCK_CIPHER_H
