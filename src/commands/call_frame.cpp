#include "commands/call_frame.h"

#include "link/port_table.h"
#include "module/hooks.h"
#include "module/trace_line.h"

namespace tq37 {
namespace {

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
    TraceTransaction({.port = call.port,
                      .address = call.address,
                      .sent = sent,
                      .request_header = request_header,
                      .command = command.code,
                      .payload = call.payload,
                      .payload_length = call.payload_length,
                      .reply_header = arrival.header,
                      .reply_header_count = arrival.header_count,
                      .reply_body = reply_store.bytes,
                      .reply_body_count = arrival.body_count,
                      .port_held = held,
                      .failure = serial_port.FailureReason(),
                      .result = result});
  }
  return result;
}

}  // namespace tq37
