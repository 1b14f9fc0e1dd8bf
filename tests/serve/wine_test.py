"""tq37.exe serve under Wine: the Windows build answers the API against
tq37-sim, whose pseudo-terminal a private Wine prefix maps to COM12, and
holds against a hostile neighbour as the Linux build does: no request ends
it, a port in use is an error, request heads and bodies are bounded and slow
clients cost the others nothing, and a malformed body gets 400.

usage: wine_test.py TQ37_EXE WORK_DIR   (TQ37.DLL beside TQ37_EXE; the
prefix is kept in WORK_DIR between runs). Exit status 77 when Wine or the
Windows build is missing (a failure under CI=true)."""

import os
import shutil
import subprocess
import sys
import unittest

from hostile_test import HostileCases
from serve_harness import Console, missing


if len(sys.argv) != 3:
    print(__doc__, file=sys.stderr)
    sys.exit(2)
EXE = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
del sys.argv[1:]
for path in (EXE, os.path.join(os.path.dirname(EXE), "TQ37.DLL")):
    if not os.path.isfile(path):
        missing(f"{path} not built (make windows)")
WINE = shutil.which("wine")
if WINE is None or shutil.which("wineserver") is None:
    missing("wine is not installed (scripts/install-deps)")
WINE64 = shutil.which("wine64") or ("/usr/lib/wine/wine64"
                                     if os.access("/usr/lib/wine/wine64", os.X_OK) else None)

PREFIX = os.path.join(WORK, "prefix")


def wine_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TQ37_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def make_prefix():
    ready = os.path.join(PREFIX, ".tq37-ready")
    if os.path.exists(ready):
        return
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(WORK, exist_ok=True)
    with open(os.path.join(WORK, "wineboot.log"), "wb") as log:
        subprocess.run([WINE64 or WINE, "wineboot", "-i"], env=wine_env(), stdout=log,
                       stderr=log, timeout=300, check=True)
        subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=120, check=True)
    open(ready, "w").close()


def launch(device, _env):
    com12 = os.path.join(PREFIX, "dosdevices", "com12")
    if os.path.lexists(com12):
        os.remove(com12)
    os.symlink(device, com12)
    return [WINE, EXE, "--port", "12", "serve", "--listen", "127.0.0.1:0"], wine_env()


# One server for every test here: Wine takes seconds to start a program.
console = None


def setUpModule():
    global console
    make_prefix()
    console = Console(launch=launch, start_timeout=120)


def tearDownModule():
    try:
        console.close()
    finally:
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=60)


class WineServe(unittest.TestCase):
    def setUp(self):
        self.console = console

    def call(self, method, path, body=None, status=200):
        reply = self.console.request(method, path, body)
        self.assertEqual(reply.status, status, reply.body)
        return reply.json()

    def test_1_scan_and_show(self):
        self.assertEqual(self.call("GET", "/api/line")["port"], 12)
        self.assertEqual(self.call("POST", "/api/scan", {"from": 3, "to": 8, "timeout_ms": 200})
                         ["found"], [3, 7])
        show = self.call("POST", "/api/devices/7/show")
        self.assertTrue(show["ok"], show)
        self.assertEqual(show["device"]["number"], 7)

    def test_2_put_a_channel_and_read_it_back(self):
        change = self.call("PUT", "/api/devices/3", {"channel": 9})
        self.assertEqual(change["outcomes"]["channel"]["outcome"], "written")
        self.assertEqual(self.call("POST", "/api/devices/3/show")["device"]["channel"], 9)

    def test_3_records_and_clear(self):
        csv = self.console.request("POST", "/api/devices/7/records.csv")
        self.assertEqual(csv.status, 200)
        self.assertEqual(len(csv.body.decode().splitlines()), 1 + 5)
        self.call("POST", "/api/devices/7/clear", {"all": True})
        self.assertEqual(self.call("POST", "/api/devices/7/records")["count"], 0)

    def test_4_the_rules_hold(self):
        c = self.console
        self.assertEqual(c.request("GET", "/api/line", token=False).status, 401)
        self.assertEqual(c.request("GET", "/api/line",
                                   headers={"Host": "attacker.example"}).status, 403)
        self.assertEqual(c.request("POST", "/api/devices/3/show",
                                   headers={"Sec-Fetch-Site": "same-site"}).status, 403)
        session = c.request("POST", "/api/session", {"code": c.code}, token=False)
        self.assertEqual(session.json(), {"token": c.token})
        self.assertIsNone(session.headers["Set-Cookie"])

    def test_no_request_ends_the_server(self):
        c = self.console
        for method, path, headers in (("GET", "/api/trace?after=%FF", {}),
                                      ("POST", "/api/devices/%FF/show", {}),
                                      ("GET", "/api/%FF", {}),
                                      ("GET", "/api/scan/events", {"Last-Event-ID": "\xff"})):
            with self.subTest(path=path):
                reply = c.request(method, path, headers=headers, timeout=20)
                self.assertGreaterEqual(reply.status, 400)
                self.assertIsInstance(reply.json()["error"]["message"], str)
                self.assertTrue(c.alive())

    def test_a_port_in_use_is_an_error(self):
        c = self.console
        second = subprocess.run([WINE, EXE, "--port", "12", "serve", "--listen",
                                 f"127.0.0.1:{c.port}"], env=wine_env(), capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"127.0.0.1:{c.port} is in use", second.stderr)
        for _ in range(20):
            self.assertEqual(c.request("GET", "/api/line").status, 200)

    def test_a_bad_body_gets_400_and_sends_nothing(self):
        cases = [
            ("PUT", "/api/devices/3", {"channel": None}, "null"),
            ("PUT", "/api/devices/3", {"ethernet": None}, "null"),
            ("PUT", "/api/devices/3", b'{"channel": 7}\x00{"channel": 300}', "NUL"),
            ("PUT", "/api/devices/3", {"clock": "99AB31235959"}, "no date and time"),
            ("PUT", "/api/devices/3", {"channel": 256}, "0 to 255"),
            ("POST", "/api/devices/3/clear", {"digest": ""}, "digest"),
            ("POST", "/api/devices/3/clear", {}, "one of"),
            ("POST", "/api/devices/3/clear", None, "empty"),
        ]
        for method, path, body, reason in cases:
            with self.subTest(path=path, body=body):
                before = self.console.requests_seen()
                reply = self.console.request(method, path, body)
                self.assertEqual(reply.status, 400, reply.body)
                self.assertIn(reason, reply.json()["error"]["message"])
                self.assertEqual(self.console.requests_seen(), before)


class WineHostile(HostileCases, unittest.TestCase):
    """The hostile neighbour's cases, against the same server; its memory is
    Wine's, not measured here."""

    measure_memory = False

    def setUp(self):
        self.console = console
        self.host = console.host.encode()


if __name__ == "__main__":
    unittest.main()
