// What a port's device text names: a serial line (a path on POSIX, a device
// name on Windows) or a serial device server on the network, and of which
// kind. Read from the text alone, without the operating system: no name is
// looked up, nothing is allocated.
//
//   /dev/ttyUSB0, \\.\COM12, COM7        a serial line
//   tcp://HOST:PORT                       raw bytes over TCP
//   rfc2217://HOST:PORT                   Telnet with COM-PORT-OPTION (RFC 2217)
//
// HOST is a numeric IPv4 address (10.0.0.7) or a bracketed IPv6 address
// ([::1], [fe80::1%2] with a numeric zone). A host name is refused: looking
// it up has no time-out and allocates, and a call promises neither; the tq37
// program and the bindings resolve names before they name the device. Any
// other text of the form scheme://... is refused too, and never opened as a
// path. Scheme names are read in any letter case.
#pragma once

#include <cstdint>

namespace tq37 {

enum class LinkKind : uint8_t {
  kSerial,   // the device text as it stands: a path or a Windows device name
  kTcp,      // tcp://
  kRfc2217,  // rfc2217://
};

// Filled by ReadLinkTarget for the network kinds only.
struct SocketAddress {
  bool ipv6;
  uint8_t bytes[16];  // the address in network order; 4 bytes for IPv4
  uint16_t port;
  uint32_t scope;  // IPv6 zone index, 0 for none
};

struct LinkTarget {
  LinkKind kind = LinkKind::kSerial;
  const char* device = "";  // the whole text, as given
  SocketAddress address;    // for kTcp and kRfc2217
};

// Reads device into target. nullptr on success; otherwise why the text names
// nothing that can be opened ("unknown scheme ...", "a host name ...").
const char* ReadLinkTarget(const char* device, LinkTarget* target);

// The length of the scheme when text begins with scheme:// (a letter, then
// letters, digits, '+', '-' and '.'), else 0.
inline uint32_t SchemeLength(const char* text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return 0;
  uint32_t length = 1;
  for (;; ++length) {
    const char c = text[length];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return text[length] == ':' && text[length + 1] == '/' && text[length + 2] == '/' ? length : 0;
}

// Whether text begins like a URL, scheme://: such a text is never a path.
inline bool LooksLikeUrl(const char* text) { return SchemeLength(text) != 0; }

}  // namespace tq37
