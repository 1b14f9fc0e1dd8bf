"""Requests that need a line wait in that line's queue, a few at most, and
those beyond it are refused at once (503, Retry-After), so that a request
that needs no line is answered while every line is busy: on tq37 serve and
on the collector's page, with devices that take their time to answer. No
timing here: the figures are the benchmark's (bench/page_load.py)."""

import concurrent.futures
import os
import re
import sys
import threading
import unittest

from serve_harness import Console

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "collect"))
from collector_harness import Fleet, get, wait_for  # noqa: E402

PER_LINE = 4   # kRequestsPerLine
CLIENTS = 20
# Each reply late: a show of nine calls then takes about 3 s on tq37 serve
# (its time-out is 1 s), most of a second on the collector, whose time-out
# leaves a loaded machine room.
SLOW_SERVE = ("--delay", "300")
SLOW_COLLECT = ("--delay", "80")
COLLECT_TIMEOUT_MS = 500


def hammer(send, count):
    """count device requests at once, in threads that all send together;
    (futures, pool, a list of them done so far)."""
    done = []
    lock = threading.Lock()
    together = threading.Barrier(count)

    def one(i):
        together.wait(timeout=60)
        reply = send(i)
        with lock:
            done.append(reply)
        return reply

    pool = concurrent.futures.ThreadPoolExecutor(count)
    return [pool.submit(one, i) for i in range(count)], pool, done


class Queues(unittest.TestCase):
    def check(self, futures, pool, done, answered_free, status_of, headers_of, lines=1):
        """Beyond the queues, 503 at once; in them, 200 in the end."""
        with self.subTest("a request that needs no line, while the lines are busy"):
            self.assertTrue(answered_free)
        # Those in the queue were still waiting then.
        finished_then = len(done)
        replies = [f.result(timeout=120) for f in futures]
        pool.shutdown()
        statuses = [status_of(r) for r in replies]
        self.assertLess(finished_then, CLIENTS, statuses)
        self.assertGreaterEqual(statuses.count(200), lines, statuses)
        self.assertGreaterEqual(statuses.count(503), CLIENTS - lines * PER_LINE - lines, statuses)
        self.assertEqual(statuses.count(200) + statuses.count(503), CLIENTS, statuses)
        for reply in replies:
            if status_of(reply) == 503:
                self.assertEqual(headers_of(reply).get("Retry-After"), "1")

    def test_tq37_serve(self):
        console = Console(addresses=(3,), sim_args=SLOW_SERVE)
        self.addCleanup(console.close)
        futures, pool, done = hammer(
            lambda _: console.request("POST", "/api/devices/3/show", timeout=120), CLIENTS)
        # Busy: the line's queue is full once a request is refused.
        wait_for(lambda: any(r.status == 503 for r in list(done)), 30, "a request refused")
        answered = console.request("GET", "/api/line", timeout=30).status == 200 and \
            console.request("GET", "/", token=False, timeout=30).status == 200
        self.check(futures, pool, done, answered, lambda r: r.status, lambda r: r.headers)

    def test_the_collectors_page(self):
        fleet = Fleet()
        self.addCleanup(fleet.close)
        fleet.add_line("a", [1], SLOW_COLLECT)
        fleet.add_line("b", [2], SLOW_COLLECT)
        fleet.write_config(timeout_ms=COLLECT_TIMEOUT_MS)
        fleet.start(["--listen", "127.0.0.1:0"])
        out = wait_for(lambda: re.search(r"^(http://[^/\s]+)/#code=\S+\n.*Bearer ([0-9a-f]+)$",
                                         fleet.output(), re.M), 15, "the page's address")
        base, token = out.group(1), out.group(2)
        auth = {"Authorization": "Bearer " + token}
        # Every line's queue full: as many clients on each line.
        futures, pool, done = hammer(
            lambda i: get(f"{base}/lines/{'ab'[i % 2]}/api/devices/{1 + i % 2}/show",
                          headers=auth, method="POST", timeout=120), CLIENTS)
        wait_for(lambda: sum(1 for r in list(done) if r[0] == 503) >= 2, 30, "requests refused")
        answered = get(f"{base}/api/fleet", headers=auth, timeout=30)[0] == 200 and \
            get(f"{base}/", timeout=30)[0] == 200
        self.check(futures, pool, done, answered, lambda r: r[0], lambda r: r[1], lines=2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
