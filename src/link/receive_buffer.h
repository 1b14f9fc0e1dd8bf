// ReceiveBuffer: bytes that a kind of link took off its line and no read has
// served yet. A read takes all that has arrived, up to a whole reply frame,
// so that a body that came with its header needs no read of its own.
#pragma once

#include <cstdint>
#include <cstring>

#include "link/frame_exchange.h"

namespace tq37 {

class ReceiveBuffer {
 public:
  static constexpr uint32_t kCapacity = FRAME_HEADER_SIZE + REPLY_CAPACITY;

  // Moves up to count bytes into out; returns how many.
  uint32_t Take(uint8_t* out, uint32_t count) {
    if (count > count_) count = count_;
    std::memcpy(out, bytes_ + start_, count);
    start_ += count;
    count_ -= count;
    return count;
  }
  // Where the next bytes off the line go, once every byte was served.
  uint8_t* Space() {
    start_ = 0;
    count_ = 0;
    return bytes_;
  }
  // The bytes that arrived into Space, served from its start.
  void Filled(uint32_t count) {
    start_ = 0;
    count_ = count;
  }
  void Clear() { count_ = 0; }
  // The bytes not served yet.
  const uint8_t* Unserved() const { return bytes_ + start_; }
  uint32_t count() const { return count_; }

 private:
  uint8_t bytes_[kCapacity];
  uint32_t start_ = 0;
  uint32_t count_ = 0;
};

}  // namespace tq37
