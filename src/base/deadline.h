// Deadline: a point on the monotonic clock that a read, a write or a
// connection must not pass, and how long the next wait for it may last.
//
// The deadline is set by the first wait, which may take the whole span: a
// read served from what had arrived already reads no clock at all, and a wait
// that ends with the bytes reads it once. Every later wait takes what is
// left.
#pragma once

#include <cstdint>

#include "base/system_text.h"

namespace tq37 {

class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds) : end_us_(0), span_ms_(milliseconds) {}

  // Milliseconds the next wait may take, rounded up; 0 once the deadline has
  // passed.
  uint32_t NextWait() {
    const uint64_t now = MonotonicMicroseconds();
    if (end_us_ == 0) {
      end_us_ = now + uint64_t{span_ms_} * 1000;
      return span_ms_;
    }
    if (now >= end_us_) return 0;
    return static_cast<uint32_t>((end_us_ - now + 999) / 1000);
  }
  // Whether the deadline has passed since the first wait, without counting
  // as one.
  bool Passed() const { return end_us_ != 0 && MonotonicMicroseconds() >= end_us_; }
  // The whole span it was set with.
  uint32_t span_ms() const { return span_ms_; }

 private:
  uint64_t end_us_;  // 0 until the first wait
  uint32_t span_ms_;
};

}  // namespace tq37
