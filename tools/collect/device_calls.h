// The device calls a harvest makes beside the records: the Ethernet address
// (the device's identity) and the clock, read and set at the turn of the
// second.
#pragma once

#include <cstdint>
#include <string>

#include "operations.h"

namespace tq37collect {

using tq37ops::LibraryCall;
using tq37ops::Line;

struct TextReading {
  LibraryCall call;
  std::string text;  // on success: the address as 02:00:5E:10:00:01, or the clock's 12 digits
};

TextReading ReadEthernet(Line& line, uint16_t address);
TextReading ReadClock(Line& line, uint16_t address);

struct ClockSetting {
  LibraryCall call;
  int64_t set_to = 0;  // the time sent, in seconds as if the local time were UTC
};
// Waits for the host's next whole second and sets the device's clock to it,
// in the local time of this process (TZ): the device's second then turns
// with the host's.
ClockSetting SetClockAtTurn(Line& line, uint16_t address);

// The host's local time now in seconds, as if it were UTC: what a device's
// clock shows when it is right.
double HostClockSeconds();

}  // namespace tq37collect
