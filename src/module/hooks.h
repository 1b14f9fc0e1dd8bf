// The host hooks as the module's own files see them: the trace sink that the
// call frame writes to (base/trace_sink.h) and the fork handler's reset.
#pragma once

#include "base/trace_sink.h"

namespace tq37 {

#if !defined(_WIN32)
// In a child after fork: the trace file's lock starts over unlocked.
void ResetTraceLockInChild();
#endif

}  // namespace tq37
