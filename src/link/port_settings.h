// The settings of a port that a call reads as it opens it: its time-out, how
// long a read waits for its bytes and a write for its room, and its device.
// Each comes from what the host set for the port (TQ37_SetPortDevice,
// TQ37_SetPortTimeout), else from the process environment (TQ37_TIMEOUT_MS,
// and on POSIX TQ37_COM<n>), else from the default. All are read at each
// open, so a host may change them between calls.
#pragma once

#include <tq37.h>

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

// Room for a device's text and its terminator.
constexpr uint32_t DEVICE_CAPACITY = TQ37_DEVICE_MAX + 1;

// Why a port's settings leave nothing to open.
enum class SettingFault : uint8_t {
  kNone,
  kTimeout,        // TQ37_TIMEOUT_MS is malformed
  kDeviceEmpty,    // TQ37_COM<n> is set but empty
  kDeviceTooLong,  // TQ37_COM<n> is longer than TQ37_DEVICE_MAX
  kNoDefault,      // nothing names COM0's device, which has no default
};

// The device and time-out of a call on COM<port_index> (0 to 255), from the
// host's settings of the port (host_device: "" for none; host_timeout_ms: 0
// for none), else the environment, else the defaults. The device's text is
// written into device, as it is to be opened. Anything but kNone leaves
// nothing to open; *timeout_ms is then 0 when the time-out is at fault.
SettingFault ResolvePort(uint32_t port_index, const char* host_device, uint32_t host_timeout_ms,
                         char (&device)[DEVICE_CAPACITY], uint32_t* timeout_ms);

// The trace line's words for a setting fault: the setting, "TQ37_COM<n>" or
// "TQ37_TIMEOUT_MS", written into name, and the reason.
const char* SettingFaultReason(SettingFault fault);
void SettingFaultName(SettingFault fault, uint32_t port_index, char (&name)[24]);

}  // namespace tq37
