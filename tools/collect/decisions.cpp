#include "decisions.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace tq37collect {

// ---- Records ------------------------------------------------------------------

size_t Overlap(const Records& stored, const Records& reading) {
  for (size_t k = std::min(stored.size(), reading.size()); k > 0; --k) {
    if (std::equal(stored.end() - static_cast<std::ptrdiff_t>(k), stored.end(), reading.begin())) {
      return k;
    }
  }
  return 0;
}

Comparison Compare(const Records& stored, const Records& reading, bool clear_pending) {
  Comparison c;
  c.known = Overlap(stored, reading);
  c.fresh.assign(reading.begin() + static_cast<std::ptrdiff_t>(c.known), reading.end());
  if (clear_pending) {
    c.verdict = c.known > 0 ? ClearVerdict::kNotActed : ClearVerdict::kActed;
    c.reset = c.known == 0;
  } else {
    c.reset = c.known == 0 && !stored.empty();
  }
  return c;
}

CheckVerdict Check(const Records& stored, const Records& reading, bool release) {
  if (reading.empty()) return CheckVerdict::kNothingHeld;
  if (Overlap(stored, reading) < reading.size()) return CheckVerdict::kStoreAgain;
  return Full(reading) && !release ? CheckVerdict::kFull : CheckVerdict::kClear;
}

// ---- Clocks -----------------------------------------------------------------

namespace {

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
  t.tm_year = 100 + year;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const time_t seconds = timegm(&t);
  struct tm check;
  gmtime_r(&seconds, &check);
  if (check.tm_mday != day) return std::nullopt;  // 31 February and the like
  return static_cast<int64_t>(seconds);
}

std::string ClockText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm c;
  gmtime_r(&t, &c);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", c.tm_year % 100, c.tm_mon + 1,
                c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
  return text;
}

ClockVerdict JudgeClock(std::optional<int64_t> drift_seconds, int64_t allowed_seconds) {
  if (!drift_seconds) return ClockVerdict::kFarOff;
  const int64_t size = *drift_seconds < 0 ? -*drift_seconds : *drift_seconds;
  if (size >= kFarOffSeconds) return ClockVerdict::kFarOff;
  return size > allowed_seconds ? ClockVerdict::kDrifted : ClockVerdict::kInTime;
}

// ---- Back-off ------------------------------------------------------------------

std::chrono::milliseconds Pause(std::chrono::milliseconds interval, uint32_t failures,
                                std::chrono::milliseconds ceiling) {
  const auto top = std::max(interval, ceiling);
  auto pause = interval;
  for (uint32_t i = 0; i < failures && pause < top; ++i) pause *= 2;
  return std::min(pause, top);
}

}  // namespace tq37collect
