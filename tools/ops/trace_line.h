// A call's trace line, as the library's trace file writes it, from the
// library's record of the call (TQ37_LastCall): for tq37 --trace and the
// trace of tq37 serve's page.
#pragma once

#include <tq37.h>

#include <string>

namespace tq37ops {

// The call's line as the library's trace file has it, ending in a newline:
// the local time now, the port, the request address, the request's bytes and
// the reply's that arrived, or why the port could not be used; the result.
std::string TraceLineOf(const TQ37_CALL_RECORD& record);

}  // namespace tq37ops
