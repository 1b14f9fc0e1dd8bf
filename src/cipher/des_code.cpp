// des_code.cpp - the DesCode export, HexToBlock and the DesCodeKey setting.
#include "cipher/des_code.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <tq37.h>

#include "cipher/des_block_cipher.h"
#include "base/hex_text.h"

namespace tq37 {
namespace {

constexpr uint8_t kDefaultDesCodeKey[8] = {0xB4, 0xFA, 0xC2, 0xEB, 0xC3, 0xDC, 0xD4, 0xBF};

// The setting's text, or nullptr when it is absent. On Windows the process
// environment is asked directly: a host may set the variable after its C
// runtime copied the environment, and before it loads the library.
const char* DesKeyEnvironment() {
#if defined(_WIN32)
  static char value[40];
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA(kDesKeyVariable, value, sizeof value);
  if (length == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? nullptr : "";
  if (length >= sizeof value) return "too long";  // not 16 characters either way
  return value;
#else
  return std::getenv(kDesKeyVariable);
#endif
}

// Read once, when the library loads (a dynamic initializer of this file). A
// call that came before it would find valid == false and give 1, never a
// silent default. The key is never printed, logged or traced.
const DesKeySetting DesCodeKey = ReadDesKeySetting(DesKeyEnvironment());

}  // namespace

bool HexToBlock(const char* text, uint8_t block[8]) {
  for (unsigned j = 0; j < 8; ++j) {
    const int high = UpperHexDigitValue(static_cast<uint8_t>(text[2 * j]));
    if (high < 0) return false;
    const int low = UpperHexDigitValue(static_cast<uint8_t>(text[2 * j + 1]));
    if (low < 0) return false;
    block[j] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

DesKeySetting ReadDesKeySetting(const char* value) {
  DesKeySetting setting{};
  if (value == nullptr) {
    setting.valid = true;
    for (unsigned j = 0; j < 8; ++j) setting.key[j] = kDefaultDesCodeKey[j];
    return setting;
  }
  for (unsigned i = 0; i < 16; ++i) {
    const int nibble =
        HexDigitValue(static_cast<uint8_t>(value[i]));  // stops at a shorter text's zero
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
  BytesToHex(result, output, 8);
  output[16] = '\0';
  return 0;
}
