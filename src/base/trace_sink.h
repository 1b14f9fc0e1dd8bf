// Where a call's trace line goes: the trace file that the host hooks keep
// (module/hooks.cpp provides these). Declared here, in the leaf folder, so
// that the call frame asks for it without knowing the module, which nothing
// else includes.
#pragma once

#include <cstdint>

namespace tq37 {

// The local time as a trace line begins with it: "YYYY-MM-DD hh:mm:ss.mmm".
constexpr uint32_t kTraceTimeLength = 23;

// Whether a trace file is open: a call builds its trace line only then.
bool TraceActive();
// Writes one whole trace line of length bytes, whose first kTraceTimeLength
// bytes receive the time stamp as the line is written: lines of concurrent
// calls never mix, and stand in the file in the order of their times. A line
// for a trace file that was closed meanwhile goes nowhere.
void AppendTraceLine(char* line, uint32_t length);

}  // namespace tq37
