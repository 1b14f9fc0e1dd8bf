"""tq37.exe serve under Wine: the Windows build answers the API against
tq37-sim, whose pseudo-terminal a private Wine prefix maps to COM12.

usage: wine_test.py TQ37_EXE WORK_DIR   (TQ37.DLL beside TQ37_EXE; the
prefix is kept in WORK_DIR between runs). Exit status 77 when Wine or the
Windows build is missing (a failure under CI=true)."""

import os
import shutil
import subprocess
import sys
import unittest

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


class WineServe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_prefix()
        cls.console = Console(launch=launch, start_timeout=120)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.console.close()
        finally:
            subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=60)

    def get(self, path, status=200):
        reply = self.console.request("GET", path)
        self.assertEqual(reply.status, status, reply.body)
        return reply.json()

    def test_1_scan_and_show(self):
        self.assertEqual(self.get("/api/line")["port"], 12)
        self.assertEqual(self.get("/api/devices?from=3&to=8")["found"], [3, 7])
        show = self.get("/api/devices/7")
        self.assertTrue(show["ok"], show)
        self.assertEqual(show["device"]["number"], 7)

    def test_2_put_a_channel_and_read_it_back(self):
        change = self.console.request("PUT", "/api/devices/3", {"channel": 9}).json()
        self.assertEqual(change["outcomes"]["channel"]["outcome"], "written")
        self.assertEqual(self.get("/api/devices/3")["device"]["channel"], 9)

    def test_3_records_and_clear(self):
        csv = self.console.request("GET", "/api/devices/7/records.csv")
        self.assertEqual(csv.status, 200)
        self.assertEqual(len(csv.body.decode().splitlines()), 1 + 5)
        self.assertEqual(self.console.request("POST", "/api/devices/7/clear").status, 200)
        self.assertEqual(self.get("/api/devices/7/records")["count"], 0)

    def test_4_the_rules_hold(self):
        c = self.console
        self.assertEqual(c.request("GET", "/api/line", token=False).status, 401)
        self.assertEqual(c.request("GET", "/api/line",
                                   headers={"Host": "attacker.example"}).status, 403)
        before = c.requests_seen()
        reply = c.request("PUT", "/api/devices/3", {"channel": 256})
        self.assertEqual(reply.status, 400)
        self.assertEqual(c.requests_seen(), before)
        page = c.request("GET", "/?token=" + c.token, token=False)
        self.assertIn(b"tq37 console", page.body)


if __name__ == "__main__":
    unittest.main()
