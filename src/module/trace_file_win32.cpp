// The trace file on Win32: a file created or emptied for this process alone
// (share mode 0), written at its end, closed by handle.
#include <windows.h>

#include "base/decimal_text.h"
#include "module/trace_file.h"

namespace tq37 {

bool CreateTraceFile(const char* path, TraceHandle* handle) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  *handle = file;
  return file != INVALID_HANDLE_VALUE;
}

void AppendTraceFile(TraceHandle handle, const char* text, uint32_t length) {
  // The file is held exclusively and only ever written here, so its position
  // is always its end.
  while (length > 0) {
    DWORD written = 0;
    if (WriteFile(handle, text, length, &written, nullptr) == FALSE || written == 0) return;
    text += written;
    length -= written;
  }
}

bool CloseTraceFile(TraceHandle handle) {
  // INVALID_HANDLE_VALUE is also the pseudo-handle of the current process,
  // which CloseHandle accepts and reports as closed; neither it nor null is a
  // file that could be closed.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return CloseHandle(handle) != FALSE;
}

bool TraceFileIsOwn() { return true; }

void FormatTraceTime(char* out) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  out = PutDigits(out, now.wYear, 4);
  *out++ = '-';
  out = PutDigits(out, now.wMonth, 2);
  *out++ = '-';
  out = PutDigits(out, now.wDay, 2);
  *out++ = ' ';
  out = PutDigits(out, now.wHour, 2);
  *out++ = ':';
  out = PutDigits(out, now.wMinute, 2);
  *out++ = ':';
  out = PutDigits(out, now.wSecond, 2);
  *out++ = '.';
  PutDigits(out, now.wMilliseconds, 3);
}

}  // namespace tq37
