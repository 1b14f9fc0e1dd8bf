// The 25 commands as the devices know them, in one table by family: what each
// sends, which replies it accepts and what it copies out of them. The exports
// (checks.cpp, settings.cpp, hex_values.cpp, records.cpp) only turn their
// arguments into a Call and hand it to RunCommand with a row of this table.
#pragma once

#include <cstring>

#include "commands/call_frame.h"
#include "base/hex_text.h"

namespace tq37 {

// What the commands copy out of an accepted reply, and their content tests.

// The device names its address a second time, in the reply bytes.
inline bool ConfirmsAddress(const ReplyStore& reply, const Call& call) {
  return (reply.bytes[1] << 8 | reply.bytes[2]) == call.address;
}

inline int32_t DeliverRecordValue(const ReplyStore& reply, const Call&) {
  return reply.bytes[1] << 8 | reply.bytes[2];
}

inline int32_t DeliverSettingByte(const ReplyStore& reply, const Call& call) {
  static_cast<uint8_t*>(call.output)[0] = reply.bytes[2];
  return 0;
}

// The device number: high byte, then low byte, as on the line.
inline int32_t DeliverNumber(const ReplyStore& reply, const Call& call) {
  static_cast<uint8_t*>(call.output)[0] = reply.bytes[2];
  static_cast<uint8_t*>(call.output)[1] = reply.bytes[3];
  return 0;
}

// A hex-text reader's text: the value's bytes after the echo, as HexText.
// Bytes the line does not carry are written as '0' characters, never from the
// store.
template <uint16_t kLineBytes, uint16_t kTextBytes>
int32_t DeliverHex(const ReplyStore& reply, const Call& call) {
  char* text = static_cast<char*>(call.output);
  BytesToHex(reply.bytes + 1, text, kLineBytes);
  std::memset(text + 2 * kLineBytes, '0', 2 * (kTextBytes - kLineBytes));
  return 0;
}

inline constexpr uint16_t kRecordBytes = 4;

// The record count, then each whole record as 8 characters. Bytes after the
// last whole record are dropped; a 512-byte store holds at most 127 records.
inline int32_t DeliverRecords(const ReplyStore& reply, const Call& call) {
  uint8_t* out = static_cast<uint8_t*>(call.output);
  const uint16_t count = static_cast<uint16_t>((reply.length - 1) / kRecordBytes);
  out[0] = static_cast<uint8_t>(count);
  for (uint16_t i = 0; i < count; ++i) {
    BytesToHex(reply.bytes + 1 + kRecordBytes * i, reinterpret_cast<char*>(out + 1 + 8 * i),
               kRecordBytes);
  }
  return 0;
}

inline int32_t DeliverEcho(const ReplyStore& reply, const Call& call) {
  static_cast<uint8_t*>(call.output)[0] = reply.bytes[0];
  return 0;
}

// One helper per kind of command that has more than one member.

// Sends a value; the reply is the echo and status byte 1, from the request
// address or, for a request to ADDRESS_ANY, from any address.
constexpr Command Setter(uint8_t code) {
  return {.code = code,
          .style = ResultStyle::kCollapsed,
          .address_check = AddressCheck::kLenient,
          .reply_length = 2,
          .status_byte = true};
}

// Reads a one-byte setting: echo, status byte 1, the value.
constexpr Command SettingReader(uint8_t code) {
  return {.code = code,
          .style = ResultStyle::kCollapsed,
          .address_check = AddressCheck::kLenient,
          .reply_length = 3,
          .status_byte = true,
          .deliver = DeliverSettingByte};
}

// Reads kLineBytes value bytes after the echo into kTextBytes of HexText.
template <uint16_t kLineBytes, uint16_t kTextBytes = kLineBytes>
constexpr Command HexReader(uint8_t code) {
  return {.code = code,
          .style = ResultStyle::kPassThrough,
          .address_check = AddressCheck::kLenient,
          .reply_length = kLineBytes + 1,
          .deliver = DeliverHex<kLineBytes, kTextBytes>};
}

// The network block is 20 bytes in the host's text; the line carries 14.
inline constexpr uint16_t kNetworkTextBytes = 20;
inline constexpr uint16_t kNetworkLineBytes = 14;

// clang-format off

// The commands that need nothing beyond the frame.
inline constexpr Command kCheckSelf       = {.code = 0xF8, .style = ResultStyle::kPassThrough, .address_check = AddressCheck::kStrict,   .reply_length = 3,          .status_byte = false, .content_test = ConfirmsAddress, .deliver = nullptr};
inline constexpr Command kOnlineCheck     = {.code = 0xCE, .style = ResultStyle::kCollapsed,   .address_check = AddressCheck::kNone,     .reply_length = 2,          .status_byte = true,  .content_test = nullptr,         .deliver = nullptr};
inline constexpr Command kGetRecord       = {.code = 0xFD, .style = ResultStyle::kValue,       .address_check = AddressCheck::kStrict,   .reply_length = 3,          .status_byte = false, .content_test = nullptr,         .deliver = DeliverRecordValue};

// One-byte settings and the device number.
inline constexpr Command kSetChannel      = Setter(0xF0);
inline constexpr Command kReadChannel     = SettingReader(0xF1);
inline constexpr Command kSetRes          = Setter(0xCA);
inline constexpr Command kReadRes         = SettingReader(0xCB);
inline constexpr Command kSetBuzzer       = Setter(0xD1);
inline constexpr Command kReadBuzzer      = SettingReader(0xE1);
inline constexpr Command kSetRelayOnTime  = Setter(0xFC);
inline constexpr Command kReadRelayOnTime = SettingReader(0xFD);
inline constexpr Command kSetModeRst      = Setter(0xCC);
inline constexpr Command kReadModeRst     = SettingReader(0xCD);
inline constexpr Command kSetMac          = Setter(0xF3);
inline constexpr Command kReadMac         = {.code = 0xF4, .style = ResultStyle::kCollapsed,   .address_check = AddressCheck::kNone,     .reply_length = 4,          .status_byte = true,  .content_test = nullptr,         .deliver = DeliverNumber};
inline constexpr Command kSetNumber       = {.code = 0xF3, .style = ResultStyle::kPassThrough, .address_check = AddressCheck::kExpected, .reply_length = 2,          .status_byte = true,  .content_test = nullptr,         .deliver = nullptr};

// The clock, the network block and the Ethernet address, carried as HexText.
inline constexpr Command kSetTime         = Setter(0xC8);
inline constexpr Command kReadTime        = HexReader<6>(0xC9);
inline constexpr Command kSetNetwork      = Setter(0xD2);
inline constexpr Command kReadNetwork     = HexReader<kNetworkLineBytes, kNetworkTextBytes>(0xE2);
inline constexpr Command kSetEthernet     = Setter(0xD3);
inline constexpr Command kReadEthernet    = HexReader<6>(0xE3);

// Reading the data records, and clearing them.
inline constexpr Command kReadData        = {.code = 0xFB, .style = ResultStyle::kPassThrough, .address_check = AddressCheck::kLenient,  .reply_length = kAnyLength, .status_byte = false, .content_test = nullptr,         .deliver = DeliverRecords};
inline constexpr Command kLegacyClear     = {.code = 0xF5, .style = ResultStyle::kPassThrough, .address_check = AddressCheck::kStrict,   .reply_length = 2,          .status_byte = true,  .content_test = nullptr,         .deliver = nullptr};
inline constexpr Command kClear           = {.code = 0xF5, .style = ResultStyle::kCollapsed,   .address_check = AddressCheck::kStrict,   .reply_length = 2,          .status_byte = false, .content_test = nullptr,         .deliver = DeliverEcho};

// clang-format on

}  // namespace tq37
