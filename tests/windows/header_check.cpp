// tq37.h as a C++ host includes it: the same checks as header_check.c.
#include "header_check.c"
