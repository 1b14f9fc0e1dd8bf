// The time-out setting, read from the process environment at each open.
#include "link/timeout_setting.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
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

bool ReadTimeoutSetting(uint32_t* milliseconds) {
#if defined(_WIN32)
  // The process environment itself, not the C runtime's copy of it: a host
  // may set the variable with SetEnvironmentVariable while it runs.
  char value[16];
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA(TimeoutVariable, value, sizeof value);
  if (length == 0) {
    return ParseTimeoutSetting(GetLastError() == ERROR_ENVVAR_NOT_FOUND ? nullptr : "",
                               milliseconds);
  }
  if (length >= sizeof value) return false;  // longer than any value in range
  return ParseTimeoutSetting(value, milliseconds);
#else
  return ParseTimeoutSetting(std::getenv(TimeoutVariable), milliseconds);
#endif
}

}  // namespace tq37
