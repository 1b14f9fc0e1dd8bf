/*
 * Turns typed or received text into the forms a device call takes, and device bytes back into text
 * for people. The readers check shape, length and range and throw UsageError, whose message passes
 * through Printable; hexadecimal text is mostly checked by length alone. A network setting has two
 * routes: ParseNetworkFields reads key=value fields, which are then laid over a block of 14 bytes,
 * while NetworkText takes a finished block as text. The clock works both ways, ClockText towards
 * the device and ClockDate back from it. Nothing is kept between calls.
 */
#include "values.h"

#include <tq37.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "numbers.h"

namespace tq37ops {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 0x7F can be. The same holds for the other character tests here.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint32_t> ToNumber(std::string_view text) { return tq37text::ParseWhole(text); }

// Empty parts are kept, so n separators always give n + 1 parts: "a,,b" gives "a", "" and "b", and
// an empty text gives one empty part. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// "192.168.1.10" as its four bytes.
std::array<uint8_t, 4> Ipv4Bytes(std::string_view text, std::string_view what) {
  const auto bytes = tq37text::ParseIpv4(Trim(text));
  if (!bytes) {
    throw UsageError(std::string(what) + " must be four numbers 0 to 255 like 192.168.1.10, not '" +
                     std::string(text) + "'");
  }
  return *bytes;
}

// Reads the two characters at 2 * index: in "C0A8010A", index 1 reads "A8", which is 168. The
// length is not checked, so text must reach that far. Where no hexadecimal digit begins the pair,
// from_chars leaves value at 0.
int HexByte(std::string_view text, size_t index) {
  int value = 0;
  std::from_chars(text.data() + 2 * index, text.data() + 2 * index + 2, value, 16);
  return value;
}

// The two decimal digits of one BCD byte, or -1.
int BcdValue(std::string_view pair) {
  // Hexadecimal letters are refused although they fit in a byte: "26" gives 26, "1A" gives -1.
  if (pair.size() != 2 || !std::isdigit(static_cast<unsigned char>(pair[0])) ||
      !std::isdigit(static_cast<unsigned char>(pair[1]))) {
    return -1;
  }
  return (pair[0] - '0') * 10 + (pair[1] - '0');
}

// The calendar check covers month lengths and leap years: 29 February passes for 2024 and fails
// for 2026. A leap second, 60, is refused.
bool ValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  return date.ok() && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
         second <= 59;
}

}  // namespace

// An empty text counts as hexadecimal, since no character speaks against it; a caller that needs
// digits must check the length as well.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

uint16_t ParseAddress(std::string_view text) {
  if (Lower(text) == "any") return ADDRESS_ANY;
  auto value = ToNumber(text);
  // The range is tested before the cast to 16 bits, which would otherwise turn 65536 into address
  // 0.
  if (!value || *value > 0xFFFF) {
    throw UsageError("an address is 'any', a number 0 to 65535 or 0x0000 to 0xFFFF, not '" +
                     std::string(text) + "'");
  }
  return static_cast<uint16_t>(*value);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// The limit max is itself allowed. An empty text gets its own sentence, because the general one
// would only quote an empty pair of quotation marks.
uint32_t ParseNumber(std::string_view text, uint32_t max, std::string_view what) {
  if (text.empty())
    throw UsageError(std::string(what) + " is empty: give a number 0 to " + std::to_string(max));
  auto value = ToNumber(text);
  if (!value || *value > max) {
    throw UsageError(std::string(what) + " is a number 0 to " + std::to_string(max) +
                     " (decimal, or hexadecimal after 0x), not '" + std::string(text) + "'");
  }
  return *value;
}

std::string AddressName(uint16_t address) {
  return address == ADDRESS_ANY ? "any" : std::to_string(address);
}

// Tries three forms in turn: "now", a written date and time, then any 12 characters, which go on
// unchanged. For example, "2026-12-22T15:30" has 16 characters, so the seconds become 0 and the
// result is "261222153000".
std::string ClockText(std::string_view value) {
  char text[64];
  if (Lower(value) == "now") return LocalTimeText(TimeForm::kDeviceClock);
  // YYYY-MM-DD, then T or a blank, then hh:mm and an optional :ss.
  const std::string owned(value);
  // Gives -1 for a character that is no digit or lies past the end. The bounds test is needed
  // because the fields are read below whether or not the text has the right shape.
  auto digits = [&owned](size_t at, size_t count) {
    int number = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (i >= owned.size() || owned[i] < '0' || owned[i] > '9') return -1;
      number = number * 10 + (owned[i] - '0');
    }
    return number;
  };
  // The length is tested first, so that the fixed positions up to 13, and 16 for the long form,
  // exist when they are read.
  const bool shaped = (owned.size() == 16 || (owned.size() == 19 && owned[16] == ':')) &&
                      owned[4] == '-' && owned[7] == '-' &&
                      (owned[10] == 'T' || owned[10] == ' ') && owned[13] == ':';
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2);
  const int second = owned.size() == 19 ? digits(17, 2) : 0;
  // A text of the right shape with a letter among its digits skips this block and ends at the last
  // error, since its 16 or 19 characters cannot pass as 12.
  if (shaped && year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 && second >= 0) {
    if (year < 2000 || year > 2099) {
      throw UsageError("the device keeps a two-digit year: give a year from 2000 to 2099");
    }
    if (!ValidDateTime(year, month, day, hour, minute, second)) {
      throw UsageError("'" + owned + "' is no date and time");
    }
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", year % 100, month, day, hour,
                  minute, second);
    return text;
  }
  if (value.size() == 12) return owned;
  throw UsageError(
      "a clock is 'now', a date and time like 2026-12-22T15:30:00, or 12 hex digits"
      " (YYMMDDhhmmss as BCD), not '" +
      owned + "'");
}

// The reverse of ClockText's digits: "261222153000" becomes "2026-12-22T15:30:00". The two-digit
// year is always placed in the 2000s.
std::optional<std::string> ClockDate(std::string_view text12) {
  if (text12.size() != 12) return std::nullopt;
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = BcdValue(text12.substr(2 * i, 2));
    if (v[i] < 0) return std::nullopt;
  }
  if (!ValidDateTime(2000 + v[0], v[1], v[2], v[3], v[4], v[5])) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", 2000 + v[0], v[1], v[2], v[3],
                v[4], v[5]);
  return text;
}

std::string LocalTimeText(TimeForm form) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[40];
  const char* format = form == TimeForm::kTrace         ? "%Y-%m-%d %H:%M:%S"
                       : form == TimeForm::kDeviceClock ? "%y%m%d%H%M%S"
                                                        : "%Y-%m-%dT%H:%M:%S";
  const size_t length = std::strftime(text, sizeof text, format, &local);
  if (form == TimeForm::kTrace) {
    // The milliseconds come from the same reading of the clock as the seconds, so both parts
    // belong to one moment. They are written at length, over the NUL that strftime left.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  }
  char zone[8];
  // +0100 as +01:00, the form of ISO 8601 that spreadsheets read.
  if (form == TimeForm::kWithOffset && std::strftime(zone, sizeof zone, "%z", &local) == 5) {
    return std::string(text) + std::string(zone, 3) + ":" + std::string(zone + 3, 2);
  }
  // A time asked for with its offset also ends here when strftime does not give the five
  // characters of an offset; it is then written without one.
  return text;
}

std::string ClockShown(std::string_view date) {
  std::string shown(date);
  // Only the length and the separators are compared. A time with an offset, 25 characters long,
  // therefore keeps its T.
  if (shown.size() == 19 && shown[4] == '-' && shown[7] == '-' && shown[10] == 'T' &&
      shown[13] == ':' && shown[16] == ':') {
    shown[10] = ' ';
  }
  return shown;
}

uint32_t ParseSeconds(std::string_view text, uint32_t max_seconds, std::string_view what) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Stricter than ParseNumber: a sign, a blank or a 0x prefix is refused. ".5" is allowed and
  // counts as 0.5, but "5." and "." are not, nor are more than three decimals.
  const bool digits = !text.empty() &&
                      whole.find_first_not_of("0123456789") == std::string_view::npos &&
                      fraction.find_first_not_of("0123456789") == std::string_view::npos &&
                      !(whole.empty() && fraction.empty()) && fraction.size() <= 3 &&
                      (dot == std::string_view::npos || !fraction.empty());
  const auto seconds =
      digits ? tq37text::ParseWhole(whole.empty() ? "0" : whole, max_seconds) : std::nullopt;
  if (!seconds) {
    throw UsageError(std::string(what) + " is a number of seconds 0 to " +
                     std::to_string(max_seconds) + ", with up to three decimals (0.2), not '" +
                     std::string(text) + "'");
  }
  uint32_t millis = 0;
  // Pads the fraction to three digits, so its place value is kept: "5" gives 500 and "05" gives
  // 50. "1.5" thus comes to 1500.
  for (size_t i = 0; i < 3; ++i)
    millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  const uint64_t total = uint64_t{*seconds} * 1000 + millis;
  // The whole seconds are already within the limit, but a fraction can still exceed it: with a
  // limit of 60, "60" gives 60000 and passes, "60.001" gives 60001 and does not. The sum is made
  // in 64 bits so that it cannot wrap before this test.
  if (total > uint64_t{max_seconds} * 1000) {
    throw UsageError(std::string(what) + " is at most " + std::to_string(max_seconds) +
                     " seconds, not '" + std::string(text) + "'");
  }
  return static_cast<uint32_t>(total);
}

std::optional<NetworkFields> ParseNetworkFields(std::string_view value) {
  // The equals sign alone decides the form: without one the result is nothing, and the caller can
  // try the text as a hexadecimal block. With one, a mistake in any field throws.
  if (value.find('=') == std::string_view::npos) return std::nullopt;
  NetworkFields fields;
  // A field given twice keeps its last value. An empty part, as after a trailing comma, has an
  // empty key and is refused as unknown.
  for (std::string_view field : Split(value, ',')) {
    const size_t equals = field.find('=');
    const std::string key = Lower(Trim(field.substr(0, equals)));
    const std::string text = equals == std::string_view::npos ? "" : Trim(field.substr(equals + 1));
    if (key == "ip") {
      fields.ip = Ipv4Bytes(text, "ip");
    } else if (key == "mask") {
      fields.mask = Ipv4Bytes(text, "mask");
    } else if (key == "gw" || key == "gateway") {
      fields.gateway = Ipv4Bytes(text, "gw");
    } else if (key == "port") {
      fields.port = static_cast<uint16_t>(ParseNumber(text, 0xFFFF, "port"));
    } else {
      throw UsageError("unknown network field '" + key + "': the fields are ip, mask, gw, port");
    }
  }
  return fields;
}

// Looks at the length only, so text in the key=value form has to go to ParseNetworkFields first;
// with 28 or 40 characters it would pass here as a block.
std::string NetworkText(std::string_view value) {
  if (value.size() == 40) return std::string(value);
  if (value.size() == 28) return std::string(value) + std::string(12, '0');
  throw UsageError(
      "a network block is 40 or 28 hex digits, or fields such as "
      "ip=A.B.C.D,mask=A.B.C.D,gw=A.B.C.D,port=N (one or more)");
}

std::array<uint8_t, 14> NetworkFields::Over(const std::array<uint8_t, 14>& current) const {
  std::array<uint8_t, 14> bytes = current;
  if (ip) std::copy(ip->begin(), ip->end(), bytes.begin());
  if (mask) std::copy(mask->begin(), mask->end(), bytes.begin() + 4);
  if (gateway) std::copy(gateway->begin(), gateway->end(), bytes.begin() + 8);
  if (port) {
    // High byte first: port 8000 is 0x1F40 and is stored as 0x1F, 0x40.
    bytes[12] = static_cast<uint8_t>(*port >> 8);
    bytes[13] = static_cast<uint8_t>(*port);
  }
  return bytes;
}

std::string ApplyNetworkFields(const NetworkFields& fields, std::string_view current28) {
  std::array<uint8_t, 14> bytes{};
  // Where current28 is shorter than 28 characters, the bytes it lacks stay 0; characters beyond
  // the 28th are not read. The last 12 characters of the result are always '0', not taken from the
  // current block.
  for (size_t i = 0; i < 14 && 2 * i + 1 < current28.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(HexByte(current28, i));
  }
  bytes = fields.Over(bytes);
  return tq37text::HexText(bytes.data(), bytes.size()) + std::string(12, '0');
}

// text28 must hold at least 28 characters, as HexByte does not check. Bytes 0x1F, 0x40 at the end
// give port 8000.
NetworkLayout ReadNetworkLayout(std::string_view text28) {
  uint8_t bytes[14];
  for (size_t i = 0; i < 14; ++i) bytes[i] = static_cast<uint8_t>(HexByte(text28, i));
  NetworkLayout layout;
  layout.ip = tq37text::Ipv4Text(&bytes[0]);
  layout.mask = tq37text::Ipv4Text(&bytes[4]);
  layout.gateway = tq37text::Ipv4Text(&bytes[8]);
  layout.port = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
  return layout;
}

// Uses the keys and separators that ParseNetworkFields takes, so a shown block can be typed back.
std::string NetworkLayoutText(const NetworkLayout& layout) {
  return "ip=" + layout.ip + ",mask=" + layout.mask + ",gw=" + layout.gateway +
         ",port=" + std::to_string(layout.port);
}

std::string EthernetText(std::string_view value) {
  if (value.size() == 17) {
    // The first separator sets the one expected at positions 2, 5, 8, 11 and 14. A mixture such as
    // "01:23-45" clears ok, and 17 characters then fail the test for 12 and reach the error.
    const char separator = value[2];
    std::string text;
    bool ok = separator == ':' || separator == '-';
    for (size_t i = 0; ok && i < 6; ++i) {
      if (i < 5 && value[3 * i + 2] != separator) ok = false;
      text += value.substr(3 * i, 2);
    }
    if (ok) return text;
  }
  if (value.size() == 12) return std::string(value);
  throw UsageError(
      "an Ethernet address is six bytes like 01:23:45:67:89:AB (or with '-'), or 12"
      " hex digits, not '" +
      std::string(value) + "'");
}

// text12 must have its 12 characters: substr throws std::out_of_range when a pair would start past
// the end.
std::string EthernetColons(std::string_view text12) {
  std::string out;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    out += text12.substr(2 * i, 2);
  }
  return out;
}

// Only the length is checked; a character that is no hexadecimal digit goes through to the result.
std::string DesBlockText(std::string_view value) {
  if (value.size() != 16) {
    throw UsageError("a DES block is 16 hex digits (8 bytes), not '" + std::string(value) + "'");
  }
  std::string text(value);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tq37ops
