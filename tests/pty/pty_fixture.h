// The virtual device on COM3, as the pseudo-terminal tests name it.
#pragma once

#include <tq37.h>

#include "device_line_fixture.h"
#include "line_probe.h"

namespace tq37pty {

constexpr int32_t kPort = 3;
constexpr uint16_t kDevice = tq37test::kLineDevice;

using PtyTest = tq37test::DeviceLineTest;
using tq37rel::Milliseconds;

}  // namespace tq37pty
