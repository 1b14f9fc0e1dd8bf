/* tq37.h in a C89 host: every declaration, the record and the result
 * texts, with nothing that C89 lacks. */
#include <tq37.h>

int Tq37HeaderC89(void);

int Tq37HeaderC89(void) {
  TQ37_CALL_RECORD record;
  TQ37_ResultText text = TQ37_DescribeResult(RC_HEADER);
  record.size = sizeof record;
  (void)text;
  if (TQ37_LastCall(&record) != RC_OK) return TQ37_SetPortTimeout(1, 0);
  return TQ37_SetPortDevice(1, TQ37_Version()) + (int)record.fault;
}
