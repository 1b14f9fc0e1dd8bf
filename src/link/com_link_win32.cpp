// ComLink: a Win32 COM port. It decides nothing, with one exception: a modem
// line that the port does not have (ERROR_NOT_SUPPORTED) counts as cleared,
// as on POSIX.
#include "link/com_link_win32.h"

#include "base/decimal_text.h"

namespace tq37 {
namespace {

// A port without modem lines (a pseudo-terminal behind Wine, some virtual
// ports) answers ERROR_NOT_SUPPORTED: a line it does not have counts as
// driven, as on POSIX, so such a port can still be used.
bool DriveModemLine(HANDLE handle, DWORD function) {
  if (EscapeCommFunction(handle, function) != FALSE) return true;
  return GetLastError() == ERROR_NOT_SUPPORTED;
}

}  // namespace

// "error <n>" for the thread's last-error code, without allocating: what a
// trace line says after the failed call.
bool ComLink::NoteLastError(const char* step, const char* call) {
  const DWORD error = GetLastError();
  char text[24];
  PutNumbered(text, "error ", error);
  // A port that another program holds open refuses the open so.
  const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  return NoteFailure(step, busy ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, call,
                     static_cast<int>(error), text);
}

bool ComLink::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  COMMTIMEOUTS timeouts{};
  if (read_ms == 0) {
    // A total of 0 would mean no time-out at all: return at once instead,
    // with what has arrived.
    timeouts.ReadIntervalTimeout = MAXDWORD;
  } else {
    timeouts.ReadTotalTimeoutConstant = read_ms;
  }
  timeouts.WriteTotalTimeoutConstant = write_ms;
  if (SetCommTimeouts(handle_, &timeouts) == FALSE) return false;
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  return true;
}

bool ComLink::Open(const LinkTarget& target, uint32_t timeout_ms, Deadline&) {
  HANDLE handle = CreateFileA(target.device, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return NoteLastError("open", "CreateFileA");
  handle_ = handle;
  held_ = true;
  state_.DCBlength = sizeof(DCB);
  if (GetCommState(handle_, &state_) == FALSE) {
    return NoteLastError("line settings", "GetCommState");
  }
  state_.BaudRate = 19200;
  state_.ByteSize = 8;
  state_.Parity = NOPARITY;
  state_.StopBits = ONESTOPBIT;
  // Binary transparency: frame bytes can be 0x11, 0x13 or 0x00, which XON/XOFF
  // flow control or null stripping would swallow. Some drivers (Wine on a
  // pseudo-terminal, for one) report fOutX set for a fresh port. Every other
  // field keeps what the port reported.
  state_.fOutX = FALSE;
  state_.fInX = FALSE;
  state_.fNull = FALSE;
  if (SetCommState(handle_, &state_) == FALSE) {
    return NoteLastError("line settings", "SetCommState");
  }
  if (SetupComm(handle_, 512, 512) == FALSE) return NoteLastError("line settings", "SetupComm");
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(handle_, &errors, &status) == FALSE) {
    return NoteLastError("line settings", "ClearCommError");
  }
  if (PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) == FALSE) {
    return NoteLastError("line settings", "PurgeComm");
  }
  if (!SetTimeouts(timeout_ms, timeout_ms)) {
    return NoteLastError("line settings", "SetCommTimeouts");
  }
  if (!DriveModemLine(handle_, CLRDTR)) {
    return NoteLastError("line settings", "EscapeCommFunction CLRDTR");
  }
  if (!DriveModemLine(handle_, CLRRTS)) {
    return NoteLastError("line settings", "EscapeCommFunction CLRRTS");
  }
  return true;
}

void ComLink::Close() {
  // What could not be sent stays in the driver's queue otherwise, and leaves
  // after the call, or holds up the close.
  if (output_stuck_) PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
  CloseHandle(handle_);
  handle_ = nullptr;
  held_ = false;
}

uint32_t ComLink::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  const uint32_t wait = deadline.NextWait();
  if (wait != read_timeout_ms_) SetTimeouts(wait, write_timeout_ms_);
  DWORD got = 0;
  // A failed read delivers what it transferred, like one that timed out.
  ReadFile(handle_, buffer, count, &got, nullptr);
  return got;
}

bool ComLink::NoteWriteFailure(int error) {
  output_stuck_ = true;
  if (error == 0) {
    return NoteFailure("write", TQ37_FAULT_SYSTEM, "WriteFile", 0,
                       "the line took no bytes within the time-out");
  }
  char text[24];
  PutNumbered(text, "error ", static_cast<uint32_t>(error));
  return NoteFailure("write", TQ37_FAULT_SYSTEM, "WriteFile", error, text);
}

bool ComLink::Write(const uint8_t* frame, uint32_t count) {
  DWORD written = 0;
  if (WriteFile(handle_, frame, count, &written, nullptr) == FALSE) {
    return NoteWriteFailure(static_cast<int>(GetLastError()));
  }
  // The write time-out ended it short: the rest is still queued.
  if (written < count) return NoteWriteFailure(0);
  return true;
}

}  // namespace tq37
