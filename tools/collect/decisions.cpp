/*
 * Works out the harvest's decisions from the values passed in, keeping no state. Compare and Check
 * both rest on Overlap, which finds how far a reading repeats the end of what is stored.
 * JudgeClock and Pause each stand alone.
 */
#include "decisions.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace tq37collect {

// ---- Records ------------------------------------------------------------------

size_t Overlap(const Records& stored, const Records& reading) {
  // Longest first: stored A B C against reading B C D fails at 3 and matches at 2, leaving D as
  // new.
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
  // Tested before fullness, so a reading with records not yet stored never yields kClear, even
  // with a release.
  if (Overlap(stored, reading) < reading.size()) return CheckVerdict::kStoreAgain;
  return Full(reading) && !release ? CheckVerdict::kFull : CheckVerdict::kClear;
}

// ---- Clocks -----------------------------------------------------------------

ClockVerdict JudgeClock(std::optional<int64_t> drift_seconds, int64_t allowed_seconds) {
  if (!drift_seconds) return ClockVerdict::kFarOff;
  const int64_t size = *drift_seconds < 0 ? -*drift_seconds : *drift_seconds;
  if (size >= kFarOffSeconds) return ClockVerdict::kFarOff;
  return size > allowed_seconds ? ClockVerdict::kDrifted : ClockVerdict::kInTime;
}

// ---- Back-off ------------------------------------------------------------------

std::chrono::milliseconds Pause(std::chrono::milliseconds first, uint32_t failures,
                                std::chrono::milliseconds ceiling) {
  const auto top = std::max(first, ceiling);
  auto pause = first;
  // With first 60 s and a ceiling of 300 s, failures 1 to 4 give 60, 120, 240 and 300 s; stopping
  // at top keeps many failures from overflowing.
  for (uint32_t i = 1; i < failures && pause < top; ++i) pause *= 2;
  return std::min(pause, top);
}

}  // namespace tq37collect
