// The trace file on POSIX: a plain file of the caller's own, mode 0600, held
// exclusively with flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/decimal_text.h"
#include "module/trace_file.h"

namespace tq37 {
namespace {

// The process that created the trace file; its forked children inherit the
// descriptor, not the file. Read by calls without the trace file's lock.
std::atomic<pid_t> trace_file_owner{0};

}  // namespace

bool CreateTraceFile(const char* path, TraceHandle* handle) {
  // Never through a symbolic link, never as a controlling terminal, and
  // never waiting on a FIFO's other end. Each line goes to the end of the
  // file as it is then: a file that another program emptied meanwhile (log
  // rotation by copy and truncate) goes on from its new end, without a run
  // of zero bytes where the old lines were.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  // Only a plain file of the caller's own, which can be made owner-only
  // before anything is written: a file that someone else owns, or whose mode
  // cannot be tightened, is left exactly as it was. Emptied only once it is
  // ours: a file another opener holds stays as it is.
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  *handle = fd;
  trace_file_owner.store(getpid(), std::memory_order_relaxed);
  return true;
}

void AppendTraceFile(TraceHandle handle, const char* text, uint32_t length) {
  const int fd = static_cast<int>(handle);
  // Under a file-size limit a write that starts at or past it ends the
  // process with SIGXFSZ: a line that would not fit whole is left out.
  struct rlimit limit;
  const bool limited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  off_t end = -1;
  if (limited) {
    end = lseek(fd, 0, SEEK_END);
    if (end < 0 || static_cast<rlim_t>(end) + length > limit.rlim_cur) return;
  }
  // One write puts the line at the end whole, beside other writers too.
  ssize_t n;
  do {
    n = write(fd, text, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<uint32_t>(n) == length) return;
  // Part of a line (a full disk): taken back, so that the file holds whole
  // lines only.
  const off_t after = lseek(fd, 0, SEEK_END);
  if (after >= n && ftruncate(fd, after - n) != 0) return;
}

bool CloseTraceFile(TraceHandle handle) { return close(static_cast<int>(handle)) == 0; }

bool TraceFileIsOwn() { return getpid() == trace_file_owner.load(std::memory_order_relaxed); }

namespace {

// "YYYY-MM-DD hh:mm:ss" of the second last formatted; under the trace lock.
constexpr size_t kSecondLength = 19;
time_t formatted_second = -1;
char second_text[kSecondLength];

void FormatSecond(time_t second) {
  struct tm local;
  if (localtime_r(&second, &local) == nullptr) {
    std::memcpy(second_text, "0000-00-00 00:00:00", kSecondLength);
    return;
  }
  char* out = PutDigits(second_text, static_cast<unsigned>(local.tm_year + 1900) % 10000, 4);
  *out++ = '-';
  out = PutDigits(out, static_cast<unsigned>(local.tm_mon + 1), 2);
  *out++ = '-';
  out = PutDigits(out, static_cast<unsigned>(local.tm_mday), 2);
  *out++ = ' ';
  out = PutDigits(out, static_cast<unsigned>(local.tm_hour), 2);
  *out++ = ':';
  out = PutDigits(out, static_cast<unsigned>(local.tm_min), 2);
  *out++ = ':';
  PutDigits(out, static_cast<unsigned>(local.tm_sec), 2);
}

}  // namespace

void FormatTraceTime(char* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The local offset changes at most a few times a year, and then on a
  // second's boundary: the conversion is needed once a second at most.
  if (now.tv_sec != formatted_second) {
    FormatSecond(now.tv_sec);
    formatted_second = now.tv_sec;
  }
  std::memcpy(out, second_text, kSecondLength);
  out[kSecondLength] = '.';
  PutDigits(out + kSecondLength + 1, static_cast<unsigned>(now.tv_nsec / 1000000), 3);
}

}  // namespace tq37
