// The virtual device on its line (device_line_fixture.h), as the reliability
// tests name it, and the replies they script.
#pragma once

#include "call_table.h"
#include "device_line_fixture.h"
#include "sim.h"

namespace tq37rel {

using LineTest = tq37test::DeviceLineTest;
static_assert(kDevice == tq37test::kLineDevice);

// A reply frame that export e accepts from address.
inline tq37sim::Bytes GoodFrame(const ExportInfo& e, uint16_t address,
                                uint16_t request_address = kDevice) {
  uint8_t body[32];
  const size_t length = tq37fuzz::WriteGoodBody(e, request_address, body);
  return tq37sim::BuildFrame(address, tq37sim::Bytes(body, body + length));
}

}  // namespace tq37rel
