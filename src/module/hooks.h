// What the rest of the library needs of the host hooks: whether a trace file
// is open, and appending a line to it.
#pragma once

#include <cstdint>

namespace tq37 {

// Whether a trace file is open: a call builds its trace line only then.
bool TraceActive();
// Writes one whole trace line; lines of concurrent calls never mix. A line
// for a trace file that was closed meanwhile goes nowhere.
void AppendTrace(const char* text, uint32_t length);

#if !defined(_WIN32)
// In a child after fork: the trace file's lock starts over unlocked.
void ResetTraceLockInChild();
#endif

}  // namespace tq37
