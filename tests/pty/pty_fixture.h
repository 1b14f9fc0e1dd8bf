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

// The three exports that need nothing beyond the frame, asked at an address
// where no device answers, and what each then returns.
struct SilentCall {
  const char* name;
  int32_t (*call)();
  int32_t expected;
};

// clang-format off
inline constexpr SilentCall kSilentCalls[] = {
    {"KX_CheckSelf", [] { return KX_CheckSelf(kPort, 9); }, 7},
    {"OnlineCheckFPC", [] { return OnlineCheckFPC(kPort, 9); }, 8},
    {"KX_GetRecord", [] { return KX_GetRecord(kPort, 9); }, -1},
};
// clang-format on

}  // namespace tq37pty
