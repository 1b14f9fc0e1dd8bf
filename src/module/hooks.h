// What the rest of the library needs of the host hooks: whether a trace file
// is open, and appending a line to it.
#pragma once

#include <cstdint>

namespace tq37 {

bool TraceActive();
void AppendTrace(const char* text, uint32_t length);

}  // namespace tq37
