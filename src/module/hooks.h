// What the rest of the library needs of the host hooks: whether a trace file
// is open, and appending a line to it.
#pragma once

#include <cstdint>

namespace tq37 {

// Whether a trace file is open: a call builds its trace line only then.
bool TraceActive();
// Writes one whole trace line of length bytes, whose first kTraceTimeLength
// bytes receive the time stamp as the line is written: lines of concurrent
// calls never mix, and stand in the file in the order of their times. A line
// for a trace file that was closed meanwhile goes nowhere.
void AppendTraceLine(char* line, uint32_t length);

#if !defined(_WIN32)
// In a child after fork: the trace file's lock starts over unlocked.
void ResetTraceLockInChild();
#endif

}  // namespace tq37
