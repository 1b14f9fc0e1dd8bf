// How the Windows test programs report: one line per case, "pass" or "FAIL"
// with what differed, and the counts for the summary line.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tq37win {

inline int passed = 0;
inline int failed = 0;

__attribute__((format(printf, 3, 4))) inline void Report(bool ok, const char* title,
                                                         const char* format = nullptr, ...) {
  if (ok) {
    ++passed;
    std::printf("pass  %s\n", title);
    return;
  }
  ++failed;
  std::printf("FAIL  %s", title);
  if (format != nullptr) {
    std::printf(": ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
  }
  std::printf("\n");
}

}  // namespace tq37win
