// Deadline: a point on the monotonic clock that a read, a write or a
// connection must not pass, and how long the next wait for it may last.
//
// The first wait begins as the deadline is set and may take the whole span,
// so that a wait that ends with the bytes needs no second reading of the
// clock; every later wait takes what is left.
#pragma once

#include <cstdint>

#include "base/system_text.h"

namespace tq37 {

class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : end_us_(MonotonicMicroseconds() + uint64_t{milliseconds} * 1000),
        span_ms_(milliseconds),
        first_(true) {}

  // Milliseconds the next wait may take, rounded up; 0 once the deadline has
  // passed.
  uint32_t NextWait() {
    if (first_) {
      first_ = false;
      return span_ms_;
    }
    const uint64_t now = MonotonicMicroseconds();
    if (now >= end_us_) return 0;
    return static_cast<uint32_t>((end_us_ - now + 999) / 1000);
  }
  // Whether the deadline has passed, without counting as a wait.
  bool Passed() const { return MonotonicMicroseconds() >= end_us_; }
  // The whole span it was set with.
  uint32_t span_ms() const { return span_ms_; }

 private:
  uint64_t end_us_;
  uint32_t span_ms_;
  bool first_;
};

}  // namespace tq37
