// The extensions a host configures ports with, beside the environment, and
// the library's version.
#include <tq37.h>

#include <cstring>

#include "base/lock.h"
#include "link/port_settings.h"
#include "link/port_table.h"

using namespace tq37;

int32_t TQ37_CALL TQ37_SetPortDevice(int32_t port, const char* device) {
  // It may wait for a call on the port in progress; a cancel in that wait
  // would leave the port's queue stuck.
  NoCancellation no_cancellation;
  if (device == nullptr) device = "";
  if (strnlen(device, DEVICE_CAPACITY) > TQ37_DEVICE_MAX) return RC_RANGE;
  SetHostDevice(port, device);
  return RC_OK;
}

int32_t TQ37_CALL TQ37_SetPortTimeout(int32_t port, int32_t milliseconds) {
  if (milliseconds < 0 || milliseconds > static_cast<int32_t>(MAX_TIMEOUT_MS)) return RC_RANGE;
  SetHostTimeout(port, static_cast<uint32_t>(milliseconds));
  return RC_OK;
}

int32_t TQ37_CALL TQ37_SetPortKeep(int32_t port, int32_t seconds) {
  // Closing a kept connection waits for the call on the port in progress.
  NoCancellation no_cancellation;
  if (seconds < 0 || seconds > static_cast<int32_t>(MAX_KEEP_SECONDS)) return RC_RANGE;
  SetHostKeep(port, static_cast<uint32_t>(seconds));
  return RC_OK;
}

const char* TQ37_CALL TQ37_Version(void) { return TQ37_VERSION_STRING; }

#if !defined(_WIN32)
namespace {

// At unload (dlclose) or exit, the connections kept open are closed; on
// Windows the entry point does it when the DLL is unloaded.
struct KeptLinksAtUnload {
  ~KeptLinksAtUnload() { CloseKeptLinks(); }
};

KeptLinksAtUnload kept_links_at_unload;

}  // namespace
#endif
