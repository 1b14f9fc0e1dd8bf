/*
 * Carries the collector's dealings with the service manager: states sent over a datagram socket,
 * log lines fit for the journal, and SIGHUP turned into a request for a reload. The signal handler
 * and the ReloadSignal methods share one atomic flag, which the handler sets and Take clears.
 * Catch has to run before the first SIGHUP, whose default action ends the process.
 */
#include "service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>

namespace tq37collect {
namespace {

struct KindPriority {
  std::string_view kind;
  Priority priority;
};

// Each kind of event the collector logs, and how much it matters: a device
// or a line that stops answering is a warning, one that answers again a
// notice; what loses records or stops a harvest is an error.
constexpr KindPriority kPriorities[] = {
    {"harvested", Priority::kInfo},         {"scanned", Priority::kInfo},
    {"answers", Priority::kNotice},         {"clock set", Priority::kNotice},
    {"clear acted", Priority::kNotice},     {"clear not acted", Priority::kNotice},
    {"release asked", Priority::kNotice},   {"released", Priority::kNotice},
    {"reloaded", Priority::kNotice},        {"no reply", Priority::kWarning},
    {"wrong reply", Priority::kWarning},    {"port", Priority::kWarning},
    {"scan failed", Priority::kWarning},    {"full", Priority::kWarning},
    {"clock far off", Priority::kWarning},  {"cleared elsewhere", Priority::kWarning},
    {"clear unknown", Priority::kWarning},  {"not cleared", Priority::kWarning},
    {"time-out short", Priority::kWarning}, {"conflict", Priority::kError},
    {"moved", Priority::kWarning},          {"store failed", Priority::kError},
    {"configuration", Priority::kError},
};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream the journal reads.
bool NamesFile(const char* stream, const struct stat& file) {
  // An unset variable, a missing colon or text after the inode gives false. "9:4321" matches a
  // file with st_dev 9 and st_ino 4321; "9:4321x" matches none.
  if (stream == nullptr) return false;
  char* end = nullptr;
  const unsigned long long device = std::strtoull(stream, &end, 10);
  if (end == stream || *end != ':') return false;
  const char* inode_text = end + 1;
  const unsigned long long inode = std::strtoull(inode_text, &end, 10);
  if (end == inode_text || *end != '\0') return false;
  return device == static_cast<unsigned long long>(file.st_dev) &&
         inode == static_cast<unsigned long long>(file.st_ino);
}

// The one thing the signal handler touches; an atomic, since the handler may interrupt a thread at
// any point.
std::atomic<bool> reload_asked{false};

extern "C" void OnReloadSignal(int) { reload_asked = true; }

}  // namespace

// A kind missing from the table is logged as a notice, so a new kind that matters more needs a row
// there.
Priority PriorityOf(const std::string& kind) {
  for (const KindPriority& p : kPriorities) {
    if (p.kind == kind) return p.priority;
  }
  return Priority::kNotice;
}

bool IsJournal(int descriptor) {
  struct stat file;
  return fstat(descriptor, &file) == 0 && NamesFile(std::getenv("JOURNAL_STREAM"), file);
}

void LogLine(Priority priority, const std::string& at, const std::string& text) {
  // Asked once: standard error stays what it was at the start.
  static const bool journal = IsJournal(STDERR_FILENO);
  // Shared by every caller, so that lines of several threads do not mix; the line is built before
  // the lock is taken.
  static std::mutex mutex;
  std::string line;
  if (journal) {
    // An error, priority 3, gives "<3>": one digit is enough, as the priorities end at 7.
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    line.append(prefix, sizeof prefix);
  } else {
    line.append(at).append(1, ' ');
  }
  line.append(text).append(1, '\n');
  std::lock_guard<std::mutex> hold(mutex);
  std::cerr << line << std::flush;
}

bool Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // No service manager listens, which counts as success.
  if (path == nullptr || *path == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // Refusing a path that fills sun_path keeps a NUL byte after the longest one accepted.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // "@name" is a name in the abstract namespace: a NUL byte first.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // The exact length matters for an abstract name, where trailing NUL bytes would count as part of
  // it: "@svc" is sent as four bytes of sun_path.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = sendto(s, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), size);
  close(s);
  return sent == static_cast<ssize_t>(state.size());
}

void ReloadSignal::Catch() {
  struct sigaction action = {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

bool ReloadSignal::Asked() { return reload_asked; }

// Reads and clears in one step, so that a SIGHUP arriving in between is not lost.
bool ReloadSignal::Take() { return reload_asked.exchange(false); }

}  // namespace tq37collect
