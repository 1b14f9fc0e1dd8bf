// What the tools know of the library's command exports, in one table: how
// each reports its result (tq37.h gives the style beside each function),
// which address its reply must come from, and whether it changes the device.
// tq37, tq37 serve and their device operations take every such fact from
// here; the library's own catalogue and the tests' tables stay apart from it,
// so that each checks the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq37tools {

// How an export reports its result.
enum class Style : uint8_t {
  kPassThrough,  // 0, 1, 7 or 15
  kCollapsed,    // 0, 1, 8 or 15
  kValue,        // the value 0 to 65535, or -1 for every failure
};

// Which address a reply must come from.
enum class AddressCheck : uint8_t {
  kNone,       // any device that answers passes
  kLenient,    // the request address, or any for a request to any
  kStrict,     // the request address itself: 'any' cannot pass
  kNewNumber,  // the number just given (KX_SetNumber)
};

// Each export by the name the library's command catalogue gives it
// (src/commands/catalogue.h): kSetMac is SetMacFPC, which sets the device
// number (the exports' "Mac" is that number), kSetNumber is KX_SetNumber,
// kSetTime and kReadTime the clock's SetTimeFPC and ReadTimeFPC, kLegacyClear
// KX_ClearData and kClear ClearDataFPC. docs/glossary.md names each setting
// in every spelling.
enum class Export : uint8_t {
  kCheckSelf,
  kGetRecord,
  kOnlineCheck,
  kSetNumber,
  kSetChannel,
  kReadChannel,
  kSetRes,
  kReadRes,
  kSetBuzzer,
  kReadBuzzer,
  kSetRelayOnTime,
  kReadRelayOnTime,
  kSetModeRst,
  kReadModeRst,
  kSetMac,
  kReadMac,
  kSetTime,
  kSetNetwork,
  kSetEthernet,
  kReadTime,
  kReadNetwork,
  kReadEthernet,
  kLegacyClear,
  kClear,
  kReadData,
  kDesCode,
};

struct ExportFacts {
  Export id;
  const char* name;  // as the library exports it
  Style style;
  AddressCheck check;
  bool writes;  // changes the device: a status byte 0 is a refusal of the value
};

// clang-format off
inline constexpr std::array<ExportFacts, 26> kExports = {{
    {Export::kCheckSelf,       "KX_CheckSelf",       Style::kPassThrough, AddressCheck::kStrict,     false},
    {Export::kGetRecord,       "KX_GetRecord",       Style::kValue,       AddressCheck::kStrict,     false},
    {Export::kOnlineCheck,     "OnlineCheckFPC",     Style::kCollapsed,   AddressCheck::kNone,       false},
    {Export::kSetNumber,       "KX_SetNumber",       Style::kPassThrough, AddressCheck::kNewNumber,  true},
    {Export::kSetChannel,      "SetChlFPC",          Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadChannel,     "ReadChlFPC",         Style::kCollapsed,   AddressCheck::kLenient,    false},
    {Export::kSetRes,          "SetResFPC",          Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadRes,         "ReadResFPC",         Style::kCollapsed,   AddressCheck::kLenient,    false},
    {Export::kSetBuzzer,       "SetBuzzerFPC",       Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadBuzzer,      "ReadBuzzerFPC",      Style::kCollapsed,   AddressCheck::kLenient,    false},
    {Export::kSetRelayOnTime,  "SetRelayOnTimeFPC",  Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadRelayOnTime, "ReadRelayOnTimeFPC", Style::kCollapsed,   AddressCheck::kLenient,    false},
    {Export::kSetModeRst,      "SetModeRstFPC",      Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadModeRst,     "ReadModeRstFPC",     Style::kCollapsed,   AddressCheck::kLenient,    false},
    {Export::kSetMac,          "SetMacFPC",          Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadMac,         "ReadMacFPC",         Style::kCollapsed,   AddressCheck::kNone,       false},
    {Export::kSetTime,         "SetTimeFPC",         Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kSetNetwork,      "SetTcpPrmFPC",       Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kSetEthernet,     "SetEthMacFPC",       Style::kCollapsed,   AddressCheck::kLenient,    true},
    {Export::kReadTime,        "ReadTimeFPC",        Style::kPassThrough, AddressCheck::kLenient,    false},
    {Export::kReadNetwork,     "ReadTcpPrmFPC",      Style::kPassThrough, AddressCheck::kLenient,    false},
    {Export::kReadEthernet,    "ReadEthMacFPC",      Style::kPassThrough, AddressCheck::kLenient,    false},
    {Export::kLegacyClear,     "KX_ClearData",       Style::kPassThrough, AddressCheck::kStrict,     true},
    {Export::kClear,           "ClearDataFPC",       Style::kCollapsed,   AddressCheck::kStrict,     true},
    {Export::kReadData,        "ReadDataFPC",        Style::kPassThrough, AddressCheck::kLenient,    false},
    {Export::kDesCode,         "DesCode",            Style::kPassThrough, AddressCheck::kNone,       false},
}};
// clang-format on

constexpr const ExportFacts& FactsOf(Export id) { return kExports[static_cast<size_t>(id)]; }

// The table is in the order of Export, so that FactsOf is an index.
constexpr bool InOrder() {
  for (size_t i = 0; i < kExports.size(); ++i) {
    if (static_cast<size_t>(kExports[i].id) != i) return false;
  }
  return true;
}
static_assert(InOrder(), "kExports must list the exports in the order of Export");

// KX_SetNumber takes the numbers 1 to this and refuses any other before
// sending (RC_RANGE).
inline constexpr uint32_t kLegacyNumberMax = 32;

// ---- The line ------------------------------------------------------------------

// 19200 baud, 8 data bits, no parity, one stop bit: ten bits a byte.
inline constexpr uint32_t kLineBaud = 19200;
inline constexpr uint32_t kBitsPerByte = 10;
inline constexpr uint32_t kFrameHeaderBytes = 8;
// KX_CheckSelf's request: the header and the command code, no payload.
inline constexpr uint32_t kCheckSelfRequestBytes = kFrameHeaderBytes + 1;
// The most records one reply carries (its body holds at most 512 bytes).
inline constexpr uint32_t kRecordsPerReply = 127;

// Whole milliseconds that count bytes take on the line, rounded up.
constexpr uint32_t LineMilliseconds(uint32_t bytes) {
  return (bytes * kBitsPerByte * 1000 + kLineBaud - 1) / kLineBaud;
}

}  // namespace tq37tools
