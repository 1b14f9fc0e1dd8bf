// The record of each thread's last command call, which TQ37_LastCall hands
// out: what the call frame and the exports that refuse an argument write
// into as a call goes.
#pragma once

#include <tq37.h>

#include <cstdint>

namespace tq37 {

// The calling thread's record, begun for a call of command on port to
// address: every field that describes the call starts over, the clock runs.
TQ37_CALL_RECORD& BeginCallRecord(uint8_t command, int32_t port, uint16_t address);

// Notes a failed step of record: the fault, the error number and call of the
// system (0 and "" when it was not the system's), and why.
void NoteCallFault(TQ37_CALL_RECORD& record, const char* step, uint32_t fault, int os_error,
                   const char* os_call, const char* text);

// Adds text to the end of the record's error text, as far as it has room.
void AppendCallText(TQ37_CALL_RECORD& record, const char* text);

// Records the request as it went out (its header, command and payload) and
// every byte of the reply that came (header_count bytes of its header, then
// body_count of its body).
void RecordExchange(TQ37_CALL_RECORD& record, const uint8_t* request_header, uint8_t command,
                    const uint8_t* payload, uint16_t payload_length, const uint8_t* reply_header,
                    uint32_t header_count, const uint8_t* body, uint32_t body_count);

// Ends the record: the result, and the time since it began.
void EndCallRecord(TQ37_CALL_RECORD& record, int32_t result);

// A call that an export refused before anything was opened: begun and
// ended at once, its result returned.
int32_t RefuseArgument(uint8_t command, int32_t port, uint16_t address, int32_t result,
                       const char* why);

}  // namespace tq37
