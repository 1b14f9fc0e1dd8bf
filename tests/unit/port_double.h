// A scripted stand-in for the operating system behind SerialPort: the unit
// tests say which step fails and what bytes arrive, and read back what the
// library did.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tq37test {

using Bytes = std::vector<uint8_t>;

struct PortDouble {
  // The operation that fails, by the name it is logged under ("" for none).
  std::string failing;
  // Bytes the "device" has sent; each read takes what it asks for, or what
  // is left (a short read, as after a time-out).
  Bytes input;
  // A read that ends after delivering this many more bytes reports failure.
  bool read_fails = false;

  // What the library did.
  std::vector<std::string> calls;  // operations in order, e.g. "open 3", "read 8"
  std::vector<Bytes> writes;       // each write's bytes
  int opens = 0;
  int closes = 0;
  bool held = false;
  uint32_t baud_rate = 0;
  uint8_t data_bits = 0, parity = 0xEE, stop_bits = 0xEE;

  Bytes Written() const {
    Bytes all;
    for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

// A whole reply frame as a device sends it: header with address, length and
// check bytes, then the body.
inline Bytes Frame(uint16_t address, const Bytes& body) {
  uint8_t x = 0xFF, sum = 0;
  for (uint8_t b : body) {
    x = static_cast<uint8_t>(x ^ b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // Sized once and filled: growing an 8-byte vector by insert() trips GCC 12's
  // -Warray-bounds in an optimised build (a false positive in its memcpy).
  Bytes frame(8 + body.size());
  frame[0] = 0xAA;
  frame[1] = static_cast<uint8_t>(address >> 8);
  frame[2] = static_cast<uint8_t>(address);
  frame[3] = 0x10;
  frame[4] = static_cast<uint8_t>(body.size() >> 8);
  frame[5] = static_cast<uint8_t>(body.size());
  frame[6] = x;
  frame[7] = sum;
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  return frame;
}

// The one double; reset it in each test's SetUp.
extern PortDouble port_double;
void ResetPortDouble();

}  // namespace tq37test
