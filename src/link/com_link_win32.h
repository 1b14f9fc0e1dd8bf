// ComLink: a Win32 COM port, a thin layer over the kernel's file and
// comm-port calls. Every step is one platform call (the purge is two) and
// reports whether it succeeded; nothing is retried. A failed step's
// last-error code is noted for the trace line.
#pragma once

#include <windows.h>

#include "link/link.h"

namespace tq37 {

class ComLink final : public Link {
 public:
  // CreateFileA without sharing, GetCommState, the line format and binary
  // transparency (SetCommState), SetupComm 512/512, ClearCommError and
  // PurgeComm, SetCommTimeouts (total time-outs of timeout_ms), DTR then
  // RTS cleared (EscapeCommFunction).
  bool Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) override;
  // One WriteFile.
  bool Write(const uint8_t* frame, uint32_t count) override;
  // One ReadFile, bounded by the total time-out the open set, which is the
  // span the frame exchange gives each read; a deadline with another span
  // sets the time-outs to it first.
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) override;
  // Output that could not be sent is discarded first (PurgeComm), so that it
  // does not stay in the driver's queue past the call.
  void Close() override;

 private:
  bool NoteWriteFailure(int error);
  // NoteFailure with the call's last-error code, "error 87".
  bool NoteLastError(const char* step, const char* call);
  bool SetTimeouts(uint32_t read_ms, uint32_t write_ms);

  HANDLE handle_ = nullptr;
  uint32_t read_timeout_ms_ = 0;
  uint32_t write_timeout_ms_ = 0;
  bool output_stuck_ = false;
  DCB state_{};
};

}  // namespace tq37
