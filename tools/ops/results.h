// What a library call came to, for a person and for a script: one exit
// status per kind of failure whatever the library's result style, a name for
// each cause, and a sentence that says what to check. Everything is told by
// the library's own record of the call (TQ37_LastCall).
#pragma once

#include <tq37.h>

#include <cstdint>
#include <optional>
#include <string>

#include "exports.h"

namespace tq37ops {

using tq37tools::Export;
using tq37tools::Style;

// The exit statuses of tq37. A failure of the same kind gives the same status
// for every subcommand; the library's own code stays in the JSON "result".
namespace exit_status {
constexpr int kOk = 0;
constexpr int kPort = 1;          // the port cannot be opened or configured, or is refused
constexpr int kUsage = 2;         // the command line is wrong, or refused; nothing was sent
constexpr int kKeySetting = 3;    // TQ37_DES_KEY is present but not a key
constexpr int kOutput = 4;        // standard output could not be written
constexpr int kHex = 5;           // a value is not hexadecimal; nothing was sent
constexpr int kNoReply = 7;       // no reply (no device there), or none that begins like one
constexpr int kNoValidReply = 8;  // no valid reply, and nothing tells which way
constexpr int kNotCleared = 10;   // records written out, not cleared: the device may hold more
constexpr int kRange = 12;        // a device number outside 1 to 32; nothing was sent
constexpr int kWrongReply = 15;   // a reply came but not the expected one
constexpr int kSignal = 128;      // + the signal number (130 for Ctrl-C)
}  // namespace exit_status

// One call of an export, as the tools saw it.
struct LibraryCall {
  Export id = Export::kCheckSelf;
  int32_t result = 0;
  uint16_t address = ADDRESS_ANY;  // where the request went
  // What happened, as the library recorded it (TQ37_LastCall): the device,
  // the time-out, the step and the fault. Every command call has one.
  std::optional<TQ37_CALL_RECORD> record;

  const tq37tools::ExportFacts& facts() const { return tq37tools::FactsOf(id); }
  const char* function() const { return facts().name; }
  Style style() const { return facts().style; }
  bool ok() const { return style() == Style::kValue ? result >= 0 : result == 0; }
  // The record's fault, when the call failed and the library recorded why.
  uint32_t fault() const { return record && !ok() ? record->fault : TQ37_FAULT_NONE; }
};

// A call of an export to address, before it is made.
inline LibraryCall Named(Export id, uint16_t address) {
  LibraryCall c;
  c.id = id;
  c.address = address;
  return c;
}

struct Failure {
  std::string name;     // "no reply", "refused", "RC_PORT", ... or "usage"
  std::string message;  // what happened and what to check
  int exit_status = 0;
};

// The failure of a call that did not succeed: what happened, on which device,
// within which time-out, named for its cause.
Failure DescribeFailure(const LibraryCall& call);
// The same failure as an exit status.
int ExitStatusOf(const LibraryCall& call);
// True when the device said no to what a setter asked (status byte 0).
bool Refused(const LibraryCall& call);
// True when anything came back: a device at that address, whatever it said.
bool SomethingAnswered(const LibraryCall& call);

// The record's fault as a word for scripts: "no_reply", "check_bytes", ...;
// "none" when nothing failed.
const char* FaultName(uint32_t fault);

// " on /dev/ttyUSB0": the device a call opened (or was to open), for messages.
std::string OnDevice(const TQ37_CALL_RECORD& record);

}  // namespace tq37ops
