// Fuzz target: DesCode, its key setting and the hex-text conversions on
// arbitrary text. Every
// buffer handed to the library is a heap block of exactly the size the
// function may touch, so that the sanitizer reports any byte read or written
// past it; the target stops the process when a result differs from what the
// text calls for.
//
// Input: bytes 0-3 are DesCode's mode (little-endian), bytes 4-11 a DES key,
// and the whole input is the text for the conversions; DesCode reads the
// text from byte 4 on. The block engine's results are compared with
// OpenSSL's DES for every input's key and block.
//
// With TQ37_FUZZ_DES_BLOCKS=N in the environment (fuzz/run long sets it to a
// million), the target first compares N random blocks under random keys
// with OpenSSL, both directions, three blocks in four under the key before
// (so that the cached schedule serves them); TQ37_FUZZ_DES_SEED repeats a
// run's blocks.
#define OPENSSL_SUPPRESS_DEPRECATED  // OpenSSL's DES_* interface serves as the reference
#include <openssl/des.h>
#include <tq37.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "cipher/des_block_cipher.h"
#include "cipher/des_code.h"
#include "base/hex_text.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

#define REQUIRE(condition) \
  if (!(condition)) Violation(#condition)

int AnyCaseValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool UpperDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

uint8_t* Copy(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(copy, data, size);
  return copy;
}

void CheckDigitValues(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) REQUIRE(tq37::HexDigitValue(data[i]) == AnyCaseValue(data[i]));
}

// The text converted in place: all digits gives 0 and length / 2 bytes over
// the start, the rest as it was; anything else gives non-zero and no change.
void CheckHexToBytes(const uint8_t* data, size_t size) {
  const uint16_t length = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  uint8_t* buffer = Copy(data, length);
  bool digits = true;
  for (size_t i = 0; i < length; ++i) digits = digits && AnyCaseValue(data[i]) >= 0;
  const int result = tq37::HexToBytesInPlace(buffer, length);
  REQUIRE((result == 0) == digits);
  if (digits) {
    for (size_t i = 0; i < length / 2u; ++i) {
      REQUIRE(buffer[i] == (AnyCaseValue(data[2 * i]) << 4 | AnyCaseValue(data[2 * i + 1])));
    }
    REQUIRE(std::memcmp(buffer + length / 2, data + length / 2, length - length / 2) == 0);
  } else {
    REQUIRE(std::memcmp(buffer, data, length) == 0);
  }
  std::free(buffer);
}

// Bytes to text writes exactly two upper-case digits per byte, and the
// lenient reader takes them back to the same bytes.
void CheckBytesToHex(const uint8_t* data, size_t size) {
  const uint16_t count = static_cast<uint16_t>(size > 0x7FFF ? 0x7FFF : size);
  char* text = static_cast<char*>(std::malloc(count == 0 ? 1 : 2u * count));
  tq37::BytesToHex(data, text, count);
  for (size_t i = 0; i < 2u * count; ++i) REQUIRE(UpperDigit(static_cast<uint8_t>(text[i])));
  uint8_t* back = reinterpret_cast<uint8_t*>(text);
  REQUIRE(tq37::HexToBytesInPlace(back, static_cast<uint16_t>(2u * count)) == 0);
  REQUIRE(count == 0 || std::memcmp(back, data, count) == 0);
  std::free(text);
}

// DesCode's input as the host would pass it: the first 16 characters, or a
// shorter text with its terminating zero, in a block of exactly that size.
char* DesInput(const uint8_t* text, size_t size) {
  const size_t kept = size < 16 ? size : 16;
  char* input = static_cast<char*>(std::malloc(kept < 16 ? kept + 1 : 16));
  std::memcpy(input, text, kept);
  if (kept < 16) input[kept] = '\0';
  return input;
}

bool DesAccepts(const char* input) {
  for (size_t i = 0; i < 16; ++i) {
    if (!UpperDigit(static_cast<uint8_t>(input[i]))) return false;  // stops at a zero
  }
  return true;
}

// One DesCode call into a fresh 17-byte output; fills code with the output.
int32_t RunDesCode(int32_t mode, const char* input, char code[17], uint8_t guard) {
  char* output = static_cast<char*>(std::malloc(17));
  std::memset(output, guard, 17);
  const int32_t result = DesCode(mode, input, output);
  std::memcpy(code, output, 17);
  std::free(output);
  return result;
}

void CheckDesCode(int32_t mode, const uint8_t* text, size_t size, uint8_t guard) {
  char* input = DesInput(text, size);
  const bool accepted = DesAccepts(input);
  char code[17];
  const int32_t result = RunDesCode(mode, input, code, guard);
  if (!accepted) {
    REQUIRE(result == 1);
    for (char c : code) REQUIRE(static_cast<uint8_t>(c) == guard);
    std::free(input);
    return;
  }
  REQUIRE(result == 0);
  for (size_t i = 0; i < 16; ++i) REQUIRE(UpperDigit(static_cast<uint8_t>(code[i])));
  REQUIRE(code[16] == '\0');

  // Only the low byte of mode counts, and '1' deciphers.
  const bool decipher = (mode & 0xFF) == '1';
  char again[17];
  REQUIRE(RunDesCode(static_cast<int32_t>(static_cast<uint32_t>(mode) ^ 0xABCD0000u), input, again,
                     guard) == 0);
  REQUIRE(std::memcmp(code, again, 17) == 0);

  // The other direction gives the text back.
  char back[17];
  REQUIRE(RunDesCode(decipher ? '0' : '1', code, back, guard) == 0);
  REQUIRE(std::memcmp(back, input, 16) == 0);

  // The same text with any letter in lower case is refused.
  char* lower = DesInput(reinterpret_cast<const uint8_t*>(input), 16);
  for (size_t i = 0; i < 16; ++i) {
    if (lower[i] >= 'A' && lower[i] <= 'F') {
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      REQUIRE(RunDesCode(mode, lower, again, guard) == 1);
      REQUIRE(static_cast<uint8_t>(again[0]) == guard);
      break;
    }
  }
  std::free(lower);
  std::free(input);
}

// The key setting from any value of its variable: exactly 16 hexadecimal
// characters of either case give that key; anything else gives no key.
void CheckKeySetting(const uint8_t* data, size_t size) {
  char* value = static_cast<char*>(std::malloc(size + 1));
  if (size != 0) std::memcpy(value, data, size);
  value[size] = '\0';
  const size_t length = std::strlen(value);
  bool digits = length == 16;
  for (size_t i = 0; digits && i < 16; ++i) digits = AnyCaseValue(value[i]) >= 0;
  const tq37::DesKeySetting setting = tq37::ReadDesKeySetting(value);
  REQUIRE(setting.valid == digits);
  for (size_t i = 0; digits && i < 8; ++i) {
    REQUIRE(setting.key[i] == (AnyCaseValue(value[2 * i]) << 4 | AnyCaseValue(value[2 * i + 1])));
  }
  std::free(value);
}

// OpenSSL's DES on one block.
void OpenSslCrypt(const uint8_t key[8], const uint8_t input[8], bool decipher, uint8_t output[8]) {
  DES_cblock key_block, in, out;
  std::memcpy(key_block, key, 8);
  std::memcpy(in, input, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key_block, &schedule);  // parity not checked, weak keys allowed
  DES_ecb_encrypt(&in, &out, &schedule, decipher ? DES_DECRYPT : DES_ENCRYPT);
  std::memcpy(output, out, 8);
}

// The block engine under any key: the same blocks as OpenSSL's, both ways;
// deciphering undoes enciphering, the parity
// bits of the key change nothing, and a call under another key in between
// (which replaces the cached schedule) does not change DesCode's answer.
void CheckEngine(const uint8_t key[8], const uint8_t block[8]) {
  uint8_t enciphered[8], deciphered[8], parity_key[8], other[8], reference[8];
  tq37::CryptBlock(block, key, 0, enciphered);
  OpenSslCrypt(key, block, false, reference);
  REQUIRE(std::memcmp(enciphered, reference, 8) == 0);
  tq37::CryptBlock(enciphered, key, 0x80, deciphered);
  REQUIRE(std::memcmp(deciphered, block, 8) == 0);
  tq37::CryptBlock(block, key, 1, other);
  OpenSslCrypt(key, block, true, reference);
  REQUIRE(std::memcmp(other, reference, 8) == 0);
  for (size_t i = 0; i < 8; ++i) parity_key[i] = static_cast<uint8_t>(key[i] ^ 0x01);
  tq37::CryptBlock(block, parity_key, 0, other);
  REQUIRE(std::memcmp(other, enciphered, 8) == 0);

  char first[17], second[17];
  REQUIRE(DesCode('0', "0123456789ABCDEF", first) == 0);
  tq37::CryptBlock(block, key, 1, other);
  REQUIRE(DesCode('0', "0123456789ABCDEF", second) == 0);
  REQUIRE(std::memcmp(first, second, 17) == 0);
}

void StoreRandom(std::mt19937_64& random, uint8_t bytes[8]) {
  const uint64_t bits = random();
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

void CompareRandomBlocks(unsigned long long count, uint64_t seed) {
  std::mt19937_64 random(seed);
  uint8_t key[8], block[8], ours[8], theirs[8];
  for (unsigned long long i = 0; i < count; ++i) {
    if (i % 4 == 0) StoreRandom(random, key);
    StoreRandom(random, block);
    const bool decipher = (i / 4) % 2 == 1;
    tq37::CryptBlock(block, key, decipher ? 1 : 0, ours);
    OpenSslCrypt(key, block, decipher, theirs);
    if (std::memcmp(ours, theirs, 8) != 0) {
      std::fprintf(stderr, "block %llu of seed %" PRIu64 " differs from OpenSSL's\n", i, seed);
      Violation("CryptBlock gives OpenSSL's block");
    }
  }
  std::fprintf(stderr, "tq37: %llu random blocks (seed %" PRIu64 ") agree with OpenSSL\n", count,
               seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* blocks = std::getenv("TQ37_FUZZ_DES_BLOCKS");
  if (blocks != nullptr && *blocks != '\0') {
    const char* seed = std::getenv("TQ37_FUZZ_DES_SEED");
    CompareRandomBlocks(std::strtoull(blocks, nullptr, 10), seed != nullptr
                                                                ? std::strtoull(seed, nullptr, 10)
                                                                : std::random_device{}());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckDigitValues(data, size);
  CheckHexToBytes(data, size);
  CheckBytesToHex(data, size);
  CheckKeySetting(data, size);

  uint32_t mode = 0;
  for (size_t k = 0; k < 4 && k < size; ++k) mode |= static_cast<uint32_t>(data[k]) << (8 * k);
  const uint8_t* text = size > 4 ? data + 4 : data + size;
  const size_t text_size = size > 4 ? size - 4 : 0;
  CheckDesCode(static_cast<int32_t>(mode), text, text_size, size > 0 ? data[size - 1] : 0xEE);

  if (size >= 12) {
    uint8_t block[8] = {};
    for (size_t i = 0; i < 8 && 12 + i < size; ++i) block[i] = data[12 + i];
    CheckEngine(data + 4, block);
  }
  return 0;
}
