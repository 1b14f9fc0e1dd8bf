// The operating system's text for an error number, in English and without
// allocating, and a monotonic clock in microseconds: what the record of a
// call and its trace line are made of.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq37 {

// Writes the system's sentence for error (errno on POSIX, a last-error code
// on Windows), terminated and cut to capacity; "error <n>" when it has none.
void PutSystemErrorText(int error, char* out, size_t capacity);

// Microseconds on a clock that never goes back.
uint64_t MonotonicMicroseconds();

}  // namespace tq37
