/* The transaction cost of TQ37.DLL, for running under Wine: KX_CheckSelf
 * COUNT times on COM<port>, after WARMUP calls.
 *
 *   tq37-bench-win32.exe PORT COUNT [WARMUP]
 *
 * Loads TQ37.DLL from its own folder with LoadLibraryA and resolves the
 * export with GetProcAddress. Prints the same "name value" lines as the
 * Linux programs, under the name win32. */
#include <stdio.h>
#include <stdlib.h>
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

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tq37-bench-win32.exe PORT COUNT [WARMUP]\n");
    return 2;
  }
  const int32_t port = atoi(argv[1]);
  const long count = atol(argv[2]);
  const long warmup = argc > 3 ? atol(argv[3]) : count / 10;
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

  long long* samples = (long long*)malloc(sizeof(long long) * (size_t)count);
  if (samples == NULL) return 1;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  long ok = 0, other = 0;
  int32_t last_other = 0;
  for (long i = 0; i < warmup + count; ++i) {
    QueryPerformanceCounter(&start);
    const int32_t result = check_self(port, 1);
    QueryPerformanceCounter(&end);
    if (i < warmup) continue;
    samples[i - warmup] =
        (long long)((double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart);
    if (result == RC_OK) {
      ++ok;
    } else {
      ++other;
      last_other = result;
    }
  }
  qsort(samples, (size_t)count, sizeof samples[0], CompareSamples);
  printf("win32.n %ld\n", count);
  printf("win32.median_ns %lld\n", Quantile(samples, count, 0.5));
  printf("win32.p10_ns %lld\n", Quantile(samples, count, 0.1));
  printf("win32.p90_ns %lld\n", Quantile(samples, count, 0.9));
  printf("win32.min_ns %lld\n", samples[0]);
  printf("win32.max_ns %lld\n", samples[count - 1]);
  printf("win32.ok %ld\n", ok);
  /* The result codes seen, as the Linux programs print them. */
  if (ok != 0 && other != 0) {
    printf("win32.results 0:%ld,%d:%ld\n", ok, (int)last_other, other);
  } else if (other != 0) {
    printf("win32.results %d:%ld\n", (int)last_other, other);
  } else {
    printf("win32.results 0:%ld\n", ok);
  }
  free(samples);
  FreeLibrary(library);
  return 0;
}
