#include "trace_line.h"

#include <cstring>

#include "numbers.h"
#include "values.h"

namespace tq37ops {
namespace {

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
  std::string line = LocalTimeText(TimeForm::kTrace) + " COM" +
                     std::to_string(static_cast<uint32_t>(r.port) & 0xFFu) + " to " +
                     Hex4(r.address);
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

}  // namespace tq37ops
