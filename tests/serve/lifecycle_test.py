"""How `tq37 serve` starts and ends: a port in use, Ctrl-C (once, with
calls in progress, twice), what it leaves in the temporary folder, --open
with a recording stand-in for the desktop's launcher, --listen and its
warning."""

import concurrent.futures
import glob
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from serve_harness import Console, programs, read_text, receive_all, wait_for


class Stopping(unittest.TestCase):
    def console(self, **options):
        console = Console(**options)
        self.addCleanup(console.close)
        return console

    def test_ctrl_c_exits_130_like_every_subcommand(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig):
                self.assertEqual(self.console().stop(sig), status)

    def test_ctrl_c_waits_only_for_the_call_in_progress(self):
        c = self.console()
        # Eight requests for a silent device, one second each, one at a time.
        pool = concurrent.futures.ThreadPoolExecutor(8)
        self.addCleanup(pool.shutdown)
        replies = [pool.submit(c.request, "POST", "/api/devices/5/show", None, True, None, 60)
                   for _ in range(8)]
        time.sleep(1.5)
        started = time.monotonic()
        self.assertEqual(c.stop(timeout=30), 130)
        self.assertLess(time.monotonic() - started, 4)
        self.assertIn("device call in progress", read_text(c.serve_err))
        for reply in replies:
            try:
                reply.result(timeout=10)
            except OSError:
                pass  # a request that was waiting gets no answer

    def test_a_second_ctrl_c_stops_at_once(self):
        # A call that waits 20 s for a silent device.
        c = self.console(env={"TQ37_TIMEOUT_MS": "20000"})
        pool = concurrent.futures.ThreadPoolExecutor(1)
        self.addCleanup(pool.shutdown)
        pool.submit(c.request, "POST", "/api/devices/5/show", None, True, None, 60)
        time.sleep(1)
        c.serve.send_signal(signal.SIGINT)
        time.sleep(1)
        self.assertIsNone(c.serve.poll(), "the call in progress was not waited for")
        started = time.monotonic()
        self.assertEqual(c.stop(timeout=10), 130)
        self.assertLess(time.monotonic() - started, 2)
        self.assertIn("stopped at once", read_text(c.serve_err))

    def test_nothing_stays_in_the_temporary_folder(self):
        for how in ("ctrl-c", "killed"):
            with self.subTest(how=how):
                temporary = tempfile.mkdtemp(prefix="tq37-serve-tmp-")
                self.addCleanup(shutil.rmtree, temporary, True)
                c = self.console(env={"TMPDIR": temporary})
                # The trace works, from the library's record of each call: no
                # file at all.
                c.request("POST", "/api/devices/3/records")
                entries = c.request("GET", "/api/trace").json()["entries"]
                self.assertEqual(entries[0]["function"], "ReadDataFPC")
                self.assertIn(" sent AA", entries[0]["frame"])
                self.assertEqual(glob.glob(os.path.join(temporary, "tq37-serve-*")), [])
                if how == "ctrl-c":
                    self.assertEqual(c.stop(), 130)
                else:
                    c.serve.kill()
                    c.serve.wait()
                self.assertEqual(glob.glob(os.path.join(temporary, "tq37-serve-*")), [])


class Listening(unittest.TestCase):
    def run_serve(self, *args, timeout=20, env=None):
        cli, _ = programs()
        return subprocess.run([cli, "--device", "/dev/null", "serve", *args], capture_output=True,
                              text=True, timeout=timeout, env=env)

    def test_a_port_in_use_is_an_error(self):
        c = Console()
        self.addCleanup(c.close)
        second = self.run_serve("--listen", f"127.0.0.1:{c.port}")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"127.0.0.1:{c.port} is in use", second.stderr)
        # The first server has every connection.
        for _ in range(20):
            self.assertEqual(c.request("GET", "/api/line").status, 200)

    def test_localhost_is_listened_on_at_both_of_its_addresses(self):
        # A browser tries ::1 first for localhost: a program that took
        # [::1]:PORT would be handed the page's code.
        def launch(device, env):
            cli, _ = programs()
            return [cli, "--device", device, "serve", "--listen", "localhost:0"], env
        c = Console(launch=launch)
        self.addCleanup(c.close)
        self.assertTrue(c.base.startswith("http://localhost:"), c.base)
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(address=address), socket.socket(family) as twin:
                with self.assertRaises(OSError):
                    twin.bind((address, c.port))
            with self.subTest(address=address), socket.create_connection((address, c.port)) as s:
                s.sendall(b"GET /api/line HTTP/1.1\r\nHost: localhost:%d\r\nAuthorization: "
                          b"Bearer %s\r\nConnection: close\r\n\r\n" % (c.port, c.token.encode()))
                self.assertTrue(receive_all(s, 10).startswith(b"HTTP/1.1 200 "))

    def test_localhost_with_either_address_taken_is_an_error(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = self.run_serve("--listen", f"localhost:{port}")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(f"localhost:{port} (at [::1], one of its addresses) is in use", run.stderr)

    def test_listen_takes_host_and_port(self):
        for listen in ("8037", "::1:8037", ":8037", "127.0.0.1:x"):
            with self.subTest(listen=listen):
                run = self.run_serve("--listen", listen)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("--listen", run.stderr)
        # 192.0.2.1 is no address of this machine.
        run = self.run_serve("--listen", "192.0.2.1:0")
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot listen on 192.0.2.1:0: not an address of this machine", run.stderr)

    def test_another_address_than_loopback_gets_a_warning_with_its_port(self):
        # In a network namespace of its own, where 192.0.2.1 is an address of
        # its loopback interface and nothing outside can reach it.
        if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
            why = "unshare -rn: no network namespace can be made here"
            if os.environ.get("CI") == "true":
                self.fail(why + " (CI=true: a missing prerequisite is a failure)")
            self.skipTest(why)
        cli, _ = programs()
        script = (
            "ip addr add 192.0.2.1/32 dev lo && ip link set lo up && "
            "exec timeout --preserve-status -s INT 3 "
            f"{cli} --device /dev/null serve --listen 192.0.2.1:0")
        run = subprocess.run(["unshare", "-rn", "sh", "-c", script], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 130, run.stderr)
        port = run.stdout.split("http://192.0.2.1:", 1)[1].split("/", 1)[0]
        self.assertNotEqual(port, "0")
        self.assertIn(f"warning: listening on 192.0.2.1:{port}, not on the loopback", run.stderr)


class Opening(unittest.TestCase):
    def test_open_keeps_the_code_off_every_command_line(self):
        stand_in = tempfile.mkdtemp(prefix="tq37-open-")
        self.addCleanup(shutil.rmtree, stand_in, True)
        record = os.path.join(stand_in, "record.json")
        launcher = os.path.join(stand_in, "xdg-open")
        with open(launcher, "w") as f:
            f.write(f"""#!/usr/bin/python3
import json, os, sys
seen = {{"argv": sys.argv, "fds": sorted(os.listdir("/proc/self/fd"))}}
if os.path.isfile(sys.argv[-1]):
    info = os.stat(sys.argv[-1])
    with open(sys.argv[-1]) as page:
        seen.update(mode=info.st_mode & 0o777, uid=info.st_uid, content=page.read())
with open({record!r} + ".new", "w") as out:
    json.dump(seen, out)
os.rename({record!r} + ".new", {record!r})
""")
        os.chmod(launcher, 0o755)
        c = Console(serve_args=("--open",),
                    env={"PATH": stand_in + os.pathsep + os.environ["PATH"], "DISPLAY": ":99"})
        self.addCleanup(c.close)
        seen = json.loads(wait_for(lambda: read_text(record), 10,
                                   "the launcher started"))
        for secret in (c.token, c.code):
            self.assertNotIn(secret, " ".join(seen["argv"]))
        opened = seen["argv"][1]
        self.assertEqual(len(seen["argv"]), 2)
        self.assertEqual(seen["mode"], 0o600)
        self.assertEqual(seen["uid"], os.getuid())
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(opened)).st_mode), 0o700)
        # Standard input, output and error, and the folder it lists: no other
        # file of tq37's.
        self.assertEqual(len(seen["fds"]), 4, seen["fds"])
        code = seen["content"].split("#code=", 1)[1].split('"', 1)[0]
        for secret in (c.token, code, c.code):
            self.assertNotIn(secret, " ".join(seen["argv"]))
            for pid in (c.serve.pid,):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    self.assertNotIn(secret.encode(), f.read())
        self.assertIn(f'http-equiv="refresh" content="0;url={c.base}/#code={code}"',
                      seen["content"])
        # The browser's first request takes the code; the file has done its work.
        session = c.request("POST", "/api/session", {"code": code}, token=False)
        self.assertEqual(session.json(), {"token": c.token})
        wait_for(lambda: not os.path.exists(opened), 5, "the file removed")
        self.assertEqual(c.request("POST", "/api/session", {"code": code}, token=False).status,
                         401)


if __name__ == "__main__":
    unittest.main()
