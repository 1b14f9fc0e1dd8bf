"""Lines of tq37-sim devices, each on a pseudo-terminal that the collector's
configuration names through a link of its own (removing the link unplugs the
line), and `tq37 collect` run on them with a real SQLite file, for the tests
of the collector as a service, its metrics and its page. TQ37_CLI and
TQ37_SIM name the programs. Every wait is bounded; every server listens on a
free port of 127.0.0.1."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

# The prerequisites' verdict and the bounded wait of the page's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from serve_harness import missing, wait_for  # noqa: E402,F401

START_TIMEOUT = 10.0


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Line:
    def __init__(self, fleet, name, addresses, sim_args, polled):
        self.name = name
        self.addresses = list(polled if polled is not None else addresses)
        path_file = os.path.join(fleet.folder, f"{name}.path")
        command = [fleet.sim, "--print-path-file", path_file, *sim_args]
        for address in addresses:
            command += ["--address", str(address)]
        self.log = open(os.path.join(fleet.folder, f"{name}.sim.log"), "wb")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.log)
        self.pty = wait_for(lambda: read_text(path_file).strip(), START_TIMEOUT,
                            f"tq37-sim serving line {name}")
        self.link = os.path.join(fleet.folder, f"{name}.tty")
        self.plug_in()

    def unplug(self):
        os.unlink(self.link)

    def plug_in(self):
        os.symlink(self.pty, self.link)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Fleet:
    """Lines of virtual devices and the configuration that names them."""

    def __init__(self):
        self.cli, self.sim = os.environ["TQ37_CLI"], os.environ["TQ37_SIM"]
        self.dir = tempfile.TemporaryDirectory(prefix="tq37-collect-test-")
        self.folder = self.dir.name
        self.config = os.path.join(self.folder, "collect.toml")
        self.store = os.path.join(self.folder, "collect.db")
        self.lines = []
        self.collector = None

    def add_line(self, name, addresses, sim_args=("--records-every", "0.2"), polled=None):
        """Devices at addresses; the configuration asks polled (by default
        the same addresses)."""
        line = Line(self, name, addresses, sim_args, polled)
        self.lines.append(line)
        return line

    def write_config(self, lines=None, extra="", timeout_ms=100):
        """The configuration of these lines (by default every line), each
        polled at addresses, with a short interval and time-out."""
        text = f'[store]\npath = "{self.store}"\n\n{extra}'
        for line in lines if lines is not None else self.lines:
            text += (f'[[line]]\nname = "{line.name}"\ndevice = "{line.link}"\n'
                     f"addresses = {line.addresses}\ninterval_seconds = 0.3\ntimeout_ms = {timeout_ms}\n\n")
        with open(self.config + ".new", "w") as f:
            f.write(text)
        os.replace(self.config + ".new", self.config)
        return self.config

    def start(self, args=(), env=None, stdout=None):
        """tq37 collect on the configuration, its output in out and err."""
        self.out = os.path.join(self.folder, "collect.out")
        self.err = os.path.join(self.folder, "collect.err")
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("TQ37_COM") and k not in ("NOTIFY_SOCKET", "JOURNAL_STREAM")}
        environment.update(env or {})
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.collector = subprocess.Popen(
                [self.cli, "collect", "--config", self.config, *args],
                stdout=stdout if stdout is not None else out, stderr=err, env=environment)
        return self.collector

    def errors(self):
        return read_text(self.err)

    def output(self):
        return read_text(self.out)

    def wait_in_log(self, pattern, timeout=START_TIMEOUT, after=0):
        """The first match of pattern in the log after its first after characters."""
        def found():
            if self.collector.poll() is not None:
                raise AssertionError("tq37 collect ended: " + self.errors())
            return re.search(pattern, self.errors()[after:], re.M)
        return wait_for(found, timeout, f"{pattern!r} in the collector's log")

    def metrics_url(self):
        return self.wait_in_log(r"metrics: (http://\S+/metrics)").group(1)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Ends the collector with sig; its exit status."""
        if self.collector.poll() is None:
            self.collector.send_signal(sig)
        try:
            return self.collector.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.collector.kill()
            self.collector.wait()
            raise AssertionError(f"tq37 collect did not stop within {timeout} s of {sig!r}")

    def close(self):
        try:
            if self.collector is not None and self.collector.poll() is None:
                self.collector.kill()
                self.collector.wait()
        finally:
            for line in self.lines:
                line.close()
            self.dir.cleanup()


def get(url, headers=None, method="GET", timeout=30):
    """(status, headers, body) of a request, whatever its status."""
    request = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()
