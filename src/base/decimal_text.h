// Numbers as decimal text, written into fixed buffers without the C
// library's formatting: the device path, the port's name on Windows and the
// trace line are built with these.
#pragma once

#include <cstdint>

namespace tq37 {

// Writes value in exactly width digits, leading zeros kept; returns the end.
inline char* PutDigits(char* out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Writes value in as many digits as it has (at most 20); returns the end.
inline char* PutDecimal(char* out, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Writes prefix, then value in decimal, and a terminating zero into out,
// which has room for all three.
inline void PutNumbered(char* out, const char* prefix, uint32_t value) {
  while (*prefix != '\0') *out++ = *prefix++;
  *PutDecimal(out, value) = '\0';
}

}  // namespace tq37
