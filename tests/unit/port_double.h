// A scripted stand-in for the operating system behind SerialPort: the unit
// tests say which step fails and what bytes arrive, and read back what the
// library did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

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
  std::vector<std::string> calls;  // operations in order, e.g. "open /dev/ttyS2", "read 8"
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

// Replies are built by the virtual device's encoder, not the library's.
using tq37sim::BuildFrame;

// The one double; reset it in each test's SetUp.
extern PortDouble port_double;
void ResetPortDouble();

}  // namespace tq37test
