// The four host hooks and the values they keep.
//
// The trace file is shared by every call of the process, so one lock guards
// it: a trace line is written whole under it, and KX_DebugStart and
// KX_DebugEnd swap or close the file under it, never while a line is being
// written to it. The other values are single words, stored atomically.
#include "module/hooks.h"

#include <tq37.h>

#include <atomic>

#include "base/lock.h"
#include "module/trace_file.h"

namespace tq37 {
namespace {

struct HookValues {
  Lock trace_lock;
  // Under trace_lock.
  TraceHandle trace_file = 0;
  bool trace_open = false;
  int32_t trace_enabled = 0;
  // Set under trace_lock, read without it: whether a call builds a trace line
  // at all. The line then goes to the file only if it is still open.
  std::atomic<bool> tracing{false};
  std::atomic<void*> parent_window{nullptr};
  std::atomic<int32_t> stop_requested{0};

  // A trace file the host left open is closed when the library unloads.
  ~HookValues() {
    if (trace_open) CloseTraceFile(trace_file);
  }
};

HookValues hooks;

}  // namespace

// A child that inherited an open trace file across fork() shares its
// position with the parent: it writes nothing into it.
bool TraceActive() { return hooks.tracing.load(std::memory_order_relaxed) && TraceFileIsOwn(); }

void AppendTraceLine(char* line, uint32_t length) {
  LockHold hold(hooks.trace_lock);
  if (hooks.trace_open && TraceFileIsOwn()) {
    FormatTraceTime(line);
    AppendTraceFile(hooks.trace_file, line, length);
  }
}

#if !defined(_WIN32)
void ResetTraceLockInChild() { hooks.trace_lock.ResetInChild(); }
#endif

}  // namespace tq37

using namespace tq37;

uint8_t TQ37_CALL KX_DebugStart(const char* path) {
  // Opening and closing the file are cancellation points, under the lock.
  NoCancellation no_cancellation;
  LockHold hold(hooks.trace_lock);
  // One trace file at a time: the one still open is closed first.
  if (hooks.trace_open) CloseTraceFile(hooks.trace_file);
  hooks.trace_open = false;
  hooks.tracing.store(false, std::memory_order_relaxed);
  TraceHandle handle = 0;
  if (path == nullptr || !CreateTraceFile(path, &handle)) return 0;
  hooks.trace_file = handle;
  hooks.trace_open = true;
  hooks.trace_enabled = 1;
  hooks.tracing.store(true, std::memory_order_relaxed);
  return 1;
}

int32_t TQ37_CALL KX_DebugEnd(void) {
  NoCancellation no_cancellation;
  LockHold hold(hooks.trace_lock);
  // Only a real handle is closed; with none there is nothing to report closed.
  int32_t closed = 0;
  if (hooks.trace_open) closed = CloseTraceFile(hooks.trace_file) ? 1 : 0;
  hooks.trace_file = 0;
  hooks.trace_open = false;
  hooks.trace_enabled = 0;
  hooks.tracing.store(false, std::memory_order_relaxed);
  return closed;
}

void* TQ37_CALL KX_SetParentHandle(void* handle) {
  hooks.parent_window.store(handle, std::memory_order_relaxed);
  return handle;
}

void TQ37_CALL KX_StopReadData(void) { hooks.stop_requested.store(1, std::memory_order_relaxed); }
