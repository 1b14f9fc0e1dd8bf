// A device's clock set from this computer's: at the turn of the second, so
// that the device's second turns with the host's instead of up to a second
// behind it.
#pragma once

#include <cstdint>
#include <string>

#include "operations.h"

namespace tq37ops {

struct ClockSetting {
  LibraryCall call;
  bool sent = false;   // false: the line was stopped while waiting; nothing was sent
  std::string set_to;  // the clock's 12 digits sent (YYMMDDhhmmss), this process's local time
};
// Waits for the host's next whole second (less than one) and sets the
// device's clock to it, in the local time of this process (TZ), so that the
// request leaves as the second begins. A line stopped during the wait is
// sent nothing.
ClockSetting SetClockAtTurn(Line& line, uint16_t address);

}  // namespace tq37ops
