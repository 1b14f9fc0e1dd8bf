#include "call_log.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "numbers.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tq37cli {
namespace {

// "2026-12-22 15:41:42.880", the local time now.
std::string TraceTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

std::string Hex4(uint32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return tq37text::HexText(bytes, 2);
}

// Why the port could not be used, as the library's line says it: the setting
// and its reason, or the call that failed and the system's reason.
std::string FailureWords(const TQ37_CALL_RECORD& r) {
  if (std::strcmp(r.step, "settings") == 0) return r.error_text;
  if (r.os_call[0] == '\0') return "";
#if defined(_WIN32)
  // The library's line keeps the number, its record the system's sentence.
  if (r.os_error != 0) return std::string(r.os_call) + ": error " + std::to_string(r.os_error);
#endif
  return std::string(r.os_call) + ": " + r.error_text;
}

}  // namespace

std::string TraceLineOf(const TQ37_CALL_RECORD& r) {
  std::string line = TraceTime() + " COM" + std::to_string(static_cast<uint32_t>(r.port) & 0xFFu) +
                     " to " + Hex4(r.address);
  if (r.request_length > 0) {
    const size_t sent = r.request_length < sizeof r.request ? r.request_length : sizeof r.request;
    const size_t got = r.reply_length < sizeof r.reply ? r.reply_length : sizeof r.reply;
    line += " sent " + tq37text::HexText(r.request, sent) + " got " +
            (got == 0 ? std::string("nothing") : tq37text::HexText(r.reply, got));
  } else {
    // A port that failed at its line settings had been opened.
    line += std::strcmp(r.step, "line settings") == 0 ? " port not configured" : " port not opened";
    const std::string why = FailureWords(r);
    if (!why.empty()) line += " (" + why + ")";
  }
  return line + " result " + std::to_string(r.result) + "\n";
}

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

int32_t CallLog::Run(LibraryCall& c, const std::function<int32_t()>& call) {
  c.result = call();
  TQ37_CALL_RECORD record;
  record.size = sizeof record;
  if (TQ37_LastCall(&record) == RC_OK) {
    c.record = record;
  } else {
    c.record.reset();
  }
  // A call whose argument was refused never reached the port: the library
  // writes no line for it either.
  if (lines_ != nullptr && c.record && c.record->fault != TQ37_FAULT_ARGUMENT) {
    const std::string line = TraceLineOf(*c.record);
    std::fwrite(line.data(), 1, line.size(), lines_);
    std::fflush(lines_);
  }
  return c.result;
}

}  // namespace tq37cli
