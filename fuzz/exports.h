// The 25 command exports as the fuzz target sees them: what each sends, which
// replies it accepts and what it hands back. This table is written from the
// exports' documented behaviour (include/tq37.h and the docs), apart from the
// library's own command descriptions, so that the target checks the library
// against it rather than against itself.
//
// It also fixes the layout of a command fuzz input, which the seed generator
// writes:
//   byte 0       which export (modulo 25)
//   byte 1       the port: bits 0-4 the open step that fails (1 the open
//                itself, 2 to 9 a setting with the line held, others none),
//                bit 5 writes fail, bit 6 a trace file is open
//   byte 2, 3    the plans of the first and the second read: bit 7 the line
//                ends after the read, bits 0-6 how many bytes fewer it delivers
//   bytes 4-7    the address argument, little-endian
//   bytes 8-11   the value argument, little-endian
//   byte 12      what the guard bytes hold before the call
//   then         for a hex-text setter, its 12 or 40 characters
//   the rest     the bytes the device sends
#pragma once

#include <tq37.h>

#include <cstddef>
#include <cstdint>

#include "frame.h"

namespace tq37fuzz {

enum class Style : uint8_t { kPassThrough, kCollapsed, kValue };
enum class AddressRule : uint8_t { kStrict, kLenient, kNone, kNewNumber };
enum class Argument : uint8_t { kNone, kByte, kNumber, kDeviceNumber, kText, kGuard };
enum class Output : uint8_t { kNone, kSettingByte, kNumberBytes, kHex, kRecords, kEcho, kValue };

constexpr uint16_t kAnyLength = 0xFFFF;
constexpr size_t kStoreCapacity = 512;

inline constexpr uint8_t kLegacyClearGuard[] = {0x5A, 0xA5};
inline constexpr uint8_t kClearGuard[] = {0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

struct ExportInfo {
  const char* name;
  uint8_t code;
  Style style;
  AddressRule address_rule;
  uint16_t reply_length;  // echo included; kAnyLength: not tested
  bool status_byte;       // reply byte 1 must be 1
  bool confirms_address;  // reply bytes 1 and 2 name the request address
  Argument argument;      // what the third argument is
  uint8_t text_bytes;     // kText: bytes the text converts to (6 or 20)
  uint8_t value_bytes;    // kText: bytes sent; Output::kHex: value bytes in the reply
  Output output;          // what the caller's buffer receives on success
  uint16_t buffer_size;   // the buffer the caller provides
  const uint8_t* guard;   // Argument::kGuard: the fixed payload
  uint8_t guard_size;
  bool to_any;  // sent to ADDRESS_ANY whatever the arguments
};

using S = Style;
using A = AddressRule;
using G = Argument;
using O = Output;

// In the order of the fuzz input's first byte.
inline constexpr ExportInfo kExports[] = {
    {"KX_CheckSelf", 0xF8, S::kPassThrough, A::kStrict, 3, false, true, G::kNone, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"OnlineCheckFPC", 0xCE, S::kCollapsed, A::kNone, 2, true, false, G::kNone, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"KX_GetRecord", 0xFD, S::kValue, A::kStrict, 3, false, false, G::kNone, 0, 0, O::kValue, 0,
     nullptr, 0, false},
    {"SetChlFPC", 0xF0, S::kCollapsed, A::kLenient, 2, true, false, G::kByte, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"ReadChlFPC", 0xF1, S::kCollapsed, A::kLenient, 3, true, false, G::kNone, 0, 0,
     O::kSettingByte, 1, nullptr, 0, false},
    {"SetResFPC", 0xCA, S::kCollapsed, A::kLenient, 2, true, false, G::kByte, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"ReadResFPC", 0xCB, S::kCollapsed, A::kLenient, 3, true, false, G::kNone, 0, 0,
     O::kSettingByte, 1, nullptr, 0, false},
    {"SetBuzzerFPC", 0xD1, S::kCollapsed, A::kLenient, 2, true, false, G::kByte, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"ReadBuzzerFPC", 0xE1, S::kCollapsed, A::kLenient, 3, true, false, G::kNone, 0, 0,
     O::kSettingByte, 1, nullptr, 0, false},
    {"SetRelayOnTimeFPC", 0xFC, S::kCollapsed, A::kLenient, 2, true, false, G::kByte, 0, 0,
     O::kNone, 0, nullptr, 0, false},
    {"ReadRelayOnTimeFPC", 0xFD, S::kCollapsed, A::kLenient, 3, true, false, G::kNone, 0, 0,
     O::kSettingByte, 1, nullptr, 0, false},
    {"SetModeRstFPC", 0xCC, S::kCollapsed, A::kLenient, 2, true, false, G::kByte, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"ReadModeRstFPC", 0xCD, S::kCollapsed, A::kLenient, 3, true, false, G::kNone, 0, 0,
     O::kSettingByte, 1, nullptr, 0, false},
    {"SetMacFPC", 0xF3, S::kCollapsed, A::kLenient, 2, true, false, G::kNumber, 0, 0, O::kNone, 0,
     nullptr, 0, false},
    {"ReadMacFPC", 0xF4, S::kCollapsed, A::kNone, 4, true, false, G::kNone, 0, 0, O::kNumberBytes,
     2, nullptr, 0, true},
    {"KX_SetNumber", 0xF3, S::kPassThrough, A::kNewNumber, 2, true, false, G::kDeviceNumber, 0, 0,
     O::kNone, 0, nullptr, 0, false},
    {"SetTimeFPC", 0xC8, S::kCollapsed, A::kLenient, 2, true, false, G::kText, 6, 6, O::kNone, 12,
     nullptr, 0, false},
    {"ReadTimeFPC", 0xC9, S::kPassThrough, A::kLenient, 7, false, false, G::kNone, 0, 6, O::kHex,
     12, nullptr, 0, false},
    {"SetTcpPrmFPC", 0xD2, S::kCollapsed, A::kLenient, 2, true, false, G::kText, 20, 14, O::kNone,
     40, nullptr, 0, false},
    {"ReadTcpPrmFPC", 0xE2, S::kPassThrough, A::kLenient, 15, false, false, G::kNone, 0, 14,
     O::kHex, 40, nullptr, 0, false},
    {"SetEthMacFPC", 0xD3, S::kCollapsed, A::kLenient, 2, true, false, G::kText, 6, 6, O::kNone, 12,
     nullptr, 0, false},
    {"ReadEthMacFPC", 0xE3, S::kPassThrough, A::kLenient, 7, false, false, G::kNone, 0, 6, O::kHex,
     12, nullptr, 0, false},
    {"ReadDataFPC", 0xFB, S::kPassThrough, A::kLenient, kAnyLength, false, false, G::kNone, 0, 0,
     O::kRecords, 1017, nullptr, 0, false},
    {"KX_ClearData", 0xF5, S::kPassThrough, A::kStrict, 2, true, false, G::kGuard, 0, 0, O::kNone,
     0, kLegacyClearGuard, sizeof kLegacyClearGuard, false},
    {"ClearDataFPC", 0xF5, S::kCollapsed, A::kStrict, 2, false, false, G::kGuard, 0, 0, O::kEcho, 1,
     kClearGuard, sizeof kClearGuard, false},
};

constexpr size_t kExportCount = sizeof kExports / sizeof kExports[0];
static_assert(kExportCount == 25);

// Calls export index with its arguments: buffer is the output buffer or the
// setter's text, value the third argument where it is a number.
inline int32_t CallExport(size_t index, int32_t port, int32_t address, int32_t value,
                          uint8_t* buffer) {
  char* text = reinterpret_cast<char*>(buffer);
  switch (index) {
    case 0:
      return KX_CheckSelf(port, address);
    case 1:
      return OnlineCheckFPC(port, address);
    case 2:
      return KX_GetRecord(port, address);
    case 3:
      return SetChlFPC(port, address, value);
    case 4:
      return ReadChlFPC(port, address, buffer);
    case 5:
      return SetResFPC(port, address, value);
    case 6:
      return ReadResFPC(port, address, buffer);
    case 7:
      return SetBuzzerFPC(port, address, value);
    case 8:
      return ReadBuzzerFPC(port, address, buffer);
    case 9:
      return SetRelayOnTimeFPC(port, address, value);
    case 10:
      return ReadRelayOnTimeFPC(port, address, buffer);
    case 11:
      return SetModeRstFPC(port, address, value);
    case 12:
      return ReadModeRstFPC(port, address, buffer);
    case 13:
      return SetMacFPC(port, address, value);
    case 14:
      return ReadMacFPC(port, buffer);
    case 15:
      return KX_SetNumber(port, address, value);
    case 16:
      return SetTimeFPC(port, address, text);
    case 17:
      return ReadTimeFPC(port, address, text);
    case 18:
      return SetTcpPrmFPC(port, address, text);
    case 19:
      return ReadTcpPrmFPC(port, address, text);
    case 20:
      return SetEthMacFPC(port, address, text);
    case 21:
      return ReadEthMacFPC(port, address, text);
    case 22:
      return ReadDataFPC(port, address, value, buffer);
    case 23:
      return KX_ClearData(port, address);
    case 24:
      return ClearDataFPC(port, address, buffer);
  }
  return -2;
}

// Writes the body (echo first) of a reply that export e accepts from a device
// asked at request_address, and returns its length: status byte 1 where there
// is one, the request address where the reply names it, 0x21, 0x22, ... in
// the other value bytes; five records for the records reply.
inline size_t WriteGoodBody(const ExportInfo& e, uint16_t request_address, uint8_t* body) {
  const size_t length = e.reply_length == kAnyLength ? 21 : e.reply_length;
  body[0] = e.code;
  for (size_t i = 1; i < length; ++i) body[i] = static_cast<uint8_t>(0x20 + i);
  if (e.status_byte) body[1] = 1;
  if (e.confirms_address) {
    body[1] = static_cast<uint8_t>(request_address >> 8);
    body[2] = static_cast<uint8_t>(request_address);
  }
  return length;
}

// Offsets in a command fuzz input.
constexpr size_t kSelectorAt = 0;
constexpr size_t kPortAt = 1;
constexpr size_t kPlansAt = 2;
constexpr size_t kAddressAt = 4;
constexpr size_t kValueAt = 8;
constexpr size_t kFillAt = 12;
constexpr size_t kTextAt = 13;

constexpr uint8_t kWritesFail = 0x20;
constexpr uint8_t kTraceOn = 0x40;

// Frames, requests and replies alike, come from the virtual device's encoder,
// apart from the library's.
using tq37sim::WriteFrame;

// The result an export gives when the exchange itself failed with exchange
// (RC_HEADER or RC_REPLY): its own code, 8, or -1, by its style.
inline int32_t FailedExchange(const ExportInfo& e, int32_t exchange) {
  switch (e.style) {
    case Style::kPassThrough:
      return exchange;
    case Style::kCollapsed:
      return RC_EXCHANGE;
    case Style::kValue:
      return -1;
  }
  return exchange;
}

}  // namespace tq37fuzz
