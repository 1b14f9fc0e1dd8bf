#!/usr/bin/env python3
"""pyserial with its connection kept open: a sweep of devices 1 to 4 on one line.

usage: pyserial_sweep.py URL SECONDS

Opens URL (socket://HOST:PORT, a raw accepter of ser2net) once, then for
SECONDS sweeps devices 1 to 4 back to back with the same exchange that
KX_CheckSelf makes: empty the input, write the 9-byte request, read the 11-byte
reply with a 0.2 s time-out, compare it. Prints "passed N", "failed N",
"cpu_us X" (this process's CPU time a call) and one "sweep_ms X" a sweep
whose four calls passed: what tq37-bench-lines reads.
"""
import sys
import time

import serial


def frame(address, body):
    xor = 0xFF
    total = 0
    for b in body:
        xor ^= b
        total = (total + b) & 0xFF
    return bytes([0xAA, address >> 8, address & 0xFF, 0x10, 0, len(body), xor, total]) + bytes(body)


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    requests = {a: frame(a, [0xF8]) for a in range(1, 5)}
    replies = {a: frame(a, [0xF8, 0x00, a]) for a in range(1, 5)}
    port = serial.serial_for_url(url, baudrate=19200, timeout=0.2)
    passed = failed = 0
    sweeps = []
    cpu_start = time.process_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        whole = True
        for address in range(1, 5):
            port.reset_input_buffer()
            port.write(requests[address])
            ok = port.read(11) == replies[address]
            passed += ok
            failed += not ok
            whole = whole and ok
        if whole:
            sweeps.append((time.monotonic() - start) * 1000)
    cpu = time.process_time() - cpu_start
    port.close()
    print(f"passed {passed}")
    print(f"failed {failed}")
    print(f"cpu_us {cpu * 1e6 / max(passed + failed, 1):.1f}")
    for ms in sweeps:
        print(f"sweep_ms {ms:.3f}")


if __name__ == "__main__":
    main()
