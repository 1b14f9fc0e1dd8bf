// Lines behind a serial device server (rfc2217://HOST:PORT, tcp://HOST:PORT):
// what tq37 does beside the library, which takes numeric hosts only (a name
// lookup has no time-out and allocates, and a library call promises
// neither). tq37 looks a host name up once, before it names the port.
#pragma once

#include <tq37.h>

#include <string>

namespace tq37ops {

// device with its host name replaced by the first address it resolves to
// (IPv6 in brackets); any other device as it is. Throws nothing: *error
// receives why a name did not resolve, and device comes back unchanged.
std::string ResolveDeviceHost(const std::string& device, std::string* error);

// Whether device names a serial device server.
bool IsServerUrl(const std::string& device);

// The seconds a server's URL with a numeric host asks its connection to be
// kept (?keep=S); -1 when it does not say, or device is no such URL.
int32_t KeepOfUrl(const std::string& device);

// Why a call could not use a server's line, from the library's record:
// "COM1 (rfc2217://10.0.0.7:4001): the server says 'Port already in use':
// ...".
std::string DescribeServerFailure(const TQ37_CALL_RECORD& record);

// The two forms, for tq37 ports and the help.
extern const char kServerForms[];

}  // namespace tq37ops
