// Reading the values a person types and writing the values a device gives
// back, for the tq37 program. Every parser throws UsageError with a sentence
// for the person when a value has the wrong form; whether its hexadecimal
// digits are digits is left to the library, which answers RC_HEX.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tq37ops {

// A text for a message as a person reads it: each control character (a NUL,
// an escape, ...) as \u00XX, so that a text from outside can neither cut a
// message short nor reach the terminal as a control sequence. Line breaks
// and tabs stay.
std::string Printable(std::string_view text);

// What a person typed, or a request carried, is not taken; the message is
// Printable.
struct UsageError : std::runtime_error {
  explicit UsageError(std::string_view message) : std::runtime_error(Printable(message)) {}
};

// Numbers are decimal (010 is ten) or 0x hexadecimal, by the one rule of numbers.h.
// A device address: "any" (ADDRESS_ANY), or a number 0 to 0xFFFF.
uint16_t ParseAddress(std::string_view text);
// A whole number from 0 to max, decimal or 0x hexadecimal. what names it in the error.
uint32_t ParseNumber(std::string_view text, uint32_t max, std::string_view what);
// "any" for ADDRESS_ANY, else the decimal number.
std::string AddressName(uint16_t address);

// The clock's 12 characters for SetTimeFPC from "now" (the host's local
// time), a date and time (2026-12-22T15:30:00, "2026-12-22 15:30:00", seconds
// optional, years 2000 to 2099) or 12 characters of hexadecimal text.
std::string ClockText(std::string_view value);
// "2026-12-22T15:30:00" from the six BCD bytes YY MM DD hh mm ss as text, or
// nothing when they are no date and time.
std::optional<std::string> ClockDate(std::string_view text12);

// The forms in which the tools write the host's local time.
enum class TimeForm {
  kPlain,        // "2026-12-22T15:30:00": the time of a repeated reading
  kWithOffset,   // "2026-12-22T15:30:00+01:00": for times that files keep
  kTrace,        // "2026-12-22 15:41:42.880": a trace line's
  kDeviceClock,  // "261222154142": the clock's 12 digits for SetTimeFPC
};
// The local time now in that form.
std::string LocalTimeText(TimeForm form);
// A clock's date and time as tq37 shows it to a person: "2026-12-22 15:30:00"
// (the JSON keeps the T); other text as it is.
std::string ClockShown(std::string_view date);

// A number of seconds with an optional fraction ("0.2", "1", "1.5"), 0 to
// max: the milliseconds. what names it in the error.
uint32_t ParseSeconds(std::string_view text, uint32_t max_seconds, std::string_view what);

// The network block's 40 characters for SetTcpPrmFPC from 40 characters of
// hexadecimal text, or the 28 of the 14 bytes on the line (the rest then '0').
std::string NetworkText(std::string_view value);
// Fields of the block in the layout that tq37-sim and common devices use: 4
// bytes IP address, 4 netmask, 4 gateway, 2 port (big-endian), given as
// "ip=A.B.C.D,mask=A.B.C.D,gw=A.B.C.D,port=N", any of them. Nothing when the
// value is not in that form.
struct NetworkFields {
  std::optional<std::array<uint8_t, 4>> ip, mask, gateway;
  std::optional<uint16_t> port;
  bool complete() const { return ip && mask && gateway && port; }
  bool empty() const { return !ip && !mask && !gateway && !port; }
  // The block with these fields over current; the others keep what it has.
  std::array<uint8_t, 14> Over(const std::array<uint8_t, 14>& current) const;
};
std::optional<NetworkFields> ParseNetworkFields(std::string_view value);
// The 40 characters of the block current28 (hex of the 14 bytes) with the
// given fields replaced.
std::string ApplyNetworkFields(const NetworkFields& fields, std::string_view current28);
// The 14 bytes' hex text in that layout, as NetworkText reads it back.
struct NetworkLayout {
  std::string ip, mask, gateway;
  uint16_t port = 0;
};
NetworkLayout ReadNetworkLayout(std::string_view text28);
std::string NetworkLayoutText(const NetworkLayout& layout);

// The Ethernet address's 12 characters from 01:23:45:67:89:AB (or with '-')
// or 12 characters of hexadecimal text.
std::string EthernetText(std::string_view value);
// 01:23:45:67:89:AB from 12 characters.
std::string EthernetColons(std::string_view text12);

// The 16 characters of a DES block in upper case.
std::string DesBlockText(std::string_view value);

// True when every character is a hexadecimal digit.
bool IsHex(std::string_view text);

}  // namespace tq37ops
