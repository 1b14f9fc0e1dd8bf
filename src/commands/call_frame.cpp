#include "commands/call_frame.h"

#include <cstring>

#include "base/lock.h"
#include "base/system_text.h"
#include "base/trace_sink.h"
#include "commands/call_record.h"
#include "commands/trace_line.h"
#include "link/port_table.h"

namespace tq37 {
namespace {

// The record holds every byte of a reply that the store can take.
static_assert(sizeof(TQ37_CALL_RECORD::reply) >= FRAME_HEADER_SIZE + REPLY_CAPACITY);
static_assert(sizeof(TQ37_CALL_RECORD::device) == DEVICE_CAPACITY);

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

// TQ37_FAULT_NONE when the reply passes the command's tests, else which
// way it fails.
uint32_t ReplyFault(const Command& command, const Call& call, const ReplyStore& reply) {
  if (!AddressPasses(command.address_check, reply.address, call)) return TQ37_FAULT_ADDRESS;
  const bool passes =
      (command.reply_length == kAnyLength || reply.length == command.reply_length) &&
      // A reply without a body carries no echo.
      reply.length >= 1 && reply.bytes[0] == command.code &&
      (!command.status_byte || (reply.length >= 2 && reply.bytes[1] == 1)) &&
      (command.content_test == nullptr || command.content_test(reply, call));
  if (passes) return TQ37_FAULT_NONE;
  // The echo and a status byte 0, however long the command's reply: the
  // device's refusal of the request.
  if (reply.length == 2 && reply.bytes[0] == command.code && reply.bytes[1] == 0) {
    return TQ37_FAULT_REFUSED;
  }
  return TQ37_FAULT_FORM;
}

// The record's sentence for a fault that is not the system's.
const char* FaultText(uint32_t fault) {
  switch (fault) {
    case TQ37_FAULT_NO_REPLY:
      return "no reply within the time-out";
    case TQ37_FAULT_SHORT_HEADER:
      return "the reply header was cut short by the time-out";
    case TQ37_FAULT_BAD_HEADER:
      return "the bytes that came are no reply header";
    case TQ37_FAULT_TOO_LONG:
      return "the reply header announces more than 512 bytes";
    case TQ37_FAULT_SHORT_BODY:
      return "the reply was cut short by the time-out";
    case TQ37_FAULT_CHECK_BYTES:
      return "the reply's check bytes do not match: it was damaged on the line";
    case TQ37_FAULT_ADDRESS:
      return "the reply came from another address";
    case TQ37_FAULT_REFUSED:
      return "the device refused the request (status byte 0)";
    case TQ37_FAULT_FORM:
      return "the reply is not in the form the command expects";
  }
  return "";
}

// Resolves the port's device and time-out into the record; false, with the
// failure noted, when they leave nothing to open.
bool ResolveInto(TQ37_CALL_RECORD& record, const PortEntry& entry, uint32_t port_index,
                 char (&setting_name)[24], const char** setting_reason) {
  const SettingFault fault =
      ResolvePort(port_index, entry.device, entry.timeout_ms.load(std::memory_order_relaxed),
                  record.device, &record.timeout_ms);
  if (fault == SettingFault::kNone) return true;
  SettingFaultName(fault, port_index, setting_name);
  *setting_reason = SettingFaultReason(fault);
  NoteCallFault(record, "settings", TQ37_FAULT_SETTING, 0, "", setting_name);
  AppendCallText(record, ": ");
  AppendCallText(record, *setting_reason);
  return false;
}

// Notes why the port could not be opened or configured.
void NotePortFailure(TQ37_CALL_RECORD& record, const PortFailure& failure) {
  if (!failure.system) {
    // What refused, and why: "URL: ...", "SET-BAUDRATE: the server set 9600
    // baud"; a server's own words stand alone ("Port already in use").
    if (std::strcmp(failure.name, "server") == 0) {
      NoteCallFault(record, failure.step, failure.fault, 0, "", failure.reason);
    } else {
      NoteCallFault(record, failure.step, failure.fault, 0, "", failure.name);
      AppendCallText(record, ": ");
      AppendCallText(record, failure.reason);
    }
    return;
  }
#if defined(_WIN32)
  // The trace line keeps the number; the record has the system's sentence.
  if (failure.os_error != 0) {
    NoteCallFault(record, failure.step, failure.fault, failure.os_error, failure.name, "");
    PutSystemErrorText(failure.os_error, record.error_text, sizeof record.error_text);
    return;
  }
#endif
  NoteCallFault(record, failure.step, failure.fault, failure.os_error, failure.name,
                failure.reason);
}

// Notes a write that failed: the cause of the missing reply.
void NoteWriteFailure(TQ37_CALL_RECORD& record, const SerialPort& port) {
  if (port.WriteError() == 0) {
    NoteCallFault(record, "write", TQ37_FAULT_SYSTEM, 0, port.WriteCall(),
                  port.kind() == LinkKind::kSerial
                      ? "the line took no bytes within the time-out"
                      : "the server took no bytes within the time-out");
    return;
  }
  NoteCallFault(record, "write", TQ37_FAULT_SYSTEM, port.WriteError(), port.WriteCall(), "");
  PutSystemErrorText(port.WriteError(), record.error_text, sizeof record.error_text);
}

// Whether count bytes are text a server writes: printable, or line ends.
bool IsText(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((bytes[i] < 0x20 || bytes[i] > 0x7E) && bytes[i] != '\r' && bytes[i] != '\n') {
      return false;
    }
  }
  return count != 0;
}

// The record's sentence for a failed reply, from what came: from a server,
// a header that is text is its words (a banner, "Port already in use"), and
// a reply that never came may have ended with the connection.
void NoteReplyFault(TQ37_CALL_RECORD& record, const SerialPort& port, const char* step,
                    uint32_t fault, const ReplyArrival& arrival) {
  const bool remote = port.kind() != LinkKind::kSerial;
  if (remote && (fault == TQ37_FAULT_BAD_HEADER || fault == TQ37_FAULT_SHORT_HEADER) &&
      IsText(arrival.header, arrival.header_count)) {
    char text[sizeof record.error_text];
    const char lead[] = "the server sent text, not a reply: ";
    std::memcpy(text, lead, sizeof lead - 1);
    uint32_t used = sizeof lead - 1;
    const uint8_t* rest = nullptr;
    const uint32_t rest_count = port.Unread(&rest);
    for (uint32_t i = 0; i < arrival.header_count + rest_count && used < sizeof text - 1; ++i) {
      const uint8_t c =
          i < arrival.header_count ? arrival.header[i] : rest[i - arrival.header_count];
      if (c == '\r' || c == '\n') break;
      if (c < 0x20 || c > 0x7E) break;
      text[used++] = static_cast<char>(c);
    }
    text[used] = '\0';
    NoteCallFault(record, step, fault, 0, "", text);
    return;
  }
  if (remote && fault == TQ37_FAULT_NO_REPLY && port.LineEnded()) {
    NoteCallFault(record, step, fault, 0, "", "no reply: the server closed the connection");
    return;
  }
  if (remote && fault == TQ37_FAULT_SHORT_BODY && port.LineEnded()) {
    NoteCallFault(record, step, fault, 0, "",
                  "the reply was cut short: the server closed the connection");
    return;
  }
  NoteCallFault(record, step, fault, 0, "", FaultText(fault));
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
  // A cancel inside would leave the port's lock and the trace file's held.
  NoCancellation no_cancellation;
  TQ37_CALL_RECORD& record = BeginCallRecord(command.code, call.port, call.address);
  const uint32_t port_index = static_cast<uint32_t>(call.port) & 0xFFu;
  uint8_t request_header[FRAME_HEADER_SIZE] = {};
  ReplyArrival arrival = {};
  bool sent = false;
  bool held = false;
  char setting_name[24] = "";
  const char* setting_reason = "";
  int32_t result;

  // This call's port and the port's reply store, held until the trace line
  // is written: a call on the same port from another thread waits here,
  // before its own time-outs begin.
  PortHold hold(call.port);
  SerialPort& serial_port = hold.port();
  // The reply this call accepts, its own.
  ReplyStore reply_store;
  serial_port.ClearFailure();
  int32_t opened = RC_PORT;
  if (ResolveInto(record, hold.entry(), port_index, setting_name, &setting_reason)) {
    // A device busy because another port of this process holds it: this
    // port queues behind that one, and tries again when its turn comes. A
    // device that a call of this process let go meanwhile is tried again
    // too; one that another program holds is not.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const uint32_t releases = hold.DeviceReleases();
      opened = OpenDevicePort(serial_port, record.device, record.timeout_ms);
      if (opened == RC_OK || serial_port.Failure().fault != TQ37_FAULT_BUSY) break;
      serial_port.Close();
      if (!hold.QueueWithHolderOf(record.device, releases)) break;
      serial_port.ClearFailure();
      if (!ResolveInto(record, hold.entry(), port_index, setting_name, &setting_reason)) break;
    }
    if (opened != RC_OK && record.step[0] == '\0') {
      held = serial_port.IsOpen();
      NotePortFailure(record, serial_port.Failure());
    }
  }
  if (opened != RC_OK) {
    result = command.style == ResultStyle::kValue ? -1 : RC_PORT;
  } else {
    SendRequest(serial_port, call.address, command.code, call.payload, call.payload_length,
                request_header);
    sent = true;
    int32_t exchange = ReceiveReply(serial_port, &reply_store.address, &reply_store.length,
                                    reply_store.bytes, &arrival);
    uint32_t fault = arrival.fault;
    if (exchange != RC_OK) {
      result = FailedExchangeResult(command.style, exchange);
    } else if ((fault = ReplyFault(command, call, reply_store)) != TQ37_FAULT_NONE) {
      result = command.style == ResultStyle::kValue ? -1 : RC_REPLY;
    } else {
      int32_t value = command.deliver != nullptr ? command.deliver(reply_store, call) : 0;
      result = command.style == ResultStyle::kValue ? value : RC_OK;
    }
    if (fault != TQ37_FAULT_NONE) {
      if (serial_port.WriteFailed() && exchange != RC_OK) {
        NoteWriteFailure(record, serial_port);
      } else {
        NoteReplyFault(record, serial_port,
                       exchange != RC_OK ? (arrival.header_count < FRAME_HEADER_SIZE ||
                                                    fault == TQ37_FAULT_BAD_HEADER
                                                ? "read header"
                                                : "read body")
                                         : "reply tests",
                       fault, arrival);
      }
    }
  }
  serial_port.Close();
  if (sent) {
    RecordExchange(record, request_header, command.code, call.payload, call.payload_length,
                   arrival.header, arrival.header_count, reply_store.bytes, arrival.body_count);
  }
  if (TraceActive()) {
    const PortFailure& failure = serial_port.Failure();
    const bool setting_failed = setting_name[0] != '\0';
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
                      .failure_name = setting_failed            ? setting_name
                                      : failure.step[0] != '\0' ? failure.name
                                                                : "",
                      .failure_reason = setting_failed ? setting_reason : failure.reason,
                      .result = result});
  }
  EndCallRecord(record, result);
  return result;
}

}  // namespace tq37
