// The platform side of the trace file: create, append, close, and the time
// stamp of a trace line. One implementation file per platform.
#pragma once

#include <cstdint>

#include "base/trace_sink.h"

namespace tq37 {

#if defined(_WIN32)
using TraceHandle = void*;  // a Windows file HANDLE
#else
using TraceHandle = intptr_t;  // a file descriptor
#endif

// Creates the file at path, or empties an existing one, for exclusive use
// (no other opener may share it). On POSIX only a plain file of the caller's
// own, which gets mode 0600 before it is emptied; anything else is left as it
// was. Returns false when it cannot be created.
bool CreateTraceFile(const char* path, TraceHandle* handle);

// Appends length bytes. Failures are ignored: tracing never changes a result.
// On POSIX a line that would pass the process's file-size limit is left out.
void AppendTraceFile(TraceHandle handle, const char* text, uint32_t length);

// Closes the handle. True when it was closed. On POSIX the file's lock is
// not released explicitly: it goes with the last descriptor of the open, so
// a forked child that closes its copy never releases it for its parent.
bool CloseTraceFile(TraceHandle handle);

// False in a child process that inherited the trace file across fork(): the
// child does not write into its parent's file. Always true on Windows.
bool TraceFileIsOwn();

// Writes the local time into the kTraceTimeLength bytes at out, without a
// terminator. Called under the trace file's lock only: on POSIX it keeps the
// date and time of the last second it formatted, and converts the clock to
// local time only when the second has changed.
void FormatTraceTime(char* out);

}  // namespace tq37
