/*
 * Makes one library call per operation for the Ethernet address and the clock, and turns clock
 * times into seconds and back. Both conversions run through the C library's UTC functions, so a
 * local date and time is counted as if no zone or daylight-saving shift existed, and two such
 * values can be subtracted. Setting the clock waits first and calls the device last, with the
 * digits of the second waited for.
 */
#include "identity_and_clock.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "values.h"

namespace tq37ops {

TextReading ReadEthernet(Line& line, uint16_t address) {
  TextReading r;
  char text[TQ37_ETHERNET_TEXT_BYTES] = {};
  r.call = line.Call(Export::kReadEthernet, address,
                     [&] { return ReadEthMacFPC(line.port(), address, text); });
  // The buffer is read only after a successful call, so a failed one leaves r.text empty.
  if (r.call.ok()) r.text = EthernetColons(std::string(text, 12));
  return r;
}

TextReading ReadClock(Line& line, uint16_t address) {
  TextReading r;
  char text[TQ37_CLOCK_TEXT_BYTES] = {};
  r.call = line.Call(Export::kReadTime, address,
                     [&] { return ReadTimeFPC(line.port(), address, text); });
  if (r.call.ok()) r.text.assign(text, 12);
  return r;
}

namespace {

// The C library's calendar, on either platform.
struct tm UtcOf(time_t t) {
  struct tm out = {};
#if defined(_WIN32)
  gmtime_s(&out, &t);
#else
  gmtime_r(&t, &out);
#endif
  return out;
}

struct tm LocalOf(time_t t) {
  struct tm out = {};
#if defined(_WIN32)
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

// A date and time read as UTC, in seconds.
int64_t SecondsAsUtc(struct tm t) {
#if defined(_WIN32)
  return static_cast<int64_t>(_mkgmtime(&t));
#else
  return static_cast<int64_t>(timegm(&t));
#endif
}

// Reads text[at] and text[at + 1], so the caller checks the length first. A pair out of range has
// already been stored in *value when false comes back: only the result counts.
bool TwoDigits(const std::string& text, size_t at, int low, int high, int* value) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  *value = (a - '0') * 10 + (b - '0');
  return *value >= low && *value <= high;
}

}  // namespace

std::optional<int64_t> ClockSeconds(const std::string& text12) {
  if (text12.size() != 12) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!TwoDigits(text12, 0, 0, 99, &year) || !TwoDigits(text12, 2, 1, 12, &month) ||
      !TwoDigits(text12, 4, 1, 31, &day) || !TwoDigits(text12, 6, 0, 23, &hour) ||
      !TwoDigits(text12, 8, 0, 59, &minute) || !TwoDigits(text12, 10, 0, 59, &second)) {
    return std::nullopt;
  }
  struct tm t = {};
  // tm_year counts from 1900: the digits 26 become 126, the year 2026.
  t.tm_year = 100 + year;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const int64_t seconds = SecondsAsUtc(t);
  // The conversion to seconds carries surplus days over instead of failing: 31 February 2026
  // becomes 3 March, whose day 3 is not the 31 given.
  if (UtcOf(static_cast<time_t>(seconds)).tm_mday != day) {
    return std::nullopt;  // 31 February and the like
  }
  return seconds;
}

std::string ClockText(int64_t seconds) {
  const struct tm c = UtcOf(static_cast<time_t>(seconds));
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", c.tm_year % 100, c.tm_mon + 1,
                c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
  return text;
}

double HostClockSeconds() {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  // time_t is taken here in whole seconds, so the part below a second is kept aside and added at
  // the end.
  const double fraction = std::chrono::duration<double>(now - second).count();
  return static_cast<double>(SecondsAsUtc(LocalOf(std::chrono::system_clock::to_time_t(second)))) +
         fraction;
}

ClockSetting SetClockAtTurn(Line& line, uint16_t address) {
  using std::chrono::system_clock;
  const auto now = system_clock::now();
  const auto turn = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
  ClockSetting s;
  // In steps, so that a stop during the wait is heard before anything is sent.
  while (system_clock::now() < turn) {
    if (line.Stopped()) {
      s.stopped = true;
      return s;
    }
    // The last step is cut at the turn, so that the wait does not run up to 20 milliseconds past
    // it.
    const system_clock::time_point step = system_clock::now() + std::chrono::milliseconds(20);
    std::this_thread::sleep_until(step < turn ? step : system_clock::time_point(turn));
  }
  s.set_to = SecondsAsUtc(LocalOf(system_clock::to_time_t(turn)));
  std::string digits = ClockText(s.set_to);
  char text[TQ37_CLOCK_TEXT_BYTES] = {};
  std::memcpy(text, digits.data(), 12);
  s.call =
      line.Call(Export::kSetTime, address, [&] { return SetTimeFPC(line.port(), address, text); });
  return s;
}

}  // namespace tq37ops
