/*
 * tq37.h compiled as a Windows host compiles it (built as C here and as C++
 * by header_check.cpp, strictly): every export must be declared with the
 * calling convention and the argument types of its entry in export_types.h,
 * or the assignment below does not compile.
 */
#include "export_types.h"
#include "tq37.h"

int Tq37HeaderCheck(void);

int Tq37HeaderCheck(void) {
  int declared = 0;
#define TQ37_CHECK_DECLARATION(name, type, bytes) \
  {                                               \
    type function = name;                         \
    (void)function;                               \
    ++declared;                                   \
  }
  TQ37_EXPORT_LIST(TQ37_CHECK_DECLARATION)
#undef TQ37_CHECK_DECLARATION
  return declared;
}
