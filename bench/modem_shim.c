/* Loaded with LD_PRELOAD into the libserialport benchmark: a modem-line
 * ioctl (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) that a pseudo-terminal
 * refuses with ENOTTY or EINVAL succeeds, with no line set, after the real
 * call has been made. That is the rule tq37 itself applies to a device
 * without modem lines; without it libserialport cannot open a
 * pseudo-terminal at all. Every other request passes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

typedef int (*IoctlFunction)(int, unsigned long, ...);

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static IoctlFunction real;
  if (real == 0) real = (IoctlFunction)dlsym(RTLD_NEXT, "ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const int result = real(fd, request, argument);
  const int modem =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (result == 0 || !modem || (errno != ENOTTY && errno != EINVAL)) return result;
  if (request == TIOCMGET && argument != 0) *(int*)argument = 0;
  errno = 0;
  return 0;
}
