// Heap allocations per export call in steady state, and the peak resident
// memory of a host loop.
//
//   tq37-bench-memory allocations PATH CALLS TRACE_FILE
//       Every export, CALLS times each after a few calls to settle, against
//       the device on PATH (COM1), with the allocation counter of
//       alloc_count.c preloaded. Prints, per export E: alloc.E.first
//       (allocations during the very first call), alloc.E.calls,
//       alloc.E.allocations (during those calls) and alloc.E.result (the
//       result code of the last call).
//   tq37-bench-memory rss PATH CALLS
//       KX_CheckSelf CALLS times (at least 100). Prints the process's peak
//       resident set before the first call (rss.before_kb), after 100 calls
//       (rss.after_100_kb) and after the loop (rss.peak_kb), and rss.ok.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <tq37.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stats.h"

namespace {

// Arguments that the device of the peer accepts; texts are set afresh before
// each call, since a setter converts its text in place.
char text12[12];
char text40[40];
uint8_t byte_out;
uint8_t number_out[2];
uint8_t records_out[1017];
char des_out[17];
const char* trace_path = nullptr;

void SetText(char* text, const char* value, size_t length) { std::memcpy(text, value, length); }

struct Export {
  const char* name;
  int32_t (*call)();
};

const Export kExports[] = {
    {"KX_CheckSelf", [] { return KX_CheckSelf(1, 1); }},
    {"OnlineCheckFPC", [] { return OnlineCheckFPC(1, 1); }},
    {"KX_GetRecord", [] { return KX_GetRecord(1, 1); }},
    {"SetChlFPC", [] { return SetChlFPC(1, 1, 1); }},
    {"ReadChlFPC", [] { return ReadChlFPC(1, 1, &byte_out); }},
    {"SetResFPC", [] { return SetResFPC(1, 1, 0); }},
    {"ReadResFPC", [] { return ReadResFPC(1, 1, &byte_out); }},
    {"SetBuzzerFPC", [] { return SetBuzzerFPC(1, 1, 1); }},
    {"ReadBuzzerFPC", [] { return ReadBuzzerFPC(1, 1, &byte_out); }},
    {"SetRelayOnTimeFPC", [] { return SetRelayOnTimeFPC(1, 1, 5); }},
    {"ReadRelayOnTimeFPC", [] { return ReadRelayOnTimeFPC(1, 1, &byte_out); }},
    {"SetModeRstFPC", [] { return SetModeRstFPC(1, 1, 0); }},
    {"ReadModeRstFPC", [] { return ReadModeRstFPC(1, 1, &byte_out); }},
    {"SetMacFPC", [] { return SetMacFPC(1, 1, 1); }},
    {"ReadMacFPC", [] { return ReadMacFPC(1, number_out); }},
    {"KX_SetNumber", [] { return KX_SetNumber(1, 1, 1); }},
    {"SetTimeFPC",
     [] {
       SetText(text12, "250102030405", 12);
       return SetTimeFPC(1, 1, text12);
     }},
    {"ReadTimeFPC", [] { return ReadTimeFPC(1, 1, text12); }},
    {"SetTcpPrmFPC",
     [] {
       SetText(text40, "C0A80165FFFFFF00C0A801011388000000000000", 40);
       return SetTcpPrmFPC(1, 1, text40);
     }},
    {"ReadTcpPrmFPC", [] { return ReadTcpPrmFPC(1, 1, text40); }},
    {"SetEthMacFPC",
     [] {
       SetText(text12, "02005E100001", 12);
       return SetEthMacFPC(1, 1, text12);
     }},
    {"ReadEthMacFPC", [] { return ReadEthMacFPC(1, 1, text12); }},
    {"ReadDataFPC", [] { return ReadDataFPC(1, 1, 0, records_out); }},
    {"KX_ClearData", [] { return KX_ClearData(1, 1); }},
    {"ClearDataFPC", [] { return ClearDataFPC(1, 1, &byte_out); }},
    {"DesCode", [] { return DesCode('0', "0123456789ABCDEF", des_out); }},
    {"DesCode_decipher", [] { return DesCode('1', "0123456789ABCDEF", des_out); }},
    {"KX_DebugStart", [] { return static_cast<int32_t>(KX_DebugStart(trace_path)); }},
    {"KX_CheckSelf_traced", [] { return KX_CheckSelf(1, 1); }},
    {"KX_DebugEnd", [] { return KX_DebugEnd(); }},
    {"KX_SetParentHandle", [] { return KX_SetParentHandle(&byte_out) == &byte_out ? 0 : 1; }},
    {"KX_StopReadData",
     [] {
       KX_StopReadData();
       return 0;
     }},
    {"KX_CheckSelf_no_port", [] { return KX_CheckSelf(2, 1); }},
    // The extensions: COM1's device named again as it is, its time-out, the
    // record, the version.
    {"TQ37_SetPortDevice", [] { return TQ37_SetPortDevice(1, std::getenv("TQ37_COM1")); }},
    {"TQ37_SetPortTimeout", [] { return TQ37_SetPortTimeout(1, 1000); }},
    {"TQ37_LastCall",
     [] {
       static TQ37_CALL_RECORD record;
       record.size = sizeof record;
       return TQ37_LastCall(&record);
     }},
    {"TQ37_Version", [] { return TQ37_Version()[0] == '1' ? 0 : 1; }},
    // Not an export: one allocation a call, to show that the counter counts.
    {"control_malloc",
     [] {
       void* volatile block = std::malloc(16);
       std::free(block);
       return 0;
     }},
};

// KX_DebugStart and KX_DebugEnd are counted each on its own, with the other
// one run between two calls uncounted, so that every counted call finds the
// state it is made for; the traced transaction runs with a trace file open.
void Prepare(const std::string& name, bool before) {
  if (name == "KX_DebugStart") {
    if (!before) KX_DebugEnd();
  } else if (name == "KX_DebugEnd") {
    if (before) KX_DebugStart(trace_path);
  } else if (name == "KX_CheckSelf_traced") {
    if (before) KX_DebugStart(trace_path);
  }
}

int64_t PeakResidentKilobytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: tq37-bench-memory allocations PATH CALLS TRACE_FILE\n"
                 "       tq37-bench-memory rss PATH CALLS\n");
    return 2;
  }
  const std::string mode = argv[1];
  setenv("TQ37_COM1", argv[2], 1);
  // COM2 is a port without a device: a path that names none, never a default
  // port of the machine (/dev/ttyS1), which may be a real line or a console.
  setenv("TQ37_COM2", "/nonexistent/tq37-no-port", 1);
  const long calls = std::strtol(argv[3], nullptr, 10);

  if (mode == "rss") {
    const int64_t before = PeakResidentKilobytes();
    int64_t ok = 0, settled = 0;
    for (long i = 0; i < calls; ++i) {
      ok += KX_CheckSelf(1, 1) == RC_OK;
      if (i == 99) settled = PeakResidentKilobytes();
    }
    tq37bench::Print("rss.calls", calls);
    tq37bench::Print("rss.before_kb", before);
    tq37bench::Print("rss.after_100_kb", settled);
    tq37bench::Print("rss.peak_kb", PeakResidentKilobytes());
    tq37bench::Print("rss.ok", ok);
    return 0;
  }

  if (mode != "allocations" || argc < 5) return 2;
  trace_path = argv[4];
  using Counter = uint64_t (*)();
  const auto counter = reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "tq37bench_allocations"));
  if (counter == nullptr) {
    tq37bench::Print("alloc.unavailable", "counter_not_preloaded");
    return 0;
  }
  for (const Export& e : kExports) {
    const std::string name = e.name;
    int32_t result = 0;
    uint64_t first = 0;
    for (int i = 0; i < 3; ++i) {  // settle: first-use work of the C library
      Prepare(name, true);
      const uint64_t before = counter();
      e.call();
      if (i == 0) first = counter() - before;
      Prepare(name, false);
    }
    uint64_t allocations = 0;
    for (long i = 0; i < calls; ++i) {
      Prepare(name, true);
      const uint64_t before = counter();
      result = e.call();
      allocations += counter() - before;
      Prepare(name, false);
    }
    if (name == "KX_CheckSelf_traced") KX_DebugEnd();
    tq37bench::Print("alloc." + name + ".first", static_cast<int64_t>(first));
    tq37bench::Print("alloc." + name + ".calls", calls);
    tq37bench::Print("alloc." + name + ".allocations", static_cast<int64_t>(allocations));
    tq37bench::Print("alloc." + name + ".result", result);
  }
  return 0;
}
