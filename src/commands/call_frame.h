// The one call frame that every command export runs: open and configure the
// port, send the request, receive the reply, test it, copy the output, close
// the port, and report in the command's result style.
#pragma once

#include <tq37.h>

#include <cstdint>

#include "link/frame_exchange.h"

namespace tq37 {

enum class ResultStyle : uint8_t {
  kPassThrough,  // 1, then the exchange's own 7 or 15, then 15
  kCollapsed,    // 1, then 8 for any failed exchange, then 15
  kValue,        // the value read, or -1 for every failure
};

enum class AddressCheck : uint8_t {
  kStrict,    // reply address == request address (ADDRESS_ANY included)
  kLenient,   // as strict, but a request to ADDRESS_ANY takes any reply address
  kNone,      // reply address not looked at
  kExpected,  // reply address == Call::expected_address
};

// No reply-length test.
constexpr uint16_t kAnyLength = 0xFFFF;

struct Call;

// What a command is: constant for each export (the table in catalogue.h).
// Written with designated initializers; a field left out has no test.
struct Command {
  uint8_t code;
  ResultStyle style;
  AddressCheck address_check;
  uint16_t reply_length = kAnyLength;  // exact length, echo included
  bool status_byte = false;            // reply byte 1 must be 1
  // A further test of the reply's content.
  bool (*content_test)(const ReplyStore& reply, const Call& call) = nullptr;
  // Writes the output from the reply and gives the value style's value; none
  // for a command without output. Runs only after every test passed.
  int32_t (*deliver)(const ReplyStore& reply, const Call& call) = nullptr;
};

// What one call of a command carries.
struct Call {
  int32_t port;
  uint16_t address;  // request address
  const uint8_t* payload = nullptr;
  uint16_t payload_length = 0;
  uint16_t expected_address = 0;  // for AddressCheck::kExpected
  void* output = nullptr;
};

// Runs one transaction. Tests that need no device belong to the export and
// come before this call.
int32_t RunCommand(const Command& command, const Call& call);

// The request address from an export's address argument: its low 16 bits.
constexpr uint16_t RequestAddress(int32_t address) { return static_cast<uint16_t>(address); }

}  // namespace tq37
