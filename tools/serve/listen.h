// Where tq37 serve listens (--listen HOST:PORT), and which Host headers name
// it: a request whose Host is not this server is refused, so that a page
// elsewhere cannot reach it through DNS rebinding.
#pragma once

#include <string>
#include <vector>

namespace tq37serve {

// The address to listen on, and which Host headers name it.
struct Listen {
  std::string host;  // as given; IPv6 without brackets, as the socket wants it
  int port = 0;
  std::vector<std::string> bound;  // the addresses listened on, once listening (127.0.0.1, [::1])

  bool ipv6() const { return host.find(':') != std::string::npos; }
  std::string HostName() const;
  bool Loopback() const;
  bool Wildcard() const { return host == "0.0.0.0" || host == "::"; }
  // The address a browser on this machine opens: a name only when every
  // address of it is listened on (else the browser could be handed to
  // another program at the one left), else the address listened on.
  std::string UrlHost() const;
  // Host is this server: one of its names, with its port. A name that is no
  // address literal and not "localhost" is refused even on a wildcard
  // address: DNS rebinding works through such names.
  bool Names(const std::string& header) const;
};

// HOST:PORT, an IPv6 address in brackets; UsageError for another form.
Listen ParseListen(const std::string& text);

}  // namespace tq37serve
