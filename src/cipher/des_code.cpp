// des_code.cpp - the DesCode export, HexToBlock and the DesCodeKey setting.
#include "cipher/des_code.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "cipher/des_block_cipher.h"
#include "tq37.h"

namespace tq37 {
namespace {

constexpr uint8_t DefaultDesCodeKey[8] = {0xB4, 0xFA, 0xC2, 0xEB, 0xC3, 0xDC, 0xD4, 0xBF};

constexpr char UpperHexDigits[] = "0123456789ABCDEF";

// 0 to 15 for an upper-case hexadecimal digit, -1 for any other character.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int AnyCaseHexValue(char c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return UpperHexValue(c);
}

// The setting's text, or nullptr when it is absent. On Windows the process
// environment is asked directly: a host may set the variable after its C
// runtime copied the environment, and before it loads the library.
const char* DesKeyEnvironment() {
#if defined(_WIN32)
  static char value[40];
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA(DesKeyVariable, value, sizeof value);
  if (length == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? nullptr : "";
  if (length >= sizeof value) return "too long";  // not 16 characters either way
  return value;
#else
  return std::getenv(DesKeyVariable);
#endif
}

// Read once, when the library loads (a dynamic initializer of this file). A
// call that came before it would find valid == false and give 1, never a
// silent default. The key is never printed, logged or traced.
const DesKeySetting DesCodeKey = ReadDesKeySetting(DesKeyEnvironment());

}  // namespace

bool HexToBlock(const char* text, uint8_t block[8]) {
  for (unsigned j = 0; j < 8; ++j) {
    const int high = UpperHexValue(text[2 * j]);
    if (high < 0) return false;
    const int low = UpperHexValue(text[2 * j + 1]);
    if (low < 0) return false;
    block[j] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

DesKeySetting ReadDesKeySetting(const char* value) {
  DesKeySetting setting{};
  if (value == nullptr) {
    setting.valid = true;
    for (unsigned j = 0; j < 8; ++j) setting.key[j] = DefaultDesCodeKey[j];
    return setting;
  }
  for (unsigned i = 0; i < 16; ++i) {
    const int nibble = AnyCaseHexValue(value[i]);  // stops at a shorter text's zero
    if (nibble < 0) return DesKeySetting{};
    setting.key[i / 2] = static_cast<uint8_t>((setting.key[i / 2] << 4) | nibble);
  }
  if (value[16] != '\0') return DesKeySetting{};
  setting.valid = true;
  return setting;
}

}  // namespace tq37

extern "C" TQ37_API int32_t TQ37_CALL DesCode(int32_t mode, const char* input, char* output) {
  using namespace tq37;
  if (!DesCodeKey.valid || input == nullptr || output == nullptr) return 1;
  uint8_t block[8];
  if (!HexToBlock(input, block)) return 1;
  const uint8_t decipher = (static_cast<uint32_t>(mode) & 0xFFu) == 0x31u ? 1 : 0;
  uint8_t result[8];
  CryptBlock(block, DesCodeKey.key, decipher, result);
  for (unsigned j = 0; j < 8; ++j) {
    output[2 * j] = UpperHexDigits[result[j] >> 4];
    output[2 * j + 1] = UpperHexDigits[result[j] & 0x0F];
  }
  output[16] = '\0';
  return 0;
}
