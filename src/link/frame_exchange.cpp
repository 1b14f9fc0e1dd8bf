// The frame exchange: one request out, one reply in, verified.
#include "link/frame_exchange.h"

#include <tq37.h>

#include <cstring>

#include "link/link.h"

namespace tq37 {

// Runs both checks in one pass. For initial 0x05 and the bytes 01 02, the XOR goes FA, FB, F9 and
// the sum 05, 06, 08, so the result is 0xF908. Either pointer may be null when only the returned
// value is wanted.
uint16_t FrameCheck(const uint8_t* bytes, uint16_t count, uint8_t initial, uint8_t* xor_check,
                    uint8_t* sum_check) {
  uint8_t x = static_cast<uint8_t>(~initial);
  uint8_t sum = initial;
  for (uint16_t i = 0; i < count; ++i) {
    x = static_cast<uint8_t>(x ^ bytes[i]);
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  if (xor_check != nullptr) *xor_check = x;
  if (sum_check != nullptr) *sum_check = sum;
  return static_cast<uint16_t>(x << 8 | sum);
}

int32_t SendRequest(Link& link, uint16_t address, uint8_t command, const uint8_t* payload,
                    uint16_t length, uint8_t* header_sent) {
  if (length > REQUEST_PAYLOAD_CAPACITY) return RC_RANGE;
  const uint16_t body_length = static_cast<uint16_t>(length + 1);
  uint8_t frame[FRAME_HEADER_SIZE + 1 + REQUEST_PAYLOAD_CAPACITY];
  frame[0] = FRAME_START;
  frame[1] = static_cast<uint8_t>(address >> 8);
  frame[2] = static_cast<uint8_t>(address);
  frame[3] = FRAME_KIND;
  frame[4] = static_cast<uint8_t>(body_length >> 8);
  frame[5] = static_cast<uint8_t>(body_length);
  FrameCheck(payload, length, command, &frame[6], &frame[7]);
  frame[FRAME_HEADER_SIZE] = command;
  if (length != 0) std::memcpy(frame + FRAME_HEADER_SIZE + 1, payload, length);
  if (header_sent != nullptr) std::memcpy(header_sent, frame, FRAME_HEADER_SIZE);
  // The write's result is not acted on: a request that did not leave shows
  // up as a missing reply.
  link.Write(frame, FRAME_HEADER_SIZE + 1 + length);
  return RC_OK;
}

namespace {

// Notes the fault for a caller that asked for it and hands the result back, so that each refusal
// below is a single return.
int32_t Refuse(ReplyArrival* arrival, uint32_t fault, int32_t result) {
  if (arrival != nullptr) arrival->fault = fault;
  return result;
}

}  // namespace

int32_t ReceiveReply(Link& link, uint32_t timeout_ms, uint16_t* address, uint16_t* length,
                     uint8_t* body, ReplyArrival* arrival) {
  uint8_t header[FRAME_HEADER_SIZE] = {};
  Deadline header_deadline(timeout_ms);
  const uint32_t header_count = link.Read(header, sizeof header, header_deadline);
  if (arrival != nullptr) {
    std::memcpy(arrival->header, header, sizeof header);
    arrival->header_count = header_count;
    arrival->body_count = 0;
    arrival->fault = TQ37_FAULT_NONE;
  }
  if (header_count == 0) return Refuse(arrival, TQ37_FAULT_NO_REPLY, RC_HEADER);
  if (header_count < FRAME_HEADER_SIZE) return Refuse(arrival, TQ37_FAULT_SHORT_HEADER, RC_HEADER);
  if (header[0] != FRAME_START || header[3] != FRAME_KIND) {
    return Refuse(arrival, TQ37_FAULT_BAD_HEADER, RC_HEADER);
  }
  const uint16_t reply_length = static_cast<uint16_t>(header[4] << 8 | header[5]);
  // The store holds REPLY_CAPACITY body bytes; a longer reply is refused
  // before anything of it reaches the store.
  if (reply_length > REPLY_CAPACITY) return Refuse(arrival, TQ37_FAULT_TOO_LONG, RC_REPLY);
  uint32_t body_count = 0;
  if (reply_length != 0) {
    Deadline body_deadline(timeout_ms);
    body_count = link.Read(body, reply_length, body_deadline);
  }
  if (arrival != nullptr) arrival->body_count = body_count;
  // A body cut short never passes, whatever the store held before.
  if (body_count < reply_length) return Refuse(arrival, TQ37_FAULT_SHORT_BODY, RC_REPLY);
  const uint16_t expected = static_cast<uint16_t>(header[6] << 8 | header[7]);
  if (FrameCheck(body, reply_length, 0, nullptr, nullptr) != expected) {
    return Refuse(arrival, TQ37_FAULT_CHECK_BYTES, RC_REPLY);
  }
  *length = reply_length;
  *address = static_cast<uint16_t>(header[1] << 8 | header[2]);
  return RC_OK;
}

}  // namespace tq37
