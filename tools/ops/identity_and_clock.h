// A device's identity and its clock, one call each: the Ethernet address
// (what stays when a device is renumbered or moved), the clock read as a
// time, and the clock set at the turn of the second so that the device's
// second turns with the host's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations.h"

namespace tq37ops {

struct TextReading {
  LibraryCall call;
  std::string text;  // on success: the address as 02:00:5E:10:00:01, or the clock's 12 digits
};

TextReading ReadEthernet(Line& line, uint16_t address);
TextReading ReadClock(Line& line, uint16_t address);

struct ClockSetting {
  LibraryCall call;
  int64_t set_to = 0;    // the time sent, in seconds as if the local time were UTC
  bool stopped = false;  // the line was stopped during the wait: nothing was sent
};
// Waits for the host's next whole second and sets the device's clock to it,
// in the local time of this process (TZ): the device's second then turns
// with the host's. A line stopped during the wait sends nothing.
ClockSetting SetClockAtTurn(Line& line, uint16_t address);

// The host's local time now in seconds, as if it were UTC: what a device's
// clock shows when it is right.
double HostClockSeconds();

// A device clock's 12 digits (YYMMDDhhmmss, the years 2000 to 2099) as
// seconds, as if its date and time were UTC; nothing when they are no date
// and time.
std::optional<int64_t> ClockSeconds(const std::string& text12);
// The 12 digits of a time in seconds (as if UTC).
std::string ClockText(int64_t seconds);

}  // namespace tq37ops
