// The serial ports of this machine, which device a port number reaches, the
// machine's system console (which tq37 never opens), and why a port cannot be
// opened. Nothing here opens a port: the list is read from the system's
// tables (sysfs and /proc, or the DOS device names on Windows), and what a
// call did from the library's record of it.
#pragma once

#include <tq37.h>

#include <optional>
#include <string>
#include <vector>

#include "results.h"

namespace tq37ops {

// The device the library opens for COM<port> when tq37 names option as its
// device ("" for none): option, else TQ37_COM<port>, else the default
// (/dev/ttyS<port-1>; \\.\COM<port> on Windows), by the library's own rules.
// Empty when the settings leave nothing to open (TQ37_COM<port> set but
// empty, COM0, a malformed TQ37_TIMEOUT_MS): the call itself then says why.
struct PortDevice {
  std::string device;
  bool is_default = false;  // neither option nor TQ37_COM<port> named it
};
PortDevice DeviceOfPort(unsigned port, const std::string& option);

// How messages name COM<port> whose device is device: by the device alone
// when the user named it so (--device, a collector's line: neither
// TQ37_COM<port> nor the default gives it), else "COM3 (/dev/ttyUSB0)", the
// port number being what the user gave; "COM3" without a device.
std::string PortName(unsigned port, const std::string& device);

// The system console that device is, as a sentence's part ("/proc/consoles
// names ttyS0"), or nothing. A console is what /proc/consoles lists, by its
// name (/dev/<name>) or by the device number that stat gives for device (a
// link such as /dev/serial/by-id/... included), and /dev/console itself. The
// file that the setting TQ37_CONSOLES names adds consoles in the same form,
// one a line ("ttyS1 -W- (EC p a) 4:65"); it cannot take one away. A device
// text that is no local path (a URL) is no console. Reads no device.
std::optional<std::string> ConsoleOf(const std::string& device);

// tq37 never opens the machine's system console: what it sent would go to
// the console, and the console would be left at 19200 baud raw. Why COM<port>
// is not opened when its device is a console (exit status 1), or nothing.
std::optional<Failure> ConsoleRefusal(unsigned port, const PortDevice& device);

// Why a call could not use its port, from the library's record of it: a
// sentence naming the device and the cause (no such device, permission
// denied with the device's owner, held by another program and which one, not
// a tty, a setting that names no device or no time-out) and what to do.
std::string DescribePortFailure(const TQ37_CALL_RECORD& record);

// Programs that hold path open ("1234 minicom"), from /proc where it tells.
std::vector<std::string> PortHolders(const std::string& path);

// The program that holds path's flock lock, as a port's holder takes it
// ("1234 minicom"), from /proc/locks; nothing when no lock names a process
// that can be seen from here.
std::optional<std::string> LockHolder(const std::string& path);

struct PortEntry {
  std::string path;    // what --device takes (or COM<n> on Windows)
  std::string driver;  // the kernel driver, or the device behind the name
  std::string how;     // the options that reach it
  std::string note;    // held by another program, the system console, ...
  bool console = false;
};
std::vector<PortEntry> ListPorts();

}  // namespace tq37ops
