// TQ37.DLL as a Windows host uses it: loaded with LoadLibraryA, every export
// resolved by its plain name with GetProcAddress and called through a
// __stdcall function pointer, against the virtual devices that wine_peer
// serves on pseudo-terminals mapped to COM ports:
//
//   COM12  address 1 answers normally, 2 swaps its check bytes, 3 refuses
//          every command (status byte 0), 4 answers normally (the device-number
//          cases renumber it to 8 and back), 5 answers from address 6; no device
//          has address 9. ADDRESS_ANY is answered by device 1. The terminal
//          starts with a fresh terminal's settings: XON/XOFF, echo, CR/NL.
//   COM13  address 7 refuses every command, so it also answers ADDRESS_ANY;
//          11 answers normally (the thread cases, wine_threads_test.cpp).
//   COM99  no such port.
//
// One line per case, "pass" or "FAIL" with what differed, then a summary line
// "N passed, N failed". The exit code is 1 when any case failed.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "export_types.h"
#include "report.h"
#include "tq37.h"

using namespace std::string_view_literals;

namespace {

constexpr int32_t kLine = 12;
constexpr int32_t kRefusingLine = 13;
// Opening this port fails, so a case that expects RC_RANGE or RC_HEX on it also proves that the
// argument is tested before the port is opened.
constexpr int32_t kNoPort = 99;

constexpr int32_t kNormal = 1;
constexpr int32_t kDamaged = 2;
constexpr int32_t kRefusing = 3;
// The device-number cases have to leave this device at 4 again, because the clearing cases after
// them address it by that number.
constexpr int32_t kRenumbered = 4;
constexpr int32_t kWrongAddress = 5;
// Neither COM12 nor COM13 has a device here, so a call on either waits out its read time-out. The
// case that runs both ports side by side relies on this.
constexpr int32_t kNobody = 9;

// ---- Reporting ----------------------------------------------------------------

using tq37win::failed;
using tq37win::passed;
using tq37win::Report;

// Bytes as hexadecimal for a failure message, into a static buffer.
const char* Hex(const void* data, size_t count, char (&out)[2200]) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t used = 0;
  // Each step needs three bytes, two digits and the terminating zero, so the loop stops while
  // snprintf still has room for both digits. The array of 2200 holds 1099 bytes of data at most;
  // what is beyond that is left out.
  for (size_t i = 0; i < count && used + 3 < sizeof out; ++i) {
    used += static_cast<size_t>(std::snprintf(out + used, sizeof out - used, "%02X", bytes[i]));
  }
  // Needed for a count of 0, where the loop writes nothing and the array would otherwise have no
  // terminator.
  out[used] = '\0';
  // The text lives in the caller's array and a second call on the same array overwrites it, which
  // is why RunCommandCase passes got and want to a single Report.
  return out;
}

// ---- The exports ----------------------------------------------------------------

struct Export {
  const char* name;
  // The bytes that a __stdcall function pops on 32-bit. They give the number of slots for
  // StackProbe and the number after the @ in a decorated name.
  uint32_t argument_bytes;
  // Null until ResolveExports has run, and after it if the name was not found. Once the library is
  // unloaded the address must not be called.
  FARPROC address;
};

// Built from the list in export_types.h: X(KX_CheckSelf, Tq37PairFn, 8) becomes {"KX_CheckSelf",
// 8, nullptr}. The function type is dropped here, so whoever calls Get has to name it again and
// has to name the same one.
Export exports[] = {
#define TQ37_EXPORT_ENTRY(name, type, bytes) {#name, bytes, nullptr},
    TQ37_EXPORT_LIST(TQ37_EXPORT_ENTRY)
#undef TQ37_EXPORT_ENTRY
};

// Set by main and put back to null by RunUnloadCase, after which no export may be called.
HMODULE library = nullptr;

// Resolves every export by its plain name; false when any is missing.
bool ResolveExports() {
  bool all = true;
  for (Export& entry : exports) {
    entry.address = GetProcAddress(library, entry.name);
    // The loop goes on after a missing name, so RunExportNameCases can print all the missing ones
    // and not just the first.
    all = all && entry.address != nullptr;
  }
  return all;
}

// Finds the address that ResolveExports stored and casts it to Function. Nothing compares the type
// with the list, so a wrong one would pass the wrong arguments. An unknown name gives nullptr, and
// the callers use the result directly, so main runs them only when all names were resolved.
template <typename Function>
Function Get(const char* name) {
  for (const Export& entry : exports) {
    if (std::strcmp(entry.name, name) == 0) {
      // The step through void* avoids the warning that GCC can give for a direct cast between
      // function types that do not match.
      return reinterpret_cast<Function>(reinterpret_cast<void*>(entry.address));
    }
  }
  return nullptr;
}

// ---- Device commands ------------------------------------------------------------

// How an export is called: which of the signatures in export_types.h.
enum class Shape { kPair, kValue, kByteOut, kMac, kText, kRecords };

// Bytes after the output that no call may touch.
constexpr uint8_t kUntouched = 0xEE;
// ReadDataFPC writes a count byte and 8 characters a record. The 127 records that the remote test
// reads would take 1 + 127 * 8 = 1017 bytes, which leaves 83 here to show a write beyond them.
constexpr size_t kBufferSize = 1100;

// One call of a device command and what it must give back. The cases run in table order against
// devices that keep their state: a value is set before the case that reads it back, device 4 gets
// its number back before it is used again, and the records are read before they are cleared.
// Moving or adding a case can therefore change what later cases find.
struct CommandCase {
  // FunctionOf takes the part before the first colon as the name of the export to call, so a title
  // needs a colon and the name has to be spelled as in TQ37_EXPORT_LIST.
  const char* title;  // "<export>: what the case shows"
  // Picks the function-pointer type in CallCommand. It has to agree with the export's type in the
  // list, since the call goes through a cast.
  Shape shape;
  int32_t port;
  int32_t address;
  int32_t value;          // kValue: the value sent; kRecords: the unused argument
  // Copied to the start of the buffer before the call. For kText, leaving it out marks the case as
  // a reader and turns the '?' wildcard on.
  std::string_view text;  // kText setters: the text handed in
  // The same failure has different results by export: damaged check bytes give RC_REPLY from
  // KX_CheckSelf but RC_EXCHANGE from OnlineCheckFPC, and a silent device gives RC_HEADER from the
  // first and RC_EXCHANGE from the second. KX_GetRecord returns a value, 256 + 5 for the bytes 01
  // 05, so its failures are -1.
  int32_t result;
  // The start of the caller's buffer after the call; every byte after it must
  // still hold what it held before. For a reader, empty means nothing
  // written; for a setter, the text as the library leaves it. In a reader's
  // text '?' stands for any decimal digit.
  std::string_view buffer_after;
  // Makes RunCommandCase test the duration as well. The limits there fit the default of 1000 ms,
  // so these cases have to run before RunTimeoutCases changes the setting.
  bool waits = false;  // no reply comes: the call takes the read time-out
};

// Two digits make one byte: "25" is packed into the single byte 25 hex. Twelve characters thus
// shrink to the first 6 bytes of the buffer. The case that reads the clock back leaves the last
// two digits open, because the clock may have moved on.
constexpr auto kClockText = "250615103000"sv;
// Bytes 0..5 converted in place, positions 6..11 as they were.
constexpr auto kClockConverted =
    "\x25\x06\x15\x10\x30\x00"
    "103000"sv;
// The digits are valid, so the text is converted and it is the device that refuses it, with
// RC_REPLY. A character that is no digit gives RC_HEX instead and leaves the text as it was.
constexpr auto kBadMonthText = "251315103000"sv;
constexpr auto kBadMonthConverted =
    "\x25\x13\x15\x10\x30\x00"
    "103000"sv;
// Forty digits make 20 bytes, so after the call positions 0 to 19 hold bytes and 20 to 39 still
// hold their characters. The digits come in both cases, while the read-back is all upper case.
constexpr auto kNetworkText = "0a000005ffff00000A000001138900000000abcd"sv;
constexpr auto kNetworkConverted =
    "\x0A\x00\x00\x05\xFF\xFF\x00\x00\x0A\x00\x00\x01\x13\x89\x00\x00\x00\x00\xAB\xCD"
    "0001138900000000abcd"sv;
// The x is past the 28 digits that make the 14 bytes on the line, and still the text is refused.
// The digits are tested before any of them is converted, as the buffer has to come back unchanged.
constexpr auto kNetworkBadAt35 = "0a000005ffff00000A00000113890000000xabcd"sv;
// The 14 bytes on the line as text, then zeros for the 6 the line does not carry.
constexpr auto kNetworkRead = "0A000005FFFF00000A0000011389000000000000"sv;
// Twelve digits make 6 bytes, and the last 6 characters stay behind them. Set in lower case, the
// address is read back in upper case.
constexpr auto kEthernetText = "02a0b1c2d3e4"sv;
constexpr auto kEthernetConverted =
    "\x02\xA0\xB1\xC2\xD3\xE4"
    "c2d3e4"sv;
// The records of a fresh device: count 5, then 8 characters each.
constexpr auto kDefaultRecords =
    "\x05"
    "0012D6870012D68801A0330100007B020FFF0001"sv;

// clang-format off
const CommandCase kCommandCases[] = {
    // Checks and the record value.
    {"KX_CheckSelf: device confirms its address", Shape::kPair, kLine, kNormal, 0, {}, RC_OK, {}},
    {"KX_CheckSelf: port 268 is COM12 (low 8 bits)", Shape::kPair, 256 + kLine, kNormal, 0, {}, RC_OK, {}},
    {"KX_CheckSelf: address 0x10001 is 1 (low 16 bits)", Shape::kPair, kLine, 0x10000 + kNormal, 0, {}, RC_OK, {}},
    {"KX_CheckSelf: damaged check bytes", Shape::kPair, kLine, kDamaged, 0, {}, RC_REPLY, {}},
    {"KX_CheckSelf: reply from another address", Shape::kPair, kLine, kWrongAddress, 0, {}, RC_REPLY, {}},
    {"KX_CheckSelf: refusal F8 00 has the wrong length", Shape::kPair, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"KX_CheckSelf: no device", Shape::kPair, kLine, kNobody, 0, {}, RC_HEADER, {}, true},
    {"KX_CheckSelf: no such port", Shape::kPair, kNoPort, kNormal, 0, {}, RC_PORT, {}},
    {"OnlineCheckFPC: device answers", Shape::kPair, kLine, kNormal, 0, {}, RC_OK, {}},
    {"OnlineCheckFPC: any reply address passes", Shape::kPair, kLine, kWrongAddress, 0, {}, RC_OK, {}},
    {"OnlineCheckFPC: status byte 0", Shape::kPair, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"OnlineCheckFPC: damaged check bytes", Shape::kPair, kLine, kDamaged, 0, {}, RC_EXCHANGE, {}},
    {"OnlineCheckFPC: no device", Shape::kPair, kLine, kNobody, 0, {}, RC_EXCHANGE, {}, true},
    {"OnlineCheckFPC: no such port", Shape::kPair, kNoPort, kNormal, 0, {}, RC_PORT, {}},
    {"KX_GetRecord: FD 01 05 is 256 + 5", Shape::kPair, kLine, kNormal, 0, {}, 256 + 5, {}},
    {"KX_GetRecord: damaged check bytes", Shape::kPair, kLine, kDamaged, 0, {}, -1, {}},
    {"KX_GetRecord: reply from another address", Shape::kPair, kLine, kWrongAddress, 0, {}, -1, {}},
    {"KX_GetRecord: no device", Shape::kPair, kLine, kNobody, 0, {}, -1, {}, true},
    {"KX_GetRecord: no such port is -1, not 1", Shape::kPair, kNoPort, kNormal, 0, {}, -1, {}},
    // One-byte settings: each set (its low 8 bits sent) and read back; 0xFF,
    // which the device refuses, shows that 0x1FF is cut to its low byte.
    {"SetChlFPC: 0x12A sends 2A", Shape::kValue, kLine, kNormal, 0x12A, {}, RC_OK, {}},
    {"ReadChlFPC: reads 2A back", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x2A"sv},
    // Bytes that a terminal line would take for flow control or line ends;
    // COM12 starts out with XON/XOFF and CR/NL translation on.
    {"SetChlFPC: 11 (XON)", Shape::kValue, kLine, kNormal, 0x11, {}, RC_OK, {}},
    {"ReadChlFPC: 11 arrives", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x11"sv},
    {"SetChlFPC: 13 (XOFF)", Shape::kValue, kLine, kNormal, 0x13, {}, RC_OK, {}},
    {"ReadChlFPC: 13 arrives", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x13"sv},
    {"SetChlFPC: 0D (CR)", Shape::kValue, kLine, kNormal, 0x0D, {}, RC_OK, {}},
    {"ReadChlFPC: 0D arrives", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x0D"sv},
    {"SetChlFPC: 0x1FF sends FF, refused", Shape::kValue, kLine, kNormal, 0x1FF, {}, RC_REPLY, {}},
    {"SetChlFPC: to ADDRESS_ANY", Shape::kValue, kLine, ADDRESS_ANY, 0x2A, {}, RC_OK, {}},
    {"SetChlFPC: damaged check bytes", Shape::kValue, kLine, kDamaged, 1, {}, RC_EXCHANGE, {}},
    {"SetChlFPC: no such port", Shape::kValue, kNoPort, kNormal, 1, {}, RC_PORT, {}},
    {"ReadChlFPC: status byte 0, buffer untouched", Shape::kByteOut, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"ReadChlFPC: reply from another address", Shape::kByteOut, kLine, kWrongAddress, 0, {}, RC_REPLY, {}},
    {"ReadChlFPC: damaged check bytes", Shape::kByteOut, kLine, kDamaged, 0, {}, RC_EXCHANGE, {}},
    {"ReadChlFPC: no device", Shape::kByteOut, kLine, kNobody, 0, {}, RC_EXCHANGE, {}, true},
    {"SetResFPC: 0x133 sends 33", Shape::kValue, kLine, kNormal, 0x133, {}, RC_OK, {}},
    {"ReadResFPC: reads 33 back", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x33"sv},
    {"SetResFPC: 0x1FF refused", Shape::kValue, kLine, kNormal, 0x1FF, {}, RC_REPLY, {}},
    {"ReadResFPC: status byte 0", Shape::kByteOut, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"SetBuzzerFPC: 0x100 sends 00", Shape::kValue, kLine, kNormal, 0x100, {}, RC_OK, {}},
    {"ReadBuzzerFPC: reads 00 back", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x00"sv},
    {"SetBuzzerFPC: 0x1FF refused", Shape::kValue, kLine, kNormal, 0x1FF, {}, RC_REPLY, {}},
    {"ReadBuzzerFPC: damaged check bytes", Shape::kByteOut, kLine, kDamaged, 0, {}, RC_EXCHANGE, {}},
    {"SetRelayOnTimeFPC: 7", Shape::kValue, kLine, kNormal, 0x107, {}, RC_OK, {}},
    {"ReadRelayOnTimeFPC: reads 07 back", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\x07"sv},
    {"KX_GetRecord: now 256 + 7", Shape::kPair, kLine, kNormal, 0, {}, 256 + 7, {}},
    {"SetRelayOnTimeFPC: status byte 0", Shape::kValue, kLine, kRefusing, 7, {}, RC_REPLY, {}},
    {"ReadRelayOnTimeFPC: status byte 0", Shape::kByteOut, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"SetModeRstFPC: 0x2FE sends FE", Shape::kValue, kLine, kNormal, 0x2FE, {}, RC_OK, {}},
    {"ReadModeRstFPC: reads FE back", Shape::kByteOut, kLine, kNormal, 0, {}, RC_OK, "\xFE"sv},
    {"SetModeRstFPC: 0x1FF refused", Shape::kValue, kLine, kNormal, 0x1FF, {}, RC_REPLY, {}},
    {"ReadModeRstFPC: no such port", Shape::kByteOut, kNoPort, kNormal, 0, {}, RC_PORT, {}},
    // The device number: device 4 becomes 8 and back, answering under each.
    // The device answers a new number under that number, which SetMacFPC
    // checks against the request address.
    {"SetMacFPC: 4 becomes 8, whose reply fails the check against 4", Shape::kValue, kLine, kRenumbered, 0x10008, {}, RC_REPLY, {}},
    {"KX_CheckSelf: device answers as 8", Shape::kPair, kLine, 8, 0, {}, RC_OK, {}},
    {"KX_SetNumber: 0x10004 makes it 4 again", Shape::kValue, kLine, 8, 0x10004, {}, RC_OK, {}},
    {"KX_CheckSelf: device answers as 4", Shape::kPair, kLine, kRenumbered, 0, {}, RC_OK, {}},
    {"KX_SetNumber: 33 out of range", Shape::kValue, kLine, kRenumbered, 33, {}, RC_RANGE, {}},
    {"KX_SetNumber: 0 out of range, before the port", Shape::kValue, kNoPort, kRenumbered, 0, {}, RC_RANGE, {}},
    {"KX_SetNumber: refused", Shape::kValue, kLine, kRefusing, 6, {}, RC_REPLY, {}},
    {"KX_SetNumber: no device", Shape::kValue, kLine, kNobody, 6, {}, RC_HEADER, {}, true},
    {"KX_SetNumber: no such port", Shape::kValue, kNoPort, kRenumbered, 6, {}, RC_PORT, {}},
    {"SetMacFPC: 0x10004 keeps number 4", Shape::kValue, kLine, kRenumbered, 0x10004, {}, RC_OK, {}},
    {"SetMacFPC: number 0 refused", Shape::kValue, kLine, kRenumbered, 0x10000, {}, RC_REPLY, {}},
    {"SetMacFPC: damaged check bytes", Shape::kValue, kLine, kDamaged, kDamaged, {}, RC_EXCHANGE, {}},
    {"ReadMacFPC: device 1 answers ADDRESS_ANY", Shape::kMac, kLine, 0, 0, {}, RC_OK, "\x00\x01"sv},
    {"ReadMacFPC: status byte 0", Shape::kMac, kRefusingLine, 0, 0, {}, RC_REPLY, {}},
    {"ReadMacFPC: no such port", Shape::kMac, kNoPort, 0, 0, {}, RC_PORT, {}},
    // Hexadecimal-text values: set, read back, and the text converted in place.
    {"SetTimeFPC: clock set, text converted in place", Shape::kText, kLine, kNormal, 0, kClockText, RC_OK, kClockConverted},
    {"ReadTimeFPC: reads the clock back", Shape::kText, kLine, kNormal, 0, {}, RC_OK, "2506151030??"sv},
    {"SetTimeFPC: month 13 refused", Shape::kText, kLine, kNormal, 0, kBadMonthText, RC_REPLY, kBadMonthConverted},
    {"SetTimeFPC: G is no digit, text unchanged", Shape::kText, kNoPort, kNormal, 0, "25061510300G"sv, RC_HEX, "25061510300G"sv},
    {"SetTimeFPC: no device", Shape::kText, kLine, kNobody, 0, kClockText, RC_EXCHANGE, kClockConverted, true},
    {"ReadTimeFPC: damaged check bytes", Shape::kText, kLine, kDamaged, 0, {}, RC_REPLY, {}},
    {"ReadTimeFPC: refusal C9 00 has the wrong length", Shape::kText, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"ReadTimeFPC: no device", Shape::kText, kLine, kNobody, 0, {}, RC_HEADER, {}, true},
    {"SetTcpPrmFPC: 40 characters, both cases", Shape::kText, kLine, kNormal, 0, kNetworkText, RC_OK, kNetworkConverted},
    {"ReadTcpPrmFPC: the 14 bytes on the line back", Shape::kText, kLine, kNormal, 0, {}, RC_OK, kNetworkRead},
    {"SetTcpPrmFPC: no digit at position 35", Shape::kText, kLine, kNormal, 0, kNetworkBadAt35, RC_HEX, kNetworkBadAt35},
    {"SetTcpPrmFPC: status byte 0", Shape::kText, kLine, kRefusing, 0, kNetworkText, RC_REPLY, kNetworkConverted},
    {"ReadTcpPrmFPC: reply from another address", Shape::kText, kLine, kWrongAddress, 0, {}, RC_REPLY, {}},
    {"SetEthMacFPC: hardware address set", Shape::kText, kLine, kNormal, 0, kEthernetText, RC_OK, kEthernetConverted},
    {"ReadEthMacFPC: reads it back", Shape::kText, kLine, kNormal, 0, {}, RC_OK, "02A0B1C2D3E4"sv},
    {"ReadEthMacFPC: to ADDRESS_ANY", Shape::kText, kLine, ADDRESS_ANY, 0, {}, RC_OK, "02A0B1C2D3E4"sv},
    {"SetEthMacFPC: damaged check bytes", Shape::kText, kLine, kDamaged, 0, kEthernetText, RC_EXCHANGE, kEthernetConverted},
    {"ReadEthMacFPC: damaged check bytes", Shape::kText, kLine, kDamaged, 0, {}, RC_REPLY, {}},
    {"ReadEthMacFPC: no such port", Shape::kText, kNoPort, kNormal, 0, {}, RC_PORT, {}},
    // Records and clearing.
    {"ReadDataFPC: five records", Shape::kRecords, kLine, kNormal, 0x7FFFFFFF, {}, RC_OK, kDefaultRecords},
    {"ReadDataFPC: damaged check bytes", Shape::kRecords, kLine, kDamaged, 0, {}, RC_REPLY, {}},
    {"ReadDataFPC: reply from another address", Shape::kRecords, kLine, kWrongAddress, 0, {}, RC_REPLY, {}},
    {"ReadDataFPC: no device", Shape::kRecords, kLine, kNobody, 0, {}, RC_HEADER, {}, true},
    {"KX_ClearData: clears device 1", Shape::kPair, kLine, kNormal, 0, {}, RC_OK, {}},
    {"ReadDataFPC: no records left", Shape::kRecords, kLine, kNormal, 0, {}, RC_OK, "\x00"sv},
    {"KX_ClearData: ADDRESS_ANY answered from 1 fails the strict check", Shape::kPair, kLine, ADDRESS_ANY, 0, {}, RC_REPLY, {}},
    {"KX_ClearData: status byte 0", Shape::kPair, kLine, kRefusing, 0, {}, RC_REPLY, {}},
    {"KX_ClearData: damaged check bytes", Shape::kPair, kLine, kDamaged, 0, {}, RC_REPLY, {}},
    {"KX_ClearData: no device", Shape::kPair, kLine, kNobody, 0, {}, RC_HEADER, {}, true},
    {"ClearDataFPC: clears device 4, echo F5", Shape::kByteOut, kLine, kRenumbered, 0, {}, RC_OK, "\xF5"sv},
    {"ReadDataFPC: device 4 has no records left", Shape::kRecords, kLine, kRenumbered, 0, {}, RC_OK, "\x00"sv},
    {"ClearDataFPC: status byte not tested", Shape::kByteOut, kLine, kRefusing, 0, {}, RC_OK, "\xF5"sv},
    {"ClearDataFPC: reply from another address", Shape::kByteOut, kLine, kWrongAddress, 0, {}, RC_REPLY, {}},
    {"ClearDataFPC: damaged check bytes", Shape::kByteOut, kLine, kDamaged, 0, {}, RC_EXCHANGE, {}},
    {"ClearDataFPC: no device", Shape::kByteOut, kLine, kNobody, 0, {}, RC_EXCHANGE, {}, true},
    {"ClearDataFPC: no such port", Shape::kByteOut, kNoPort, kNormal, 0, {}, RC_PORT, {}},
};
// clang-format on

bool Matches(const uint8_t* buffer, std::string_view expected, bool wildcards) {
  // Looks only at the first expected.size() bytes, and with nothing expected it is true. What
  // follows them is left to the caller.
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint8_t want = static_cast<uint8_t>(expected[i]);
    // In converted text or binary output a '?' may be a plain data byte, 3F, so there it has to
    // match exactly.
    if (wildcards && want == '?') {
      if (buffer[i] < '0' || buffer[i] > '9') return false;
    } else if (buffer[i] != want) {
      return false;
    }
  }
  return true;
}

// The export a case calls: its title up to the colon.
std::string FunctionOf(const CommandCase& c) {
  // The distance to the colon is the length of the name: 12 characters for "KX_CheckSelf: no
  // device".
  return std::string(c.title, std::strchr(c.title, ':') - c.title);
}

// Finds the export by the case's title and calls it with the argument list that the shape stands
// for. The shapes kPair and kValue pass no buffer, so for them the buffer test in RunCommandCase
// expects nothing but the fill bytes.
int32_t CallCommand(const CommandCase& c, uint8_t* buffer) {
  const std::string function = FunctionOf(c);
  switch (c.shape) {
    case Shape::kPair:
      return Get<Tq37PairFn>(function.c_str())(c.port, c.address);
    case Shape::kValue:
      return Get<Tq37ValueFn>(function.c_str())(c.port, c.address, c.value);
    case Shape::kByteOut:
      return Get<Tq37ByteOutFn>(function.c_str())(c.port, c.address, buffer);
    case Shape::kMac:
      // This signature has no address argument, so the case's address is not used.
      return Get<Tq37MacFn>(function.c_str())(c.port, buffer);
    case Shape::kText:
      return Get<Tq37TextFn>(function.c_str())(c.port, c.address, reinterpret_cast<char*>(buffer));
    case Shape::kRecords:
      return Get<Tq37RecordsFn>(function.c_str())(c.port, c.address, c.value, buffer);
  }
  // Reached only with a value outside the enumeration. No case expects -1000, so it would be
  // reported as a wrong result.
  return -1000;
}

// Tests the result first, then the buffer, then for a waiting case the time, and reports just the
// first of these that fails, so each case gives one line.
void RunCommandCase(const CommandCase& c) {
  uint8_t buffer[kBufferSize];
  std::memset(buffer, kUntouched, sizeof buffer);
  // Copied without a terminating zero: the byte after the text is still 0xEE, so a library that
  // wrote a terminator there would be noticed.
  std::memcpy(buffer, c.text.data(), c.text.size());

  // This counter moves in steps of several milliseconds, so a wait of 1000 ms can measure a little
  // short. The lower limit of 900 allows for that.
  const ULONGLONG start = GetTickCount64();
  const int32_t result = CallCommand(c, buffer);
  const ULONGLONG elapsed = GetTickCount64() - start;

  // A reader with no expected output must leave the buffer untouched; a
  // setter leaves its text (converted or not) and nothing after it.
  const std::string_view after = c.buffer_after.empty() ? c.text : c.buffer_after;
  // A text export that is handed no text is a reader, and its output is characters, so '?' can
  // stand for a digit.
  const bool wildcards = c.shape == Shape::kText && c.text.empty();
  bool rest_untouched = true;
  // Starts where the expected bytes end and goes on to the end of the buffer. For a reader that
  // gives the one byte 2A, bytes 1 to 1099 all have to be 0xEE.
  for (size_t i = after.size(); i < kBufferSize; ++i) {
    rest_untouched = rest_untouched && buffer[i] == kUntouched;
  }
  char got[2200];
  char want[2200];
  if (result != c.result) {
    Report(false, c.title, "result %d, expected %d", static_cast<int>(result),
           static_cast<int>(c.result));
  } else if (!Matches(buffer, after, wildcards) || !rest_untouched) {
    // Shows two bytes more than expected, so a stray byte directly behind the output appears in
    // the message. One further on is reported as a failure but not shown.
    Report(false, c.title, "buffer %s, expected %s then untouched bytes",
           Hex(buffer, after.size() + 2, got), Hex(after.data(), after.size(), want));
  } else if (c.waits && (elapsed < 900 || elapsed > 3000)) {
    Report(false, c.title, "took %u ms, expected about 1000", static_cast<unsigned>(elapsed));
  } else {
    Report(true, c.title);
  }
}

// ---- DesCode --------------------------------------------------------------------

struct DesCase {
  const char* title;
  // Its low byte is compared as a character: '1' deciphers, and in these cases both '0' and the
  // number 1 encipher. 0x7700 + '1' is 0x7731, whose low byte 31 is '1' again.
  int32_t mode;
  // Sixteen digits, 0 to 9 or A to F in upper case. A shorter text or any other character among
  // the sixteen is refused.
  const char* input;
  int32_t result;
  const char* output;  // the 16 characters on 0; nullptr: output untouched
};

// Known answers of DES (FIPS 46-3) under the default key B4FAC2EBC3DCD4BF.
const DesCase kDesCases[] = {
    {"DesCode: enciphers zeros", '0', "0000000000000000", 0, "88C9C40929089A87"},
    {"DesCode: enciphers 0123456789ABCDEF", '0', "0123456789ABCDEF", 0, "C290B99D116647A7"},
    {"DesCode: enciphers FFFFFFFFFFFFFFFF", '0', "FFFFFFFFFFFFFFFF", 0, "BCA345DD91ABAF55"},
    {"DesCode: '1' deciphers", '1', "0123456789ABCDEF", 0, "A12FA7E42988453A"},
    {"DesCode: deciphering undoes enciphering", '1', "88C9C40929089A87", 0, "0000000000000000"},
    {"DesCode: only the low byte of mode counts", 0x7700 + '1', "0123456789ABCDEF", 0,
     "A12FA7E42988453A"},
    {"DesCode: the number 1 enciphers", 1, "0123456789ABCDEF", 0, "C290B99D116647A7"},
    {"DesCode: characters after the 16th are not read", '0', "0123456789ABCDEFxyz", 0,
     "C290B99D116647A7"},
    {"DesCode: lower-case digits refused", '0', "0123456789abcdef", 1, nullptr},
    {"DesCode: 15 characters refused", '0', "0123456789ABCDE", 1, nullptr},
    {"DesCode: a blank refused", '0', "01234567 9ABCDEF", 1, nullptr},
};

// Runs DesCode on a buffer of fill bytes, so that what it writes is tested along with what it
// returns. A refused input must leave all 32 bytes alone.
void RunDesCase(const DesCase& c) {
  char output[32];
  std::memset(output, kUntouched, sizeof output);
  const int32_t result = Get<Tq37DesFn>("DesCode")(c.mode, c.input, output);
  bool ok = result == c.result;
  if (ok && c.output != nullptr) {
    // 16 characters, a zero byte, and nothing after it.
    ok = std::memcmp(output, c.output, 17) == 0;
    // Where char is signed, 0xEE read from the array is a negative number and would never equal
    // kUntouched. The cast gives both sides the same value.
    for (size_t i = 17; i < sizeof output; ++i) ok = ok && output[i] == char(kUntouched);
  } else if (ok) {
    for (char byte : output) ok = ok && byte == char(kUntouched);
  }
  char got[2200];
  // The 18 bytes are the 16 characters, their zero byte and the first byte that has to be
  // untouched.
  Report(ok, c.title, "result %d, output %s", static_cast<int>(result), Hex(output, 18, got));
}

// ---- Host hooks -----------------------------------------------------------------

char trace_folder[MAX_PATH];

// Joins this run's folder and a name, so MakeTraceFolder has to come first. The name may contain a
// folder of its own: the starts that are meant to fail use one that does not exist. Taking the
// array by reference makes the compiler refuse one of another size, and sizeof path is its real
// capacity.
void TracePath(const char* name, char (&path)[MAX_PATH]) {
  std::snprintf(path, sizeof path, "%s\\%s", trace_folder, name);
}

// Everything in the file, or -1 when it cannot be opened without sharing.
int ReadWholeFile(const char* path, char* out, int capacity) {
  // Share mode 0 makes this open fail while the library still has the file open, so a successful
  // read also shows that the library has let go of it.
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  // Reads capacity bytes at most and adds no terminator. The callers pass one byte less than their
  // array holds and set the zero themselves.
  BOOL ok = ReadFile(file, out, static_cast<DWORD>(capacity), &got, nullptr);
  CloseHandle(file);
  // An empty file gives 0, which is different from the -1 of a failure.
  return ok ? static_cast<int>(got) : -1;
}

bool WriteWholeFile(const char* path, const char* text) {
  // CREATE_ALWAYS empties a file that exists already, so afterwards it holds this text and nothing
  // older.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(file);
  return ok != FALSE;
}

// True when another opener is refused: the library holds the file without sharing.
bool HeldExclusively(const char* path) {
  // Asks for reading and shares both reading and writing, so a sharing violation here comes from
  // the way the other handle was opened.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  // A failure for another reason, such as a file that does not exist, does not count as held.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// "YYYY-MM-DD hh:mm:ss.mmm"
bool IsTraceTime(const char* text) {
  static constexpr char kPattern[] = "dddd-dd-dd dd:dd:dd.ddd";
  for (int i = 0; kPattern[i] != '\0'; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the pattern takes any digit, and other characters have to be the same in the text.
    // A text that is too short fails at its terminating zero, so the loop does not read past it.
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  return true;
}

// Takes the trace through its states in turn: never started, a start that failed, open, closed,
// and replaced by a second start. Each step depends on the one before it, so the order has to
// stay. The parent handle and the stop request follow and use no trace.
void RunHookCases() {
  const auto debug_start = Get<Tq37DebugStartFn>("KX_DebugStart");
  const auto debug_end = Get<Tq37DebugEndFn>("KX_DebugEnd");
  const auto check_self = Get<Tq37PairFn>("KX_CheckSelf");
  const auto des_code = Get<Tq37DesFn>("DesCode");

  int32_t closed = debug_end();
  Report(closed == 0, "KX_DebugEnd: nothing started since load gives 0", "gave %d",
         static_cast<int>(closed));

  char missing[MAX_PATH];
  TracePath("no-such-folder\\trace.txt", missing);
  // A failed start must not leave a trace half open, which the KX_DebugEnd after it shows by
  // giving 0.
  uint8_t started = debug_start(missing);
  Report(started == 0, "KX_DebugStart: folder that does not exist gives 0", "gave %u", started);
  closed = debug_end();
  Report(closed == 0, "KX_DebugEnd: after a failed start gives 0", "gave %d",
         static_cast<int>(closed));

  char trace[MAX_PATH];
  TracePath("trace.txt", trace);
  // The start has to empty the file. If any of this text were left, the exact length tested
  // further down would not fit.
  WriteWholeFile(trace, "left over from before\r\n");
  started = debug_start(trace);
  Report(started == 1, "KX_DebugStart: existing file gives 1", "gave %u", started);
  Report(HeldExclusively(trace), "KX_DebugStart: trace file held without sharing");

  // One transaction traced; DesCode and a command that never opens its port
  // are not transactions on the line.
  int32_t result = check_self(kLine, kNormal);
  char cipher[17];
  des_code('0', "0123456789ABCDEF", cipher);
  // The trace has to end before the file is read, because ReadWholeFile cannot open it while the
  // library holds it.
  closed = debug_end();
  // A close that worked gives some nonzero value. Which one is not tested, here or after the
  // second file.
  Report(result == RC_OK && closed != 0, "KX_DebugEnd: closes the trace file",
         "transaction %d, close %d", static_cast<int>(result), static_cast<int>(closed));

  char text[4096];
  int length = ReadWholeFile(trace, text, sizeof text - 1);
  // A failed read gives -1, and then the text is made empty so that the comparisons below still
  // have a terminated string.
  text[length < 0 ? 0 : length] = '\0';
  // The request AA 0001 10 0001 07 F8 | F8 and the reply AA 0001 10 0003 06 F9 | F8 0001.
  static constexpr char kLineAfterTime[] =
      " COM12 to 0001 sent AA000110000107F8F8 got AA000110000306F9F80001 result 0\n";
  // The stamp takes 23 characters, and sizeof counts the terminating zero, hence the - 1. The
  // exact length rules out a second line and, as the file is read byte for byte, a CR before the
  // line feed. It is tested first, so text + 23 is inside what was read.
  const bool one_line = length == 23 + static_cast<int>(sizeof kLineAfterTime - 1) &&
                        IsTraceTime(text) && std::strcmp(text + 23, kLineAfterTime) == 0;
  Report(one_line, "trace: emptied, then exactly one line for the transaction", "file holds \"%s\"",
         length < 0 ? "(cannot be opened)" : text);

  closed = debug_end();
  Report(closed == 0, "KX_DebugEnd: a second end gives 0", "gave %d", static_cast<int>(closed));

  // A second start closes the first file.
  char first[MAX_PATH];
  char second[MAX_PATH];
  TracePath("first.txt", first);
  TracePath("second.txt", second);
  // The second start comes without a KX_DebugEnd between, so closing the first file is left to the
  // library.
  const bool both = debug_start(first) == 1 && debug_start(second) == 1;
  Report(both && !HeldExclusively(first) && HeldExclusively(second),
         "KX_DebugStart: a second start closes the first file");
  closed = debug_end();
  Report(closed != 0 && !HeldExclusively(second), "KX_DebugEnd: closes the second file");

  const auto set_parent = Get<Tq37ParentFn>("KX_SetParentHandle");
  // Null, a small number and the highest pointer but one, FFFFFFFE on 32-bit. A handle that was
  // cut to fewer bits on its way would come back different.
  void* const handles[] = {nullptr, reinterpret_cast<void*>(0x00012345),
                           reinterpret_cast<void*>(~uintptr_t{0} - 1)};
  for (void* handle : handles) {
    void* back = set_parent(handle);
    char title[96];
    std::snprintf(title, sizeof title, "KX_SetParentHandle: returns %p", handle);
    Report(back == handle, title, "returned %p", back);
  }

  const auto stop = Get<Tq37StopFn>("KX_StopReadData");
  // Two requests while no command is running. Neither may be kept and stop the command that comes
  // next.
  stop();
  stop();
  result = check_self(kLine, kNormal);
  Report(result == RC_OK, "KX_StopReadData: commands go on after a stop request", "gave %d",
         static_cast<int>(result));
}

// ---- The time-out setting --------------------------------------------------------

// TQ37_TIMEOUT_MS, set in the process environment while the host runs: the
// library reads it at each open.
void RunTimeoutCases() {
  const auto check_self = Get<Tq37PairFn>("KX_CheckSelf");
  const auto get_record = Get<Tq37PairFn>("KX_GetRecord");
  const struct {
    const char* setting;
    int32_t address;
    // Tells whether the setting was taken: RC_OK and RC_HEADER need an open port, while a refused
    // setting gives RC_PORT.
    int32_t result;
    // The lower limit is 10 ms under the time-out because the tick counter is coarse, and the
    // upper one leaves room for a slow run. A refused setting has nothing to wait for and has to
    // come back within 200 ms.
    ULONGLONG at_least_ms, below_ms;
  } cases[] = {
      {"100", kNobody, RC_HEADER, 90, 600}, {"300", kNobody, RC_HEADER, 290, 900},
      {"100", kNormal, RC_OK, 0, 600},      {"", kNormal, RC_PORT, 0, 200},
      {"0", kNormal, RC_PORT, 0, 200},      {"60001", kNormal, RC_PORT, 0, 200},
      {"100ms", kNormal, RC_PORT, 0, 200},  {"+100", kNormal, RC_PORT, 0, 200},
  };
  for (const auto& c : cases) {
    // This changes the process environment that Windows keeps, not the copy that the C runtime
    // made for getenv at its start. The library sees the new value only if it asks Windows for it.
    SetEnvironmentVariableA("TQ37_TIMEOUT_MS", c.setting);
    const ULONGLONG start = GetTickCount64();
    const int32_t result = check_self(kLine, c.address);
    const ULONGLONG elapsed = GetTickCount64() - start;
    char title[128];
    std::snprintf(title, sizeof title, "TQ37_TIMEOUT_MS=\"%s\": KX_CheckSelf to %d gives %d",
                  c.setting, static_cast<int>(c.address), static_cast<int>(c.result));
    Report(result == c.result && elapsed >= c.at_least_ms && elapsed < c.below_ms, title,
           "result %d after %u ms", static_cast<int>(result), static_cast<unsigned>(elapsed));
  }
  // The number of a record and an error share one return value in KX_GetRecord, so the refusal is
  // -1 here and not RC_PORT.
  SetEnvironmentVariableA("TQ37_TIMEOUT_MS", "fast");
  int32_t record = get_record(kLine, kNormal);
  Report(record == -1, "TQ37_TIMEOUT_MS=\"fast\": KX_GetRecord gives -1", "gave %d",
         static_cast<int>(record));
  // Removed again: the default second, and the port was never left held.
  SetEnvironmentVariableA("TQ37_TIMEOUT_MS", nullptr);
  const ULONGLONG start = GetTickCount64();
  const int32_t result = check_self(kLine, kNobody);
  const ULONGLONG elapsed = GetTickCount64() - start;
  Report(result == RC_HEADER && elapsed >= 900 && elapsed < 3000,
         "TQ37_TIMEOUT_MS removed: a silent device costs 1000 ms again", "result %d after %u ms",
         static_cast<int>(result), static_cast<unsigned>(elapsed));
  record = get_record(kLine, kNormal);
  // Tests the sign alone, because the number itself depends on the relay time that an earlier case
  // has set.
  Report(record >= 0, "TQ37_TIMEOUT_MS removed: the port opens as before", "gave %d",
         static_cast<int>(record));
}

// A port that cannot be used: the trace line names the failed step and its
// last-error code.
void RunFailureReasonCases() {
  char trace[MAX_PATH];
  TracePath("reasons.txt", trace);
  const auto check_self = Get<Tq37PairFn>("KX_CheckSelf");
  const bool started = Get<Tq37DebugStartFn>("KX_DebugStart")(trace) == 1;
  // This call and the next both give RC_PORT, one because Windows finds no such port and one
  // because of the setting. The reason in the trace line is what tells them apart.
  const int32_t missing = check_self(kNoPort, kNormal);
  SetEnvironmentVariableA("TQ37_TIMEOUT_MS", "0");
  const int32_t malformed = check_self(kLine, kNormal);
  // Has to be removed here, or the cases that follow would get RC_PORT from their calls.
  SetEnvironmentVariableA("TQ37_TIMEOUT_MS", nullptr);
  Get<Tq37DebugEndFn>("KX_DebugEnd")();
  char text[4096];
  const int length = ReadWholeFile(trace, text, sizeof text - 1);
  text[length < 0 ? 0 : length] = '\0';
  // Error 2 is ERROR_FILE_NOT_FOUND, which the cases for TQ37_LastCall compare by its name.
  static constexpr char kMissing[] =
      " COM99 to 0001 port not opened (CreateFileA: error 2) result 1\n";
  static constexpr char kMalformed[] =
      " COM12 to 0001 port not opened (TQ37_TIMEOUT_MS: not a whole number of milliseconds from 1 "
      "to 60000) result 1\n";
  // The length of the first line without its stamp. The second line's stamp starts at 23 + first,
  // and its text 23 characters after that.
  const int first = static_cast<int>(sizeof kMissing - 1);
  const bool lines = length == 23 + first + 23 + static_cast<int>(sizeof kMalformed - 1) &&
                     std::strncmp(text + 23, kMissing, first) == 0 &&
                     std::strcmp(text + 23 + first + 23, kMalformed) == 0;
  Report(started && missing == RC_PORT && malformed == RC_PORT && lines,
         "trace: a port that cannot be used, with the step and its reason", "file holds \"%s\"",
         length < 0 ? "(cannot be opened)" : text);
}

// ---- The extensions -----------------------------------------------------------

TQ37_CALL_RECORD LastCall() {
  TQ37_CALL_RECORD record = {};
  // The size has to be filled in before the call. A record that gives a smaller size than the
  // header's structure is refused, as a case below shows.
  record.size = sizeof record;
  Get<Tq37LastCallFn>("TQ37_LastCall")(&record);
  return record;
}

// What goes into one KX_CheckSelf and what comes out. The starter sets port and address, and
// RunTimedCall fills in the rest. The object has to live until the thread has ended, and its
// results may be read only then.
struct TimedCall {
  int32_t port, address, result;
  ULONGLONG elapsed_ms;
  TQ37_CALL_RECORD record;
};

// Has the signature of a Windows thread function but is also called directly, so the same code
// makes one call on a new thread and one on the current thread.
DWORD WINAPI RunTimedCall(void* argument) {
  auto* call = static_cast<TimedCall*>(argument);
  const ULONGLONG start = GetTickCount64();
  call->result = Get<Tq37PairFn>("KX_CheckSelf")(call->port, call->address);
  call->elapsed_ms = GetTickCount64() - start;
  // Taken on the thread that made the call. The two calls overlap and their records are expected
  // to show different time-outs, 100 and 1000, so each thread has to get the record of its own
  // call.
  call->record = LastCall();
  return 0;
}

// A port's device named by the host, its time-out, and the record of the
// last call, as a Windows host sees them.
void RunHostInterfaceCases() {
  const auto set_device = Get<Tq37SetDeviceFn>("TQ37_SetPortDevice");
  const auto set_timeout = Get<Tq37SetTimeoutFn>("TQ37_SetPortTimeout");
  const auto check_self = Get<Tq37PairFn>("KX_CheckSelf");

  // COM40 does not exist; named as COM12 it reaches COM12's devices.
  int32_t result = check_self(40, kNormal);
  TQ37_CALL_RECORD r = LastCall();
  // The record names the step that failed, the Windows function and its error code. The message is
  // only tested for having some text, since its wording is up to the system.
  Report(result == RC_PORT && std::strcmp(r.device, "\\\\.\\COM40") == 0 &&
             std::strcmp(r.step, "open") == 0 && r.fault == TQ37_FAULT_SYSTEM &&
             r.os_error == ERROR_FILE_NOT_FOUND && std::strcmp(r.os_call, "CreateFileA") == 0 &&
             r.error_text[0] != '\0',
         "TQ37_LastCall: no such port, with the system's reason",
         "result %d device %s step %s fault %u error %d call %s text %s", static_cast<int>(result),
         r.device, r.step, r.fault, static_cast<int>(r.os_error), r.os_call, r.error_text);
  for (const char* name : {"COM12", "com12", "\\\\.\\COM12"}) {
    const int32_t set = set_device(40, name);
    result = check_self(40, kNormal);
    r = LastCall();
    char title[96];
    std::snprintf(title, sizeof title, "TQ37_SetPortDevice: \"%s\" names COM40's device", name);
    Report(set == RC_OK && result == RC_OK &&
               std::strcmp(r.device + 4, name + (name[0] == '\\' ? 4 : 0)) == 0,
           title, "set %d result %d device %s", static_cast<int>(set), static_cast<int>(result),
           r.device);
  }
  set_device(40, nullptr);
  result = check_self(40, kNormal);
  Report(result == RC_PORT && std::strcmp(LastCall().device, "\\\\.\\COM40") == 0,
         "TQ37_SetPortDevice: NULL returns the port to its default", "result %d",
         static_cast<int>(result));
  // A static array starts out as zeros, so the byte after the 1024 letters ends the string.
  static char too_long[1025];
  std::memset(too_long, 'a', 1024);
  Report(set_device(40, too_long) == RC_RANGE && check_self(40, kNormal) == RC_PORT,
         "TQ37_SetPortDevice: 1024 characters are refused and change nothing");

  // A silent address on COM12 at 100 ms, beside COM13 at the default.
  Report(set_timeout(kLine, 60001) == RC_RANGE && set_timeout(kLine, -1) == RC_RANGE,
         "TQ37_SetPortTimeout: out of range is refused");
  // Holds for COM12 alone: the call on COM13 beside it still has to wait its full second.
  set_timeout(kLine, 100);
  TimedCall fast = {kLine, kNobody, 0, 0, {}};
  TimedCall slow = {kRefusingLine, kNobody, 0, 0, {}};
  // The slow call starts first and the fast one runs here meanwhile. If the library let one port
  // wait for another, the fast call could take the slow one's second on top of its own and miss
  // its limit of 800 ms.
  HANDLE thread = CreateThread(nullptr, 0, RunTimedCall, &slow, 0, nullptr);
  RunTimedCall(&fast);
  // The thread writes into slow, which is on this function's stack, so it has to end before slow
  // is read and before the function returns.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  Report(fast.result == RC_HEADER && fast.elapsed_ms >= 90 && fast.elapsed_ms < 800 &&
             fast.record.timeout_ms == 100 && fast.record.fault == TQ37_FAULT_NO_REPLY &&
             std::strcmp(fast.record.step, "read header") == 0,
         "TQ37_SetPortTimeout: a silent device on a 100 ms port", "result %d after %u ms",
         static_cast<int>(fast.result), static_cast<unsigned>(fast.elapsed_ms));
  Report(slow.result == RC_HEADER && slow.elapsed_ms >= 900 && slow.record.timeout_ms == 1000,
         "TQ37_SetPortTimeout: the other port keeps the default beside it",
         "result %d after %u ms, time-out %u", static_cast<int>(slow.result),
         static_cast<unsigned>(slow.elapsed_ms), slow.record.timeout_ms);
  set_timeout(kLine, 0);

  // The record of each way a reply can fail.
  const struct {
    const char* title;
    int32_t address;
    int32_t result;
    // Says more than the result: damaged check bytes, a refusal and a reply from another address
    // are all RC_REPLY here, and the fault tells them apart.
    uint32_t fault;
    const char* step;
  } cases[] = {
      {"TQ37_LastCall: a good reply", kNormal, RC_OK, TQ37_FAULT_NONE, ""},
      {"TQ37_LastCall: damaged check bytes", kDamaged, RC_REPLY, TQ37_FAULT_CHECK_BYTES,
       "read body"},
      {"TQ37_LastCall: a refusal", kRefusing, RC_REPLY, TQ37_FAULT_REFUSED, "reply tests"},
      {"TQ37_LastCall: another address", kWrongAddress, RC_REPLY, TQ37_FAULT_ADDRESS,
       "reply tests"},
  };
  for (const auto& c : cases) {
    result = check_self(kLine, c.address);
    r = LastCall();
    // The request is the 8 header bytes, starting with AA, and the command F8 at index 8, which
    // makes 9. The shortest reply here is the refusal F8 00, so a reply has at least 8 + 2 = 10
    // bytes.
    Report(result == c.result && r.fault == c.fault && std::strcmp(r.step, c.step) == 0 &&
               r.request_length == 9 && r.request[0] == 0xAA && r.request[8] == 0xF8 &&
               r.reply_length >= 10 && r.address == static_cast<uint32_t>(c.address) &&
               std::strcmp(r.device, "\\\\.\\COM12") == 0,
           c.title, "result %d fault %u step %s request %u reply %u", static_cast<int>(result),
           r.fault, r.step, r.request_length, r.reply_length);
  }
  TQ37_CALL_RECORD small = {};
  // Four bytes short of the structure in the header. The library has to refuse it and not fill in
  // a part.
  small.size = sizeof small - 4;
  Report(Get<Tq37LastCallFn>("TQ37_LastCall")(&small) == RC_RANGE,
         "TQ37_LastCall: a record too small is refused");
  const char* version = Get<Tq37VersionFn>("TQ37_Version")();
  Report(std::strcmp(version, TQ37_VERSION_STRING) == 0, "TQ37_Version: the header's version", "%s",
         version);
}

// ---- Module, version resource, stack --------------------------------------------

void RunExportNameCases() {
  bool plain = true;
  bool undecorated = true;
  for (const Export& entry : exports) {
    // This function runs even when an export is missing, because it is what prints the missing
    // names. It must not call any of them.
    if (entry.address == nullptr) {
      plain = false;
      std::printf("      missing: %s\n", entry.name);
    }
    char decorated[64];
    // A linker can give a __stdcall function the name KX_CheckSelf@8 or _KX_CheckSelf@8 in the
    // export table. A host that asks for the plain name would not find those, so the test looks
    // for both forms and expects neither.
    std::snprintf(decorated, sizeof decorated, "%s@%u", entry.name, entry.argument_bytes);
    char underscored[64];
    std::snprintf(underscored, sizeof underscored, "_%s", decorated);
    if (GetProcAddress(library, decorated) != nullptr ||
        GetProcAddress(library, underscored) != nullptr) {
      undecorated = false;
      std::printf("      decorated name found: %s\n", decorated);
    }
  }
  Report(plain, "GetProcAddress: all 30 exports and the 4 extensions by plain name");
  Report(undecorated, "GetProcAddress: no decorated names");
}

void RunVersionCases() {
  char path[MAX_PATH];
  // Asks Windows for the path of the module that was loaded, so the resource that is read belongs
  // to the DLL under test and not to another file of that name.
  GetModuleFileNameA(library, path, sizeof path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  // VerQueryValueA gives pointers into this block and copies nothing, so it must keep its content
  // until the last string has been compared.
  static uint8_t info[8192];
  // A size of 0 means there is no version resource. One larger than the block is not read either,
  // and both are reported as a failure.
  const bool read = size > 0 && size <= sizeof info && GetFileVersionInfoA(path, 0, size, info);
  Report(read, "version resource: GetFileVersionInfoA reads it", "size %u",
         static_cast<unsigned>(size));
  if (!read) return;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  const bool have_fixed = VerQueryValueA(info, "\\", reinterpret_cast<void**>(&fixed), &length) &&
                          length >= sizeof *fixed && fixed->dwSignature == VS_FFI_SIGNATURE;
  // Each version is four 16-bit numbers in two words: 1.0 is 00010000 in the upper word and 0.1 is
  // 00000001 in the lower one.
  Report(have_fixed && fixed->dwFileVersionMS == 0x00010000 &&
             fixed->dwFileVersionLS == 0x00000001 && fixed->dwProductVersionMS == 0x00010000 &&
             fixed->dwProductVersionLS == 0x00000001,
         "version resource: file and product version 1.0.0.1", "file %08lX.%08lX",
         have_fixed ? fixed->dwFileVersionMS : 0ul, have_fixed ? fixed->dwFileVersionLS : 0ul);

  WORD* translation = nullptr;
  // One entry is two 16-bit words, a language and a code page, so it takes at least 4 bytes. The
  // same pair in hexadecimal, 0409 and 04B0, names the string block that is read below.
  const bool have_translation = VerQueryValueA(info, "\\VarFileInfo\\Translation",
                                               reinterpret_cast<void**>(&translation), &length) &&
                                length >= 4;
  Report(have_translation && translation[0] == 0x0409,
         "version resource: language U.S. English (0409)", "language %04X",
         have_translation ? translation[0] : 0);
  // The translation entry is only data inside the resource. This looks up the language under which
  // the module's resource table files it, which could be a different one.
  Report(FindResourceExA(library, RT_VERSION, MAKEINTRESOURCEA(1),
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) != nullptr,
         "version resource: stored under language 0409");

  const char* const strings[][2] = {
      {"\\StringFileInfo\\040904B0\\FileVersion", "1.0.0.1"},
      {"\\StringFileInfo\\040904B0\\ProductVersion", "1.0.0.1"},
      {"\\StringFileInfo\\040904B0\\OriginalFilename", "TQ37.DLL"},
  };
  for (const auto& entry : strings) {
    char* value = nullptr;
    const bool found =
        VerQueryValueA(info, entry[0], reinterpret_cast<void**>(&value), &length) && length > 0;
    char title[96];
    // strrchr finds the last backslash, so the title says FileVersion and not the whole path.
    std::snprintf(title, sizeof title, "version resource: %s is %s",
                  std::strrchr(entry[0], '\\') + 1, entry[1]);
    Report(found && std::strcmp(value, entry[1]) == 0, title, "found \"%s\"",
           found ? value : "(none)");
  }
}

#if defined(__i386__)
// Calls function with count 32-bit arguments pushed right to left and gives
// how far the stack pointer moved across the call: 0 when the callee removed
// its arguments (__stdcall), -4 * count when it left them (__cdecl).
extern "C" int32_t StackProbe(FARPROC function, const uint32_t* arguments, int32_t count,
                              int32_t* moved);
// Keeps the stack pointer in esi, a register that the callee has to preserve, and pushes the last
// argument first, so that arguments[0] ends up next to the return address. After the call, esp
// minus esi is the answer: for KX_CheckSelf 0 if it removed its 8 bytes, -8 if it left them. esp
// is then set back from esi, so the pops find the saved registers either way.
asm(R"(
  .text
  .globl _StackProbe
_StackProbe:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %ebx
  movl %esp, %esi
  movl 16(%ebp), %ecx
  movl 12(%ebp), %ebx
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%ebx,%ecx,4)
  jmp 1b
2:
  call *8(%ebp)
  movl %esp, %ecx
  subl %esi, %ecx
  movl %esi, %esp
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  popl %ebx
  popl %esi
  popl %ebp
  ret
)");

// Calls each export through StackProbe with the number of slots its list entry gives, and expects
// the stack pointer back where it was. Only that is judged, not what the exports return.
void RunStackCases() {
  // Harmless arguments: the commands go to a port that does not exist.
  static char buffer[64];
  // The exports share this buffer, and the text setters may convert it in place, so a later call
  // can find it changed. The results are not looked at, so that makes no difference here.
  std::memset(buffer, '0', sizeof buffer);
  char missing[MAX_PATH];
  TracePath("no-such-folder\\probe.txt", missing);
  static const char kBlock[] = "0123456789ABCDEF";
  for (const Export& entry : exports) {
    const uint32_t pointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    // Port, address, then a pointer for the output, text or value, then the pointer for the
    // records. The branches below replace slots for the exports that read them differently.
    // StackProbe pushes only as many as the export takes, so the spare ones do no more than fill
    // the array.
    uint32_t arguments[4] = {static_cast<uint32_t>(kNoPort), kNormal, pointer, pointer};
    if (std::strcmp(entry.name, "ReadMacFPC") == 0) {
      arguments[1] = pointer;
    } else if (std::strcmp(entry.name, "DesCode") == 0) {
      arguments[0] = '0';
      // The output goes to the third slot, the shared buffer, which has room for the 16 characters
      // and their zero.
      arguments[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kBlock));
    } else if (std::strcmp(entry.name, "KX_DebugStart") == 0) {
      // The folder in this path does not exist, so the start fails and leaves no file behind.
      arguments[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(missing));
    } else if (std::strcmp(entry.name, "KX_SetParentHandle") == 0) {
      arguments[0] = 0x1234;
    } else if (std::strcmp(entry.name, "TQ37_SetPortDevice") == 0) {
      arguments[1] = 0;  // NULL: the port back to its default
    } else if (std::strcmp(entry.name, "TQ37_LastCall") == 0) {
      arguments[0] = 0;  // NULL: refused
    }
    int32_t moved = -1;
    // Turns bytes into 32-bit slots: 8 gives 2 for KX_CheckSelf, and 16 gives 4 for ReadDataFPC,
    // the largest in the list and the size of the arguments array.
    StackProbe(entry.address, arguments, static_cast<int32_t>(entry.argument_bytes / 4), &moved);
    char title[96];
    std::snprintf(title, sizeof title, "stack: %s removes its %u argument bytes", entry.name,
                  entry.argument_bytes);
    Report(moved == 0, title, "stack pointer moved by %d", static_cast<int>(moved));
  }
  Get<Tq37DebugEndFn>("KX_DebugEnd")();
}
#endif

// The library closes a trace file that the host left open when it unloads.
void RunUnloadCase() {
  // Has to be the last case, since unloading makes the addresses in exports invalid.
  char left_open[MAX_PATH];
  TracePath("left-open.txt", left_open);
  const bool started = Get<Tq37DebugStartFn>("KX_DebugStart")(left_open) == 1;
  // Looked at before the unload, so that finding the file free afterwards can be put down to the
  // unload.
  const bool held = HeldExclusively(left_open);
  // FreeLibrary only takes back one reference, so its success alone does not prove that the DLL
  // has gone. GetModuleHandleA finding nothing does.
  const bool freed = FreeLibrary(library) != FALSE && GetModuleHandleA("TQ37.DLL") == nullptr;
  library = nullptr;
  Report(started && held && freed && !HeldExclusively(left_open),
         "unload: closes the trace file the host left open", "started %d, held %d, unloaded %d",
         started, held, freed);
}

bool MakeTraceFolder() {
  char temp[MAX_PATH];
  if (GetTempPathA(sizeof temp, temp) == 0) return false;
  // GetTempPathA ends its path with a backslash, so none is added here. The process id keeps runs
  // at the same time apart.
  std::snprintf(trace_folder, sizeof trace_folder, "%stq37-wine-test-%lu", temp,
                GetCurrentProcessId());
  // A folder that exists already counts as a failure too, and main then ends without running the
  // cases.
  return CreateDirectoryA(trace_folder, nullptr) != FALSE;
}

// RemoveDirectoryA removes only an empty folder, so a case that makes a new file has to add its
// name to this list. A name that was never created just fails to be deleted, which is ignored.
// This has to run after the library has let go of its last trace file.
void RemoveTraceFolder() {
  for (const char* name :
       {"trace.txt", "first.txt", "second.txt", "left-open.txt", "reasons.txt"}) {
    char path[MAX_PATH];
    TracePath(name, path);
    DeleteFileA(path);
  }
  RemoveDirectoryA(trace_folder);
}

}  // namespace

int main() {
  // Without buffering, the lines printed so far are not lost if a call into the library ends the
  // process.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("TQ37.DLL, %d-bit\n", static_cast<int>(8 * sizeof(void*)));

  library = LoadLibraryA("TQ37.DLL");
  Report(library != nullptr, "LoadLibraryA: TQ37.DLL loads", "error %lu", GetLastError());
  const bool have_folder = MakeTraceFolder();
  Report(have_folder, "a temporary folder for the trace files", "error %lu", GetLastError());
  // Nothing else can be tested without the library or the folder, but the summary line is still
  // printed.
  if (library == nullptr || !have_folder) {
    std::printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  // Fills in the addresses that the name cases and Get read, so it comes before both. If one is
  // missing, the name cases report it and the cases that call exports are skipped.
  const bool resolved = ResolveExports();
  RunExportNameCases();
  if (resolved) {
    RunVersionCases();
    // The hooks first: the first KX_DebugEnd since load is one of the cases.
    RunHookCases();
    for (const DesCase& c : kDesCases) RunDesCase(c);
    // These come before the cases that change time-outs or name another device for a port, so they
    // see the library's defaults.
    for (const CommandCase& c : kCommandCases) RunCommandCase(c);
    RunTimeoutCases();
    RunFailureReasonCases();
    RunHostInterfaceCases();
#if defined(__i386__)
    RunStackCases();
#else
    std::printf("      (stack cases: 32-bit only; x86-64 has one calling convention)\n");
#endif
    RunUnloadCase();
  }
  RemoveTraceFolder();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
