"""tq37-sim on a new pseudo-terminal and `tq37 serve` on it, for the tests of
the page and its API. The programs come from the environment: TQ37_CLI and
TQ37_SIM name them. Every wait here is bounded in time."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
START_TIMEOUT = 10.0
REQUEST_TIMEOUT = 30.0


def missing(what):
    """A prerequisite is missing: skip (exit 77), or fail under CI=true."""
    if os.environ.get("CI") == "true":
        print(f"FAIL  {what} (CI=true: a missing prerequisite is a failure)")
        sys.exit(1)
    print(f"SKIP  {what}")
    sys.exit(SKIP)


def programs():
    return os.environ["TQ37_CLI"], os.environ["TQ37_SIM"]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {timeout} s")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class Console:
    """Virtual devices (by default 3 and 7) and `tq37 serve` on their line."""

    def __init__(self, addresses=(3, 7), launch=None, start_timeout=START_TIMEOUT):
        """launch(device path) gives the command line and environment of the
        server; by default tq37 itself on the simulator's device."""
        cli, sim = programs()
        self.dir = tempfile.TemporaryDirectory(prefix="tq37-serve-test-")
        self.folder = self.dir.name
        path_file = os.path.join(self.folder, "path")
        self.sim_log = os.path.join(self.folder, "sim.log")
        sim_args = [sim, "-v", "--print-path-file", path_file]
        for address in addresses:
            sim_args += ["--address", str(address)]
        with open(self.sim_log, "wb") as log:
            self.sim = subprocess.Popen(sim_args, stdout=subprocess.DEVNULL, stderr=log)
        self.serve = None
        try:
            self.device = wait_for(lambda: _read(path_file).strip(), START_TIMEOUT,
                                   "tq37-sim serving")
            env = {k: v for k, v in os.environ.items() if not k.startswith("TQ37_COM")}
            command = [cli, "--device", self.device, "serve", "--listen", "127.0.0.1:0"]
            if launch is not None:
                command, env = launch(self.device, env)
            self.serve_out = os.path.join(self.folder, "serve.out")
            self.serve_err = os.path.join(self.folder, "serve.err")
            with open(self.serve_out, "wb") as out, open(self.serve_err, "wb") as err:
                self.serve = subprocess.Popen(command, stdout=out, stderr=err, env=env)
            self.url = wait_for(self._printed_url, start_timeout, "tq37 serve printing its address")
        except BaseException:
            self.close()
            raise
        self.base, _, self.token = self.url.partition("/?token=")
        self.host = self.base[len("http://"):]

    def _printed_url(self):
        if self.serve.poll() is not None:
            raise AssertionError("tq37 serve ended: " + _read(self.serve_err))
        for line in _read(self.serve_out).splitlines():
            if line.startswith("http://"):
                return line.strip()
        return None

    def requests_seen(self):
        """How many request frames the devices have received so far."""
        return sum(1 for line in _read(self.sim_log).splitlines() if line.startswith("<-"))

    def request(self, method, path, body=None, token=True, headers=None, timeout=REQUEST_TIMEOUT):
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if token:
            request.add_header("Authorization", "Bearer " + self.token)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return Response(reply.status, reply.headers, reply.read())
        except urllib.error.HTTPError as error:
            with error:
                return Response(error.code, error.headers, error.read())

    def stop(self):
        """Ends tq37 serve as Ctrl-C would; its exit status."""
        if self.serve is None or self.serve.poll() is not None:
            return self.serve.returncode if self.serve else None
        self.serve.send_signal(signal.SIGINT)
        try:
            return self.serve.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.serve.kill()
            self.serve.wait()
            raise AssertionError("tq37 serve did not stop within 15 s of SIGINT")

    def close(self):
        try:
            if self.serve is not None and self.serve.poll() is None:
                self.serve.kill()
                self.serve.wait()
        finally:
            if self.sim.poll() is None:
                self.sim.terminate()
                try:
                    self.sim.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.sim.kill()
                    self.sim.wait()
            self.dir.cleanup()


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
