/*
 * Keeps, for each thread, an account of its latest command call and copies it out on request.
 * BeginCallRecord resets the thread's record and starts the clock, the note and exchange functions
 * fill it through the returned reference, and EndCallRecord stores the result and the elapsed
 * time. The state is thread-local, so no lock is taken, and a thread sees just its own calls.
 */
#include "commands/call_record.h"

#include <cstddef>
#include <cstring>

#include "base/system_text.h"

namespace tq37 {
namespace {

// One record a thread, from its first command call on; one thread-local
// object, found once a call.
struct ThreadCall {
  // Must stay the first member: ThreadCallOf casts a record's address back to the whole object.
  TQ37_CALL_RECORD record;
  uint64_t start;
  bool made;
};
thread_local ThreadCall thread_call;

// Valid only for the reference BeginCallRecord returned; a copy of a record has no start time
// behind it.
ThreadCall& ThreadCallOf(TQ37_CALL_RECORD& record) {
  static_assert(offsetof(ThreadCall, record) == 0);
  return reinterpret_cast<ThreadCall&>(record);
}

template <size_t kCapacity>
void PutText(const char* text, char (&out)[kCapacity]) {
  // Text that is too long is cut to leave room for the terminator: with a capacity of 8,
  // "settings" is stored as "setting".
  const size_t length = strnlen(text, kCapacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

// Out of line: the thread's object is looked up once, here, and the caller
// keeps the reference for the rest of the call.
__attribute__((noinline)) TQ37_CALL_RECORD& BeginCallRecord(uint8_t command, int32_t port,
                                                            uint16_t address) {
  ThreadCall& call = thread_call;
  call.made = true;
  call.start = MonotonicMicroseconds();
  TQ37_CALL_RECORD& record = call.record;
  record.size = sizeof record;
  record.result = 0;
  record.port = port;
  record.address = address;
  record.command = command;
  record.timeout_ms = 0;
  record.duration_us = 0;
  record.fault = TQ37_FAULT_NONE;
  record.os_error = 0;
  // The request and reply bytes keep their old content; a length of 0 marks them as not part of
  // this call.
  record.request_length = 0;
  record.reply_length = 0;
  record.step[0] = '\0';
  record.os_call[0] = '\0';
  record.error_text[0] = '\0';
  record.device[0] = '\0';
  return record;
}

void NoteCallFault(TQ37_CALL_RECORD& record, const char* step, uint32_t fault, int os_error,
                   const char* os_call, const char* text) {
  PutText(step, record.step);
  record.fault = fault;
  record.os_error = os_error;
  PutText(os_call, record.os_call);
  PutText(text, record.error_text);
}

void AppendCallText(TQ37_CALL_RECORD& record, const char* text) {
  const size_t used = strnlen(record.error_text, sizeof record.error_text - 1);
  const size_t room = sizeof record.error_text - 1 - used;
  const size_t length = strnlen(text, room);
  std::memcpy(record.error_text + used, text, length);
  record.error_text[used + length] = '\0';
}

void RecordExchange(TQ37_CALL_RECORD& record, const uint8_t* request_header, uint8_t command,
                    const uint8_t* payload, uint16_t payload_length, const uint8_t* reply_header,
                    uint32_t header_count, const uint8_t* body, uint32_t body_count) {
  constexpr uint32_t kHeader = 8;
  std::memcpy(record.request, request_header, kHeader);
  record.request[kHeader] = command;
  const uint32_t room = sizeof record.request - kHeader - 1;
  const uint32_t carried = payload_length < room ? payload_length : room;
  // A command without payload may pass a null pointer, which memcpy must not get even for 0 bytes.
  // A payload of 4 bytes gives a request length of 8 + 1 + 4 = 13.
  if (carried != 0) std::memcpy(record.request + kHeader + 1, payload, carried);
  record.request_length = kHeader + 1 + carried;
  std::memcpy(record.reply, reply_header, header_count);
  // The body follows the header bytes that actually came. Neither count is checked here, so their
  // sum must fit the reply array.
  if (body_count != 0) std::memcpy(record.reply + header_count, body, body_count);
  record.reply_length = header_count + body_count;
}

void EndCallRecord(TQ37_CALL_RECORD& record, int32_t result) {
  record.result = result;
  const uint64_t elapsed = MonotonicMicroseconds() - ThreadCallOf(record).start;
  // Held at the maximum, about 71 minutes in microseconds, instead of wrapping to a small number.
  record.duration_us = elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed);
}

int32_t RefuseArgument(uint8_t command, int32_t port, uint16_t address, int32_t result,
                       const char* why) {
  TQ37_CALL_RECORD& record = BeginCallRecord(command, port, address);
  NoteCallFault(record, "", TQ37_FAULT_ARGUMENT, 0, "", why);
  EndCallRecord(record, result);
  return result;
}

}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL TQ37_LastCall(TQ37_CALL_RECORD* record) {
  // Later versions add fields at the end; a caller of this version's size or
  // larger gets all of them.
  if (record == nullptr || record->size < sizeof(TQ37_CALL_RECORD)) return RC_RANGE;
  const ThreadCall& call = thread_call;
  if (!call.made) return RC_PORT;
  // The copy overwrites the caller's size field, so its value is kept and put back.
  const uint32_t size = record->size;
  std::memcpy(record, &call.record, sizeof call.record);
  record->size = size;
  return RC_OK;
}
