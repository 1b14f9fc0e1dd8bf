// TQ37.DLL called from several threads of a Windows host at once
// (CreateThread), against the virtual devices that wine_peer serves:
//
//   COM12  device 1 and device 4 answer normally; no device has address 9.
//   COM13  device 11 answers normally; no device has address 9.
//
// Each device's network parameters differ (their last address byte is 100 +
// the device number), and KX_CheckSelf passes only with the device's own
// address in the reply, so a reply that reached the wrong caller shows.
//
// One line per case, "pass" or "FAIL" with what differed, then a summary line
// "N passed, N failed". The exit code is 1 when any case failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "export_types.h"
#include "tq37.h"

namespace {

constexpr int32_t kLine = 12;
constexpr int32_t kOtherLine = 13;
constexpr int32_t kNobody = 9;

int passed = 0;
int failed = 0;

// The detail (counts, timings) is printed either way.
void Report(bool ok, const char* title, const char* detail = "") {
  ++(ok ? passed : failed);
  std::printf("%s  %s%s%s\n", ok ? "pass" : "FAIL", title, *detail != '\0' ? ": " : "", detail);
}

Tq37PairFn check_self = nullptr;
Tq37TextFn read_network = nullptr;
Tq37DebugStartFn debug_start = nullptr;
Tq37DebugEndFn debug_end = nullptr;

struct Target {
  int32_t port;
  int32_t device;
  char network[41];  // what ReadTcpPrmFPC gives alone
};

Target targets[] = {{kLine, 1, {}}, {kLine, 4, {}}, {kOtherLine, 11, {}}};
constexpr int kTargets = sizeof targets / sizeof targets[0];

// One thread's calls, in turn on the targets from first on.
struct Work {
  int first;
  int calls;
  LONG* wrong;
};

DWORD WINAPI ReadTargets(void* argument) {
  const Work& work = *static_cast<const Work*>(argument);
  for (int call = 0; call < work.calls; ++call) {
    const Target& target = targets[(work.first + call) % kTargets];
    char network[41] = {};
    if (check_self(target.port, target.device) != RC_OK ||
        read_network(target.port, target.device, network) != RC_OK ||
        std::memcmp(network, target.network, 40) != 0) {
      InterlockedIncrement(work.wrong);
    }
  }
  return 0;
}

// One call on a port where nobody answers.
struct SilentCall {
  int32_t port;
  int32_t result;
};

DWORD WINAPI CallNobody(void* argument) {
  auto* call = static_cast<SilentCall*>(argument);
  call->result = check_self(call->port, kNobody);
  return 0;
}

// Runs count threads of start(arguments[i]) at once and waits for all.
template <typename Argument>
bool RunThreads(LPTHREAD_START_ROUTINE start, Argument* arguments, int count) {
  HANDLE threads[16];
  int started = 0;
  for (; started < count; ++started) {
    threads[started] = CreateThread(nullptr, 0, start, &arguments[started], 0, nullptr);
    if (threads[started] == nullptr) break;
  }
  if (started > 0) WaitForMultipleObjects(started, threads, TRUE, INFINITE);
  for (int i = 0; i < started; ++i) CloseHandle(threads[i]);
  return started == count;
}

// The handles this process holds, found by asking for each handle value's
// flags (GetProcessHandleCount gives 0 under Wine).
DWORD HandleCount() {
  DWORD count = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE) ++count;
  }
  return count;
}

// The count sees a handle come and go, so "no handle left open" can fail.
void RunHandleCountCase() {
  const DWORD before = HandleCount();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const DWORD with_event = HandleCount();
  if (event != nullptr) CloseHandle(event);
  char detail[96];
  std::snprintf(detail, sizeof detail, "%lu, %lu with an event, %lu after", before, with_event,
                HandleCount());
  Report(before > 0 && with_event == before + 1 && HandleCount() == before,
         "the handle count sees a handle opened and closed", detail);
}

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

void RunReadCases(const char* trace_path) {
  bool alone = true;
  for (Target& target : targets) {
    alone = alone && check_self(target.port, target.device) == RC_OK &&
            read_network(target.port, target.device, target.network) == RC_OK;
  }
  char detail[128];
  std::snprintf(detail, sizeof detail, "%s on COM12, %s on COM13", targets[0].network,
                targets[2].network);
  Report(alone && std::strcmp(targets[0].network, targets[2].network) != 0,
         "each device answers alone, with values of its own", detail);

  constexpr int kThreads = 8, kCalls = 20;
  // A first round of threads that wait for each other: Wine makes what its
  // waits need (a keyed event, say) once, at the first wait, and keeps it.
  LONG warm_up_wrong = 0;
  Work warm_up[kThreads];
  for (int i = 0; i < kThreads; ++i) warm_up[i] = {i, 2, &warm_up_wrong};
  RunThreads(ReadTargets, warm_up, kThreads);
  const DWORD handles = HandleCount();
  const bool tracing = debug_start(trace_path) == 1;
  LONG wrong = 0;
  Work work[kThreads];
  for (int i = 0; i < kThreads; ++i) work[i] = {i, kCalls, &wrong};
  const bool ran = RunThreads(ReadTargets, work, kThreads);
  const bool closed = debug_end() != 0;
  std::snprintf(detail, sizeof detail, "%ld of %d threaded reads wrong", wrong, kThreads * kCalls);
  Report(ran && wrong == 0, "8 threads on COM12 and COM13: every caller gets its own reply",
         detail);

  // Two calls per read: one whole line each.
  int lines = 0, whole = 0;
  if (FILE* file = std::fopen(trace_path, "r")) {
    char line[2400];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      ++lines;
      const size_t length = std::strlen(line);
      whole += length > 40 && line[4] == '-' && line[19] == '.' &&
               std::strncmp(line + 23, " COM1", 5) == 0 &&
               std::strstr(line, " result 0\n") != nullptr;
    }
    std::fclose(file);
  }
  std::snprintf(detail, sizeof detail, "%d lines, %d whole, for %d calls", lines, whole,
                2 * kThreads * kCalls);
  Report(tracing && closed && lines == 2 * kThreads * kCalls && whole == lines,
         "the trace file gets one whole line per threaded call", detail);
  // A handle that Wine makes once, the first time two threads meet somewhere
  // (the trace's write, a port's turn), can come in any round on a loaded
  // machine; a handle the calls leave open comes in every round. So the
  // rounds go on, traced as the first, until one leaves the count as it
  // found it.
  DWORD counts[5] = {handles, HandleCount()};
  int rounds = 1;
  while (counts[rounds] != counts[rounds - 1] && rounds < 4) {
    debug_start(trace_path);
    RunThreads(ReadTargets, work, kThreads);
    debug_end();
    counts[++rounds] = HandleCount();
  }
  std::snprintf(detail, sizeof detail, "%lu before, %lu after round 1, %lu after round %d", handles,
                counts[1], counts[rounds], rounds);
  Report(counts[rounds] == counts[rounds - 1], "no handle left open by the threaded calls",
         detail);
}

// Two silent calls at once, on the ports given; "7 each" and the time taken
// go into detail.
bool TwoSilentCalls(int32_t first, int32_t second, double* ms, char (&detail)[128]) {
  SilentCall calls[2] = {{first, -1}, {second, -1}};
  LARGE_INTEGER from, to;
  QueryPerformanceCounter(&from);
  RunThreads(CallNobody, calls, 2);
  QueryPerformanceCounter(&to);
  *ms = Milliseconds(from, to);
  std::snprintf(detail, sizeof detail, "results %d and %d after %.0f ms", calls[0].result,
                calls[1].result, *ms);
  return calls[0].result == RC_HEADER && calls[1].result == RC_HEADER;
}

void RunSilentCases() {
  char detail[128];
  const DWORD handles = HandleCount();
  double ms = 0;
  // Different ports: each call waits one time-out, side by side.
  bool sevens = TwoSilentCalls(kLine, kOtherLine, &ms, detail);
  Report(sevens && ms < 1800, "two silent ports at once: 7 each, well under two time-outs", detail);
  // The same port: the second call waits for the first, then has its own
  // time-out, and is never refused for the port being in use.
  sevens = TwoSilentCalls(kLine, kLine, &ms, detail);
  Report(sevens && ms > 1900, "two silent calls on one port: 7 each, one after the other", detail);

  const bool usable = check_self(kLine, 1) == RC_OK && check_self(kOtherLine, 11) == RC_OK;
  Report(usable, "both ports answer again afterwards");
  std::snprintf(detail, sizeof detail, "%lu before, %lu after", handles, HandleCount());
  Report(HandleCount() == handles, "no handle left open by the silent calls", detail);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("TQ37.DLL from several threads, %d-bit\n", static_cast<int>(8 * sizeof(void*)));
  HMODULE library = LoadLibraryA("TQ37.DLL");
  if (library != nullptr) {
    check_self = reinterpret_cast<Tq37PairFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "KX_CheckSelf")));
    read_network = reinterpret_cast<Tq37TextFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "ReadTcpPrmFPC")));
    debug_start = reinterpret_cast<Tq37DebugStartFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "KX_DebugStart")));
    debug_end = reinterpret_cast<Tq37DebugEndFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "KX_DebugEnd")));
  }
  const bool loaded = check_self != nullptr && read_network != nullptr && debug_start != nullptr &&
                      debug_end != nullptr;
  Report(loaded, "TQ37.DLL loads with the exports these cases call");
  char folder[MAX_PATH], trace_path[MAX_PATH];
  const bool have_path =
      GetTempPathA(MAX_PATH, folder) != 0 && GetTempFileNameA(folder, "tq3", 0, trace_path) != 0;
  Report(have_path, "a temporary trace file");
  if (loaded && have_path) {
    RunHandleCountCase();
    RunReadCases(trace_path);
    RunSilentCases();
    DeleteFileA(trace_path);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
