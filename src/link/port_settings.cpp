// The port settings, read from the process environment at each open.
#include "link/port_settings.h"

#include <cstring>

#include "base/decimal_text.h"
#include "link/link_target.h"

#if defined(_WIN32)
#include <windows.h>
#else
extern "C" char** environ;
#endif

namespace tq37 {

bool ParseTimeoutSetting(const char* text, uint32_t* milliseconds) {
  if (text == nullptr) {
    *milliseconds = DEFAULT_TIMEOUT_MS;
    return true;
  }
  if (*text == '\0') return false;
  uint32_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (value > MAX_TIMEOUT_MS) return false;  // also keeps the sum from overflowing
  }
  if (value == 0) return false;
  *milliseconds = value;
  return true;
}

#if defined(_WIN32)

bool ReadPortSettings(uint32_t, PortSettings* settings) {
  // The process environment itself, not the C runtime's copy of it: a host
  // may set the variable with SetEnvironmentVariable while it runs.
  char value[16];
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA(TimeoutVariable, value, sizeof value);
  settings->device = nullptr;
  if (length == 0) {
    return ParseTimeoutSetting(GetLastError() == ERROR_ENVVAR_NOT_FOUND ? nullptr : "",
                               &settings->timeout_ms);
  }
  if (length >= sizeof value) return false;  // longer than any value in range
  return ParseTimeoutSetting(value, &settings->timeout_ms);
}

#else

namespace {

// The text after "prefix" at the start of entry, or nullptr.
const char* After(const char* entry, const char* prefix) {
  for (; *prefix != '\0'; ++entry, ++prefix) {
    if (*entry != *prefix) return nullptr;
  }
  return entry;
}

// The value of an entry "COM<n>=value" whose n, written as decimal digits
// without leading zeros, is port_index; else nullptr.
const char* DeviceValue(const char* rest, uint32_t port_index) {
  const char* digits = After(rest, "COM");
  if (digits == nullptr) return nullptr;
  const char* end = digits;
  uint32_t value = 0;
  // Three digits cover every index; a fourth cannot match.
  while (*end >= '0' && *end <= '9' && end - digits < 4) {
    value = value * 10 + static_cast<uint32_t>(*end - '0');
    ++end;
  }
  if (*end != '=' || end == digits || (digits[0] == '0' && end - digits > 1)) return nullptr;
  return value == port_index ? end + 1 : nullptr;
}

// The first entry from entry on that is the end or begins with 'T', as both
// names do. Most environments hold none of them, so this loop is all that a
// call pays for the host's other variables: four entries a round.
char** NextCandidate(char** entry) {
  for (;; entry += 4) {
    if (entry[0] == nullptr || entry[0][0] == 'T') return entry;
    if (entry[1] == nullptr || entry[1][0] == 'T') return entry + 1;
    if (entry[2] == nullptr || entry[2][0] == 'T') return entry + 2;
    if (entry[3] == nullptr || entry[3][0] == 'T') return entry + 3;
  }
}

}  // namespace

bool ReadPortSettings(uint32_t port_index, PortSettings* settings) {
  // getenv would walk the environment once for each name; both names begin
  // with "TQ37_", so one pass finds both.
  const char* device = nullptr;
  const char* timeout = nullptr;
  if (environ != nullptr) {
    for (char** entry = NextCandidate(environ); *entry != nullptr;
         entry = NextCandidate(entry + 1)) {
      const char* text = *entry;
      if (text[1] != 'Q' || text[2] != '3' || text[3] != '7' || text[4] != '_') continue;
      const char* rest = text + 5;
      if (device == nullptr && (device = DeviceValue(rest, port_index)) != nullptr) {
        if (timeout != nullptr) break;
      } else if (timeout == nullptr && (timeout = After(rest, "TIMEOUT_MS=")) != nullptr) {
        if (device != nullptr) break;
      }
    }
  }
  settings->device = device;
  return ParseTimeoutSetting(timeout, &settings->timeout_ms);
}

#endif

namespace {

// Copies text with its terminator; false, with device empty, for a text
// that does not fit: a device is never opened by a part of its name.
bool CopyDevice(const char* text, char (&device)[DEVICE_CAPACITY]) {
  const size_t length = strnlen(text, DEVICE_CAPACITY);
  if (length > TQ37_DEVICE_MAX) {
    device[0] = '\0';
    return false;
  }
  std::memcpy(device, text, length + 1);
  return true;
}

#if defined(_WIN32)
// "COM<digits>", in any case: a port name that Windows maps to a device only
// for COM1 to COM9 without the device-namespace prefix.
bool IsBarePortName(const char* text) {
  if ((text[0] | 0x20) != 'c' || (text[1] | 0x20) != 'o' || (text[2] | 0x20) != 'm') return false;
  const char* digit = text + 3;
  if (*digit == '\0') return false;
  for (; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
  }
  return true;
}
#endif

}  // namespace

SettingFault ResolvePort(uint32_t port_index, const char* host_device, uint32_t host_timeout_ms,
                         char (&device)[DEVICE_CAPACITY], uint32_t* timeout_ms) {
  PortSettings environment;
  const bool timeout_ok = ReadPortSettings(port_index, &environment);
  if (host_timeout_ms != 0) {
    *timeout_ms = host_timeout_ms;
  } else if (timeout_ok) {
    *timeout_ms = environment.timeout_ms;
  } else {
    *timeout_ms = 0;
    device[0] = '\0';
    return SettingFault::kTimeout;
  }
  if (host_device[0] != '\0') {
#if defined(_WIN32)
    if (IsBarePortName(host_device)) {
      // The prefix, then as much of the name as fits after it.
      std::memcpy(device, "\\\\.\\", 4);
      size_t length = std::strlen(host_device);
      if (length > TQ37_DEVICE_MAX - 4) length = TQ37_DEVICE_MAX - 4;
      std::memcpy(device + 4, host_device, length);
      device[4 + length] = '\0';
      return SettingFault::kNone;
    }
#endif
    // The host's text was measured when it was set.
    CopyDevice(host_device, device);
    return SettingFault::kNone;
  }
  if (environment.device != nullptr) {
    if (environment.device[0] == '\0') {
      device[0] = '\0';
      return SettingFault::kDeviceEmpty;
    }
    return CopyDevice(environment.device, device) ? SettingFault::kNone
                                                  : SettingFault::kDeviceTooLong;
  }
#if defined(_WIN32)
  // The process environment's TQ37_COM<n> counts for a server's URL; a COM
  // port is named with TQ37_SetPortDevice, or is COM<n> itself.
  char name[16];
  PutNumbered(name, "TQ37_COM", port_index);
  const DWORD length = GetEnvironmentVariableA(name, device, DEVICE_CAPACITY);
  if (length > 0 && length < DEVICE_CAPACITY && LooksLikeUrl(device)) return SettingFault::kNone;
  PutNumbered(device, "\\\\.\\COM", port_index);
#else
  if (port_index == 0) {
    device[0] = '\0';
    return SettingFault::kNoDefault;
  }
  PutNumbered(device, "/dev/ttyS", port_index - 1);
#endif
  return SettingFault::kNone;
}

const char* SettingFaultReason(SettingFault fault) {
  switch (fault) {
    case SettingFault::kNone:
      return "";
    case SettingFault::kTimeout:
      return "not a whole number of milliseconds from 1 to 60000";
    case SettingFault::kDeviceEmpty:
      return "set but empty";
    case SettingFault::kDeviceTooLong:
      return "longer than 1023 characters";
    case SettingFault::kNoDefault:
      return "not set, and COM0 has no default device";
  }
  return "";
}

void SettingFaultName(SettingFault fault, uint32_t port_index, char (&name)[24]) {
  if (fault == SettingFault::kTimeout) {
    std::memcpy(name, TimeoutVariable, sizeof TimeoutVariable);
  } else {
    PutNumbered(name, "TQ37_COM", port_index);
  }
}

}  // namespace tq37
