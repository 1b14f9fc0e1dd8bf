#!/usr/bin/env python3
"""A whole call over a serial device server (ser2net): tq37 and pyserial.

usage: remote_txn.py LIBTQ37 RAW_URL RFC2217_URL COUNT [WARMUP]

The same transaction four ways, interleaved round by round so that each
sees the same load, each call 30 ms after the one before so that the server
has taken up its accepter again (it waits about 10 ms after a close): KX_CheckSelf to device 1 through libtq37.so (ctypes) on
tcp:// and on rfc2217://, and with pyserial on socket:// and rfc2217:// the
same exchange: open (pyserial's rfc2217:// sets 19200 8N1, no flow control,
DTR and RTS off), empty the input, write the 9-byte request, read the 11-byte
reply with a 1 s time-out, close. pyserial's close sleeps 0.3 s every time,
on socket:// and rfc2217:// alike; its time up to the reply is given as well
(pyserial_socket_reply, pyserial_rfc2217_reply). Then tq37 alone, 200 calls
back to back in each mode (tq37_raw_back_to_back, tq37_rfc2217_back_to_back),
where the server's wait of about 10 ms after each close comes into play.
ser2net on a pseudo-terminal does not answer DTR and RTS (the pseudo-terminal
has no modem lines), and pyserial waits for those answers until its network
time-out, then gives up: it runs with its own option for such servers,
?ign_set_control, which sleeps 0.1 s after each SET-CONTROL instead.

Prints, per workload W: W.n, W.median_ns, W.p10_ns, W.p90_ns, W.min_ns,
W.max_ns, W.ok (calls that got the reply), W.slow (calls over 30 ms: what a
late acknowledgement costs), as tq37-bench-txn does.
"""
import ctypes
import sys
import time

import serial

REQUEST = bytes([0xAA, 0x00, 0x01, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8])
REPLY = bytes([0xAA, 0x00, 0x01, 0x10, 0x00, 0x03, 0x06, 0xF9, 0xF8, 0x00, 0x01])
SLOW_NS = 30e6
SETTLE_S = 0.03


def quantile(samples, q):
    ordered = sorted(samples)
    return ordered[min(int(q * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


def report(name, samples, ok):
    print(f"{name}.n {len(samples)}")
    if samples:
        for label, q in (("median", 0.5), ("p10", 0.1), ("p90", 0.9), ("min", 0.0), ("max", 1.0)):
            print(f"{name}.{label}_ns {quantile(samples, q)}")
    print(f"{name}.ok {ok}")
    print(f"{name}.slow {sum(1 for s in samples if s > SLOW_NS)}")


def main():
    library_path, raw_url, rfc_url, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    warmup = int(sys.argv[5]) if len(sys.argv) > 5 else max(count // 10, 2)

    tq37 = ctypes.CDLL(library_path)
    tq37.TQ37_SetPortDevice.argtypes = [ctypes.c_int32, ctypes.c_char_p]
    tq37.KX_CheckSelf.argtypes = [ctypes.c_int32, ctypes.c_int32]
    tq37.TQ37_SetPortDevice(1, raw_url.encode())
    tq37.TQ37_SetPortDevice(2, rfc_url.encode())

    def tq37_call(port):
        start = time.perf_counter_ns()
        result = tq37.KX_CheckSelf(port, 1)
        return time.perf_counter_ns() - start, result == 0, None

    socket_url = raw_url.replace("tcp://", "socket://", 1)

    def pyserial_socket():
        start = time.perf_counter_ns()
        port = serial.serial_for_url(socket_url, timeout=1.0)
        port.reset_input_buffer()
        port.write(REQUEST)
        reply = port.read(len(REPLY))
        replied = time.perf_counter_ns() - start
        port.close()
        return time.perf_counter_ns() - start, reply == REPLY, replied

    def pyserial_rfc2217():
        start = time.perf_counter_ns()
        port = serial.serial_for_url(rfc_url + "?ign_set_control", do_not_open=True,
                                     baudrate=19200,
                                     bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                                     stopbits=serial.STOPBITS_ONE, timeout=1.0)
        port.dtr = False
        port.rts = False
        port.open()
        port.reset_input_buffer()
        port.write(REQUEST)
        reply = port.read(len(REPLY))
        replied = time.perf_counter_ns() - start
        port.close()
        return time.perf_counter_ns() - start, reply == REPLY, replied

    workloads = {
        "tq37_raw": lambda: tq37_call(1),
        "tq37_rfc2217": lambda: tq37_call(2),
        "pyserial_socket": pyserial_socket,
        "pyserial_rfc2217": pyserial_rfc2217,
    }
    names = list(workloads)
    timed = {name: [] for name in names}
    ok = {name: 0 for name in names}
    replied = {name: [] for name in names}
    for i in range(warmup + count):
        # A different one first each round.
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            time.sleep(SETTLE_S)
            elapsed, good, reply_ns = workloads[name]()
            if i < warmup:
                continue
            timed[name].append(elapsed)
            ok[name] += good
            if reply_ns is not None:
                replied[name].append(reply_ns)
    for name in names:
        report(name, timed[name], ok[name])
        if replied[name]:
            report(name + "_reply", replied[name], ok[name])
    for name, port in (("tq37_raw_back_to_back", 1), ("tq37_rfc2217_back_to_back", 2)):
        samples = []
        good = 0
        for _ in range(200):
            elapsed, passed, _ = tq37_call(port)
            samples.append(elapsed)
            good += passed
        report(name, samples, good)
    print(f"pyserial.version {serial.__version__}")


if __name__ == "__main__":
    main()
