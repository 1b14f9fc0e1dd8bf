// The trace lines of the tq37 program's calls where the user asked for them:
// the library's own trace file, or the same line written by tq37 from the
// library's record of each call (TQ37_LastCall).
#pragma once

#include <tq37.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "results.h"

namespace tq37cli {

class CallLog {
 public:
  CallLog() = default;
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Where the trace lines go: "" nowhere; "-" standard error; else the
  // file, which the library itself makes and writes (KX_DebugStart), or with
  // append the file to which tq37 adds each call's line. False when the file
  // cannot be made or opened.
  bool SetTrace(const std::string& destination, bool append);

  // The call's trace line, where tq37 writes the lines itself.
  void Write(const tq37ops::LibraryCall& c);

 private:
  std::FILE* lines_ = nullptr;  // where tq37 writes the lines itself
  bool close_lines_ = false;
  bool library_traces_ = false;  // KX_DebugStart took the file
};

}  // namespace tq37cli
