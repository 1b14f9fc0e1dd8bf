"""`tq37 serve` against a program on the same machine that needs no token to
try: endless or slow request heads, bodies beyond the limit however they are
sent, clients that never read, more connections than the server keeps. The
server's memory stays bounded, the connection ends, and a normal client
beside them is served throughout. Real sockets from Python against tq37-sim
on a pseudo-terminal.

Under Wine (wine_test.py) the same cases run against tq37.exe serve."""

import os
import socket
import threading
import time
import unittest

from serve_harness import Console, receive_all, status_of

MIB = 1024 * 1024


def head(path="/api/line", method="GET", extra=b"", token=None, host=b"127.0.0.1"):
    lines = [f"{method} {path} HTTP/1.1".encode(), b"Host: " + host]
    if token:
        lines.append(b"Authorization: Bearer " + token.encode())
    return b"\r\n".join(lines) + b"\r\n" + extra


class HostileCases:
    """The cases, for a console made by the class that mixes them in:
    self.console, self.host (the Host header), self.measure_memory."""

    def send_until_closed(self, s, data, most):
        """Sends data again and again until the server ends the connection
        (true) or most bytes went out (false)."""
        sent = 0
        try:
            while sent < most:
                s.sendall(data)
                sent += len(data)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            return True
        return False

    def test_endless_header_lines_end_the_connection_with_memory_bounded(self):
        c = self.console
        before = c.rss_kib() if self.measure_memory else 0
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
            s.sendall(head(host=self.host))
            closed = self.send_until_closed(s, b"X-Filler: " + b"a" * 90 + b"\r\n", 200 * MIB)
            self.assertTrue(closed, "200 MiB of header lines were taken")
            reply = receive_all(s, 5)
        self.assertIn(status_of(reply), (431, None))  # None: reset before it was read
        if self.measure_memory:
            self.assertLess(c.rss_kib() - before, 32 * 1024)
        self.assertTrue(c.alive())

    def test_a_client_that_sends_on_after_a_refusal_is_cut_off(self):
        # As fast as it can, in big writes: faster than the server reads it,
        # it must not keep the server reading (and the others waiting).
        c = self.console
        chunk = (b"X-Filler: " + b"a" * 90 + b"\r\n") * 10486  # about 1 MiB
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
            s.sendall(head(host=self.host))
            started = time.monotonic()
            sent = 0
            try:
                while sent < 1024 * MIB:
                    s.sendall(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                pass
        # The refusal's 8 KiB, the bytes dropped after it, and what the
        # sockets' buffers hold on the way.
        self.assertLess(sent, 64 * MIB)
        self.assertLess(time.monotonic() - started, 15)
        self.assertTrue(c.alive())

    def test_a_body_is_bounded_however_it_is_sent(self):
        c = self.console
        put = head("/api/devices/3", "PUT", token=c.token, host=self.host)
        chunk = b"4000\r\n" + b" " * 0x4000 + b"\r\n"
        cases = [
            ("a length above 16 KiB", put + b"Content-Length: 300000000\r\n\r\n", None, 413),
            ("chunks past 16 KiB", put + b"Transfer-Encoding: chunked\r\n\r\n", chunk, 413),
            ("one-byte chunks", put + b"Transfer-Encoding: chunked\r\n\r\n", b"1\r\n \r\n", 413),
            ("two lengths", put + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", None, 400),
            ("a length and chunks",
             put + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 400),
            ("another transfer coding", put + b"Transfer-Encoding: gzip\r\n\r\n", chunk, 501),
            ("a length that is no number", put + b"Content-Length: 1e3\r\n\r\n", None, 400),
        ]
        before = c.requests_seen()
        for what, start, repeated, status in cases:
            with self.subTest(what=what):
                memory = c.rss_kib() if self.measure_memory else 0
                with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
                    s.sendall(start)
                    if repeated:
                        self.send_until_closed(s, repeated, 300 * MIB)
                    else:
                        self.send_until_closed(s, b" " * 65536, 8 * MIB)
                    self.assertIn(status_of(receive_all(s, 5)), (status, None))
                if self.measure_memory:
                    self.assertLess(c.rss_kib() - memory, 32 * 1024)
        # A chunked body within the limit is taken.
        body = b'{"channel": 5}'
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        reply = c.raw(put + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked)
        self.assertEqual(status_of(reply), 200, reply[:300])
        self.assertGreater(c.requests_seen(), before)
        self.assertTrue(c.alive())

    def test_slow_clients_cost_the_others_nothing(self):
        c = self.console
        stop = threading.Event()
        sockets = []

        def dribble(s):
            # A request head, a byte every half second.
            data = head(host=self.host) + b"X-Slow: " + b"s" * 200
            for byte in data:
                if stop.wait(0.5):
                    return
                try:
                    s.send(bytes([byte]))
                except OSError:
                    return

        for _ in range(48):
            s = socket.create_connection(("127.0.0.1", c.port), timeout=30)
            sockets.append(s)
            threading.Thread(target=dribble, args=(s,), daemon=True).start()
        # And clients that ask and never read what comes back.
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", c.port), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sockets.append(s)
            s.sendall((head("/app.js", host=self.host) + b"\r\n") * 200)
        try:
            time.sleep(1)
            for _ in range(10):
                started = time.monotonic()
                self.assertTrue(c.alive())
                self.assertLess(time.monotonic() - started, 5)
                time.sleep(0.2)
        finally:
            stop.set()
            for s in sockets:
                s.close()

    def test_a_request_head_must_arrive_in_time(self):
        c = self.console
        with socket.create_connection(("127.0.0.1", c.port), timeout=30) as s:
            s.sendall(head(host=self.host))
            started = time.monotonic()
            reply = b""
            while time.monotonic() - started < 25:
                try:
                    s.send(b"X")
                except OSError:
                    break
                s.settimeout(0.5)
                try:
                    got = s.recv(4096)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    break
                reply += got
                if not got or b"\r\n\r\n" in reply:
                    break
            self.assertEqual(status_of(reply), 408, reply)
            self.assertLess(time.monotonic() - started, 20)
        self.assertTrue(c.alive())

    def test_connections_beyond_the_bound_close_the_idle_ones(self):
        c = self.console
        idle = [socket.create_connection(("127.0.0.1", c.port), timeout=10) for _ in range(320)]
        try:
            time.sleep(0.5)
            self.assertTrue(c.alive())
            # The oldest were closed to make room.
            idle[0].settimeout(5)
            self.assertEqual(idle[0].recv(1), b"")
        finally:
            for s in idle:
                s.close()

    def test_requests_in_one_stream_are_answered_in_order(self):
        c = self.console
        one = head(token=c.token, host=self.host) + b"\r\n"
        page = head("/style.css", host=self.host) + b"\r\n"
        body = b'{"all": true}'
        # The body of a refused request is not taken for the next request.
        refused = (head("/api/devices/3/clear", "POST", host=self.host) +
                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        last = head(token=c.token, host=self.host) + b"Connection: close\r\n\r\n"
        reply = c.raw(one + page + refused + one + last)
        statuses = [int(part.split(b" ", 2)[1]) for part in reply.split(b"HTTP/1.1")[1:]
                    if part[:1] == b" " and part[1:4].isdigit()]
        self.assertEqual(statuses, [200, 200, 401, 200, 200])
        # Expect: 100-continue is answered before the body is sent.
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
            body = b'{"channel": 6}'
            s.sendall(head("/api/devices/3", "PUT", token=c.token, host=self.host) +
                      b"Expect: 100-continue\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 100 Continue"))
            s.sendall(body)
            self.assertIn(b'"channel":6', receive_all(s, 10))


class Hostile(HostileCases, unittest.TestCase):
    host = b"127.0.0.1"
    measure_memory = True

    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)
        self.host = self.console.host.encode()


if __name__ == "__main__":
    unittest.main()
