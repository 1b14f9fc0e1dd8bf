// Conversions between bytes and HexText: upper-case hexadecimal, two
// characters per byte, high nibble first, no separators, no terminator.
//
// One table decodes the digits for both readers of the library: the lenient
// one of the hex-text commands (HexToBytesInPlace, either letter case) and
// the strict one of DesCode (upper case only). Each keeps its own rule.
#pragma once

#include <array>
#include <cstdint>

namespace tq37 {

// Every character's entry: 0 to 15 for 0-9 and A-F; the value plus
// kLowerCaseDigit for a-f; kNoDigit for every other character.
inline constexpr uint8_t kLowerCaseDigit = 0x10;
inline constexpr uint8_t kNoDigit = 0xFF;
inline constexpr std::array<uint8_t, 256> kHexDigits = [] {
  std::array<uint8_t, 256> digits{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      digits[c] = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digits[c] = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digits[c] = static_cast<uint8_t>(kLowerCaseDigit + c - 'a' + 10);
    } else {
      digits[c] = kNoDigit;
    }
  }
  return digits;
}();

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// 0 to 15 for 0-9, a-f and A-F; -1 for every other character.
inline int HexDigitValue(uint8_t character) {
  const uint8_t digit = kHexDigits[character];
  return digit == kNoDigit ? -1 : digit & 0x0F;
}

// 0 to 15 for 0-9 and A-F; -1 for every other character, a-f included.
inline int UpperHexDigitValue(uint8_t character) {
  const uint8_t digit = kHexDigits[character];
  return digit < kLowerCaseDigit ? digit : -1;
}

// Writes exactly 2 * count characters to destination.
inline void BytesToHex(const uint8_t* source, char* destination, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    destination[2 * i] = kUpperHexDigits[source[i] >> 4];
    destination[2 * i + 1] = kUpperHexDigits[source[i] & 0x0F];
  }
}

// Converts the first length characters of buffer (both letter cases) into
// length / 2 bytes over the start of the same buffer. 0 on success. When any
// of the characters is no digit it returns non-zero and the buffer is
// unchanged: every character is tested before any is converted.
int HexToBytesInPlace(uint8_t* buffer, uint16_t length);

}  // namespace tq37
