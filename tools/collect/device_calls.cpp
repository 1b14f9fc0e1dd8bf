/*
 * Makes three device calls through Line::Call and converts between the library's fixed text
 * buffers and the collector's values. Each function keeps the LibraryCall in its result, and a
 * reading's text stays empty unless that call is ok.
 */
#include "device_calls.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "decisions.h"
#include "values.h"

namespace tq37collect {

using tq37ops::Export;

TextReading ReadEthernet(Line& line, uint16_t address) {
  TextReading r;
  char text[TQ37_ETHERNET_TEXT_BYTES] = {};
  r.call = line.Call(Export::kReadEthernet, address,
                     [&] { return ReadEthMacFPC(line.port(), address, text); });
  if (r.call.ok()) r.text = tq37ops::EthernetColons(std::string(text, 12));
  return r;
}

TextReading ReadClock(Line& line, uint16_t address) {
  TextReading r;
  char text[TQ37_CLOCK_TEXT_BYTES] = {};
  r.call = line.Call(Export::kReadClock, address,
                     [&] { return ReadTimeFPC(line.port(), address, text); });
  if (r.call.ok()) r.text.assign(text, 12);
  return r;
}

double HostClockSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  // timegm reads the local clock fields as if they were UTC: 08:00 local time gives the seconds of
  // 08:00 UTC, whatever the offset.
  return static_cast<double>(timegm(&local)) + now.tv_nsec / 1e9;
}

ClockSetting SetClockAtTurn(Line& line, uint16_t address) {
  using std::chrono::system_clock;
  const auto now = system_clock::now();
  // The extra millisecond passes over a turn that is too near: at 10.9995 s the sum is 11.0005, so
  // the turn is 12 and not 11.
  const auto turn = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
  std::this_thread::sleep_until(turn);
  const time_t second = system_clock::to_time_t(turn);
  struct tm local;
  localtime_r(&second, &local);
  ClockSetting s;
  s.set_to = static_cast<int64_t>(timegm(&local));
  std::string digits = ClockText(s.set_to);
  char text[TQ37_CLOCK_TEXT_BYTES] = {};
  std::memcpy(text, digits.data(), 12);
  s.call =
      line.Call(Export::kSetClock, address, [&] { return SetTimeFPC(line.port(), address, text); });
  return s;
}

}  // namespace tq37collect
