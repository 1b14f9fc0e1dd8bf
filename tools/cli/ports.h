// The serial ports of this machine, and why one cannot be opened. Nothing
// here opens a port that the user did not name: the list is read from the
// system's tables (sysfs and /proc, or the DOS device names on Windows).
#pragma once

#include <string>
#include <vector>

namespace tq37cli {

// The device the library opens for COM<n>: TQ37_COM<n>, else its default
// (/dev/ttyS<n-1>; \\.\COM<n> on Windows). Empty when COM<n> has none.
std::string PortPath(unsigned port);

// Why the library could not open COM<n>: a sentence naming the cause (no such
// device, permission denied, held by another program, not a tty), found by
// opening the device as the library does.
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
