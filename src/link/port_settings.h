// The settings a call reads from the process environment as it opens a port:
// TQ37_TIMEOUT_MS, how long a read waits for its bytes and a write for its
// room, and on POSIX TQ37_COM<n>, the device behind COM<n>. Both are read at
// each open, so a host may change them between calls.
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

struct PortSettings {
  uint32_t timeout_ms = DEFAULT_TIMEOUT_MS;
  // POSIX: the value of TQ37_COM<n>, empty when the variable is set but
  // empty; nullptr when it is not set. Points into the environment.
  const char* device = nullptr;
};

// The settings of COM<port_index> (0 to 255) as the process environment holds
// them now; on POSIX both are found in one pass over the environment, where
// the first entry of a name counts, as for getenv. False, with
// settings->timeout_ms unchanged, when TQ37_TIMEOUT_MS is malformed.
bool ReadPortSettings(uint32_t port_index, PortSettings* settings);

}  // namespace tq37
