/*
 * Counts each request against its line's bound, then against the one all lines share; a Ticket
 * holds both places until it is destroyed.
 */
#include "line_queue.h"

namespace tq37serve {
namespace {

// Takes one of bound places of count; false when none is left.
bool TakePlace(std::atomic<size_t>& count, size_t bound) {
  size_t now = count.load();
  // A failed exchange reloads now, so the bound is checked again against the fresh count.
  do {
    if (now >= bound) return false;
  } while (!count.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

LineQueue::Ticket::~Ticket() {
  if (queue_ == nullptr) return;
  --queue_->in_use_;
  --queue_->all_.in_use_;
}

LineQueue::Ticket LineQueue::Enter() {
  if (!TakePlace(in_use_, per_line_)) {
    throw LineBusy("the line is busy: " + std::to_string(per_line_) +
                       " requests wait for it or use it already; try again shortly",
                   1);
  }
  if (!TakePlace(all_.in_use_, all_.total_)) {
    // No Ticket exists yet whose destructor would return this place.
    --in_use_;
    throw LineBusy("the lines are busy: " + std::to_string(all_.total_) +
                       " requests wait for them or use them already; try again shortly",
                   1);
  }
  return Ticket(this);
}

}  // namespace tq37serve
