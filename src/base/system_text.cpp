/*
 * Turns a system error number into a terminated line of text in the caller's buffer, and reads the
 * monotonic clock in microseconds, once for Windows and once for POSIX. Both text versions ask the
 * system first and fall back to the bare number. The only state kept between calls is the Windows
 * counter frequency.
 */
#include "base/system_text.h"

#include <atomic>
#include <cstring>

#include "base/decimal_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace tq37 {
namespace {

void PutErrorNumber(int error, char* out, size_t capacity) {
  // Room enough: 6 characters of prefix, at most 10 digits and the zero make 17. A negative error
  // prints as unsigned, so -1 gives "error 4294967295".
  char text[24];
  PutNumbered(text, "error ", static_cast<uint32_t>(error));
  // capacity must be at least 1, since 0 would wrap here.
  const size_t length = strnlen(text, capacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

#if defined(_WIN32)

void PutSystemErrorText(int error, char* out, size_t capacity) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD code = static_cast<DWORD>(error);
  DWORD length = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                out, static_cast<DWORD>(capacity), nullptr);
  // A system without English messages says it in its own language.
  if (length == 0) {
    length = FormatMessageA(flags, nullptr, code, 0, out, static_cast<DWORD>(capacity), nullptr);
  }
  if (length == 0) {
    PutErrorNumber(error, out, capacity);
    return;
  }
  // The message ends in a line break, which a record does not want.
  while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r' ||
                        out[length - 1] == ' ' || out[length - 1] == '.')) {
    --length;
  }
  out[length] = '\0';
}

uint64_t MonotonicMicroseconds() {
  // Fixed at boot; any thread may be the first to ask for it.
  static std::atomic<int64_t> frequency{0};
  // Relaxed order is enough: threads that race here each store the same value.
  int64_t per_second_signed = frequency.load(std::memory_order_relaxed);
  if (per_second_signed == 0) {
    LARGE_INTEGER asked;
    QueryPerformanceFrequency(&asked);
    per_second_signed = asked.QuadPart;
    frequency.store(per_second_signed, std::memory_order_relaxed);
  }
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  const uint64_t per_second = static_cast<uint64_t>(per_second_signed);
  // Whole seconds and the remainder are scaled apart so the product does not overflow: 25000005
  // ticks at 10000000 per second give 2000000 + 500000.
  return ticks / per_second * 1000000 + ticks % per_second * 1000000 / per_second;
}

#else

void PutSystemErrorText(int error, char* out, size_t capacity) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  // Returns an untranslated static string, or null for an unknown number.
  const char* text = strerrordesc_np(error);
  if (text != nullptr) {
    const size_t length = strnlen(text, capacity - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return;
  }
#endif
  PutErrorNumber(error, out, capacity);
}

uint64_t MonotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

#endif

}  // namespace tq37
