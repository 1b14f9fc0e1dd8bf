/*
 * Puts a numeric address in place of the host name in a serial server's URL, reads the URL's keep
 * time, and words the failures of calls to such a server. ResolveDeviceHost lets the library's own
 * URL reader judge the device first; only when that objects to a host name does it cut out host
 * and port, look them up and splice the address in. KeepOfUrl goes through the same reader, so a
 * URL with a host name must be resolved before its keep time can be read. DescribeServerFailure
 * works from the record of a finished call.
 */
#include "remote.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "link/link_target.h"
#include "ports.h"

namespace tq37ops {

const char kServerForms[] =
    "rfc2217://HOST:PORT  RFC 2217 (Telnet COM-PORT-OPTION): tq37 sets the server's line to "
    "19200 8N1 itself and checks every answer before it sends\n"
    "tcp://HOST:PORT      raw TCP: the server's line must be set to 19200 8N1 there, since raw "
    "TCP can neither set nor check it";

namespace {

std::string LookUp(const std::string& host, const std::string& port, std::string* error) {
#if defined(_WIN32)
  WSADATA data;
  // On Windows getaddrinfo fails until Winsock has been started in the process.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *error = "Winsock cannot be started";
    return "";
  }
#endif
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
#if !defined(_WIN32)
  // Leaves out address families this machine has no address for. Only the first result is used,
  // and an IPv6 one would be useless on a machine with IPv4 alone.
  hints.ai_flags = AI_ADDRCONFIG;
#endif
  struct addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
#if defined(_WIN32)
    *error = "it does not resolve (Windows error ";
    error->append(std::to_string(result)).append(")");
#else
    *error = "it does not resolve (";
    error->append(gai_strerror(result)).append(")");
#endif
    return "";
  }
  char numeric[NI_MAXHOST] = {};
  const int named = getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric, nullptr,
                                0, NI_NUMERICHOST);
  // Must be read before freeaddrinfo, which releases the list found points into; numeric is
  // already a copy.
  const bool ipv6 = found->ai_family == AF_INET6;
  freeaddrinfo(found);
  if (named != 0) {
    *error = "its address cannot be written as a number";
    return "";
  }
  std::string address;
  // Without brackets the colons of an IPv6 address would run into the one before the port: ::1
  // becomes [::1], to give [::1]:4001.
  if (ipv6) address.append("[");
  address.append(numeric);
  if (ipv6) address.append("]");
  return address;
}

bool StartsWith(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

}  // namespace

bool IsServerUrl(const std::string& device) { return tq37::LooksLikeUrl(device.c_str()); }

int32_t KeepOfUrl(const std::string& device) {
  tq37::LinkTarget target;
  if (tq37::ReadLinkTarget(device.c_str(), &target) != nullptr ||
      target.keep_s == tq37::KEEP_UNSAID) {
    return -1;
  }
  return static_cast<int32_t>(target.keep_s);
}

std::string ResolveDeviceHost(const std::string& device, std::string* error) {
  tq37::LinkTarget target;
  const char* reason = tq37::ReadLinkTarget(device.c_str(), &target);
  // A null reason means the URL can be used as it stands. Any complaint but the one about a host
  // name also returns device as it is, with *error untouched. The test rests on the opening words
  // of the reason.
  if (reason == nullptr || !StartsWith(reason, "a host name")) return device;
  // scheme://HOST:PORT?keep=S, HOST a name: no brackets, no ':' in it. The
  // query goes on as it was.
  const size_t host_begin = device.find("://") + 3;
  const size_t colon = device.find(':', host_begin);
  const std::string host = device.substr(host_begin, colon - host_begin);
  const size_t query = colon == std::string::npos ? colon : device.find('?', colon);
  const std::string port =
      colon == std::string::npos ? "" : device.substr(colon + 1, query - (colon + 1));
  std::string why;
  const std::string numeric = LookUp(host, port, &why);
  if (numeric.empty()) {
    *error = "the host name '" + host + "' of " + device + ": " + why;
    return device;
  }
  std::string resolved = device.substr(0, host_begin);
  resolved.append(numeric).append(device, colon, std::string::npos);
  return resolved;
}

std::string DescribeServerFailure(const TQ37_CALL_RECORD& record) {
  const std::string named = PortName(static_cast<unsigned>(record.port), record.device);
  const std::string step = record.step;
  const std::string text = record.error_text;
  const std::string call = record.os_call;
  if (record.fault == TQ37_FAULT_SETTING) {
    const std::string reason = StartsWith(text, "URL: ") ? text.substr(5) : text;
    return named + ": not a server the library can reach: " + reason + ".";
  }
  if (record.fault == TQ37_FAULT_BUSY) {
    return named + ": the server says '" + text +
           "': another client has the port or its line; close it and try again.";
  }
  if (step == "connect" && !call.empty()) {
    // With os_error 0 there is no system error to quote, so the text alone gives the cause.
    if (record.os_error == 0) {
      return named + ": " + text + ": is the host right, and the server reachable from here?";
    }
    return named + ": no connection (" + call + ": " + text +
           "): is the server running there, and the port right?";
  }
  // The negotiation's own faults name the option or setting; anything else
  // is the server's words.
  const bool protocol = StartsWith(text, "COM-PORT-OPTION: ") || StartsWith(text, "SET-") ||
                        StartsWith(text, "BINARY: ") || StartsWith(text, "PURGE-DATA: ");
  if (call.empty() && !protocol) return named + ": the server says '" + text + "'.";
  // This prefix also sets protocol, so it must be tested before the general protocol sentence
  // below, or the advice to try raw TCP would never be given.
  if (StartsWith(text, "COM-PORT-OPTION: ")) {
    return named + ": " + text +
           ": is it an RFC 2217 port? tcp://HOST:PORT reaches one in raw TCP mode.";
  }
  if (protocol) return named + ": the server did not take the line's settings (" + text + ").";
  return named + ": the server cannot be used (" + step + (call.empty() ? "" : ", " + call) + ": " +
         text + ").";
}

}  // namespace tq37ops
