// A scripted stand-in for the serial kind of link: the unit tests say
// whether opening fails, what bytes arrive and whether the write fails, and
// read back what the library did. It takes the place of the serial kind for
// every path and device name (tq37::UseSerialDouble); the network kinds stay
// the library's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace tq37test {

using Bytes = std::vector<uint8_t>;

struct PortDouble {
  // What fails: "open" (nothing is held), "configure" (the line is held,
  // then a setting fails), "write", or "" for nothing.
  std::string failing;
  // Bytes the "device" has sent; each read takes what it asks for, or what
  // is left (a short read, as after a time-out).
  Bytes input;

  // What the library did.
  std::vector<std::string>
      calls;  // in order: "open /dev/ttyS2", "timeout 1000", "write 9", "read 8", "close"
  std::vector<Bytes> writes;  // each write's bytes
  int opens = 0;
  int closes = 0;
  bool held = false;
  uint32_t timeout_ms = 0;

  Bytes Written() const {
    Bytes all;
    for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

// Replies are built by the virtual device's encoder, not the library's.
using tq37sim::BuildFrame;

// The one double; reset it in each test's SetUp (which also puts it in the
// serial kind's place).
extern PortDouble port_double;
void ResetPortDouble();

}  // namespace tq37test
