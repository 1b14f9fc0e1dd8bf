#include "harvest.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "results.h"
#include "service.h"

namespace tq37collect {

using tq37ops::exit_status::kNoReply;
using tq37ops::exit_status::kPort;

// ---- Identities -----------------------------------------------------------------

std::optional<Place> Identities::Claim(const Place& place, const std::string& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.insert(place.line);
  devices_[{place.line, place.address}] = device;
  for (const auto& [where, other] : devices_) {
    if (other == device && where != std::make_pair(place.line, place.address)) {
      return Place{where.first, where.second};
    }
  }
  return std::nullopt;
}

void Identities::Forget(const Place& place) {
  std::lock_guard<std::mutex> guard(mutex_);
  devices_.erase({place.line, place.address});
}

void Identities::Leave(const std::string& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.erase(line);
  std::erase_if(devices_, [&](const auto& entry) { return entry.first.first == line; });
}

std::set<std::string> Identities::Lines() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

// ---- Step hook ------------------------------------------------------------------

StepHook::StepHook() {
  const char* text = std::getenv("TQ37_COLLECT_HOOK");
  if (!text || !*text) return;
  const std::string setting = text;
  const size_t first = setting.find(':');
  if (first == std::string::npos) return;
  const size_t second = setting.find(':', first + 1);
  const std::string name =
      setting.substr(first + 1, second == std::string::npos ? second : second - first - 1);
  step_ = setting.substr(0, first);
  signal_ = name == "KILL" ? SIGKILL : name == "TERM" ? SIGTERM : 0;
  left_ = second == std::string::npos
              ? 1
              : static_cast<uint32_t>(std::strtoul(setting.c_str() + second + 1, nullptr, 10));
}

void StepHook::At(const char* step) {
  if (signal_ == 0 || step_ != step) return;
  uint32_t left = left_.load();
  while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) kill(getpid(), signal_);
}

// ---- Journal ----------------------------------------------------------------------

void Journal::Say(Event event) {
  if (event.at.empty()) event.at = UtcNow();
  std::lock_guard<std::mutex> guard(mutex_);
  LogLine(PriorityOf(event.kind), event.at,
          (event.place ? PlaceText(*event.place) + " " : "") +
              (event.device.empty() ? "" : event.device + " ") + event.kind + ": " + event.message);
  try {
    store_.Log(event);
  } catch (const StoreError& e) {
    LogLine(Priority::kError, event.at,
            std::string("the store did not take the event: ") + e.what());
  }
}

// ---- The harvest ------------------------------------------------------------------

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kHarvested:
      return "harvested";
    case Outcome::kNoReply:
      return "no reply";
    case Outcome::kWrongReply:
      return "wrong reply";
    case Outcome::kPort:
      return "port";
    case Outcome::kConflict:
      return "conflict";
    case Outcome::kMoved:
      return "moved";
    case Outcome::kStore:
      return "store";
    case Outcome::kStopped:
      return "stopped";
  }
  return "unknown";
}

namespace {

using Steady = std::chrono::steady_clock;

// One harvest in progress: what it learnt so far, and its steps.
class Run {
 public:
  explicit Run(const Harvester& h) : h_(h) {}

  HarvestResult Go() {
    if (!Identify() || !CheckClock()) return result_;
    if (!Records()) return result_;
    result_.outcome = Outcome::kHarvested;
    return result_;
  }

  HarvestResult ClockAlone() {
    if (!CheckClock()) return result_;
    result_.outcome = Outcome::kHarvested;
    result_.message = "the clock kept; no record read, the store cannot be reached";
    return result_;
  }

 private:
  // A failed call ends the harvest: what the library's record says of it.
  bool Failed(const LibraryCall& call) {
    const int status = tq37ops::ExitStatusOf(call);
    result_.outcome = status == kPort      ? Outcome::kPort
                      : status == kNoReply ? Outcome::kNoReply
                                           : Outcome::kWrongReply;
    result_.message = tq37ops::DescribeFailure(call).message;
    if (result_.outcome != Outcome::kWrongReply) h_.identities.Forget(h_.place);
    return false;
  }

  bool Stopped() {
    if (!h_.line.Stopped()) return false;
    result_.outcome = Outcome::kStopped;
    result_.message = "stopped between two steps";
    return true;
  }

  void Say(const std::string& kind, const std::string& message) {
    h_.journal.Say(Event{"", result_.device.value_or(""), h_.place, kind, message});
  }

  bool StoreFailed(const StoreError& e) {
    result_.outcome = Outcome::kStore;
    result_.message = std::string(e.what()) + ": nothing cleared, the records stay on the device";
    Say("store failed", result_.message);
    return false;
  }

  bool Identify() {
    if (Stopped()) return false;
    const tq37ops::TextReading ethernet = tq37ops::ReadEthernet(h_.line, h_.place.address);
    h_.hook.At("ethernet");
    if (!ethernet.call.ok()) return Failed(ethernet.call);
    result_.device = ethernet.text;
    std::optional<Place> other = h_.identities.Claim(h_.place, ethernet.text);
    try {
      // And at the places of other collectors that share the store.
      if (!other) {
        other =
            h_.store.NoteAnswer(ethernet.text, h_.place, h_.identities.Lines(), 2 * h_.interval);
      }
    } catch (const StoreError& e) {
      return StoreFailed(e);
    }
    if (other) {
      result_.outcome = Outcome::kConflict;
      result_.conflict = PlaceText(*other);
      result_.message = "Ethernet address " + ethernet.text + " answers here and at " +
                        PlaceText(*other) +
                        ": two devices with one address are not harvested, so that their records"
                        " never merge; give one of them another address (tq37 ethernet)";
      return false;
    }
    // Found by the store while the line carries the clock and the reading.
    history_later_ = h_.store.HistoryLater(ethernet.text);
    return true;
  }

  bool TakeHistory() {
    try {
      history_ = history_later_.get();
    } catch (const StoreError& e) {
      return StoreFailed(e);
    }
    return true;
  }

  // The device that answers at the place is still the one identified: a
  // device renumbered or swapped with another between the identity's
  // reading and a records reading would have its records taken for the
  // other's. False, with nothing stored, when another answers.
  bool Confirm() {
    if (Stopped()) return false;
    const tq37ops::TextReading ethernet = tq37ops::ReadEthernet(h_.line, h_.place.address);
    h_.hook.At("confirm");
    if (!ethernet.call.ok()) return Failed(ethernet.call);
    if (ethernet.text == result_.device) return true;
    h_.identities.Forget(h_.place);
    result_.outcome = Outcome::kMoved;
    result_.message = "the device here changed during the harvest (" + *result_.device +
                      " before, " + ethernet.text +
                      " after: renumbered or swapped); nothing stored, it is read again at its"
                      " next turn";
    result_.device = ethernet.text;
    Say("moved", result_.message);
    return false;
  }

  // The drift from the host's clock, in the devices' zone; a clock past the
  // drift allowed, or no date at all, is set at the turn of the second and
  // read back.
  bool CheckClock() {
    if (Stopped()) return false;
    tq37ops::TextReading clock = tq37ops::ReadClock(h_.line, h_.place.address);
    h_.hook.At("clock");
    if (!clock.call.ok()) return Failed(clock.call);
    auto drift = DriftOf(clock.text);
    const ClockVerdict verdict = JudgeClock(drift, h_.clock.max_drift_seconds);
    if (verdict != ClockVerdict::kInTime) {
      if (Stopped()) return false;
      const tq37ops::ClockSetting set = tq37ops::SetClockAtTurn(h_.line, h_.place.address);
      if (set.stopped) return !Stopped();
      if (!set.call.ok()) return Failed(set.call);
      clock = tq37ops::ReadClock(h_.line, h_.place.address);
      if (!clock.call.ok()) return Failed(clock.call);
      const auto after = DriftOf(clock.text);
      const std::string was =
          drift ? std::to_string(*drift) + " s off" : "no date (" + clock.text + ")";
      Say(verdict == ClockVerdict::kFarOff ? "clock far off" : "clock set",
          "the clock was " + was + "; set at the turn of the second, now " +
              (after ? std::to_string(*after) + " s off" : "still no date"));
      drift = after;
    }
    result_.drift_seconds = drift;
    return true;
  }

  std::optional<int64_t> DriftOf(const std::string& text) {
    const auto device = tq37ops::ClockSeconds(text);
    if (!device) return std::nullopt;
    return *device - static_cast<int64_t>(std::floor(tq37ops::HostClockSeconds()));
  }

  bool Read(tq37ops::RecordsReading& reading, const char* step) {
    if (Stopped()) return false;
    reading = tq37ops::ReadRecords(h_.line, h_.place.address);
    read_at_ = UtcNow();
    read_end_ = Steady::now();
    h_.hook.At(step);
    if (!reading.call.ok()) return Failed(reading.call);
    return true;
  }

  // Stores what a reading adds, and with intend the intent to clear what
  // is then stored; false when the store fails.
  bool Store(const Comparison& c, bool full, bool intend, bool release) {
    StartStore(c, full, intend, release);
    return FinishStore();
  }

  // The commit asked for, and taken by FinishStore: with an intent, the
  // store makes it durable while the checking read is on the line, which
  // needs nothing of it. Only the clear waits for it.
  void StartStore(const Comparison& c, bool full, bool intend, bool release) {
    Batch batch;
    batch.device = history_.device;
    batch.place = h_.place;
    batch.read_at = read_at_;
    batch.records = c.fresh;
    batch.verdict = c.verdict;
    batch.reset = c.reset;
    batch.full = full;
    batch.intend_clear = intend;
    batch.release = release;
    intent_.reset();
    committing_ = Changes(batch, history_);
    if (committing_) commit_later_ = h_.store.CommitLater(batch);
    intending_ = intend;
    stored_ = c.fresh.size();
    Apply(batch, history_);
  }

  // False when the store failed: then nothing is cleared.
  bool FinishStore() {
    try {
      if (committing_) intent_ = commit_later_.get();
    } catch (const StoreError& e) {
      return StoreFailed(e);
    }
    committing_ = false;
    h_.hook.At("commit");
    if (intending_) h_.hook.At("intent");
    result_.stored += stored_;
    return true;
  }

  // Whether the commit asked for is durable already.
  bool StoreDone() const {
    return !committing_ ||
           commit_later_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  void SayDecision(const Comparison& c, size_t read) {
    if (c.verdict == ClearVerdict::kActed) {
      Say("clear acted",
          "the last clear's outcome was not known; the device holds none of what was"
          " stored (" +
              std::to_string(read) + " records read, all new): it cleared");
    } else if (c.verdict == ClearVerdict::kNotActed) {
      Say("clear not acted", "the last clear's outcome was not known; the device still holds " +
                                 std::to_string(c.known) +
                                 " of the records stored: it did not clear");
    } else if (c.reset) {
      Say("cleared elsewhere",
          "the device holds none of the records stored since its last clear: it was cleared"
          " elsewhere, or more records came than one reply shows; all " +
              std::to_string(read) + " read are new");
    }
  }

  bool Records() {
    tq37ops::RecordsReading reading;
    if (!Read(reading, "read") || !Confirm() || !TakeHistory()) return false;
    const Comparison c =
        Compare(history_.since_clear, reading.records, history_.pending.has_value());
    SayDecision(c, reading.records.size());
    const bool release = history_.release_requested;
    result_.full = Full(reading.records);
    // A full reply is not cleared: the device may hold more than it shows.
    const bool intend = !reading.records.empty() && (!result_.full || release) && !Stopped();
    if (!intend) {
      if (!Store(c, result_.full && !release, false, release)) return false;
      return result_.outcome != Outcome::kStopped;
    }
    StartStore(c, false, true, release);
    return ClearStored(release);
  }

  // The checking read, while the intent (with what it clears) is being
  // committed; false when either failed. Nothing but the clear may follow
  // the checking read: when the commit was not durable by the read's end,
  // the device is read again once it is.
  bool CheckingRead(tq37ops::RecordsReading& reading) {
    const bool read = Read(reading, "check");
    const bool late = !StoreDone();
    if (!FinishStore()) return false;
    if (!read) {
      Withdraw(*intent_);
      return false;
    }
    if (late && !Read(reading, "check")) {
      Withdraw(*intent_);
      return false;
    }
    return true;
  }

  // The intent is committed with what it clears: a checking read, and the
  // clear at once when the device holds exactly what is stored.
  bool ClearStored(bool release) {
    for (int attempt = 0; attempt < kCheckingReads; ++attempt) {
      tq37ops::RecordsReading reading;
      if (!CheckingRead(reading)) return false;
      const int64_t intent = *intent_;
      const CheckVerdict verdict = Check(history_.since_clear, reading.records, release);
      if (verdict == CheckVerdict::kClear) return ClearNow(intent, release);
      Withdraw(intent);
      // A reading that differs from what is stored is this device's only if
      // this device still answers here.
      if (!Confirm()) return false;
      if (verdict == CheckVerdict::kNothingHeld) return true;
      if (verdict == CheckVerdict::kFull) {
        result_.full = true;
        return Store(Comparison{}, true, false, false);
      }
      // Records came meanwhile: stored first, with a new intent, and read again.
      const Comparison c = Compare(history_.since_clear, reading.records, false);
      SayDecision(c, reading.records.size());
      const bool full = Full(reading.records) && !release;
      const bool again = !full && attempt + 1 < kCheckingReads && !Stopped();
      if (again) {
        StartStore(c, full, true, release);
        continue;
      }
      if (!Store(c, full, false, release)) return false;
      if (full) {
        result_.full = true;
        return true;
      }
      break;
    }
    if (result_.outcome == Outcome::kStopped) return false;
    Say("not cleared", "records kept coming during " + std::to_string(kCheckingReads) +
                           " checking reads; all are stored, the clear waits for the next harvest");
    return true;
  }

  // No clear was sent for the intent.
  void Withdraw(int64_t intent) {
    try {
      h_.store.WithdrawClear(intent);
    } catch (const StoreError& e) {
      // The intent stays pending: the next reading decides it (not acted).
      Say("store failed", std::string(e.what()) +
                              ": the intent to clear stays, the next harvest"
                              " decides it");
    }
  }

  bool ClearNow(int64_t intent, bool release) {
    const LibraryCall clear = tq37ops::ClearRecords(h_.line, h_.place.address, true);
    const double window_ms =
        std::chrono::duration<double, std::milli>(Steady::now() - read_end_).count();
    h_.hook.At("clear");
    if (!clear.ok()) {
      // Every record is stored: the harvest went through, whatever the clear did.
      result_.message = "the clear's acknowledgement did not come (" +
                        tq37ops::DescribeFailure(clear).message +
                        "): the device may have cleared; the next reading decides";
      Say("clear unknown", result_.message);
      return true;
    }
    // A clear carries nothing but an address: had another device taken this
    // one's address since the checking read, the clear reached that one. It
    // is known done only when this device still answers here; otherwise the
    // next reading decides, as after a lost acknowledgement.
    const tq37ops::TextReading after = tq37ops::ReadEthernet(h_.line, h_.place.address);
    h_.hook.At("confirm");
    if (!after.call.ok() || after.text != *result_.device) {
      if (after.call.ok()) h_.identities.Forget(h_.place);
      result_.message =
          after.call.ok()
              ? "another device (" + after.text +
                    ") answers here after the clear, which may have reached it; the next"
                    " reading decides"
              : "the device did not say its Ethernet address after the clear (" +
                    tq37ops::DescribeFailure(after.call).message + "); the next reading decides";
      Say("clear unknown", result_.message);
      return true;
    }
    try {
      h_.store.ClearDone(intent, window_ms);
    } catch (const StoreError& e) {
      return StoreFailed(e);
    }
    h_.hook.At("cleared");
    result_.cleared = true;
    result_.window_ms = window_ms;
    if (release) {
      Say("released",
          "the full device was cleared as asked (tq37 collect release): records it held"
          " beyond the 127 a reply shows are lost");
    }
    return true;
  }

  const Harvester& h_;
  HarvestResult result_;
  std::future<DeviceHistory> history_later_;
  DeviceHistory history_;  // as the store holds it once the commit asked for is done
  std::string read_at_;
  Steady::time_point read_end_;
  std::future<std::optional<int64_t>> commit_later_;
  bool committing_ = false;        // a commit was asked for and not taken yet
  bool intending_ = false;         // with an intent
  size_t stored_ = 0;              // new records in it
  std::optional<int64_t> intent_;  // the clear intended by the last commit
};

}  // namespace

HarvestResult Harvest(const Harvester& h) { return Run(h).Go(); }

HarvestResult KeepClock(const Harvester& h) { return Run(h).ClockAlone(); }

}  // namespace tq37collect
