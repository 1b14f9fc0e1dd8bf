// The serial ports of this machine, and why one cannot be opened. Nothing
// here opens a port that the user did not name: the list is read from the
// system's tables (sysfs and /proc, or the DOS device names on Windows).
#pragma once

#include <tq37.h>

#include <string>
#include <vector>

namespace tq37cli {

// The device the library opens for COM<n>: TQ37_COM<n>, else its default
// (/dev/ttyS<n-1>; \\.\COM<n> on Windows). Empty when COM<n> has none.
std::string PortPath(unsigned port);

// Why a call could not use its port, from the library's record of it: a
// sentence naming the device and the cause (no such device, permission
// denied with the device's owner, held by another program and which one, not
// a tty, a setting that names no device or no time-out) and what to do.
std::string DescribePortFailure(const TQ37_CALL_RECORD& record);

// The same found by opening the device again as the library does, for tq37
// serve until it takes the library's record of each call. The tq37 program
// itself never opens a device twice.
std::string PortFailureCause(unsigned port);

// Programs that hold path open ("1234 minicom"), from /proc where it tells.
std::vector<std::string> PortHolders(const std::string& path);

struct PortEntry {
  std::string path;    // what --device takes (or COM<n> on Windows)
  std::string driver;  // the kernel driver, or the device behind the name
  std::string how;     // the options that reach it
  std::string note;    // held by another program, ...
};
std::vector<PortEntry> ListPorts();

}  // namespace tq37cli
