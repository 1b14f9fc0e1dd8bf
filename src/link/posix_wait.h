// What the POSIX kinds of link share: waiting for a descriptor within a
// deadline, and the system's text for an error number.
#pragma once

#include <errno.h>
#include <poll.h>
#include <string.h>

#include "base/deadline.h"

namespace tq37 {

// The operating system's text for an error number, in English and without
// allocating: what a trace line says after the failed step.
inline const char* ErrorText(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char* text = strerrordesc_np(error);
  if (text != nullptr) return text;
#endif
  (void)error;
  return "error";
}

enum class Readiness { kReady, kExpired, kGone };

// Waits for the descriptor to become ready for events until the deadline.
// kGone when the line hung up or cannot be waited on: bytes that arrived
// before a hang-up may still be there to read.
inline Readiness WaitReady(int fd, short events, Deadline& deadline) {
  for (;;) {
    const uint32_t wait = deadline.NextWait();
    if (wait == 0) return Readiness::kExpired;
    struct pollfd entry = {fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Readiness::kGone;
    }
    if (ready == 0) {
      if (deadline.Passed()) return Readiness::kExpired;
      continue;  // woken a little early: the rest of the wait
    }
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return Readiness::kGone;
    return (entry.revents & events) != 0 ? Readiness::kReady : Readiness::kGone;
  }
}

}  // namespace tq37
