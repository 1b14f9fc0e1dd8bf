/*
 * A host program built outside the tq37 tree against an installed tq37 (or
 * the Windows kit): it includes tq37.h from the installed include folder,
 * links the installed library, and talks to virtual device 1 on the port
 * given as its argument.
 *
 *   host PORT     exit 0 when every check passed, 1 otherwise
 *
 * Its first line is "version X", the header's TQ37_VERSION_STRING, for the
 * test to compare with the other places the version shows.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq37.h"

static int failures = 0;

static void Check(int passed, const char* what) {
  printf("%s  %s\n", passed ? "pass" : "FAIL", what);
  if (!passed) ++failures;
}

/* The named result codes, and two codes the library never returns. */
static void CheckResultNames(void) {
  static const struct {
    int32_t code;
    const char* name;
  } names[] = {{RC_OK, "RC_OK"},
               {RC_PORT, "RC_PORT"},
               {RC_HEX, "RC_HEX"},
               {RC_HEADER, "RC_HEADER"},
               {RC_EXCHANGE, "RC_EXCHANGE"},
               {RC_RANGE, "RC_RANGE"},
               {RC_REPLY, "RC_REPLY"},
               {2, "unknown"},
               {-1, "unknown"}};
  size_t i;
  int all = 1;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    TQ37_ResultText text = TQ37_DescribeResult(names[i].code);
    if (strcmp(text.name, names[i].name) != 0 || text.sentence == NULL || text.sentence[0] == 0) {
      printf("      code %d: \"%s\", expected \"%s\"\n", (int)names[i].code, text.name,
             names[i].name);
      all = 0;
    }
  }
  Check(all, "TQ37_DescribeResult names every result code");
}

int main(int argc, char** argv) {
  int32_t port, rc;
  char clock[TQ37_CLOCK_TEXT_BYTES];
  uint8_t records[TQ37_RECORDS_MAX_BYTES];
  char cipher[TQ37_DES_TEXT_BYTES];

  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  port = (int32_t)atoi(argv[1]);
  printf("version %s\n", TQ37_VERSION_STRING);
  CheckResultNames();

  rc = KX_CheckSelf(port, 1);
  printf("      KX_CheckSelf: %s, %s\n", TQ37_DescribeResult(rc).name,
         TQ37_DescribeResult(rc).sentence);
  Check(rc == RC_OK, "KX_CheckSelf finds device 1");

  memset(clock, 0, sizeof clock);
  rc = ReadTimeFPC(port, 1, clock);
  Check(rc == RC_OK && strlen(clock) == 12, "ReadTimeFPC gives 12 characters");
  printf("      clock %s\n", clock);

  rc = ReadDataFPC(port, 1, 0, records);
  Check(rc == RC_OK, "ReadDataFPC reads the records");
  if (rc == RC_OK) printf("      %u records\n", (unsigned)records[0]);

  Check(DesCode('0', "0123456789ABCDEF", cipher) == 0 && strcmp(cipher, "C290B99D116647A7") == 0,
        "DesCode enciphers under the default key");

  return failures == 0 ? 0 : 1;
}
