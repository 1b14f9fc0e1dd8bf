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

// The record's sentence for a fault that is not the system's; for the
// faults of a reply that stopped coming, its beginning, which says what
// stopped it: the time-out, or the other end's words for how it ended the
// line.
struct FaultWords {
  uint32_t fault;
  const char* sentence;
  const char* cut;  // before the other end's words, or nullptr
};
constexpr FaultWords kFaultWords[] = {
    {TQ37_FAULT_NO_REPLY, "no reply within the time-out", "no reply"},
    {TQ37_FAULT_SHORT_HEADER, "the reply header was cut short by the time-out",
     "the reply header was cut short"},
    {TQ37_FAULT_BAD_HEADER, "the bytes that came are no reply header", nullptr},
    {TQ37_FAULT_TOO_LONG, "the reply header announces more than 512 bytes", nullptr},
    {TQ37_FAULT_SHORT_BODY, "the reply was cut short by the time-out", "the reply was cut short"},
    {TQ37_FAULT_CHECK_BYTES, "the reply's check bytes do not match: it was damaged on the line",
     nullptr},
    {TQ37_FAULT_ADDRESS, "the reply came from another address", nullptr},
    {TQ37_FAULT_REFUSED, "the device refused the request (status byte 0)", nullptr},
    {TQ37_FAULT_FORM, "the reply is not in the form the command expects", nullptr},
};

const FaultWords* WordsOf(uint32_t fault) {
  for (const FaultWords& words : kFaultWords) {
    if (words.fault == fault) return &words;
  }
  return nullptr;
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

// Notes what the link says failed: a system call, what refused and why, or
// the other end's own words.
void NoteLinkFailure(TQ37_CALL_RECORD& record, const LinkFailure& failure) {
  switch (failure.wording) {
    case Wording::kOwnWords:
      NoteCallFault(record, failure.step, failure.fault, 0, "", failure.reason);
      return;
    case Wording::kSubject:
      NoteCallFault(record, failure.step, failure.fault, 0, "", failure.subject);
      AppendCallText(record, ": ");
      AppendCallText(record, failure.reason);
      return;
    case Wording::kSystemCall:
      break;
  }
  NoteCallFault(record, failure.step, failure.fault, failure.os_error, failure.subject,
                failure.reason);
#if defined(_WIN32)
  // The trace line keeps the number; the record has the system's sentence.
  if (failure.os_error != 0) {
    PutSystemErrorText(failure.os_error, record.error_text, sizeof record.error_text);
  }
#endif
}

// Whether count bytes are text: printable, or line ends.
bool IsText(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((bytes[i] < 0x20 || bytes[i] > 0x7E) && bytes[i] != '\r' && bytes[i] != '\n') {
      return false;
    }
  }
  return count != 0;
}

// The record's sentence for a failed reply, from what came: a header that
// is text, from a link whose other end speaks (a server's banner, "Port
// already in use"), is its words; a reply that stopped coming because the
// other end ended the line says so.
void NoteReplyFault(TQ37_CALL_RECORD& record, Link& link, const char* step, uint32_t fault,
                    const ReplyArrival& arrival) {
  const char* lead = link.TextLead();
  if (lead != nullptr && (fault == TQ37_FAULT_BAD_HEADER || fault == TQ37_FAULT_SHORT_HEADER) &&
      IsText(arrival.header, arrival.header_count)) {
    char text[sizeof record.error_text];
    uint32_t used = static_cast<uint32_t>(strnlen(lead, sizeof text - 1));
    std::memcpy(text, lead, used);
    const uint8_t* rest = nullptr;
    const uint32_t rest_count = link.Unread(&rest);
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
  const FaultWords* words = WordsOf(fault);
  const char* ended = link.failure().ended;
  if (words != nullptr && words->cut != nullptr && ended != nullptr) {
    NoteCallFault(record, step, fault, 0, "", words->cut);
    AppendCallText(record, ": ");
    AppendCallText(record, ended);
    return;
  }
  NoteCallFault(record, step, fault, 0, "", words != nullptr ? words->sentence : "");
}

// The step of a reply that failed.
const char* ReplyStep(int32_t exchange, const ReplyArrival& arrival) {
  if (exchange == RC_OK) return "reply tests";
  return arrival.header_count < FRAME_HEADER_SIZE || arrival.fault == TQ37_FAULT_BAD_HEADER
             ? "read header"
             : "read body";
}

// Whether the call gave up waiting: nothing, or a part of a reply, came
// within the time-out, or the request did not all leave. What was awaited
// may still come. A header that came whole and is none, or that announces
// more than a reply holds, and a frame with bad check bytes are answers
// that came: the next call meets what follows them as a header that is
// none, never as a reply.
bool GaveUp(int32_t exchange, const ReplyArrival& arrival) {
  if (exchange == RC_OK) return false;
  return arrival.fault == TQ37_FAULT_NO_REPLY || arrival.fault == TQ37_FAULT_SHORT_HEADER ||
         arrival.fault == TQ37_FAULT_SHORT_BODY;
}

// Whether a late reply to the request that the last call on the port gave
// up on could pass for this call's: the same command, from an address this
// call takes. Replies carry no request number, so such a reply is byte for
// byte the one this call expects.
bool LateReplyCouldPass(const PortLink& port_link, const Command& command, const Call& call) {
  PortLink::Request given_up;
  if (!port_link.GaveUpOn(&given_up) || given_up.command != command.code) return false;
  return given_up.address == call.address || given_up.address == ADDRESS_ANY ||
         call.address == ADDRESS_ANY || command.address_check == AddressCheck::kNone ||
         command.address_check == AddressCheck::kExpected;
}

// Opens the port's link for the call. A device busy because another port of
// this process holds it: this port queues behind that one, and tries again
// when its turn comes. A device that a call of this process let go meanwhile
// is tried again too; one that another program holds is not. RC_OK, or
// RC_PORT with the failure in the record.
int32_t OpenForCall(TQ37_CALL_RECORD& record, PortHold& hold, const Command& command,
                    const Call& call, char (&setting_name)[24], const char** setting_reason,
                    bool* held) {
  const uint32_t port_index = static_cast<uint32_t>(call.port) & 0xFFu;
  if (!ResolveInto(record, hold.entry(), port_index, setting_name, setting_reason)) return RC_PORT;
  PortLink& port_link = hold.link();
  bool opened = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint32_t releases = hold.DeviceReleases();
    opened = port_link.Open(record.device, record.timeout_ms,
                            hold.entry().keep_s.load(std::memory_order_relaxed));
    if (opened || port_link.failure().fault != TQ37_FAULT_BUSY) break;
    port_link.Close();
    if (!hold.QueueWithHolderOf(record.device, releases)) break;
    if (!ResolveInto(record, hold.entry(), port_index, setting_name, setting_reason)) {
      return RC_PORT;
    }
  }
  // After a call that gave up on a request whose late reply could pass for
  // this one's, the request waits for the line to fall quiet: one
  // time-out.
  if (opened &&
      (!LateReplyCouldPass(port_link, command, call) || port_link.Settle(record.timeout_ms))) {
    return RC_OK;
  }
  *held = port_link.IsOpen();
  NoteLinkFailure(record, port_link.failure());
  return RC_PORT;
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
  uint8_t request_header[FRAME_HEADER_SIZE] = {};
  ReplyArrival arrival = {};
  bool sent = false;
  bool held = false;
  char setting_name[24] = "";
  const char* setting_reason = "";
  int32_t result;

  // This call's port and its link, held until the trace line is written: a
  // call on the same port from another thread waits here, before its own
  // time-outs begin.
  PortHold hold(call.port);
  PortLink& port_link = hold.link();
  // The reply this call accepts, its own.
  ReplyStore reply_store;
  if (OpenForCall(record, hold, command, call, setting_name, &setting_reason, &held) != RC_OK) {
    result = command.style == ResultStyle::kValue ? -1 : RC_PORT;
  } else {
    Link& link = *port_link.link();
    SendRequest(link, call.address, command.code, call.payload, call.payload_length,
                request_header);
    sent = true;
    int32_t exchange = ReceiveReply(link, record.timeout_ms, &reply_store.address,
                                    &reply_store.length, reply_store.bytes, &arrival);
    port_link.NoteGaveUp(GaveUp(exchange, arrival), {call.address, command.code});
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
      // A write that failed is the cause of the missing reply.
      if (std::strcmp(link.failure().step, "write") == 0 && exchange != RC_OK) {
        NoteLinkFailure(record, link.failure());
      } else {
        NoteReplyFault(record, link, ReplyStep(exchange, arrival), fault, arrival);
      }
    }
  }
  port_link.Finish();
  if (sent) {
    RecordExchange(record, request_header, command.code, call.payload, call.payload_length,
                   arrival.header, arrival.header_count, reply_store.bytes, arrival.body_count);
  }
  if (TraceActive()) {
    const LinkFailure& failure = port_link.failure();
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
                                      : failure.step[0] != '\0' ? failure.subject
                                                                : "",
                      .failure_reason = setting_failed ? setting_reason : failure.reason,
                      .result = result});
  }
  EndCallRecord(record, result);
  return result;
}

}  // namespace tq37
