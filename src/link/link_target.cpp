// The device text of a port, read into the kind of link and its address.
#include "link/link_target.h"

#include <cstring>

namespace tq37 {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a character that is no hexadecimal digit is what ends the digit loop in ReadIpv6.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the scheme of length characters at text is name, in any case.
bool SchemeIs(const char* text, size_t length, const char* name) {
  // The scheme is not terminated at length, since "://" follows it, so the lengths are compared
  // first; "tcpx" is not taken for "tcp".
  if (std::strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    // Setting bit 0x20 turns a capital into its small letter, so name must be given in small
    // letters. The digits, '+', '-' and '.' that SchemeLength also lets through have that bit
    // already and stay as they are.
    if ((text[i] | 0x20) != name[i]) return false;
  }
  return true;
}

// A dotted IPv4 address of exactly end - begin characters: four decimal parts
// of 0 to 255, without leading zeros (which some readers take for octal).
bool ReadIpv4(const char* begin, const char* end, uint8_t* out) {
  const char* at = begin;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    const char* digits = at;
    uint32_t value = 0;
    while (at != end && IsDigit(*at) && at - digits < 3) value = value * 10 + (*at++ - '0');
    // "0" passes, "01" and "256" do not. The loop stops after three digits, so a fourth one is met
    // where a '.' or the end must stand and is refused there.
    if (at == digits || value > 255 || (*digits == '0' && at - digits > 1)) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return at == end;
}

// An IPv6 address as text (RFC 4291: groups of up to four hexadecimal digits,
// one "::" at most, an IPv4 address as the last 32 bits), exactly end - begin
// characters.
bool ReadIpv6(const char* begin, const char* end, uint8_t* out) {
  uint16_t groups[8] = {};
  int count = 0;  // groups read
  int gap = -1;   // where "::" stands, as a group index
  const char* at = begin;
  if (end - begin >= 2 && begin[0] == ':' && begin[1] == ':') {
    gap = 0;
    at += 2;
    if (at == end) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (at != end && *at == ':') {
    return false;
  }
  for (;;) {
    // An IPv4 tail: digits up to a '.' before the next ':'.
    const char* dot = at;
    while (dot != end && *dot != ':' && *dot != '.') ++dot;
    if (dot != end && *dot == '.') {
      // The tail fills two groups, so at most six may precede it; this also keeps the writes
      // inside groups.
      if (count > 6) return false;
      uint8_t v4[4];
      if (!ReadIpv4(at, end, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      at = end;
      break;
    }
    // Checked before the write below: a ninth group would land past the array.
    if (count == 8) return false;
    uint32_t value = 0;
    const char* digits = at;
    while (at != end && HexValue(*at) >= 0 && at - digits < 4) value = value * 16 + HexValue(*at++);
    if (at == digits) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (at == end) break;
    // A fifth digit ends up here too, as the loop takes four at most: "12345" is refused.
    if (*at != ':') return false;
    ++at;
    if (at != end && *at == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++at;
      // A closing "::", as in "fe80::", is complete: the gap then stands after the last group.
      if (at == end) break;
    } else if (at == end) {
      return false;  // a ':' at the end
    }
  }
  // Without "::" all eight groups must be written out; with it at most seven, so that it stands
  // for at least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::memcpy(full, groups, sizeof full);
  } else {
    for (int i = 0; i < gap; ++i) full[i] = groups[i];
    const int tail = count - gap;
    // The groups after the gap move to the end, and the zeros between remain. For "fe80::1", count
    // is 2 and gap 1, so tail is 1: fe80 stays in full[0] and 1 goes to full[7].
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(full[i]);
  }
  return true;
}

// Letters, digits, '-' and '.', with a letter somewhere: a name to look up.
bool LooksLikeHostName(const char* begin, const char* end) {
  bool letter = false;
  for (const char* at = begin; at != end; ++at) {
    if (IsLetter(*at)) {
      letter = true;
    } else if (!IsDigit(*at) && *at != '-' && *at != '.') {
      return false;
    }
  }
  return letter;
}

// HOST:PORT after the scheme.
const char* ReadHostAndPort(const char* text, SocketAddress* address, const char** rest) {
  // Returns nullptr on success, else the sentence that says why not. After a refusal address may
  // be partly filled, and rest is not set.
  const char* host = text;
  const char* host_end;
  const char* after;
  if (*host == '[') {
    const char* close = std::strchr(host, ']');
    if (close == nullptr) return "an IPv6 address opened with [ is not closed with ]";
    const char* zone = host + 1;
    while (zone != close && *zone != '%') ++zone;
    if (!ReadIpv6(host + 1, zone, address->bytes)) {
      return "not an IPv6 address between [ and ]";
    }
    if (zone != close) {
      uint32_t scope = 0;
      const char* digit = zone + 1;
      if (digit == close) return "an empty IPv6 zone after %";
      for (; digit != close; ++digit) {
        // The bound is tested before the multiplication: at most 100000000 * 10 + 9 results, which
        // fits 32 bits.
        if (!IsDigit(*digit) || scope > 100000000) {
          return "an IPv6 zone that is not a number (an interface's index, as [fe80::1%2])";
        }
        scope = scope * 10 + static_cast<uint32_t>(*digit - '0');
      }
      address->scope = scope;
    }
    address->ipv6 = true;
    after = close + 1;
  } else {
    host_end = host;
    while (*host_end != '\0' && *host_end != ':' && *host_end != '/' && *host_end != '?') {
      ++host_end;
    }
    if (host_end == host) return "no host before the port (HOST:PORT)";
    if (!ReadIpv4(host, host_end, address->bytes)) {
      if (LooksLikeHostName(host, host_end)) {
        return "a host name: the library takes numeric addresses (tq37 and the bindings "
               "resolve names)";
      }
      return "not a numeric IPv4 address (10.0.0.7) or a bracketed IPv6 one ([::1])";
    }
    address->ipv6 = false;
    after = host_end;
  }
  // Both branches leave after on the character that follows the host, so a missing port gets the
  // same answer for IPv4 and IPv6.
  if (*after != ':') return "no port after the host (HOST:PORT)";
  const char* digits = after + 1;
  uint32_t port = 0;
  const char* at = digits;
  while (IsDigit(*at) && at - digits < 6) port = port * 10 + static_cast<uint32_t>(*at++ - '0');
  // Up to six digits are read, so 65536 is seen as too large without any overflow; a seventh digit
  // is caught by the last test.
  if (at == digits || port == 0 || port > 65535 || IsDigit(*at)) {
    return "the port is not a number from 1 to 65535";
  }
  address->port = static_cast<uint16_t>(port);
  *rest = at;
  return nullptr;
}

// What may follow HOST:PORT: nothing, or ?keep=SECONDS.
const char* ReadQuery(const char* text, uint32_t* keep_s) {
  // With no query keep_s is left alone, and so stays KEEP_UNSAID, which differs from an explicit
  // ?keep=0.
  if (*text == '\0') return nullptr;
  constexpr char kKeep[] = "?keep=";
  if (std::strncmp(text, kKeep, sizeof kKeep - 1) != 0) {
    return "something follows the port: only ?keep=SECONDS may come after HOST:PORT";
  }
  const char* digits = text + sizeof kKeep - 1;
  uint32_t seconds = 0;
  const char* at = digits;
  while (IsDigit(*at) && at - digits < 5)
    seconds = seconds * 10 + static_cast<uint32_t>(*at++ - '0');
  // Five digits at most keep the value below 100000; a sixth, or any other text after the number,
  // fails the test for the end.
  if (at == digits || *at != '\0' || seconds > MAX_KEEP_SECONDS) {
    return "keep: not a whole number of seconds from 0 to 3600";
  }
  *keep_s = seconds;
  return nullptr;
}

}  // namespace

const char* ReadLinkTarget(const char* device, LinkTarget* target) {
  // Only the pointer is kept, so the device text must live as long as target is used.
  target->device = device;
  const size_t scheme = SchemeLength(device);
  if (scheme == 0) {
    target->kind = LinkKind::kSerial;
    return nullptr;
  }
  // Cleared first because ReadHostAndPort sets scope only for an IPv6 zone, while SameAddress
  // compares it for both families.
  target->address = SocketAddress{};
  if (SchemeIs(device, scheme, "tcp")) {
    target->kind = LinkKind::kTcp;
  } else if (SchemeIs(device, scheme, "rfc2217")) {
    target->kind = LinkKind::kRfc2217;
  } else {
    return "an unknown scheme: tcp:// and rfc2217:// are known";
  }
  target->keep_s = KEEP_UNSAID;
  const char* rest = nullptr;
  // The 3 skips "://", which SchemeLength has already found after the scheme.
  const char* refused = ReadHostAndPort(device + scheme + 3, &target->address, &rest);
  if (refused != nullptr) return refused;
  return ReadQuery(rest, &target->keep_s);
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  // The zone counts: fe80::1%2 and fe80::1%3 differ. For IPv4 only the four bytes in use are
  // compared.
  return a.ipv6 == b.ipv6 && a.port == b.port && a.scope == b.scope &&
         std::memcmp(a.bytes, b.bytes, a.ipv6 ? 16 : 4) == 0;
}

}  // namespace tq37
