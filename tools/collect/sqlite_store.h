// The SQLite kind of store: one file, in WAL mode with synchronous = FULL,
// so that a commit has reached the disk before the clear that relies on it.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace tq37collect {

// Opens (and makes, or migrates) the store at path; StoreError when it cannot.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path);

}  // namespace tq37collect
