// OpenDevicePort: the fixed state of a port for the device protocol.
#include <tq37.h>

#include "link/serial_port.h"

namespace tq37 {

int32_t OpenDevicePort(SerialPort& serial_port, int32_t port_number) {
  // The first failing step ends the routine; the caller closes the port.
  serial_port.ClearFailure();
  PortSettings settings;
  if (!ReadPortSettings(static_cast<uint32_t>(port_number) & 0xFFu, &settings)) {
    serial_port.NoteFailure(TimeoutVariable, "not a whole number of milliseconds from 1 to 60000");
    return RC_PORT;
  }
  if (!serial_port.Open(port_number, settings)) return RC_PORT;
  if (!serial_port.SetLineFormat(19200, 8, 0, 0)) return RC_PORT;
  if (!serial_port.SetQueueSizes(512, 512)) return RC_PORT;
  if (!serial_port.Purge()) return RC_PORT;
  if (!serial_port.SetTimeouts(settings.timeout_ms, settings.timeout_ms)) return RC_PORT;
  if (!serial_port.ClearModemLines()) return RC_PORT;
  return RC_OK;
}

}  // namespace tq37
