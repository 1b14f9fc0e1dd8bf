// The kinds of store the collector's cases run against: SQLite's file in the
// fleet's folder, and a database of the case's own on a PostgreSQL 15 that
// the test program starts at the first case that needs it and stops at its
// end (one server a program: ctest runs each suite's PostgreSQL cases in one).
#pragma once

#include <string>

#include "fleet.h"

namespace tq37test {

enum class StoreKind { kSqlite, kPostgresql };

// "sqlite", "postgresql": the last part of the cases' names.
std::string KindName(StoreKind kind);

// Gives the fleet a store of the kind, empty: "" when it has one, else why
// not (PostgreSQL cannot be had here).
std::string UseKind(Fleet& fleet, StoreKind kind);

}  // namespace tq37test
