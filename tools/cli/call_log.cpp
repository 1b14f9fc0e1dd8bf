#include "call_log.h"

#include "trace_line.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tq37cli {
CallLog::~CallLog() {
  if (library_traces_) KX_DebugEnd();
  if (close_lines_) std::fclose(lines_);
}

bool CallLog::SetTrace(const std::string& destination, bool append) {
  if (destination.empty()) return true;
  if (destination == "-") {
    lines_ = stderr;
    return true;
  }
  if (!append) {
    // The library's own trace file, on its own rules: a plain file of this
    // user's with mode 0600, never through a symbolic link.
    library_traces_ = KX_DebugStart(destination.c_str()) == 1;
    return library_traces_;
  }
#if defined(_WIN32)
  lines_ = std::fopen(destination.c_str(), "ab");
#else
  // As the library makes its trace files: for this user only, and never
  // through a symbolic link.
  const int fd =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  lines_ = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (fd >= 0 && lines_ == nullptr) close(fd);
#endif
  close_lines_ = lines_ != nullptr;
  return lines_ != nullptr;
}

void CallLog::Write(const tq37ops::LibraryCall& c) {
  // A call whose argument was refused never reached the port: the library
  // writes no line for it either.
  if (lines_ != nullptr && c.record && c.record->fault != TQ37_FAULT_ARGUMENT) {
    const std::string line = tq37ops::TraceLineOf(*c.record);
    std::fwrite(line.data(), 1, line.size(), lines_);
    std::fflush(lines_);
  }
}

}  // namespace tq37cli
