/*
 * Maps the store's answer about a line's hold to a time to wait, and journals each change of that
 * answer. Wait asks the store, passes the answer to Tell, and returns nothing when the line may be
 * polled now. Tell compares the answer with state_, kept from the change before, so a hold that
 * merely continues is not repeated in the journal.
 */
#include "line_share.h"

namespace tq37collect {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds CallBound(const LineConfig& line) {
  // The doubling is done in 64 bits. A time-out of 3000 ms gives 2 * 3000 + 1000 = 7000 ms.
  return milliseconds(2 * int64_t{line.timeout_ms} + 1000);
}

LineShare::LineShare(Store& store, const LineConfig& line, Journal& journal, bool keeps_clocks)
    : store_(store.ForLine(LineKey(line.device), CallBound(line))),
      line_(line),
      journal_(journal),
      keeps_clocks_(keeps_clocks) {}

std::optional<Steady::time_point> LineShare::Wait() {
  const LineHold hold = store_->Hold();
  Tell(hold);
  const auto now = Steady::now();
  switch (hold.state) {
    case LineHold::State::kHeld:
      if (hold.next > now) return hold.next;
      return std::nullopt;
    case LineHold::State::kElsewhere:
      return now + line_.interval;
    case LineHold::State::kUnreachable:
      // The store's retry time may already be past; the 10 ms floor keeps the caller from asking
      // in a tight loop.
      return std::max(hold.next, now + milliseconds(10));
  }
  return std::nullopt;
}

namespace {

std::string Seconds(Steady::duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  // Tenths are cut, not rounded: 2370 ms gives 2 and 370 / 100 = 3, so "2.3 s".
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

// Says what changed: the line taken, held by another, or the store lost and
// found again.
void LineShare::Tell(const LineHold& hold) {
  const auto now = Steady::now();
  message_ = hold.message;
  // A store of one collector's own holds every line at once: nothing to say.
  const bool first_wait = !told_ && hold.state == LineHold::State::kHeld && hold.next > now;
  if (hold.state == state_ && !first_wait) return;
  const LineHold::State was = state_;
  // Measured before since_ is overwritten below, so it is the length of the state that just ended.
  const std::string lasted = Seconds(now - since_);
  state_ = hold.state;
  since_ = now;
  told_ = true;
  std::string kind, text;
  switch (hold.state) {
    case LineHold::State::kHeld:
      kind = was == LineHold::State::kUnreachable ? "store answers" : "line taken";
      if (was == LineHold::State::kUnreachable) {
        text = "the store answers again after " + lasted + "; ";
      }
      text += "this collector holds the line";
      if (hold.next > now) {
        text += "; its first call waits " + Seconds(hold.next - now) +
                " for whoever held it before to have stopped";
      }
      break;
    case LineHold::State::kElsewhere:
      kind = "line elsewhere";
      text = hold.message + "; not polled here, asked again at each interval";
      break;
    case LineHold::State::kUnreachable:
      kind = "store unreachable";
      text = hold.message + "; no record is read or cleared until it answers" +
             (keeps_clocks_ ? ", clocks are kept (clock.keep_without_store)" : "");
      break;
  }
  journal_.Say(Event{"", "", std::nullopt, kind, line_.name + ": " + text});
}

}  // namespace tq37collect
