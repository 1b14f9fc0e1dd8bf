// The two ways of enciphering one block that the DES benchmarks compare:
// DesCode, and OpenSSL's DES with its key schedule set once plus the same
// hexadecimal conversion in and out that DesCode does.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED  // the DES interface is kept for comparisons like this
#include <openssl/des.h>

#include <cstdint>
#include <cstring>

namespace tq37bench {

// DesCode's key when no key setting is present.
inline constexpr uint8_t kDefaultKey[8] = {0xB4, 0xFA, 0xC2, 0xEB, 0xC3, 0xDC, 0xD4, 0xBF};

class OpenSslDes {
 public:
  OpenSslDes() {
    DES_cblock key;
    std::memcpy(key, kDefaultKey, sizeof key);
    DES_set_key_unchecked(&key, &schedule_);
  }

  // 16 upper-case hexadecimal characters in, 16 and a zero byte out; 1 and
  // nothing written for any other input, as DesCode.
  int Code(bool decipher, const char* input, char* output) const {
    DES_cblock block;
    for (int j = 0; j < 8; ++j) {
      const int high = Digit(input[2 * j]);
      if (high < 0) return 1;
      const int low = Digit(input[2 * j + 1]);
      if (low < 0) return 1;
      block[j] = static_cast<uint8_t>(high << 4 | low);
    }
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &schedule_, decipher ? DES_DECRYPT : DES_ENCRYPT);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int j = 0; j < 8; ++j) {
      output[2 * j] = kDigits[result[j] >> 4];
      output[2 * j + 1] = kDigits[result[j] & 0x0F];
    }
    output[16] = '\0';
    return 0;
  }

  // The block enciphered in place under the block itself as the key: a new
  // key schedule every block.
  static void NewKeyBlock(uint8_t block[8]) {
    DES_cblock key;
    std::memcpy(key, block, sizeof key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock input;
    std::memcpy(input, block, sizeof input);
    DES_ecb_encrypt(&input, reinterpret_cast<DES_cblock*>(block), &schedule, DES_ENCRYPT);
  }

  // The block alone, without the text, enciphered in place.
  void Block(uint8_t block[8]) const {
    DES_cblock input;
    std::memcpy(input, block, sizeof input);
    DES_ecb_encrypt(&input, reinterpret_cast<DES_cblock*>(block), &schedule_, DES_ENCRYPT);
  }

 private:
  static int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  mutable DES_key_schedule schedule_;
};

}  // namespace tq37bench
