// The floor of a transaction: the system calls one check-address transaction
// needs on a POSIX serial port, with nothing around them. C linkage, so that
// the pyserial benchmark can call it through ctypes and time both in one loop.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One transaction with the device at address on the tty at path, in 13
// system calls when the reply is there at the first poll: open, flock,
// TIOCEXCL, TCGETS2, TCSETS2 (19200 8N1, raw), TCFLSH, one TIOCMBIC for DTR
// and RTS, write of the 9-byte check-address request, poll and read of the
// 11-byte reply on a 1000 ms deadline, TIOCNXCL, flock(LOCK_UN), close. 0 when the expected reply
// came, -1 otherwise.
int tq37bench_floor_transaction(const char* path, uint16_t address);

// The same transaction, timed on the monotonic clock: its duration in
// nanoseconds, or -1 when it failed.
int64_t tq37bench_floor_timed(const char* path, uint16_t address);

#ifdef __cplusplus
}
#endif
