/* Preloaded (LD_PRELOAD) into a host program under test, between it and the
 * C library:
 *
 * - Every open of a path that starts with "/dev/tty" is refused with EACCES
 *   and, when TQ37_GUARD_LOG names a file, appended to it as one line. No
 *   test may ever reach a machine's own serial ports or console; the log
 *   shows whether the library tried.
 * - With TQ37_GUARD_FIXED_SPEED set, a change of the line settings (TCSETS2)
 *   applies everything but the line speed, which keeps what the line had, and
 *   reports success: a driver that takes part of a change and refuses the
 *   rest. */
#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int Guarded(const char* path) {
  if (path == NULL || strncmp(path, "/dev/tty", 8) != 0) return 0;
  const char* log = getenv("TQ37_GUARD_LOG");
  if (log != NULL) {
    typedef int (*OpenFunction)(const char*, int, ...);
    OpenFunction real_open = (OpenFunction)dlsym(RTLD_NEXT, "open");
    int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t ignored = write(fd, path, strlen(path));
      ignored = write(fd, "\n", 1);
      (void)ignored;
      close(fd);
    }
  }
  errno = EACCES;
  return 1;
}

static mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

#define GUARD_OPEN(name)                                        \
  EXPORT int name(const char* path, int flags, ...) {           \
    typedef int (*Function)(const char*, int, ...);             \
    static Function real;                                       \
    if (real == NULL) real = (Function)dlsym(RTLD_NEXT, #name); \
    va_list arguments;                                          \
    va_start(arguments, flags);                                 \
    const mode_t mode = ModeArgument(flags, arguments);         \
    va_end(arguments);                                          \
    if (Guarded(path)) return -1;                               \
    return real(path, flags, mode);                             \
  }
GUARD_OPEN(open)
GUARD_OPEN(open64)

#define GUARD_OPENAT(name)                                      \
  EXPORT int name(int dir, const char* path, int flags, ...) {  \
    typedef int (*Function)(int, const char*, int, ...);        \
    static Function real;                                       \
    if (real == NULL) real = (Function)dlsym(RTLD_NEXT, #name); \
    va_list arguments;                                          \
    va_start(arguments, flags);                                 \
    const mode_t mode = ModeArgument(flags, arguments);         \
    va_end(arguments);                                          \
    if (Guarded(path)) return -1;                               \
    return real(dir, path, flags, mode);                        \
  }
GUARD_OPENAT(openat)
GUARD_OPENAT(openat64)

/* The fortified forms that _FORTIFY_SOURCE builds call. */
EXPORT int __open_2(const char* path, int flags) {
  typedef int (*Function)(const char*, int);
  static Function real;
  if (real == NULL) real = (Function)dlsym(RTLD_NEXT, "__open_2");
  return Guarded(path) ? -1 : real(path, flags);
}

EXPORT int __open64_2(const char* path, int flags) {
  typedef int (*Function)(const char*, int);
  static Function real;
  if (real == NULL) real = (Function)dlsym(RTLD_NEXT, "__open64_2");
  return Guarded(path) ? -1 : real(path, flags);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  typedef int (*Function)(int, unsigned long, ...);
  static Function real;
  if (real == NULL) real = (Function)dlsym(RTLD_NEXT, "ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request != TCSETS2 || getenv("TQ37_GUARD_FIXED_SPEED") == NULL) {
    return real(fd, request, argument);
  }
  struct termios2 now;
  if (real(fd, TCGETS2, &now) != 0) return real(fd, request, argument);
  struct termios2 applied = *(const struct termios2*)argument;
  const tcflag_t speed = CBAUD | CIBAUD;
  applied.c_cflag = (applied.c_cflag & ~speed) | (now.c_cflag & speed);
  applied.c_ispeed = now.c_ispeed;
  applied.c_ospeed = now.c_ospeed;
  return real(fd, request, &applied);
}
