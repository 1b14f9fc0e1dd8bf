#include "commands/call_frame.h"

#include <cstdio>

#include "commands/hex_text.h"
#include "link/port_table.h"
#include "module/hooks.h"
#include "module/trace_file.h"

namespace tq37 {
namespace {

// Requests carry at most this many payload bytes in a trace line; the
// commands send at most 14.
constexpr uint16_t kTracedPayload = 32;
// time, port, address, request, reply and result, with room to spare; or
// instead of request and reply, why the port could not be used.
constexpr uint32_t kTraceLineCapacity =
    64 + 2 * (FRAME_HEADER_SIZE + 1 + kTracedPayload) + 2 * (FRAME_HEADER_SIZE + REPLY_CAPACITY);

bool AddressPasses(AddressCheck check, uint16_t reply_address, const Call& call) {
  switch (check) {
    case AddressCheck::kStrict:
      return reply_address == call.address;
    case AddressCheck::kLenient:
      return call.address == ADDRESS_ANY || reply_address == call.address;
    case AddressCheck::kNone:
      return true;
    case AddressCheck::kExpected:
      return reply_address == call.expected_address;
  }
  return false;
}

bool ReplyPasses(const Command& command, const Call& call, const ReplyStore& reply) {
  if (!AddressPasses(command.address_check, reply.address, call)) return false;
  if (command.reply_length != kAnyLength && reply.length != command.reply_length) return false;
  // A reply without a body carries no echo.
  if (reply.length < 1 || reply.bytes[0] != command.code) return false;
  if (command.status_byte && (reply.length < 2 || reply.bytes[1] != 1)) return false;
  if (command.content_test != nullptr && !command.content_test(reply, call)) return false;
  return true;
}

int32_t FailedExchangeResult(ResultStyle style, int32_t exchange_result) {
  switch (style) {
    case ResultStyle::kPassThrough:
      return exchange_result;
    case ResultStyle::kCollapsed:
      return RC_EXCHANGE;
    case ResultStyle::kValue:
      return -1;
  }
  return exchange_result;
}

// Appends hexadecimal bytes at *used, within the line's capacity.
void AppendHex(char* line, uint32_t* used, const uint8_t* bytes, uint32_t count) {
  uint32_t room = (kTraceLineCapacity - 1 - *used) / 2;
  if (count > room) count = room;
  BytesToHex(bytes, line + *used, static_cast<uint16_t>(count));
  *used += 2 * count;
}

void AppendText(char* line, uint32_t* used, const char* text) {
  while (*text != '\0' && *used < kTraceLineCapacity - 1) line[(*used)++] = *text++;
}

// One line per transaction: time, port, request address, request bytes,
// reply bytes that arrived, result. When the port could not be used, instead
// of the bytes: whether it was opened, and why it failed.
void TraceTransaction(const Command& command, const Call& call, bool sent, bool held,
                      const char* failure, const uint8_t* request_header,
                      const ReplyArrival& arrival, const ReplyStore& reply, int32_t result) {
  char line[kTraceLineCapacity];
  char field[48];
  FormatTraceTime(field);
  uint32_t used = 0;
  AppendText(line, &used, field);
  std::snprintf(field, sizeof field, " COM%u to %04X", static_cast<unsigned>(call.port) & 0xFFu,
                call.address);
  AppendText(line, &used, field);
  if (sent) {
    AppendText(line, &used, " sent ");
    AppendHex(line, &used, request_header, FRAME_HEADER_SIZE);
    AppendHex(line, &used, &command.code, 1);
    uint16_t payload = call.payload_length < kTracedPayload ? call.payload_length : kTracedPayload;
    AppendHex(line, &used, call.payload, payload);
    AppendText(line, &used, " got ");
    if (arrival.header_count == 0) AppendText(line, &used, "nothing");
    AppendHex(line, &used, arrival.header, arrival.header_count);
    AppendHex(line, &used, reply.bytes, arrival.body_count);
  } else {
    AppendText(line, &used, held ? " port not configured" : " port not opened");
    if (failure[0] != '\0') {
      AppendText(line, &used, " (");
      AppendText(line, &used, failure);
      AppendText(line, &used, ")");
    }
  }
  std::snprintf(field, sizeof field, " result %d\n", static_cast<int>(result));
  AppendText(line, &used, field);
  AppendTrace(line, used);
}

}  // namespace

int32_t RunCommand(const Command& command, const Call& call) {
  uint8_t request_header[FRAME_HEADER_SIZE] = {};
  ReplyArrival arrival = {};
  bool sent = false;
  bool held = false;
  int32_t result;

  // This call's port and the port's reply store, held until the trace line
  // is written: a call on the same port from another thread waits here,
  // before its own time-outs begin.
  PortHold hold(call.port);
  SerialPort& serial_port = hold.port();
  ReplyStore& reply_store = hold.reply();
  if (OpenDevicePort(serial_port, call.port) != RC_OK) {
    held = serial_port.IsOpen();
    result = command.style == ResultStyle::kValue ? -1 : RC_PORT;
  } else {
    SendRequest(serial_port, call.address, command.code, call.payload, call.payload_length,
                request_header);
    sent = true;
    int32_t exchange = ReceiveReply(serial_port, &reply_store.address, &reply_store.length,
                                    reply_store.bytes, &arrival);
    if (exchange != RC_OK) {
      result = FailedExchangeResult(command.style, exchange);
    } else if (!ReplyPasses(command, call, reply_store)) {
      result = command.style == ResultStyle::kValue ? -1 : RC_REPLY;
    } else {
      int32_t value = command.deliver != nullptr ? command.deliver(reply_store, call) : 0;
      result = command.style == ResultStyle::kValue ? value : RC_OK;
    }
  }
  serial_port.Close();
  if (TraceActive()) {
    TraceTransaction(command, call, sent, held, serial_port.FailureReason(), request_header,
                     arrival, reply_store, result);
  }
  return result;
}

}  // namespace tq37
