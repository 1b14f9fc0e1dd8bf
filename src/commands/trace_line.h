// The trace file's line for one transaction: what the call frame hands over,
// and how it reads in the file.
//
//   2026-12-24 07:01:02.345 COM3 to 0005 sent AA0005100001FA05F8F8 got AA...
//     result 0
//   2026-12-24 07:01:03.456 COM4 to 0005 port not opened (open: No such file
//     or directory) result 1
//
// (each one line): the local time, the port, the request address, then the
// request's bytes and the reply's bytes that arrived, or, when the port could
// not be used, whether it was opened and why it failed; last the result.
#pragma once

#include <cstdint>

namespace tq37 {

struct TransactionTrace {
  int32_t port;      // shown as COM<port & 0xFF>
  uint16_t address;  // the request address
  // Whether the request went out. Then the fields below describe it and what
  // came back.
  bool sent;
  const uint8_t* request_header;  // FRAME_HEADER_SIZE bytes
  uint8_t command;
  const uint8_t* payload;
  uint16_t payload_length;
  const uint8_t* reply_header;
  uint32_t reply_header_count;  // 0 to FRAME_HEADER_SIZE
  const uint8_t* reply_body;
  uint32_t reply_body_count;  // 0 to REPLY_CAPACITY
  // Otherwise: whether the port was held (opened, not configured), and why
  // it could not be used: the call or setting that failed and the reason
  // (name "" when nothing says why).
  bool port_held;
  const char* failure_name;
  const char* failure_reason;
  int32_t result;
};

// Formats the transaction's line and appends it to the trace file.
void TraceTransaction(const TransactionTrace& transaction);

}  // namespace tq37
