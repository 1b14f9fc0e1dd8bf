// What a port's device text names: a serial line (a path on POSIX, a device
// name on Windows) or a serial device server on the network, and of which
// kind. Read from the text alone, without the operating system: no name is
// looked up, nothing is allocated.
//
//   /dev/ttyUSB0, \\.\COM12, COM7        a serial line
//   tcp://HOST:PORT                       raw bytes over TCP
//   rfc2217://HOST:PORT                   Telnet with COM-PORT-OPTION (RFC 2217)
//   rfc2217://HOST:PORT?keep=30           the same, its connection kept open
//                                         between calls for up to 30 s idle
//
// HOST is a numeric IPv4 address (10.0.0.7) or a bracketed IPv6 address
// ([::1], [fe80::1%2] with a numeric zone). A host name is refused: looking
// it up has no time-out and allocates, and a call promises neither; the tq37
// program and the bindings resolve names before they name the device. Any
// other text of the form scheme://... is refused too, and never opened as a
// path. Scheme names are read in any letter case. The one query key is keep,
// whole seconds from 0 (a connection per call) to MAX_KEEP_SECONDS; any other
// query is refused.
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

// The longest a connection is kept idle, in seconds.
constexpr uint32_t MAX_KEEP_SECONDS = 3600;
// No ?keep= in the URL.
constexpr uint32_t KEEP_UNSAID = 0xFFFFFFFF;

// The bound of a server's connection and its negotiation together: the
// port's time-out, and never less than a second, so that a time-out chosen
// for a device's replies (9 ms in a scan) is not taken for the network's.
constexpr uint32_t ConnectBound(uint32_t timeout_ms) {
  return timeout_ms > 1000 ? timeout_ms : 1000;
}

struct LinkTarget {
  LinkKind kind = LinkKind::kSerial;
  const char* device = "";        // the whole text, as given
  SocketAddress address;          // for kTcp and kRfc2217
  uint32_t keep_s = KEEP_UNSAID;  // the URL's ?keep=
  // Set by the port's holder: the connection is to be kept between calls,
  // with TCP keep-alive on it.
  bool kept = false;
};

// Whether two addresses are the same server port.
bool SameAddress(const SocketAddress& a, const SocketAddress& b);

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
