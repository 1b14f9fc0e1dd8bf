/*
 * Resolves port numbers to device names, words port failures for a person, finds which program
 * holds a device, and lists the serial devices of the machine. DescribePortFailure chooses its
 * sentence by the record's fault and then its step, and leaves the details to HeldBy, OpenFailure
 * and NotATty. The lookups that depend on the system have one body for Windows and one for Linux
 * under the same signatures, so the shared functions need no platform branches. The Linux bodies
 * read /proc, /sys and the device's own status anew at each call. ListPorts and ConsoleRefusal
 * both ask ConsoleOf, so the list and the refusal agree on what a console is.
 */
#include "ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "link/port_settings.h"
#include "numbers.h"
#include "remote.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tq37ops {

namespace fs = std::filesystem;

namespace {

std::string Com(unsigned port) { return "COM" + std::to_string(port); }

// "/dev/ttyUSB0: held by another program (1234 minicom): ...". The holder
// is the program that has the lock; a program that merely keeps the line
// open (the far end of a pseudo-terminal, a modem daemon) is no holder.
std::string HeldBy(const std::string& named, const std::string& path, bool exclusive) {
  std::string text =
      named + ": " +
      (exclusive ? "held in exclusive use by another program" : "held by another program");
  // A lock entry identifies the holder for certain, so it is tried first; the programs found below
  // merely have the device open and are offered as a hint.
  if (const auto holder = LockHolder(path))
    return text + " (" + *holder + "): close it and try again.";
  const auto open = PortHolders(path);
  // Opens a parenthesis that the last return closes, whether or not a list of programs comes
  // between.
  text += exclusive ? " (which one cannot be known: a line's exclusive mode names no holder"
                    : " (which one cannot be known: the lock names none visible here";
  if (!open.empty()) {
    text += "; open in";
    for (size_t i = 0; i < open.size(); ++i) text += (i == 0 ? " " : ", ") + open[i];
  }
  return text + "): close it and try again.";
}

// Why the system refused to open the device (step "open"): the sentence
// after the device's name.
std::string OpenFailure(const TQ37_CALL_RECORD& record);

// The step "line settings" failed because the device is no terminal.
bool NotATty(const TQ37_CALL_RECORD& record);

}  // namespace

PortDevice DeviceOfPort(unsigned port, const std::string& option) {
  char device[tq37::DEVICE_CAPACITY];
  uint32_t timeout_ms = 0;
  PortDevice out;
  // Only the low byte of port counts, so 257 resolves as 1. When nothing resolves, the device
  // stays empty, which ConsoleOf answers with nothing.
  if (tq37::ResolvePort(port & 0xFFu, option.c_str(), 0, device, &timeout_ms) !=
      tq37::SettingFault::kNone) {
    return out;
  }
  out.device = device;
  if (option.empty()) {
    // ResolvePort gives the device but not where it came from, so the settings are read once more:
    // when they name none, the device is the port's default. With an option given the question
    // does not arise.
    tq37::PortSettings settings;
    tq37::ReadPortSettings(port & 0xFFu, &settings);
    out.is_default = settings.device == nullptr;
  }
  return out;
}

std::string PortName(unsigned port, const std::string& device) {
  const std::string com = Com(port & 0xFFu);
  if (device.empty()) return com;
  // A COM port opened in the device namespace (\\.\COM12) is the COM12 a
  // person types.
  constexpr std::string_view kNamespace = "\\\\.\\COM";
  // The size test is needed because find_first_not_of also finds nothing in an empty tail, so the
  // bare prefix would pass as a port.
  if (device.starts_with(kNamespace) && device.size() > kNamespace.size() &&
      device.find_first_not_of("0123456789", kNamespace.size()) == std::string::npos) {
    // Cuts the four characters before COM, so \\.\COM12 gives COM12.
    return device.substr(4);
  }
  // The COM number is shown only when it leads to this device without any option; otherwise the
  // text would tie the device to a number that opens another one.
  if (DeviceOfPort(port, "").device == device) return com + " (" + device + ")";
  return device;
}

std::string DescribePortFailure(const TQ37_CALL_RECORD& record) {
  // Comes first because a server has no local device file, and the sentences below speak of one.
  if (IsServerUrl(record.device)) return DescribeServerFailure(record);
  const std::string com = Com(static_cast<unsigned>(record.port) & 0xFFu);
  const std::string text = record.error_text;
  if (record.fault == TQ37_FAULT_SETTING) {
    // The library's text is "<setting>: <reason>".
    const size_t colon = text.find(": ");
    // Splits at the first ": " only, so the reason may hold further colons.
    const std::string name = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
    if (name == tq37::TimeoutVariable) {
      // The record's text carries the reason but not the value, so the value is read from the
      // environment again. The null test matters: a null pointer must not be added to a string.
      const char* value = std::getenv(tq37::TimeoutVariable);
      return name + " is '" + (value != nullptr ? value : "") + "', " + reason +
             ": no port opens until it is one, or unset.";
    }
    return com + " has no device (" + name + " is " + reason + "): name one with --device.";
  }
  const std::string device = record.device;
  const std::string named = PortName(static_cast<unsigned>(record.port), device);
  const std::string step = record.step;
  const std::string call = record.os_call;
  // Busy is settled before the steps are told apart, since here the step only says which kind of
  // hold it is: "flock" is the advisory lock, any other step is worded as exclusive use.
  if (record.fault == TQ37_FAULT_BUSY) return HeldBy(named, device, step != "flock");
  if (step == "open") return named + ": " + OpenFailure(record);
  if (step == "line settings") {
    if (NotATty(record)) {
      return named + ": not a tty, so no serial port: --device names the serial device.";
    }
    return named + ": the port cannot be configured (" + call + ": " + text +
           "): is it a serial port whose driver takes 19200 baud, 8 data bits, no parity?";
  }
  if (step == "exclusive") {
    return named + ": the port cannot be taken for exclusive use (" + call + ": " + text + ").";
  }
  // A step that none of the tests above knows ends here, quoted as the record has it.
  return named + ": the port cannot be used (" + step + ", " + call + ": " + text + ").";
}

#if defined(_WIN32)

namespace {

std::string OpenFailure(const TQ37_CALL_RECORD& record) {
  const std::string text = record.error_text;
  // These two codes mean that the name leads nowhere; any other code keeps the system's own text
  // and number.
  if (record.os_error == ERROR_FILE_NOT_FOUND || record.os_error == ERROR_PATH_NOT_FOUND) {
    return "no such device on this machine: tq37 ports lists the COM ports there are; --port N"
           " or --device COMn names another.";
  }
  return "cannot be opened: " + text + " (Windows error " + std::to_string(record.os_error) + ").";
}

// Leaves every "line settings" failure on Windows to the sentence about a port that cannot be
// configured.
bool NotATty(const TQ37_CALL_RECORD&) { return false; }

}  // namespace

std::vector<std::string> PortHolders(const std::string&) { return {}; }

// With no lookup here and none in PortHolders, HeldBy on Windows says that the holder cannot be
// known.
std::optional<std::string> LockHolder(const std::string&) { return std::nullopt; }

// Windows has no /proc/consoles, and its COM ports are no system console.
std::optional<std::string> ConsoleOf(const std::string&) { return std::nullopt; }

std::vector<PortEntry> ListPorts() {
  std::vector<PortEntry> ports;
  std::vector<char> names(1 << 16);
  const DWORD length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  // The names stand one after another, each ended by a zero byte, and an empty name ends the list.
  // A failed query, such as one whose buffer is too small, returns 0, and the list of ports is
  // then empty.
  for (const char* name = names.data(); length > 0 && *name != '\0';
       name += std::strlen(name) + 1) {
    if (std::strncmp(name, "COM", 3) != 0) continue;
    char target[512] = {};
    QueryDosDeviceA(name, target, sizeof target);
    PortEntry entry;
    entry.path = name;
    entry.driver = target;
    // Skips the three letters, so COM7 gives --port 7.
    entry.how = "--port " + std::string(name + 3);
    ports.push_back(entry);
  }
  return ports;
}

#else

std::vector<std::string> PortHolders(const std::string& path) {
  std::vector<std::string> holders;
  std::error_code error;
  // The links under /proc/PID/fd show resolved paths, so a link such as one in /dev/serial/by-id
  // must be resolved first or it would match nothing.
  const fs::path wanted = fs::weakly_canonical(path, error);
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == std::to_string(getpid())) continue;
    std::error_code ignored;
    // The descriptors of another user's process are often unreadable. Such a process is passed
    // over without an error, so an empty result does not prove that nobody has the device open.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      std::error_code unreadable;
      const fs::path target = fs::read_symlink(fd.path(), unreadable);
      if (unreadable || target != wanted) continue;
      std::string name;
      std::getline(std::ifstream(process.path() / "comm"), name);
      holders.push_back(pid + " " + name);
      // One entry per process, however many descriptors it has on the device.
      break;
    }
  }
  return holders;
}

namespace {

// "4711 minicom" for a process of this machine, else nothing.
std::optional<std::string> ProcessName(const std::string& pid) {
  std::string name;
  // A process that has ended or is not visible here has no such file. LockHolder then returns
  // nothing, and HeldBy falls back to the programs that have the device open.
  if (!std::getline(std::ifstream("/proc/" + pid + "/comm"), name)) return std::nullopt;
  return pid + " " + name;
}

}  // namespace

std::optional<std::string> LockHolder(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:3 0 EOF": the pid, then the
  // file's device (major and minor in hex) and inode. A waiter's line has
  // "->" after the number and holds nothing.
  char file[64];
  // Writes the file's identity just as /proc/locks does, to compare it as text: major 0, minor 26
  // and inode 3 give "00:1a:3". It takes st_dev, the file system that the device node lies on, and
  // not st_rdev, the device that the node stands for.
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    if (!(words >> number >> kind >> mode >> access >> pid >> where)) continue;
    // In a waiter's line the "->" is read as kind, so this test drops it along with the locks of
    // other kinds.
    if (kind != "FLOCK" || where != file) continue;
    if (pid == std::to_string(getpid())) return pid + " (this program)";
    return ProcessName(pid);
  }
  return std::nullopt;
}

namespace {

std::string UserName(uid_t uid) {
  // The entry lies in storage of the C library that a later lookup may overwrite, so the name is
  // copied into a string before returning. An id without an entry is shown as its number.
  const struct passwd* user = getpwuid(uid);
  return user != nullptr ? user->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const struct group* group = getgrgid(gid);
  return group != nullptr ? group->gr_name : std::to_string(gid);
}

// "crw-rw----", as ls shows it.
std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISREG(mode) ? "-" : S_ISDIR(mode) ? "d" : "?";
  const char letters[] = "rwxrwxrwx";
  // The mask starts at the owner's read bit (0400) and moves right to the others' execute bit
  // (0001): a character device of mode 0660 gives crw-rw----. The set-id and sticky bits are not
  // shown.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) != 0 ? letters[bit] : '-';
  return text;
}

// Whether this process runs with group gid (its own or a supplementary one).
bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  // A failure returns -1 and counts as an empty list. The groups are those the process runs with,
  // which a change to the system's group list does not alter; ListedInGroup asks that list
  // instead.
  const int listed = getgroups(count, groups.data());
  return std::find(groups.begin(), groups.begin() + (listed > 0 ? listed : 0), gid) != groups.end();
}

// Whether the system's list names this process's user as a member of gid.
bool ListedInGroup(gid_t gid) {
  const struct passwd* user = getpwuid(geteuid());
  const struct group* group = getgrgid(gid);
  if (user == nullptr || group == nullptr) return false;
  // The member list ends with a null pointer. It usually leaves out users who have the group as
  // their primary one.
  for (char** member = group->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user->pw_name) == 0) return true;
  }
  return false;
}

// The groups that distributions give serial lines to: joining one gives a
// user the serial ports and nothing else.
bool SerialLineGroup(const std::string& group) { return group == "dialout" || group == "uucp"; }

// Permission denied: who owns the device, and what would let this user in.
std::string PermissionDenied(const std::string& device) {
  struct stat status;
  if (stat(device.c_str(), &status) != 0) {
    return "permission denied, and the device cannot be looked at either: a folder on its path"
           " is closed to this user (ls -ld each).";
  }
  const std::string user = UserName(status.st_uid), group = GroupName(status.st_gid);
  const std::string owner = "permission denied: it belongs to user '" + user + "' and group '" +
                            group + "' (" + ModeText(status.st_mode) + ")";
  // Both bits of a pair are required, because the port is opened for reading and writing. A device
  // of mode 0620 gives its group writing alone, so it fails the group test and goes on to the
  // owner's.
  const mode_t rw_group = S_IRGRP | S_IWGRP, rw_user = S_IRUSR | S_IWUSR;
  const std::string give =
      "give the device to group dialout (a udev rule with GROUP=\"dialout\", MODE=\"0660\") and"
      " join that";
  // The system applies only the owner's bits to the owner, whatever the group may do, so joining
  // the group would not help when this user owns the device.
  if ((status.st_mode & rw_group) == rw_group && status.st_uid != geteuid()) {
    // Joining any other group (root, tty, disk, ...) gives far more than
    // this line: it is named only as the owner, never as advice.
    if (!SerialLineGroup(group)) {
      return owner + "; '" + group + "' is no group for serial lines, so do not join it: " + give +
             ", or run tq37 as user '" + user + "'.";
    }
    // Listed by the system but not yet held by this process: another usermod would change nothing,
    // only a new login or newgrp does.
    if (!InGroup(status.st_gid) && ListedInGroup(status.st_gid)) {
      return owner + "; you were added to group '" + group +
             "', but this login does not have it yet: log in again (or newgrp " + group + ").";
    }
    return owner + "; join the group: sudo usermod -aG " + group + " $USER, then log in again.";
  }
  if ((status.st_mode & rw_user) == rw_user) {
    return owner + ", and only user '" + user + "' may open it: run tq37 as that user, or " + give +
           ".";
  }
  return owner +
         ", and nobody may open it for reading and writing: give it mode 0660 (a udev"
         " rule with MODE=\"0660\").";
}

std::string OpenFailure(const TQ37_CALL_RECORD& record) {
  const std::string text = record.error_text;
  switch (record.os_error) {
    case ENOENT:
    case ENOTDIR:
      return "no such device: is it plugged in? tq37 ports lists the serial devices there are;"
             " --device PATH names another.";
    case EACCES:
    case EPERM:
      return PermissionDenied(record.device);
    // Here the device file exists but nothing stands behind it, unlike ENOENT above, where the
    // name itself is missing.
    case ENXIO:
    case ENODEV:
      return "no hardware answers behind the device (" + text +
             "): is the adapter plugged in? tq37 ports lists the serial devices there are.";
    default:
      return "cannot be opened: " + text + ".";
  }
}

bool NotATty(const TQ37_CALL_RECORD& record) {
  // The call is checked as well as the code, because other requests may give ENOTTY on a real
  // terminal whose driver does not support them.
  return std::strcmp(record.os_call, "tcgetattr") == 0 && record.os_error == ENOTTY;
}

}  // namespace

namespace {

struct Console {
  std::string name;  // as /proc/consoles gives it: ttyS0, tty0, hvc0, ...
  // Empty when the line gives no readable device number; such a console can still be matched by
  // its name.
  std::optional<dev_t> number;
};

// "ttyS0                -W- (EC p a)    4:64": the name first, the device
// number last.
void ReadConsoles(const char* path, std::vector<Console>& consoles) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, word, last;
    if (!(words >> name)) continue;
    while (words >> word) last = word;
    Console console{name, std::nullopt};
    // The last word "4:64" gives major 4 and minor 64. A line without a colon in its last word
    // keeps its name and has no number.
    const size_t colon = last.find(':');
    if (colon != std::string::npos) {
      const auto major = tq37text::ParseWhole(last.substr(0, colon));
      const auto minor = tq37text::ParseWhole(last.substr(colon + 1));
      if (major && minor) console.number = makedev(*major, *minor);
    }
    consoles.push_back(console);
  }
}

std::vector<Console> SystemConsoles() {
  // 5:1 is the number of /dev/console. It is entered by hand, so it is recognised even when
  // /proc/consoles cannot be read.
  std::vector<Console> consoles = {{"console", makedev(5, 1)}};
  ReadConsoles("/proc/consoles", consoles);
  // The variable names a file in the form of /proc/consoles. Its entries are added to the system's
  // and take none away; an empty variable counts as unset.
  if (const char* extra = std::getenv("TQ37_CONSOLES"); extra != nullptr && *extra != '\0') {
    ReadConsoles(extra, consoles);
  }
  return consoles;
}

}  // namespace

std::optional<std::string> ConsoleOf(const std::string& device) {
  if (device.empty() || IsServerUrl(device)) return std::nullopt;
  // Tidies the text of the path only (/dev/../dev/ttyS0 becomes /dev/ttyS0) and follows no link.
  const std::string named = fs::path(device).lexically_normal().string();
  struct stat status;
  // stat follows links, so a link with another name is still recognised by the number of the
  // device it leads to. The test for a character device is needed because st_rdev means nothing
  // for a regular file.
  const bool character = stat(device.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
  for (const Console& console : SystemConsoles()) {
    const std::string source = console.name == "console" && console.number == makedev(5, 1)
                                   ? "it is /dev/console"
                                   : "/proc/consoles names " + console.name;
    // The comparison by name needs no status, so it also holds for a device that is absent or
    // cannot be looked at.
    if (named == "/dev/" + console.name) return source;
    if (character && console.number && status.st_rdev == *console.number) {
      return source + ", device " + std::to_string(major(status.st_rdev)) + ":" +
             std::to_string(minor(status.st_rdev));
    }
  }
  return std::nullopt;
}

std::vector<PortEntry> ListPorts() {
  std::vector<PortEntry> ports;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, const std::string& driver, const std::string& how) {
    std::error_code error;
    const std::string real = fs::weakly_canonical(path, error).string();
    // Entries are told apart by the resolved path, and the first to name a device wins. The order
    // of the three passes below therefore decides how it is shown: by its configured port, else by
    // its by-id link, else by its plain name.
    if (!seen.insert(real).second) return;
    PortEntry entry{path, driver, how, "", false};
    if (const auto console = ConsoleOf(path)) {
      // Listed, so that a technician sees why it is not the adapter.
      entry.console = true;
      entry.how = "none: tq37 does not open it";
      entry.note = "the system console (" + *console + ")";
    }
    const auto holders = PortHolders(real);
    if (!holders.empty()) {
      entry.note += (entry.note.empty() ? "" : "; ") + ("held by " + holders.front());
    }
    // How long the adapter holds a short reply before passing it on, where
    // sysfs says: a USB adapter's latency timer (16 ms by default on many),
    // or a UART's low_latency flag (ASYNC_LOW_LATENCY in its flags).
    const std::string sysfs = "/sys/class/tty/" + fs::path(real).filename().string();
    std::string value;
    std::string latency;
    if (std::getline(std::ifstream(sysfs + "/device/latency_timer"), value) && !value.empty()) {
      latency = "latency_timer " + value + " ms";
    } else if (std::getline(std::ifstream(sysfs + "/flags"), value) &&
               (std::strtoul(value.c_str(), nullptr, 16) & 0x2000) != 0) {
      latency = "low_latency";
    }
    if (!latency.empty()) entry.note += (entry.note.empty() ? "" : "; ") + latency;
    ports.push_back(entry);
  };
  auto driver_of = [](const std::string& tty) {
    std::error_code error;
    // A device without a driver link gives an empty name rather than an error.
    return fs::read_symlink("/sys/class/tty/" + tty + "/device/driver", error).filename().string();
  };
  // Ports named in the settings first: they are what --port reaches.
  for (unsigned n = 0; n < 256; ++n) {
    tq37::PortSettings settings;
    tq37::ReadPortSettings(n, &settings);
    const char* device = settings.device;
    if (device == nullptr || *device == '\0') continue;
    const std::string configured = device;
    const std::string how = "--port " + std::to_string(n) + " (TQ37_COM" + std::to_string(n) + ")";
    if (IsServerUrl(configured)) {
      // Bypasses add, whose lookups need a local path. The server is therefore not checked for
      // duplicates: two numbers that name the same one give two entries.
      ports.push_back({configured, "serial device server", how, ""});
      continue;
    }
    std::error_code error;
    // Sysfs knows a device by its kernel name, so a configured link is resolved to that name
    // before the driver is looked up.
    const std::string tty = fs::weakly_canonical(configured, error).filename().string();
    add(configured, driver_of(tty), how);
  }
  std::error_code error;
  for (const auto& link : fs::directory_iterator("/dev/serial/by-id", error)) {
    const std::string tty = fs::weakly_canonical(link.path(), error).filename().string();
    add(link.path().string(), driver_of(tty), "--device " + link.path().string());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is read in no defined order, so the names are sorted to keep the list stable. They
  // are sorted as text: ttyS10 comes before ttyS2.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const bool usb = name.starts_with("ttyUSB") || name.starts_with("ttyACM");
    bool hardware = usb;
    if (name.starts_with("ttyS")) {
      // A ttyS without a UART behind it reports the port type 0 (unknown).
      std::string type;
      std::getline(std::ifstream("/sys/class/tty/" + name + "/type"), type);
      hardware = !type.empty() && type != "0";
    }
    if (!hardware) continue;
    std::string how = "--device /dev/" + name;
    if (name.starts_with("ttyS")) {
      // Port numbers start one higher than the ttyS numbers: ttyS0 gives --port 1, ttyS4 gives
      // --port 5.
      how = "--port " + std::to_string(std::atoi(name.c_str() + 4) + 1) + " or " + how;
    }
    add("/dev/" + name, driver_of(name), how);
  }
  return ports;
}

#endif

// Returns nothing when the device is no console or none is known. It must be asked before the port
// is opened, since its message says that nothing was sent.
std::optional<Failure> ConsoleRefusal(unsigned port, const PortDevice& device) {
  const auto console = ConsoleOf(device.device);
  if (!console) return std::nullopt;
  const std::string com = Com(port);
  return Failure{"console",
                 PortName(port, device.device) + " is this machine's system console (" + *console +
                     "): tq37 does not open it" +
                     (device.is_default ? ", and it is only " + com +
                                              "'s default: neither --device nor TQ37_COM" +
                                              std::to_string(port) + " names a device"
                                        : "") +
                     ". Name the serial adapter with --device PATH; tq37 ports lists the serial"
                     " devices. Nothing was sent.",
                 exit_status::kPort};
}

}  // namespace tq37ops
