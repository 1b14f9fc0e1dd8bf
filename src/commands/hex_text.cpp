/*
 * Translates bytes to hexadecimal characters through a digit table, and characters back to bytes
 * through HexDigitValue, whose -1 lets HexToBytesInPlace refuse a text before changing it.
 */
#include "commands/hex_text.h"

namespace tq37 {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

void BytesToHex(const uint8_t* source, char* destination, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    destination[2 * i] = kDigits[source[i] >> 4];
    destination[2 * i + 1] = kDigits[source[i] & 0x0F];
  }
}

int HexDigitValue(uint8_t character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  return -1;
}

int HexToBytesInPlace(uint8_t* buffer, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    if (HexDigitValue(buffer[i]) < 0) return 1;
  }
  // Byte i lands on position i, whose characters (2i, 2i+1) are already read.
  for (uint16_t i = 0; i < length / 2; ++i) {
    // The characters '3' and 'F' give 3 << 4 | 15, which is 0x3F. With an odd length the last
    // character is tested but not converted.
    buffer[i] =
        static_cast<uint8_t>(HexDigitValue(buffer[2 * i]) << 4 | HexDigitValue(buffer[2 * i + 1]));
  }
  return 0;
}

}  // namespace tq37
