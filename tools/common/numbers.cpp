/*
 * Reads typed whole numbers and IPv4 addresses, giving nothing for bad text instead of throwing,
 * and formats bytes as dotted or hexadecimal text; ParseIpv4 sends each octet through ParseWhole.
 */
#include "numbers.h"

#include <charconv>
#include <cstdio>

namespace tq37text {

std::optional<uint32_t> ParseWhole(std::string_view text, uint32_t max) {
  int base = 10;
  // "0x" alone is too short for this branch and fails as decimal at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Tested after the prefix is gone, so "0x-1" is refused as well as "-1".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // error reports overflow of 32 bits; the end test refuses trailing characters, as in "12a".
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    // A dot must follow the first three parts and not the fourth, so "1.2.3" and "1.2.3.4.5" both
    // fail.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // Decimal only, at most three digits: 0x10 or 1e2 is no octet.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos) {
      return std::nullopt;
    }
    const auto value = ParseWhole(part, 255);
    if (!value) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(*value);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return bytes;
}

std::string Ipv4Text(const uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::string HexText(const uint8_t* bytes, size_t count, std::string_view separator) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

}  // namespace tq37text
