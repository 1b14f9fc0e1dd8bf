// The four host hooks and the values they keep.
#include "module/hooks.h"

#include <tq37.h>

#include "module/trace_file.h"

namespace tq37 {
namespace {

enum class TraceState : uint8_t { kNone, kOpen, kFailed };

struct HookValues {
  TraceHandle trace_file = 0;
  TraceState trace_state = TraceState::kNone;
  int32_t trace_enabled = 0;
  void* parent_window = nullptr;
  int32_t stop_requested = 0;

  // A trace file the host left open is closed when the library unloads.
  ~HookValues() {
    if (trace_state == TraceState::kOpen) CloseTraceFile(trace_file);
  }
};

HookValues hooks;

}  // namespace

// A child that inherited an open trace file across fork() shares its
// position with the parent: it writes nothing into it.
bool TraceActive() {
  return hooks.trace_enabled != 0 && hooks.trace_state == TraceState::kOpen && TraceFileIsOwn();
}

void AppendTrace(const char* text, uint32_t length) {
  if (hooks.trace_state == TraceState::kOpen && TraceFileIsOwn()) {
    AppendTraceFile(hooks.trace_file, text, length);
  }
}

}  // namespace tq37

using namespace tq37;

uint8_t TQ37_CALL KX_DebugStart(const char* path) {
  // One trace file at a time: the one still open is closed first.
  if (hooks.trace_state == TraceState::kOpen) CloseTraceFile(hooks.trace_file);
  hooks.trace_state = TraceState::kNone;
  TraceHandle handle = 0;
  if (path == nullptr || !CreateTraceFile(path, &handle)) {
    hooks.trace_state = TraceState::kFailed;
    return 0;
  }
  hooks.trace_file = handle;
  hooks.trace_state = TraceState::kOpen;
  hooks.trace_enabled = 1;
  return 1;
}

int32_t TQ37_CALL KX_DebugEnd(void) {
  // Only a real handle is closed; with none there is nothing to report closed.
  int32_t closed = 0;
  if (hooks.trace_state == TraceState::kOpen) closed = CloseTraceFile(hooks.trace_file) ? 1 : 0;
  hooks.trace_file = 0;
  hooks.trace_state = TraceState::kNone;
  hooks.trace_enabled = 0;
  return closed;
}

void* TQ37_CALL KX_SetParentHandle(void* handle) {
  hooks.parent_window = handle;
  return handle;
}

void TQ37_CALL KX_StopReadData(void) { hooks.stop_requested = 1; }
