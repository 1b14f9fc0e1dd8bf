/*
 * A host that links TQ37.DLL through an import library (libtq37.dll.a from
 * MinGW, TQ37.lib from an MSVC-style linker) and calls the exports by their
 * declarations in tq37.h. It runs without any C runtime: the process exit code
 * is 0 when every call gave its expected answer, otherwise the bits of the
 * calls that did not.
 *
 * Expects the virtual device at address 1 on COM12.
 */
#include "tq37.h"

int ImportTestEntry(void);

static int SameText(const char* a, const char* b, int count) {
  int i;
  for (i = 0; i < count; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

int ImportTestEntry(void) {
  int failed = 0;
  char cipher[17];
  void* parent = (void*)&failed;

  if (KX_SetParentHandle(parent) != parent) failed |= 1;
  if (DesCode('0', "0123456789ABCDEF", cipher) != 0 || !SameText(cipher, "C290B99D116647A7", 17)) {
    failed |= 2;
  }
  if (KX_DebugEnd() != 0) failed |= 4;
  if (KX_CheckSelf(12, 1) != RC_OK) failed |= 8;
  return failed;
}
