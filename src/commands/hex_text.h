// Conversions between bytes and HexText: upper-case hexadecimal, two
// characters per byte, high nibble first, no separators, no terminator.
#pragma once

#include <cstdint>

namespace tq37 {

// Writes exactly 2 * count characters to destination.
void BytesToHex(const uint8_t* source, char* destination, uint16_t count);

// 0 to 15 for 0-9, a-f and A-F; -1 for every other character.
int HexDigitValue(uint8_t character);

// Converts the first length characters of buffer (both letter cases) into
// length / 2 bytes over the start of the same buffer. 0 on success. When any
// of the characters is no digit it returns non-zero and the buffer is
// unchanged: every character is tested before any is converted.
int HexToBytesInPlace(uint8_t* buffer, uint16_t length);

}  // namespace tq37
