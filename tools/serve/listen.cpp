/*
 * Splits HOST:PORT into a Listen and decides which Host headers name it. ParseListen strips the
 * brackets of an IPv6 address and HostName puts them back, so Names and UrlHost compare and return
 * the form a URL uses. Names relies on the port and UrlHost on the bound addresses, so the caller
 * fills in both once the sockets listen.
 */
#include "listen.h"

#include <algorithm>
#include <cctype>

#include "values.h"

namespace tq37serve {

using tq37ops::ParseNumber;
using tq37ops::UsageError;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsIpv4Literal(const std::string& text) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part runs to the end of the text, so 1.2.3.4.5 fails: its fourth part is "4.5", and
    // the dot is no digit.
    const size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || end == start || end - start > 3) return false;
    int value = 0;
    for (size_t i = start; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    if (value > 255) return false;
    start = end + 1;
  }
  return true;
}

// "[::1]", with its brackets.
bool IsIpv6Literal(const std::string& text) {
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

}  // namespace

std::string Listen::HostName() const { return ipv6() ? "[" + host + "]" : Lower(host); }

bool Listen::Loopback() const {
  const std::string name = Lower(host);
  // The literal check comes first, so a name like 127.example.com is not loopback.
  return name == "localhost" || name == "::1" || (IsIpv4Literal(name) && name.starts_with("127."));
}

std::string Listen::UrlHost() const {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  const bool literal = ipv6() || IsIpv4Literal(host);
  if (!literal && bound.size() == 1) return bound.front();
  return HostName();
}

bool Listen::Names(const std::string& header) const {
  std::string name = Lower(header), port_text = "80";
  const size_t colon = name.rfind(':');
  // A colon with a bracket after it belongs to the address: "[::1]" keeps port 80, HTTP's default,
  // while "[::1]:8037" splits into "[::1]" and "8037".
  if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
    port_text = name.substr(colon + 1);
    name.resize(colon);
  }
  if (port_text != std::to_string(port)) return false;
  if (name == HostName()) return true;
  if (Loopback() || Wildcard()) {
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  }
  return Wildcard() && (IsIpv4Literal(name) || IsIpv6Literal(name));
}

Listen ParseListen(const std::string& text) {
  Listen listen;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--listen is HOST:PORT, like 127.0.0.1:8037");
  listen.host = text.substr(0, colon);
  if (listen.host.size() >= 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  } else if (listen.host.find(':') != std::string::npos) {
    // Without brackets the last colon is ambiguous: "::1:8037" would leave "::1" as host, yet is
    // itself a valid address.
    throw UsageError("--listen: write an IPv6 address in brackets, like [::1]:8037");
  }
  if (listen.host.empty())
    throw UsageError("--listen names no host: 127.0.0.1:8037 is the default");
  listen.port = static_cast<int>(ParseNumber(text.substr(colon + 1), 65535, "--listen port"));
  return listen;
}

}  // namespace tq37serve
