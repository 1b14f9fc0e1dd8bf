// OpenDevicePort: the fixed state of a port for the device protocol.
#include <tq37.h>

#include <cstring>

#include "link/serial_port.h"

namespace tq37 {
namespace {

template <size_t kCapacity>
void CopyText(const char* text, char (&out)[kCapacity]) {
  size_t length = strnlen(text, kCapacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool SerialPort::NoteFailure(const char* step, uint32_t fault, const char* name, int os_error,
                             const char* reason) {
  failure_.step = step;
  failure_.fault = fault;
  failure_.os_error = os_error;
  CopyText(name, failure_.name);
  CopyText(reason, failure_.reason);
  return false;
}

int32_t OpenDevicePort(SerialPort& serial_port, const char* device, uint32_t timeout_ms) {
  // The first failing step ends the routine; the caller closes the port.
  if (!serial_port.Open(device)) return RC_PORT;
  if (!serial_port.SetLineFormat(19200, 8, 0, 0)) return RC_PORT;
  if (!serial_port.SetQueueSizes(512, 512)) return RC_PORT;
  if (!serial_port.Purge()) return RC_PORT;
  if (!serial_port.SetTimeouts(timeout_ms, timeout_ms)) return RC_PORT;
  if (!serial_port.ClearModemLines()) return RC_PORT;
  return RC_OK;
}

}  // namespace tq37
