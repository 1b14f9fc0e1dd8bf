/* The transaction cost of TQ37.DLL, for running under Wine: KX_CheckSelf
 * COUNT times on COM<port>, after WARMUP calls, interleaved call by call with
 * the same Win32 calls written inline.
 *
 *   tq37-bench-win32.exe PORT COUNT [WARMUP [WORKLOADS]]
 *
 * WORKLOADS is "dll,inline" (the default), "dll" or "inline". Loads TQ37.DLL
 * from its own folder with LoadLibraryA and resolves the export with
 * GetProcAddress. Prints the same "name value" lines as the Linux programs,
 * under the names win32 (the DLL) and win32.inline. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "tq37.h"

typedef int32_t(TQ37_CALL* CheckSelfFunction)(int32_t port, int32_t address);

static int CompareSamples(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

static long long Quantile(const long long* sorted, long n, double q) {
  long index = (long)(q * (double)(n - 1) + 0.5);
  return sorted[index < n ? index : n - 1];
}

/* A modem line that the port does not have counts as driven, as in the DLL. */
static BOOL DriveModemLine(HANDLE handle, DWORD function) {
  return EscapeCommFunction(handle, function) != FALSE || GetLastError() == ERROR_NOT_SUPPORTED;
}

/* The DLL's transaction for KX_CheckSelf(port, 1), its Win32 calls written
 * out in the same order: open, state, line format, queues, purge, time-outs,
 * DTR, RTS, the request in one write, reply header, reply body, close. */
static int32_t InlineCheckSelf(int32_t port) {
  char name[16];
  snprintf(name, sizeof name, "\\\\.\\COM%d", (int)(port & 0xFF));
  HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (handle == INVALID_HANDLE_VALUE) return RC_PORT;
  int32_t result = RC_PORT;
  DCB state;
  memset(&state, 0, sizeof state);
  state.DCBlength = sizeof state;
  DWORD errors = 0;
  COMSTAT status;
  COMMTIMEOUTS timeouts;
  memset(&timeouts, 0, sizeof timeouts);
  timeouts.ReadTotalTimeoutConstant = 1000;
  timeouts.WriteTotalTimeoutConstant = 1000;
  if (GetCommState(handle, &state)) {
    state.BaudRate = 19200;
    state.ByteSize = 8;
    state.Parity = NOPARITY;
    state.StopBits = ONESTOPBIT;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fNull = FALSE;
    if (SetCommState(handle, &state) && SetupComm(handle, 512, 512) &&
        ClearCommError(handle, &errors, &status) &&
        PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) &&
        SetCommTimeouts(handle, &timeouts) && DriveModemLine(handle, CLRDTR) &&
        DriveModemLine(handle, CLRRTS)) {
      const BYTE request[9] = {0xAA, 0x00, 0x01, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8};
      const BYTE expected[11] = {0xAA, 0x00, 0x01, 0x10, 0x00, 0x03, 0x06, 0xF9, 0xF8, 0x00, 0x01};
      BYTE reply[11];
      DWORD done = 0, got = 0, body = 0;
      WriteFile(handle, request, sizeof request, &done, NULL);
      result = RC_HEADER;
      if (ReadFile(handle, reply, 8, &got, NULL) && got == 8) {
        result = RC_REPLY;
        if (ReadFile(handle, reply + 8, 3, &body, NULL) && body == 3 &&
            memcmp(reply, expected, sizeof reply) == 0) {
          result = RC_OK;
        }
      }
    }
  }
  CloseHandle(handle);
  return result;
}

struct Workload {
  const char* name;
  long long* samples;
  long ok, other;
  int32_t last_other;
};

static void Report(const struct Workload* w, long count) {
  qsort(w->samples, (size_t)count, sizeof w->samples[0], CompareSamples);
  printf("%s.n %ld\n", w->name, count);
  printf("%s.median_ns %lld\n", w->name, Quantile(w->samples, count, 0.5));
  printf("%s.p10_ns %lld\n", w->name, Quantile(w->samples, count, 0.1));
  printf("%s.p90_ns %lld\n", w->name, Quantile(w->samples, count, 0.9));
  printf("%s.min_ns %lld\n", w->name, w->samples[0]);
  printf("%s.max_ns %lld\n", w->name, w->samples[count - 1]);
  printf("%s.ok %ld\n", w->name, w->ok);
  /* The result codes seen, as the Linux programs print them. */
  if (w->ok != 0 && w->other != 0) {
    printf("%s.results 0:%ld,%d:%ld\n", w->name, w->ok, (int)w->last_other, w->other);
  } else if (w->other != 0) {
    printf("%s.results %d:%ld\n", w->name, (int)w->last_other, w->other);
  } else {
    printf("%s.results 0:%ld\n", w->name, w->ok);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tq37-bench-win32.exe PORT COUNT [WARMUP [WORKLOADS]]\n");
    return 2;
  }
  const int32_t port = atoi(argv[1]);
  const long count = atol(argv[2]);
  const long warmup = argc > 3 ? atol(argv[3]) : count / 10;
  const char* wanted = argc > 4 ? argv[4] : "dll,inline";
  if (count <= 0) return 2;

  HMODULE library = LoadLibraryA("TQ37.DLL");
  if (library == NULL) {
    printf("win32.unavailable load_error_%lu\n", (unsigned long)GetLastError());
    return 1;
  }
  CheckSelfFunction check_self =
      (CheckSelfFunction)(void (*)(void))GetProcAddress(library, "KX_CheckSelf");
  if (check_self == NULL) {
    printf("win32.unavailable no_export\n");
    return 1;
  }

  struct Workload workloads[2];
  int kinds = 0;
  if (strstr(wanted, "dll") != NULL) workloads[kinds++] = (struct Workload){"win32", NULL, 0, 0, 0};
  if (strstr(wanted, "inline") != NULL) {
    workloads[kinds++] = (struct Workload){"win32.inline", NULL, 0, 0, 0};
  }
  for (int k = 0; k < kinds; ++k) {
    workloads[k].samples = (long long*)malloc(sizeof(long long) * (size_t)count);
    if (workloads[k].samples == NULL) return 1;
  }
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  for (long i = 0; i < warmup + count; ++i) {
    /* Each round starts with another workload. */
    for (int j = 0; j < kinds; ++j) {
      struct Workload* w = &workloads[(i + j) % kinds];
      const int is_dll = w->name[5] == '\0';
      QueryPerformanceCounter(&start);
      const int32_t result = is_dll ? check_self(port, 1) : InlineCheckSelf(port);
      QueryPerformanceCounter(&end);
      if (i < warmup) continue;
      w->samples[i - warmup] =
          (long long)((double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart);
      if (result == RC_OK) {
        ++w->ok;
      } else {
        ++w->other;
        w->last_other = result;
      }
    }
  }
  for (int k = 0; k < kinds; ++k) {
    Report(&workloads[k], count);
    free(workloads[k].samples);
  }
  FreeLibrary(library);
  return 0;
}
