// The port settings, read from the process environment at each open.
#include "link/port_settings.h"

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

}  // namespace tq37
