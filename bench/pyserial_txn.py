#!/usr/bin/env python3
"""The check-address transaction with pyserial, interleaved with the floor.

usage: pyserial_txn.py PATH FLOOR_LIBRARY COUNT [WARMUP]

Each pyserial transaction opens the port exclusively with DTR and RTS
cleared, at 19200 8N1, empties both queues, writes the request, reads the
11-byte reply with a 1 s time-out and closes the port. The floor transaction
(floor.h, loaded with ctypes) times itself in C, so the ctypes call costs it
nothing. Prints the same "name value" lines as tq37-bench-txn.
"""
import ctypes
import sys
import time

import serial

REQUEST = bytes([0xAA, 0x00, 0x01, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8])
REPLY = bytes([0xAA, 0x00, 0x01, 0x10, 0x00, 0x03, 0x06, 0xF9, 0xF8, 0x00, 0x01])


def quantile(samples, q):
    ordered = sorted(samples)
    return ordered[min(int(q * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


def report(name, samples, ok, failed):
    print(f"{name}.n {len(samples)}")
    if samples:
        for label, q in (("median", 0.5), ("p10", 0.1), ("p90", 0.9), ("min", 0.0), ("max", 1.0)):
            print(f"{name}.{label}_ns {quantile(samples, q)}")
    print(f"{name}.ok {ok}")
    print(f"{name}.results 0:{ok}" + (f",7:{failed}" if failed else ""))


def main():
    path, floor_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    warmup = int(sys.argv[4]) if len(sys.argv) > 4 else count // 10

    floor = ctypes.CDLL(floor_path)
    floor.tq37bench_floor_timed.restype = ctypes.c_int64
    floor.tq37bench_floor_timed.argtypes = [ctypes.c_char_p, ctypes.c_uint16]
    encoded_path = path.encode()

    port = serial.Serial()
    port.port = path
    port.baudrate = 19200
    port.bytesize = serial.EIGHTBITS
    port.parity = serial.PARITY_NONE
    port.stopbits = serial.STOPBITS_ONE
    port.timeout = 1.0
    port.write_timeout = 1.0
    port.exclusive = True
    port.dtr = False
    port.rts = False

    def pyserial_transaction():
        start = time.perf_counter_ns()
        port.open()
        port.reset_input_buffer()
        port.reset_output_buffer()
        port.write(REQUEST)
        reply = port.read(len(REPLY))
        port.close()
        return time.perf_counter_ns() - start, reply == REPLY

    timed = {"pyserial": [], "floor": []}
    ok = {"pyserial": 0, "floor": 0}
    failed = {"pyserial": 0, "floor": 0}
    for i in range(warmup + count):
        # Alternate which one goes first, as tq37-bench-txn does.
        order = ("pyserial", "floor") if i % 2 == 0 else ("floor", "pyserial")
        for name in order:
            if name == "pyserial":
                elapsed, good = pyserial_transaction()
            else:
                start = time.perf_counter_ns()
                own = floor.tq37bench_floor_timed(encoded_path, 1)
                elapsed = own if own >= 0 else time.perf_counter_ns() - start
                good = own >= 0
            if i < warmup:
                continue
            timed[name].append(elapsed)
            ok[name] += good
            failed[name] += not good
    for name in ("pyserial", "floor"):
        report(name, timed[name], ok[name], failed[name])


if __name__ == "__main__":
    main()
