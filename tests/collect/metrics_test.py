"""tq37 collect --metrics-listen: GET /metrics alone, in Prometheus' text
format as promtool (Debian's prometheus package) checks it, against a fleet
with a device making records, a full one and an address where none answers;
nothing else is served, and a Host that is not the loopback listener's is
refused (DNS rebinding)."""

import re
import shutil
import subprocess
import unittest

from collector_harness import Fleet, get, missing, wait_for

PROMTOOL = shutil.which("promtool")
if PROMTOOL is None:
    missing("promtool is not installed (Debian's prometheus package: scripts/install-deps)")


def samples(text):
    """{(name, labels text): value} of the exposition."""
    found = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = re.match(r"^([a-z0-9_]+)(\{[^}]*\})? (\S+)$", line)
        assert match, line
        found[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return found


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()
        cls.addClassCleanup(cls.fleet.close)
        # Device 1 makes records; device 2 holds more than a reply carries
        # (full, never cleared); nothing answers at 9.
        cls.fleet.add_line("hall-a", [1], polled=[1, 9])
        cls.fleet.add_line("hall-b", [2], ("--capacity", "400", "--records-every", "0.002"))
        cls.fleet.write_config()
        cls.fleet.start(["--metrics-listen", "127.0.0.1:0"])
        cls.url = cls.fleet.metrics_url()
        cls.fleet.wait_in_log(r"hall-b address 2 \S+ full:")
        cls.fleet.wait_in_log(r"hall-a address 9 no reply")
        cls.fleet.wait_in_log(r"hall-a address 1 \S+ harvested: \d+ records")

    def scrape(self):
        status, headers, body = get(self.url)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body

    def test_promtool_passes_the_metrics(self):
        body = self.scrape()
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                               timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")

    def test_the_fleet_as_the_metrics_show_it(self):
        found = wait_for(lambda: (s := samples(self.scrape().decode())) and
                         s.get(("tq37_collect_device_full",
                                '{line="hall-b",address="2",device="02:00:5E:10:00:02"}')) == 1
                         and s, 10, "device 2 full")
        cases = [
            ("tq37_collect_device_up", '{line="hall-a",address="1",device="02:00:5E:10:00:01"}',
             lambda v: v == 1),
            ("tq37_collect_device_up", '{line="hall-a",address="9",device=""}', lambda v: v == 0),
            ("tq37_collect_device_backoff", '{line="hall-a",address="9",device=""}',
             lambda v: v == 1),
            ("tq37_collect_records_stored_total", '{line="hall-a",device="02:00:5E:10:00:01"}',
             lambda v: v > 0),
            ("tq37_collect_records_stored_total", '{line="hall-b",device="02:00:5E:10:00:02"}',
             lambda v: v >= 127),
            ("tq37_collect_calls_total", '{line="hall-a",outcome="failed",fault="no_reply"}',
             lambda v: v >= 1),
            ("tq37_collect_calls_total", '{line="hall-a",outcome="ok",fault="none"}',
             lambda v: v >= 3),
            ("tq37_collect_clock_drift_seconds",
             '{line="hall-a",address="1",device="02:00:5E:10:00:01"}', lambda v: abs(v) <= 2),
            ("tq37_collect_clear_window_seconds_count", '{line="hall-a"}', lambda v: v >= 1),
            ("tq37_collect_harvest_duration_seconds_count", '{line="hall-b"}', lambda v: v >= 1),
            ("tq37_collect_line_held", '{line="hall-b"}', lambda v: v == 1),
            ("tq37_collect_store_errors_total", '{line="hall-a"}', lambda v: v == 0),
        ]
        for name, labels, expected in cases:
            with self.subTest(name=name, labels=labels):
                self.assertIn((name, labels), found)
                self.assertTrue(expected(found[(name, labels)]), found[(name, labels)])

    def test_nothing_else_is_served_and_a_foreign_host_is_refused(self):
        base = self.url[: -len("/metrics")]
        cases = [
            ("GET", "/", {}, 404),
            ("GET", "/api/fleet", {}, 404),
            ("POST", "/metrics", {}, 405),
            ("GET", "/metrics", {"Host": "attacker.example:80"}, 403),
        ]
        for method, path, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, _, body = get(base + path, headers=headers, method=method)
                self.assertEqual(status, expected, body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
