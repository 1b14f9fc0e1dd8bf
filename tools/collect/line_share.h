// A line's share of a store that several collectors may use: whether this
// collector may poll the line now, what it says when that changes, and the
// fence that lets a call out only while the line is held. A store that one
// collector has to itself holds every line, and none of this shows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "config.h"
#include "harvest.h"
#include "store.h"

namespace tq37collect {

// The longest one call on the line takes: its reply's time-out, twice for
// the request and the link's own steps, and a second more.
std::chrono::milliseconds CallBound(const LineConfig& line);

class LineShare {
 public:
  LineShare(Store& store, const LineConfig& line, Journal& journal, bool keeps_clocks);

  // Asked before each harvest and scan: nothing when the line may be polled
  // now, else when to ask again. It takes the line when it is free, and
  // confirms the hold when it has it.
  std::optional<std::chrono::steady_clock::time_point> Wait();
  LineHold::State state() const { return state_; }
  const std::string& message() const { return message_; }

  // What the harvest writes through: the session that holds the line.
  LineStore& store() { return *store_; }
  // Whether a call may go out now; always, while clocks are kept without
  // the store.
  bool MayCall() { return unfenced_ || store_->MayCall(); }
  // Clocks are kept while the store cannot be reached: calls go out unfenced.
  void Unfence(bool unfenced) { unfenced_ = unfenced; }

 private:
  void Tell(const LineHold& hold);

  std::unique_ptr<LineStore> store_;
  const LineConfig& line_;
  Journal& journal_;
  const bool keeps_clocks_;
  LineHold::State state_ = LineHold::State::kHeld;
  bool told_ = false;  // something was said of the line's hold
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::string message_;
  bool unfenced_ = false;
};

}  // namespace tq37collect
