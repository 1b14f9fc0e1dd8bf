#include "collector.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "exports.h"
#include "harvest.h"
#include "line_share.h"
#include "ports.h"
#include "remote.h"
#include "service.h"

namespace tq37collect {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The calls of one line: each with the library's record, and stopped
// between two calls once a stop signal came. A call goes out only while the
// line is held (share): once it is not, the calls in progress stop.
class CollectLine : public tq37ops::Line {
 public:
  CollectLine(int32_t port, std::function<bool()> stopped, LineShare& share, RunHooks& hooks)
      : Line(port), stopped_(std::move(stopped)), share_(share), hooks_(hooks) {}
  void Run(LibraryCall& c, const std::function<int32_t()>& call) override {
    if (!share_.MayCall()) {
      lost_ = true;
      c.result = c.style() == tq37tools::Style::kValue ? -1 : RC_PORT;
      c.record.reset();
      return;
    }
    CallAndRecord(c, call);
    hooks_.Called(static_cast<size_t>(port()), c);
  }
  bool Stopped() const override {
    if (stopped_()) return true;
    lost_ = lost_ || !share_.MayCall();
    return lost_;
  }
  // Whether the hold was lost since Begin.
  void Begin() { lost_ = false; }
  bool Lost() const { return lost_; }

 private:
  std::function<bool()> stopped_;
  LineShare& share_;
  RunHooks& hooks_;
  mutable bool lost_ = false;
};

RunHooks no_hooks;

std::string UtcIn(milliseconds from_now) {
  return UtcText(std::chrono::system_clock::now() + from_now);
}

// A device the worker asks: its number on the line and when it is due.
struct Slot {
  uint16_t address = 0;
  Steady::time_point due{};
  uint32_t failures = 0;
  Outcome last = Outcome::kHarvested;
  bool met = false;             // it answered since the collector started
  double widest_window_ms = 0;  // the widest read-to-clear window said so far
};

class Worker {
 public:
  Worker(const CollectorRun& run, const LineConfig& line, int32_t port, Identities& identities,
         Journal& journal, StepHook& hook)
      : run_(run),
        config_(line),
        hooks_(run.hooks ? *run.hooks : no_hooks),
        share_(run.store, line, journal, run.config.clock.keep_without_store),
        line_(port, run.stopped, share_, hooks_),
        port_(port),
        identities_(identities),
        journal_(journal),
        hook_(hook) {
    for (uint16_t address : line.addresses) slots_.push_back(Slot{address, Steady::now()});
  }

  // One round: every device once. True when every one was harvested.
  bool Round() {
    while (const auto wait = share_.Wait()) {
      if (share_.state() != LineHold::State::kHeld) {
        std::cout << config_.name + ": not polled: " + share_.message() + "\n" << std::flush;
        return false;
      }
      if (!SleepUntil(*wait)) return false;
    }
    if (config_.scan && !Scan()) return false;
    bool all = true;
    for (Slot& slot : slots_) {
      if (run_.stopped()) return false;
      const HarvestResult r = HarvestSlot(slot);
      all = all && r.outcome == Outcome::kHarvested;
      std::cout << Summary(slot, r) + "\n" << std::flush;
      if (r.outcome == Outcome::kPort) {
        // The line cannot be opened: its other devices are not asked.
        for (Slot& other : slots_) {
          if (&other != &slot)
            std::cout << PlaceText(PlaceOf(other)) + ": not asked: the line failed\n";
        }
        return false;
      }
    }
    return all;
  }

  void Forever() {
    auto next_scan = Steady::now();
    while (!run_.stopped()) {
      Slot* slot = nullptr;
      for (Slot& s : slots_) {
        if (!slot || s.due < slot->due) slot = &s;
      }
      auto wake = slot ? slot->due : Steady::now() + config_.interval;
      if (config_.scan) wake = std::min(wake, next_scan);
      if (wake - Steady::now() > std::chrono::seconds(config_.keep_seconds.value_or(0))) LetGo();
      if (!SleepUntil(wake)) break;
      const auto wait = share_.Wait();
      hooks_.Held(Index(), share_.state() == LineHold::State::kHeld, share_.message());
      if (wait) {
        LetGo();
        Forsake();
        // Not this collector's to poll now: asked again then.
        if (!KeepsClocks()) {
          for (Slot& s : slots_) s.due = std::max(s.due, *wait);
          next_scan = std::max(next_scan, *wait);
        } else if (slot && Steady::now() >= slot->due) {
          KeepClock(*slot);
        }
        continue;
      }
      if (config_.scan && Steady::now() >= next_scan) {
        next_scan = Steady::now() + (Scan() ? config_.scan->every : LinePause());
        continue;
      }
      if (!slot) continue;
      HarvestSlot(*slot);
    }
  }

 private:
  Place PlaceOf(const Slot& slot) const { return Place{config_.name, slot.address}; }

  milliseconds LinePause() const {
    return Pause(config_.interval, line_failures_, run_.config.backoff_ceiling);
  }

  // A server's connection kept between calls is let go while the worker
  // waits longer than it is kept, and while the line is not this
  // collector's: a server takes one client at a time. The next call
  // connects again.
  void LetGo() {
    if (!connected_) return;
    const auto keep = static_cast<int32_t>(config_.keep_seconds.value_or(0));
    if (keep > 0) {
      TQ37_SetPortKeep(port_, 0);
      TQ37_SetPortKeep(port_, keep);
    }
    connected_ = false;
  }

  // What answers on a line another collector may hold now is the store's
  // to say, not this collector's memory of it.
  void Forsake() {
    if (share_.state() != LineHold::State::kHeld) identities_.Leave(config_.name);
  }

  size_t Index() const { return static_cast<size_t>(line_.port()); }

  // Work for the line from elsewhere may go out meanwhile, while the line
  // is this collector's; with the run's hooks it may have connected, and
  // the connection is taken as made.
  bool SleepUntil(Steady::time_point when) {
    const bool woke = hooks_.Wait(Index(), when, run_.stopped, [this] { return share_.MayCall(); });
    connected_ = connected_ || run_.hooks != nullptr;
    return woke;
  }

  // The line's devices from a scan of its range: devices found keep their
  // state, devices gone are dropped.
  bool Scan() {
    connected_ = true;
    tq37ops::ScanRequest request;
    request.from = config_.scan->from;
    request.to = config_.scan->to;
    request.timeout_ms = config_.scan->timeout_ms;
    const tq37ops::ScanResult result = tq37ops::Scan(line_, request, {});
    if (result.port_failure) {
      ++line_failures_;
      journal_.Say(
          Event{"", "", std::nullopt, "scan failed",
                config_.name + ": " + tq37ops::DescribeFailure(*result.port_failure).message});
      return false;
    }
    if (result.stopped) return false;
    line_failures_ = 0;
    std::vector<Slot> found;
    for (uint32_t address : result.found) {
      auto kept = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& s) { return s.address == address; });
      found.push_back(kept != slots_.end() ? *kept
                                           : Slot{static_cast<uint16_t>(address), Steady::now()});
    }
    for (const Slot& s : slots_) {
      if (std::none_of(found.begin(), found.end(),
                       [&](const Slot& f) { return f.address == s.address; })) {
        identities_.Forget(PlaceOf(s));
      }
    }
    slots_ = std::move(found);
    std::string list;
    for (const Slot& s : slots_) list += (list.empty() ? "" : ", ") + std::to_string(s.address);
    journal_.Say(Event{"", "", std::nullopt, "scanned",
                       config_.name + ": addresses " + std::to_string(request.from) + " to " +
                           std::to_string(request.to) + ": " +
                           (list.empty() ? "none answered" : list)});
    return true;
  }

  // Whether clocks are kept now, the store being out of reach.
  bool KeepsClocks() const {
    return run_.config.clock.keep_without_store && share_.state() == LineHold::State::kUnreachable;
  }

  void KeepClock(Slot& slot) {
    connected_ = true;
    share_.Unfence(true);
    tq37collect::KeepClock(Harvester{line_, PlaceOf(slot), share_.store(), identities_, journal_,
                                     hook_, run_.config.clock, config_.interval});
    share_.Unfence(false);
    slot.due = Steady::now() + config_.interval;
  }

  HarvestResult HarvestSlot(Slot& slot) {
    const Place place = PlaceOf(slot);
    line_.Begin();
    connected_ = true;
    const auto start = Steady::now();
    HarvestResult r = Harvest(Harvester{line_, place, share_.store(), identities_, journal_, hook_,
                                        run_.config.clock, config_.interval});
    const auto took = Steady::now() - start;
    if (line_.Lost() && !run_.stopped()) {
      // The line is not this collector's any more: no device is to blame.
      LetGo();
      Forsake();
      r.outcome = Outcome::kStopped;
      r.message = "the line's hold was lost during the harvest";
      return r;
    }
    Schedule(slot, r);
    Tell(slot, r, took);
    return r;
  }

  void Schedule(Slot& slot, const HarvestResult& r) {
    const auto now = Steady::now();
    milliseconds pause = config_.interval;
    switch (r.outcome) {
      case Outcome::kHarvested:
        slot.failures = 0;
        line_failures_ = 0;
        pause = r.full ? config_.full_interval : config_.interval;
        break;
      case Outcome::kNoReply:
      case Outcome::kWrongReply:
        line_failures_ = 0;
        pause = Pause(config_.interval, ++slot.failures, run_.config.backoff_ceiling);
        break;
      case Outcome::kPort:
        ++line_failures_;
        pause = LinePause();
        for (Slot& other : slots_) other.due = std::max(other.due, now + pause);
        break;
      case Outcome::kStore:
        // Tried again after a growing pause: the records stay on the device.
        pause = Pause(config_.interval, ++slot.failures, run_.config.backoff_ceiling);
        break;
      case Outcome::kConflict:
      case Outcome::kMoved:
      case Outcome::kStopped:
        break;
    }
    // Due at the interval after it was due, never before now: a late
    // harvest does not bring on a burst of them.
    slot.due = std::max(now, slot.due + pause);
    if (r.outcome != Outcome::kHarvested) slot.due = now + pause;
    retry_in_ = r.outcome == Outcome::kHarvested ? milliseconds(0) : pause;
  }

  // Notes the attempt in the store, and says when a device stops or starts
  // answering, or falls into or out of a conflict.
  void Tell(Slot& slot, const HarvestResult& r, Steady::duration took) {
    if (r.outcome == Outcome::kStopped) return;
    const Place place = PlaceOf(slot);
    Attempt a;
    a.place = place;
    a.device = r.device;
    a.at = UtcNow();
    a.harvested = r.outcome == Outcome::kHarvested;
    a.outcome = r.full && a.harvested ? "full" : OutcomeName(r.outcome);
    a.message = r.message;
    a.failures = r.outcome == Outcome::kPort ? line_failures_ : slot.failures;
    if (retry_in_.count() > 0 && r.outcome != Outcome::kConflict && r.outcome != Outcome::kStore) {
      a.retry_at = UtcIn(retry_in_);
    }
    a.conflict = r.conflict;
    a.drift_seconds = r.drift_seconds;
    a.window_ms = r.window_ms;
    try {
      share_.store().Note(a);
    } catch (const StoreError& e) {
      LogLine(Priority::kError, a.at,
              PlaceText(place) + ": the store did not take the attempt: " + e.what());
    }
    if (r.outcome != slot.last) {
      if (r.outcome == Outcome::kHarvested) {
        if (slot.met || slot.last != Outcome::kHarvested) {
          journal_.Say(Event{"", r.device.value_or(""), place, "answers", "harvested again"});
        }
      } else if (r.outcome != Outcome::kStore) {
        journal_.Say(
            Event{"", r.device.value_or(""), place, OutcomeName(r.outcome),
                  r.message + (a.retry_at.empty() ? "" : "; tried again at " + a.retry_at)});
      }
    }
    // The read-to-clear window: said when it is the widest of the device so far.
    if (r.window_ms && *r.window_ms > slot.widest_window_ms) {
      slot.widest_window_ms = *r.window_ms;
      char text[32];
      std::snprintf(text, sizeof text, "%.1f ms", *r.window_ms);
      journal_.Say(Event{"", r.device.value_or(""), place, "window",
                         std::string("read-to-clear window ") + text +
                             ", the widest so far: a record the device makes within it is lost"
                             " by its own clear"});
    }
    slot.last = r.outcome;
    slot.met = slot.met || r.outcome == Outcome::kHarvested;
    hooks_.Attempted(static_cast<size_t>(line_.port()), a, r, took);
  }

  std::string Summary(const Slot& slot, const HarvestResult& r) const {
    std::string text =
        PlaceText(PlaceOf(slot)) + (r.device ? " " + *r.device : "") + ": " +
        (r.full && r.outcome == Outcome::kHarvested ? "full" : OutcomeName(r.outcome));
    if (r.outcome == Outcome::kHarvested) {
      text += ", " + std::to_string(r.stored) + " records stored";
      if (r.cleared && r.window_ms) {
        char window[48];
        std::snprintf(window, sizeof window, ", cleared (read-to-clear window %.1f ms)",
                      *r.window_ms);
        text += window;
      }
    }
    if (!r.message.empty()) text += ": " + r.message;
    return text;
  }

  const CollectorRun& run_;
  const LineConfig& config_;
  RunHooks& hooks_;
  LineShare share_;
  CollectLine line_;
  const int32_t port_;
  bool connected_ = false;  // a call went out since the connection was last let go
  Identities& identities_;
  Journal& journal_;
  StepHook& hook_;
  std::vector<Slot> slots_;
  uint32_t line_failures_ = 0;
  milliseconds retry_in_{0};
};

}  // namespace

void RunHooks::Called(size_t, const LibraryCall&) {}

void RunHooks::Attempted(size_t, const Attempt&, const HarvestResult&, Steady::duration) {}

void RunHooks::Held(size_t, bool, const std::string&) {}

bool RunHooks::Wait(size_t, Steady::time_point when, const std::function<bool()>& stopped,
                    const std::function<bool()>&) {
  while (!stopped()) {
    const auto now = Steady::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(std::min<Steady::duration>(when - now, milliseconds(50)));
  }
  return false;
}

std::string PrepareLines(Config& config) {
  for (size_t i = 0; i < config.lines.size(); ++i) {
    LineConfig& line = config.lines[i];
    const std::string where = config.file + ": line " + line.name + ": ";
    if (const auto console = tq37ops::ConsoleOf(line.device)) {
      return where + line.device + " is the system console (" + *console +
             "), which tq37 never opens: tq37 ports shows the adapters";
    }
    std::string unresolved;
    const std::string device = tq37ops::ResolveDeviceHost(line.device, &unresolved);
    if (!unresolved.empty()) return where + unresolved;
    const auto port = static_cast<int32_t>(i);
    if (TQ37_SetPortDevice(port, device.c_str()) != RC_OK) {
      return where + "the device's text is longer than " + std::to_string(TQ37_DEVICE_MAX) +
             " characters";
    }
    TQ37_SetPortTimeout(port, static_cast<int32_t>(line.timeout_ms));
    if (!line.keep_seconds) {
      line.keep_seconds = static_cast<uint32_t>(std::max(0, tq37ops::KeepOfUrl(device)));
    }
    // Once set, the library takes this and not the URL's.
    TQ37_SetPortKeep(port, static_cast<int32_t>(*line.keep_seconds));
  }
  return "";
}

// The records a reply can carry within a line's time-out at 19200 baud: the
// reply's body is read within one time-out.
uint32_t RecordsWithin(uint32_t timeout_ms) {
  const uint64_t bytes =
      uint64_t{timeout_ms} * tq37tools::kLineBaud / (tq37tools::kBitsPerByte * 1000);
  return bytes < 1 ? 0
                   : static_cast<uint32_t>(std::min<uint64_t>(kRecordsPerReply, (bytes - 1) / 4));
}

int Collect(const CollectorRun& run) {
  StepHook hook;
  Identities identities;
  Journal journal(run.store);
  for (const LineConfig& line : run.config.lines) {
    const uint32_t within = RecordsWithin(line.timeout_ms);
    if (within < kRecordsPerReply) {
      journal.Say(Event{"", "", std::nullopt, "time-out short",
                        line.name + ": within timeout_ms = " + std::to_string(line.timeout_ms) +
                            " a reply at 19200 baud carries " + std::to_string(within) +
                            " records: a device holding more is cut short; 300 reads a full"
                            " reply"});
    }
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t i = 0; i < run.config.lines.size(); ++i) {
    workers.push_back(std::make_unique<Worker>(run, run.config.lines[i], static_cast<int32_t>(i),
                                               identities, journal, hook));
  }
  std::vector<char> harvested(workers.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      if (run.once) {
        harvested[i] = workers[i]->Round() ? 1 : 0;
      } else {
        workers[i]->Forever();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (!run.once) return 0;
  return std::all_of(harvested.begin(), harvested.end(), [](char h) { return h != 0; })
             ? 0
             : kNotAllHarvested;
}

}  // namespace tq37collect
