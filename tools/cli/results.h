// What a library call came to, for a person and for a script: one exit
// status per kind of failure whatever the library's result style, its name,
// and a sentence that says what to check.
#pragma once

#include <tq37.h>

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
constexpr int kNoValidReply = 8;  // no valid reply, and nothing tells which way
constexpr int kRange = 12;        // a device number outside 1 to 32; nothing was sent
constexpr int kWrongReply = 15;   // a reply came but not the expected one
constexpr int kSignal = 128;      // + the signal number (130 for Ctrl-C)
}  // namespace exit_status

// One line of the library's trace: what was sent and what came back. tq37
// serve learns what a call came to from it until it takes the library's
// record of the call (TQ37_LastCall) as the tq37 program does.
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
  // What happened, as the library recorded it (TQ37_LastCall): the device,
  // the time-out, the step and the fault. When it is there it decides.
  std::optional<TQ37_CALL_RECORD> record;
  std::optional<TraceLine> trace;  // serve's calls: their trace line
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

// The failure of a call that did not succeed, from the library's record of
// it: what happened, on which device, within which time-out.
Failure DescribeFailure(const LibraryCall& call);
// The same for a call without a record (serve's), told by its trace line;
// port_cause names why the port could not be opened (empty: not known).
Failure DescribeFailure(const LibraryCall& call, const std::string& port_cause);
// The same failure of a call, as an exit status.
int ExitStatusOf(const LibraryCall& call);

// The record's fault as a word for scripts: "no_reply", "check_bytes", ...;
// "none" when nothing failed.
const char* FaultName(uint32_t fault);

// " on /dev/ttyUSB0": the device a call opened (or was to open), for messages.
std::string OnDevice(const TQ37_CALL_RECORD& record);

}  // namespace tq37cli
