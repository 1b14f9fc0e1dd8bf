// A host program for the tests that need a process of its own: under a
// preloaded guard, under strace, as another user, or as a background job.
//
//   tq37_test_host [--trace PATH] PORT ADDRESS
//
// Starts tracing into PATH when given, calls KX_CheckSelf(PORT, ADDRESS)
// once, prints "result R" and the call's record, one field a line
// ("step open", "fault 3", "os_error 13", "device /dev/pts/4", "error_text
// ..."), and exits with status R.
#include <tq37.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int at = 1;
  if (argc > 2 && std::strcmp(argv[1], "--trace") == 0) {
    if (KX_DebugStart(argv[2]) != 1) {
      std::fprintf(stderr, "cannot trace into %s\n", argv[2]);
      return 100;
    }
    at = 3;
  }
  if (argc != at + 2) {
    std::fprintf(stderr, "usage: %s [--trace PATH] PORT ADDRESS\n", argv[0]);
    return 101;
  }
  const int32_t result = KX_CheckSelf(std::atoi(argv[at]), std::atoi(argv[at + 1]));
  KX_DebugEnd();
  std::printf("result %d\n", static_cast<int>(result));
  TQ37_CALL_RECORD record = {};
  record.size = sizeof record;
  if (TQ37_LastCall(&record) == RC_OK) {
    std::printf("step %s\nfault %u\nos_error %d\nos_call %s\ndevice %s\nerror_text %s\n",
                record.step, static_cast<unsigned>(record.fault), static_cast<int>(record.os_error),
                record.os_call, record.device, record.error_text);
  }
  return result;
}
