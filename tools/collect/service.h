// tq37 collect as a service of the system's service manager: its readiness,
// its reloads and its stop told on the socket that NOTIFY_SOCKET names (the
// protocol of sd_notify), SIGHUP as a reload of the configuration, and the
// log's lines with the journal's priority prefixes when standard error is
// the journal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "collect_command.h"
#include "config.h"
#include "store.h"

namespace tq37collect {

// The priorities of syslog, as sd-daemon's "<N>" prefixes write them.
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// The priority of a kind of event of the collector's log ("no reply",
// "clock set", ...): one table for every kind.
Priority PriorityOf(const std::string& kind);

// One line of the log on standard error. When standard error is the journal
// (JOURNAL_STREAM names it) the line starts with its priority and without
// the time, which the journal keeps itself; else with the time, at.
void LogLine(Priority priority, const std::string& at, const std::string& text);

// True when JOURNAL_STREAM names the descriptor's file (standard output or
// error is the journal).
bool IsJournal(int descriptor);

// Tells the service manager a state ("READY=1", "RELOADING=1",
// "STOPPING=1", "STATUS=..."): the service manager that started this process
// with NOTIFY_SOCKET set, else nobody. False when it was set and the state
// could not be sent.
bool Notify(const std::string& state);

// SIGHUP asks for a reload from now on, instead of a stop.
class ReloadSignal {
 public:
  static void Catch();
  // True once SIGHUP came since the last Take.
  static bool Asked();
  // Whether one came, and forgets it.
  static bool Take();
};

// The collector's run until stopped, as a service: the HTTP side that the
// command asks for, readiness told once the configuration is read and the
// store opened, SIGHUP's reload (the workers end their step in progress and
// begin again on the configuration read anew; one with a mistake is logged
// and the run goes on as it was), and its stop.
CollectResult RunService(const CollectCommand& command, Config config, std::unique_ptr<Store> store,
                         const std::function<bool()>& stopped);

}  // namespace tq37collect
