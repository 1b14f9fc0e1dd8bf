// How the tq37 program calls the library: each command call's result and the
// library's own record of it (TQ37_LastCall), which says what happened, and
// its trace line where the user asked for one.
#pragma once

#include <tq37.h>

#include <cstdint>
#include <cstdio>
#include <functional>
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

  // Runs one command call of the library: its result and its record in c.
  int32_t Run(LibraryCall& c, const std::function<int32_t()>& call);

 private:
  std::FILE* lines_ = nullptr;  // where tq37 writes the lines itself
  bool close_lines_ = false;
  bool library_traces_ = false;  // KX_DebugStart took the file
};

// The call's line as the library's trace file has it, ending in a newline:
// the local time now, the port, the request address, the request's bytes and
// the reply's that arrived, or why the port could not be used; the result.
std::string TraceLineOf(const TQ37_CALL_RECORD& record);

}  // namespace tq37cli
