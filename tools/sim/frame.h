// The frame on the line as the virtual device writes it. It serves every
// program that is not the library and needs a frame: the device itself, the
// unit tests' scripted port, the fuzz targets and the benchmarks. It is kept
// apart from the library's encoder on purpose, so that each checks the other.
//
//   0xAA, address (high, low), 0x10, body length (high, low),
//   0xFF XOR every body byte, the sum of the body bytes modulo 256, the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq37sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFrameStart = 0xAA;
inline constexpr uint8_t kFrameKind = 0x10;
inline constexpr size_t kFrameHeaderSize = 8;

struct CheckBytes {
  uint8_t x = 0xFF;  // 0xFF XOR every body byte
  uint8_t sum = 0;   // the sum of the body bytes modulo 256
};

inline CheckBytes CheckBody(const uint8_t* body, size_t size) {
  CheckBytes check;
  for (size_t i = 0; i < size; ++i) {
    check.x = static_cast<uint8_t>(check.x ^ body[i]);
    check.sum = static_cast<uint8_t>(check.sum + body[i]);
  }
  return check;
}

// Writes a whole frame, kFrameHeaderSize + body_size bytes, to out and
// returns its size.
inline size_t WriteFrame(uint8_t* out, uint16_t address, const uint8_t* body, uint16_t body_size) {
  const CheckBytes check = CheckBody(body, body_size);
  out[0] = kFrameStart;
  out[1] = static_cast<uint8_t>(address >> 8);
  out[2] = static_cast<uint8_t>(address);
  out[3] = kFrameKind;
  out[4] = static_cast<uint8_t>(body_size >> 8);
  out[5] = static_cast<uint8_t>(body_size);
  out[6] = check.x;
  out[7] = check.sum;
  for (uint16_t i = 0; i < body_size; ++i) out[kFrameHeaderSize + i] = body[i];
  return kFrameHeaderSize + body_size;
}

// A whole frame: header with address, length and check bytes, then the body.
// The vector is sized once and filled in place: GCC 12 at -O2 takes an insert
// after an initializer list for an overrun (-Warray-bounds).
inline Bytes BuildFrame(uint16_t address, const Bytes& body) {
  Bytes frame(kFrameHeaderSize + body.size());
  WriteFrame(frame.data(), address, body.data(), static_cast<uint16_t>(body.size()));
  return frame;
}

}  // namespace tq37sim
