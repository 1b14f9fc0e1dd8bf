// The library's trace of each call, taken for tq37 itself (it tells what
// arrived, which the result codes of some exports do not) and passed on to
// where the user asked: a file, emptied or appended to, or standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "results.h"

namespace tq37cli {

class Tracer {
 public:
  Tracer();
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Where the trace lines go: "" nowhere, "-" standard error, else the file
  // (emptied first unless append). False when the file cannot be opened.
  bool SetDestination(const std::string& destination, bool append);

  // Runs one call of the library with the trace on; the call's trace line,
  // when the library wrote one.
  std::optional<TraceLine> Around(const std::function<int32_t()>& call, int32_t& result);

 private:
  std::string own_path_;  // the library writes here, one call at a time
  std::FILE* destination_ = nullptr;
  bool close_destination_ = false;
};

}  // namespace tq37cli
