// What the pseudo-terminal and reliability tests look at from outside the
// library: whether the line is free for another program, which descriptors
// and how much memory this process holds, and how long a call takes. Nothing
// here allocates, so that a soak of many calls measures the library alone.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace tq37rel {

// Another program can open the line, finds it out of exclusive mode, and can
// take its lock.
inline bool PortIsFree(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int exclusive = 0;
  bool free = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0;
  free = free && flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Calls visit(fd, link) for each descriptor of this process but the one used
// to list them; link is where the descriptor leads ("" if unreadable).
template <typename Visit>
void ForEachDescriptor(Visit&& visit) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* entry = entries + at;
      uint16_t size;
      std::memcpy(&size, entry + 16, sizeof size);  // d_reclen
      const char* name = entry + 19;                // d_name
      at += size;
      if (name[0] < '0' || name[0] > '9') continue;
      int fd = 0;
      for (const char* c = name; *c != '\0'; ++c) fd = fd * 10 + (*c - '0');
      if (fd == dir) continue;
      char link[256];
      const ssize_t length = readlinkat(dir, name, link, sizeof link - 1);
      link[length > 0 ? length : 0] = '\0';
      visit(fd, static_cast<const char*>(link));
    }
  }
  close(dir);
}

inline int OpenDescriptorCount() {
  int count = 0;
  ForEachDescriptor([&](int, const char*) { ++count; });
  return count;
}

// Descriptors of this process that lead to path.
inline int DescriptorsOn(const char* path) {
  int count = 0;
  ForEachDescriptor([&](int, const char* link) { count += std::strcmp(link, path) == 0; });
  return count;
}

// Resident memory of this process, in pages.
inline long ResidentPages() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* c = text;
  while (*c != ' ' && *c != '\0') ++c;  // the first field is the total size
  long pages = 0;
  for (++c; *c >= '0' && *c <= '9'; ++c) pages = pages * 10 + (*c - '0');
  return pages;
}

// Milliseconds a call takes.
template <typename F>
double Milliseconds(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace tq37rel
