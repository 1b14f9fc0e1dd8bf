// The time-out setting TQ37_TIMEOUT_MS: how long a read waits for its bytes
// and a write for its room, read from the environment at each open of a port.
#pragma once

#include <cstdint>

namespace tq37 {

constexpr char TimeoutVariable[] = "TQ37_TIMEOUT_MS";
constexpr uint32_t DEFAULT_TIMEOUT_MS = 1000;
constexpr uint32_t MAX_TIMEOUT_MS = 60000;

// The setting's value from its text: whole milliseconds from 1 to
// MAX_TIMEOUT_MS in decimal digits, nothing else; nullptr (no variable) gives
// DEFAULT_TIMEOUT_MS. False for any other text, an empty one included.
bool ParseTimeoutSetting(const char* text, uint32_t* milliseconds);

// ParseTimeoutSetting of the variable as the process environment holds it now.
bool ReadTimeoutSetting(uint32_t* milliseconds);

}  // namespace tq37
