// The harvest's decisions, apart from the line and the store: what of a
// reading is new, what a clear of unknown outcome came to, whether a device
// may be cleared, what a clock needs, and how long a device that does not
// answer is left alone. Nothing here calls a device or a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq37collect {

// A record as the library hands it over: 8 hexadecimal digits.
using RecordText = std::string;
using Records = std::vector<RecordText>;

// The most records one reply carries: a device that sends as many may hold more.
inline constexpr size_t kRecordsPerReply = 127;
inline bool Full(const Records& reading) { return reading.size() >= kRecordsPerReply; }

// ---- Records ------------------------------------------------------------------

// The length of the longest end of stored that begins reading: the records at
// the reading's start that were stored already.
size_t Overlap(const Records& stored, const Records& reading);

// What a clear of unknown outcome (its intent committed, its acknowledgement
// never committed) came to, as the next reading tells it.
enum class ClearVerdict {
  kNone,      // no clear was pending
  kActed,     // the reading does not continue what was stored: the device was cleared
  kNotActed,  // the reading continues what was stored: the clear did not act (or never left)
};

struct Comparison {
  size_t known = 0;  // records at the reading's start that are stored already
  Records fresh;     // the rest: new, to be stored in this order
  ClearVerdict verdict = ClearVerdict::kNone;
  // Everything stored so far no longer counts as held by the device: a clear
  // acted, or the device was cleared elsewhere (or moved on past what a reply
  // shows) while no clear was pending.
  bool reset = false;
};

// Compares a reading with the records stored since the device's last known
// clear (stored, oldest first; the newest kRecordsPerReply are enough).
Comparison Compare(const Records& stored, const Records& reading, bool clear_pending);

// What to do after the checking read that follows a committed intent to clear.
enum class CheckVerdict {
  kClear,        // the device holds exactly what is stored: clear it now
  kNothingHeld,  // the device holds nothing: nothing to clear
  kStoreAgain,   // new records came meanwhile: store them and read again
  kFull,         // the reply is full: never cleared (unless released)
};
CheckVerdict Check(const Records& stored, const Records& reading, bool release);

// ---- Clocks -----------------------------------------------------------------

enum class ClockVerdict {
  kInTime,   // within the drift allowed
  kDrifted,  // beyond it: set at the turn of the second
  kFarOff,   // a year or more off, or no date at all: set, and logged as such
};
inline constexpr int64_t kFarOffSeconds = 365LL * 86400;
ClockVerdict JudgeClock(std::optional<int64_t> drift_seconds, int64_t allowed_seconds);

// ---- Back-off ------------------------------------------------------------------

// The pause before what failed is tried again (a device, a line, a store
// that does not answer): first after one failure, twice as long after each
// further one, up to ceiling (never below first); no failure, first. For a
// device or a line first is its interval, and one answer restores it.
std::chrono::milliseconds Pause(std::chrono::milliseconds first, uint32_t failures,
                                std::chrono::milliseconds ceiling);

}  // namespace tq37collect
