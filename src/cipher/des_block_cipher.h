// des_block_cipher.h - DesBlockCipher: DES (FIPS 46-3) on one 8-byte block,
// with a cache of the last key's schedule.
//
// The engine runs on tables that the compiler derives from the bit-at-a-time
// definitions in des_bit_steps.h. Its one state, the cache, is process-wide
// and safe to use from any number of threads at once.
#pragma once

#include <cstdint>

namespace tq37 {

// Enciphers (decipher == 0) or deciphers (any other value) one block under
// key. The whole input is read before the output is written, so input and
// output may be the same buffer. The schedule of the last key is kept: a call
// whose key differs from it in any of its 64 bits, parity bits included,
// builds the schedule of its own key and keeps that instead.
void CryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t decipher, uint8_t output[8]);

// How many times a key schedule has been built in this process (for the
// tests).
uint32_t ScheduleBuildCount();

}  // namespace tq37
