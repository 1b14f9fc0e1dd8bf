"""tq37-sim on a new pseudo-terminal and `tq37 serve` on it, for the tests of
the page and its API. The programs come from the environment: TQ37_CLI and
TQ37_SIM name them. Every wait here is bounded in time, and every server
listens on a free port of 127.0.0.1 that it picks itself."""

import http.client
import json
import os
import re
import signal
import socket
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


URL = re.compile(r"^(http://\S+)/#code=([0-9a-f]+)$")
TOKEN = re.compile(r"Authorization: Bearer ([0-9a-f]+)$")


class Console:
    """Virtual devices (by default 3 and 7) and `tq37 serve` on their line."""

    def __init__(self, addresses=(3, 7), launch=None, start_timeout=START_TIMEOUT, sim_args=(),
                 env=None, serve_args=()):
        """launch(device path, environment) gives the command line and
        environment of the server; by default tq37 itself on the simulator's
        device. env: variables to add to the server's environment."""
        cli, sim = programs()
        self.dir = tempfile.TemporaryDirectory(prefix="tq37-serve-test-")
        self.folder = self.dir.name
        path_file = os.path.join(self.folder, "path")
        self.sim_log = os.path.join(self.folder, "sim.log")
        command = [sim, "-v", "--print-path-file", path_file, *sim_args]
        for address in addresses:
            command += ["--address", str(address)]
        with open(self.sim_log, "wb") as log:
            self.sim = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log)
        self.serve = None
        try:
            self.device = wait_for(lambda: read_text(path_file).strip(), START_TIMEOUT,
                                   "tq37-sim serving")
            server_env = {k: v for k, v in os.environ.items() if not k.startswith("TQ37_COM")}
            server_env.update(env or {})
            command = [cli, "--device", self.device, "serve", "--listen", "127.0.0.1:0",
                       *serve_args]
            if launch is not None:
                command, server_env = launch(self.device, server_env)
            self.serve_out = os.path.join(self.folder, "serve.out")
            self.serve_err = os.path.join(self.folder, "serve.err")
            with open(self.serve_out, "wb") as out, open(self.serve_err, "wb") as err:
                self.serve = subprocess.Popen(command, stdout=out, stderr=err, env=server_env)
            wait_for(lambda: self._printed() and TOKEN.search(read_text(self.serve_out)),
                     start_timeout, "tq37 serve printing its address and token")
        except BaseException:
            self.close()
            raise
        self.base, self.code = self._printed()[0]
        self.url = f"{self.base}/#code={self.code}"
        self.token = TOKEN.search(read_text(self.serve_out)).group(1)
        self.host = self.base[len("http://"):]
        self.port = int(self.base.rsplit(":", 1)[1])

    def _printed(self):
        """Every address printed so far, oldest first: (base, code)."""
        if self.serve.poll() is not None:
            raise AssertionError("tq37 serve ended: " + read_text(self.serve_err))
        found = []
        for line in read_text(self.serve_out).splitlines():
            match = URL.match(line.strip())
            if match:
                found.append((match.group(1), match.group(2)))
        return found

    def newest_url(self, count):
        """The address printed last, once count addresses were printed."""
        printed = wait_for(lambda: len(self._printed()) >= count and self._printed(), 10,
                           f"address {count} printed")
        base, code = printed[-1]
        return f"{base}/#code={code}"

    def requests_seen(self):
        """How many request frames the devices have received so far."""
        return sum(1 for line in read_text(self.sim_log).splitlines() if line.startswith("<-"))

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

    def raw(self, data, timeout=10.0):
        """Sends bytes as they stand on a new connection; everything the server
        sends back until it closes the connection (or timeout passes)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            return receive_all(s, timeout)

    def connection(self, timeout=REQUEST_TIMEOUT):
        """A kept-alive connection for http.client."""
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def alive(self):
        """The server answers an authorised request."""
        return self.request("GET", "/api/line", timeout=10).status == 200

    def rss_kib(self):
        """The server's resident memory in KiB (Linux only)."""
        with open(f"/proc/{self.serve.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self, sig=signal.SIGINT, timeout=15):
        """Ends tq37 serve as Ctrl-C would; its exit status."""
        if self.serve is None or self.serve.poll() is not None:
            return self.serve.returncode if self.serve else None
        self.serve.send_signal(sig)
        try:
            return self.serve.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.serve.kill()
            self.serve.wait()
            raise AssertionError(f"tq37 serve did not stop within {timeout} s of {sig!r}")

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


def receive_all(s, timeout):
    """What a socket receives until the peer closes, a reset, or timeout."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def status_of(reply):
    """The status code of the first response in raw bytes, or None."""
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", reply)
    return int(match.group(1)) if match else None


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
