// The PostgreSQL kind of store: the tables and the view of SQLite's kind, in
// a database that several collectors share. One session a collector, through
// Debian's libpq; a line is polled by the collector whose session holds the
// line's advisory lock, and every write for the line goes on that session,
// so that the lock ends with the session: a collector that dies or is cut
// off loses its lines, and another takes them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store.h"

namespace tq37collect {

// How long a device call may go out after the store last answered this
// collector's session: past it, the session is asked again first.
inline constexpr std::chrono::milliseconds kLineLease{1000};

// The keep-alive of each session, on the collector's side and (set for the
// session) on the database's: a session whose peer went silent ends within
// kSilentPeerBound, and with it the locks it held.
struct KeepAlive {
  int idle_seconds = 5;         // keepalives_idle, tcp_keepalives_idle
  int interval_seconds = 1;     // keepalives_interval, tcp_keepalives_interval
  int count = 5;                // keepalives_count, tcp_keepalives_count
  int user_timeout_ms = 10000;  // tcp_user_timeout: data or probes unanswered that long end it
};
inline constexpr KeepAlive kKeepAlive{};
inline constexpr std::chrono::milliseconds kSilentPeerBound{kKeepAlive.user_timeout_ms +
                                                            kKeepAlive.interval_seconds * 1000};

// What a line just taken waits before its first call: the lease of whoever
// held it before, and one call of theirs that may still be under way.
inline std::chrono::milliseconds TakeOverWait(std::chrono::milliseconds call_bound) {
  return kLineLease + call_bound;
}

// Why target cannot name the store, or "": a connection string or URL that
// libpq cannot read, or one with a password (a password comes from
// ~/.pgpass or the environment, never from the configuration).
std::string PostgresTargetProblem(const std::string& target);

// Connects to target (a URL, a connection string, or "" for the PG*
// environment) and makes or migrates the tables, under a lock that other
// collectors starting at once wait for. StoreError when it cannot; a store
// that stops answering later is tried again as retry says.
std::unique_ptr<Store> OpenPostgresStore(const std::string& target, const StoreRetry& retry);

// SQLite's migration as PostgreSQL takes it: 64-bit integers, ids as
// identity columns, doubles, and "full" quoted (a reserved word there).
std::string PostgresMigration(const char* sqlite_sql);

}  // namespace tq37collect
