#include "base/hex_text.h"

namespace tq37 {

int HexToBytesInPlace(uint8_t* buffer, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    if (kHexDigits[buffer[i]] == kNoDigit) return 1;
  }
  // Byte i lands on position i, whose characters (2i, 2i+1) are already read.
  for (uint16_t i = 0; i < length / 2; ++i) {
    buffer[i] = static_cast<uint8_t>((kHexDigits[buffer[2 * i]] & 0x0F) << 4 |
                                     (kHexDigits[buffer[2 * i + 1]] & 0x0F));
  }
  return 0;
}

}  // namespace tq37
