/*
 * Gives a pseudo-terminal the modem-control lines of a serial port, for Wine.
 *
 * Preloaded into the Wine processes of the tests (LD_PRELOAD). Wine carries
 * EscapeCommFunction(CLRDTR / CLRRTS) out as TIOCMGET and TIOCMSET on the
 * port's file, and a Linux pseudo-terminal has no modem lines: it answers
 * ENOTTY, and every open of a COM port backed by one would fail at its DTR
 * step. For a terminal that answers so, the four modem-control requests act
 * here on lines kept per file descriptor instead: DTR and RTS start asserted,
 * as on a serial port just opened, and TIOCMGET reports what was last set.
 * Every other request, and every file whose driver has modem lines, goes to
 * the real ioctl unchanged.
 *
 * No headers: the file is built for the 32-bit Wine as well (-m32), where no
 * 32-bit C library headers need to be installed.
 */

#define TIOCMGET 0x5415
#define TIOCMBIS 0x5416
#define TIOCMBIC 0x5417
#define TIOCMSET 0x5418
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define ENOTTY 25
#define EINVAL 22
#define RTLD_NEXT ((void*)-1l)
#define MAX_FD 4096

extern void* dlsym(void* handle, const char* name);
extern int* __errno_location(void);
extern int isatty(int fd);

int ioctl(int fd, unsigned long request, ...);
/* What a 32-bit program built with a 64-bit time_t calls instead (the 32-bit
 * Wine's ntdll.so among them). */
int __ioctl_time64(int fd, unsigned long request, ...);

typedef int (*IoctlFn)(int fd, unsigned long request, void* argument);

static unsigned int lines[MAX_FD];
static unsigned char emulated[MAX_FD];

static int ModemIoctl(IoctlFn real, int fd, unsigned long request, void* argument) {
  const int modem_request =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modem_request || fd < 0 || fd >= MAX_FD) return real(fd, request, argument);
  if (!emulated[fd]) {
    const int result = real(fd, request, argument);
    const int error = *__errno_location();
    if (result != -1 || (error != ENOTTY && error != EINVAL) || !isatty(fd)) return result;
    emulated[fd] = 1;
    lines[fd] = TIOCM_DTR | TIOCM_RTS;
  }
  unsigned int* value = (unsigned int*)argument;
  switch (request) {
    case TIOCMGET:
      *value = lines[fd];
      break;
    case TIOCMSET:
      lines[fd] = *value;
      break;
    case TIOCMBIS:
      lines[fd] |= *value;
      break;
    case TIOCMBIC:
      lines[fd] &= ~*value;
      break;
  }
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn real;
  if (real == 0) real = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
  __builtin_va_list arguments;
  __builtin_va_start(arguments, request);
  void* argument = __builtin_va_arg(arguments, void*);
  __builtin_va_end(arguments);
  return ModemIoctl(real, fd, request, argument);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
  static IoctlFn real;
  if (real == 0) real = (IoctlFn)dlsym(RTLD_NEXT, "__ioctl_time64");
  __builtin_va_list arguments;
  __builtin_va_start(arguments, request);
  void* argument = __builtin_va_arg(arguments, void*);
  __builtin_va_end(arguments);
  return ModemIoctl(real, fd, request, argument);
}
