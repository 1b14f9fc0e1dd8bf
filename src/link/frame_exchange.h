// The frame format on the line: FrameCheck, SendRequest, ReceiveReply and the
// ReplyStore that holds the last accepted reply. Knows bytes, not commands.
//
// A frame is an 8-byte header and a body:
//   AA  addr-hi addr-lo  10  len-hi len-lo  xor sum  | body (command or echo, data)
// with xor = 0xFF ^ every body byte and sum = every body byte added mod 256.
#pragma once

#include <cstdint>

namespace tq37 {

class Link;

constexpr uint8_t FRAME_START = 0xAA;
constexpr uint8_t FRAME_KIND = 0x10;
constexpr uint32_t FRAME_HEADER_SIZE = 8;
constexpr uint16_t REPLY_CAPACITY = 512;
// The payload bytes a request can carry: the commands send at most 14.
constexpr uint16_t REQUEST_PAYLOAD_CAPACITY = 31;

// The reply a call accepts: the call's own, on its stack. Its fields are
// meaningful only once ReceiveReply has returned RC_OK into it.
struct ReplyStore {
  uint16_t address;
  uint16_t length;
  uint8_t bytes[REPLY_CAPACITY];
};

// What arrived on the line for one reply, for the trace file and the record
// of the call.
struct ReplyArrival {
  uint8_t header[FRAME_HEADER_SIZE];
  uint32_t header_count;  // header bytes that arrived (0 to 8)
  uint32_t body_count;    // body bytes that arrived into the store
  uint32_t fault;         // TQ37_FAULT_NONE, or why the reply was not taken
};

// XOR check in the high byte, sum check in the low byte, over count bytes,
// starting from initial (the XOR from NOT initial).
uint16_t FrameCheck(const uint8_t* bytes, uint16_t count, uint8_t initial, uint8_t* xor_check,
                    uint8_t* sum_check);

// Writes one request frame on link, built in one buffer and written
// once: the header, the command byte, then the payload when there is one.
// RC_OK: a failed write shows up as a missing reply. RC_RANGE, with nothing
// sent, for a payload longer than REQUEST_PAYLOAD_CAPACITY. header_sent, when
// given, receives the 8 header bytes.
int32_t SendRequest(Link& link, uint16_t address, uint8_t command, const uint8_t* payload,
                    uint16_t length, uint8_t* header_sent = nullptr);

// Reads one reply frame from link: the header within timeout_ms of the
// read's start, then the body it announces within another timeout_ms. RC_OK with address,
// length and body
// describing the new reply; RC_HEADER when fewer than 8 header bytes arrive or
// the header's start or kind byte is wrong (nothing changes); RC_REPLY when the
// length field exceeds REPLY_CAPACITY (nothing is read into the body), when
// the body arrives short, or when the check bytes do not match (address and
// length then keep their earlier values). arrival, when given, receives what
// came off the line.
int32_t ReceiveReply(Link& link, uint32_t timeout_ms, uint16_t* address, uint16_t* length,
                     uint8_t* body, ReplyArrival* arrival = nullptr);

}  // namespace tq37
