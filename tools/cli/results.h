// What a library call came to, for a person and for a script: one exit
// status per kind of failure whatever the library's result style, its name,
// and a sentence that says what to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq37cli {

// How an export reports its result (see tq37.h).
enum class Style { kPassThrough, kCollapsed, kValue };

// The exit statuses of tq37. A failure of the same kind gives the same status
// for every subcommand; the library's own code stays in the JSON "result".
namespace exit_status {
constexpr int kOk = 0;
constexpr int kPort = 1;          // the port cannot be opened or configured
constexpr int kUsage = 2;         // the command line is wrong; nothing was sent
constexpr int kKeySetting = 3;    // TQ37_DES_KEY is present but not a key
constexpr int kOutput = 4;        // standard output could not be written
constexpr int kHex = 5;           // a value is not hexadecimal; nothing was sent
constexpr int kNoReply = 7;       // no reply (no device there), or none that begins like one
constexpr int kNoValidReply = 8;  // no valid reply, and the trace cannot tell which way
constexpr int kRange = 12;        // a device number outside 1 to 32; nothing was sent
constexpr int kWrongReply = 15;   // a reply came but not the expected one
constexpr int kSignal = 128;      // + the signal number (130 for Ctrl-C)
}  // namespace exit_status

// One line of the library's trace: what was sent and what came back.
struct TraceLine {
  bool port_opened = false;
  uint16_t request_address = 0;
  std::vector<uint8_t> reply;  // every byte that arrived, header first
  bool ReplyHeaderValid() const;
  std::optional<uint16_t> ReplyAddress() const;  // when the header is valid
  bool CheckBytesMatch() const;                  // of a whole reply
  // The reply's body (echo first), as far as it arrived.
  std::vector<uint8_t> Body() const;
};
// Reads one line as the library writes it; nothing for another text.
std::optional<TraceLine> ParseTraceLine(const std::string& line);

// One call of an export, as tq37 saw it.
struct LibraryCall {
  std::string function;
  Style style = Style::kCollapsed;
  int32_t result = 0;
  uint16_t address = 0xFFFF;  // where the request went
  bool sets = false;          // a setter: a status byte 0 is a refusal of the value
  std::optional<TraceLine> trace;
  bool ok() const { return style == Style::kValue ? result >= 0 : result == 0; }
};

// A call of function, in its result style, to address, before it is made.
inline LibraryCall Named(const char* function, Style style, uint16_t address, bool sets = false) {
  LibraryCall c;
  c.function = function;
  c.style = style;
  c.address = address;
  c.sets = sets;
  return c;
}

struct Failure {
  std::string name;     // RC_HEADER, RC_PORT, ... or usage, TQ37_DES_KEY
  std::string message;  // what happened and what to check
  int exit_status = 0;
};

// The failure of a call that did not succeed; port_cause names why the port
// could not be opened (empty: not known).
Failure DescribeFailure(const LibraryCall& call, const std::string& port_cause);
// The same failure of a call, as an exit status.
int ExitStatusOf(const LibraryCall& call);

}  // namespace tq37cli
