// Whole numbers and IPv4 addresses as people type them, shared by the tq37
// and tq37-sim programs so that both read the same forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq37text {

// A whole number in decimal (leading zeros allowed: 010 is ten) or, after
// 0x or 0X, hexadecimal. Nothing else: no sign, no blanks, no octal.
// Nothing when the text has another form or the value exceeds max.
std::optional<uint32_t> ParseWhole(std::string_view text, uint32_t max = UINT32_MAX);

// A dotted IPv4 address: four decimal numbers 0 to 255 ("192.168.1.10").
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text);
std::string Ipv4Text(const uint8_t* bytes);

// Upper-case hexadecimal text of count bytes, separator between the pairs.
std::string HexText(const uint8_t* bytes, size_t count, std::string_view separator = "");

}  // namespace tq37text
