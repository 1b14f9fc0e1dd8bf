#include "device_clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "values.h"

namespace tq37ops {

ClockSetting SetClockAtTurn(Line& line, uint16_t address) {
  using std::chrono::system_clock;
  // A turn less than a millisecond away could pass before the request is
  // made: the next one is taken then.
  const system_clock::time_point turn =
      std::chrono::ceil<std::chrono::seconds>(system_clock::now() + std::chrono::milliseconds(1));
  // In steps, so that a stop signal is seen within one of them.
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (auto now = system_clock::now(); now < turn; now = system_clock::now()) {
    if (line.Stopped()) return {Named(Export::kSetTime, address), false, ""};
    std::this_thread::sleep_until(std::min(turn, now + kStep));
  }
  ClockSetting setting;
  setting.set_to = LocalTimeText(TimeForm::kDeviceClock, turn);
  char text[TQ37_CLOCK_TEXT_BYTES] = {};
  std::memcpy(text, setting.set_to.data(), 12);
  setting.call =
      line.Call(Export::kSetTime, address, [&] { return SetTimeFPC(line.port(), address, text); });
  setting.sent = true;
  return setting;
}

}  // namespace tq37ops
