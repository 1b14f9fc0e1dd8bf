// SerialPort on Win32: a thin layer over the kernel's file and comm-port
// calls. Every operation is one platform call (Purge is two) and reports
// whether it succeeded; nothing is retried. A failed step's last-error code
// is noted for the trace line. It decides nothing, with one exception: a
// modem line that the port does not have (ERROR_NOT_SUPPORTED) counts as
// set, as on POSIX.
#include <windows.h>

#include "base/decimal_text.h"
#include "link/serial_port.h"

namespace tq37 {

// "error <n>" for the thread's last-error code, without allocating: what a
// trace line says after the failed call.
bool SerialPort::NoteLastError(const char* step, const char* call) {
  const DWORD error = GetLastError();
  char text[24];
  PutNumbered(text, "error ", error);
  // A port that another program holds open refuses the open so.
  const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  return NoteFailure(step, busy ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, call,
                     static_cast<int>(error), text);
}

bool SerialPort::Open(const char* device) {
  HANDLE handle =
      CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    handle_ = nullptr;
    return NoteLastError("open", "CreateFileA");
  }
  handle_ = handle;
  state_ = DCB{};
  state_.DCBlength = sizeof(DCB);
  return GetCommState(handle_, &state_) != FALSE || NoteLastError("line settings", "GetCommState");
}

void SerialPort::Release() {
  CloseHandle(handle_);
  handle_ = nullptr;
}

bool SerialPort::ApplyState() {
  return SetCommState(handle_, &state_) != FALSE || NoteLastError("line settings", "SetCommState");
}

bool SerialPort::SetLineFormat(uint32_t baud_rate, uint8_t data_bits, uint8_t parity,
                               uint8_t stop_bits) {
  state_.BaudRate = baud_rate;
  state_.ByteSize = data_bits;
  state_.Parity = parity;
  state_.StopBits = stop_bits;
  // Binary transparency: frame bytes can be 0x11, 0x13 or 0x00, which XON/XOFF
  // flow control or null stripping would swallow. Some drivers (Wine on a
  // pseudo-terminal, for one) report fOutX set for a fresh port.
  state_.fOutX = FALSE;
  state_.fInX = FALSE;
  state_.fNull = FALSE;
  return ApplyState();
}

bool SerialPort::SetQueueSizes(uint32_t input_size, uint32_t output_size) {
  return SetupComm(handle_, input_size, output_size) != FALSE ||
         NoteLastError("line settings", "SetupComm");
}

bool SerialPort::Purge() {
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(handle_, &errors, &status) == FALSE)
    return NoteLastError("line settings", "ClearCommError");
  return PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) !=
             FALSE ||
         NoteLastError("line settings", "PurgeComm");
}

bool SerialPort::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = read_ms;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = write_ms;
  return SetCommTimeouts(handle_, &timeouts) != FALSE ||
         NoteLastError("line settings", "SetCommTimeouts");
}

namespace {

// A port without modem lines (a pseudo-terminal behind Wine, some virtual
// ports) answers ERROR_NOT_SUPPORTED: a line it does not have counts as
// driven, as on POSIX, so such a port can still be used.
bool DriveModemLine(HANDLE handle, DWORD function) {
  if (EscapeCommFunction(handle, function) != FALSE) return true;
  return GetLastError() == ERROR_NOT_SUPPORTED;
}

}  // namespace

bool SerialPort::SetDtr(bool on) {
  return DriveModemLine(handle_, on ? SETDTR : CLRDTR) ||
         NoteLastError("line settings",
                       on ? "EscapeCommFunction SETDTR" : "EscapeCommFunction CLRDTR");
}

bool SerialPort::SetRts(bool on) {
  return DriveModemLine(handle_, on ? SETRTS : CLRRTS) ||
         NoteLastError("line settings",
                       on ? "EscapeCommFunction SETRTS" : "EscapeCommFunction CLRRTS");
}

bool SerialPort::ClearModemLines() { return SetDtr(false) && SetRts(false); }

bool SerialPort::Read(uint8_t* buffer, uint32_t count, uint32_t* transferred) {
  DWORD got = 0;
  const bool ok = ReadFile(handle_, buffer, count, &got, nullptr) != FALSE;
  if (transferred != nullptr) *transferred = got;
  return ok;
}

bool SerialPort::Write(const uint8_t* buffer, uint32_t count) {
  DWORD written = 0;
  if (WriteFile(handle_, buffer, count, &written, nullptr) == FALSE) {
    write_failed_ = true;
    write_error_ = static_cast<int>(GetLastError());
    return false;
  }
  // A write that the time-out ended short still succeeded; the call's record
  // notes it.
  if (written < count) write_failed_ = true;
  return true;
}

bool SerialPort::WriteByte(uint8_t value) { return Write(&value, 1); }

}  // namespace tq37
