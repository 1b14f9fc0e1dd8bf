// OpenDevicePort: the fixed state of a port for the device protocol.
#include <tq37.h>

#include "link/serial_port.h"

namespace tq37 {

int32_t OpenDevicePort(SerialPort& serial_port, int32_t port_number) {
  // The first failing step ends the routine; the caller closes the port.
  if (!serial_port.Open(port_number)) return RC_PORT;
  if (!serial_port.SetLineFormat(19200, 8, 0, 0)) return RC_PORT;
  if (!serial_port.SetQueueSizes(512, 512)) return RC_PORT;
  if (!serial_port.Purge()) return RC_PORT;
  if (!serial_port.SetTimeouts(1000, 1000)) return RC_PORT;
  if (!serial_port.SetDtr(false)) return RC_PORT;
  if (!serial_port.SetRts(false)) return RC_PORT;
  return RC_OK;
}

}  // namespace tq37
