"""Virtual devices for the tests: tq37-sim on a new pseudo-terminal per test."""

import itertools
import os
import subprocess
import sys
import tempfile
import time

import pytest

# Where the sources are, for the tests that start a second interpreter.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_ports = itertools.count(10)  # a COM number of its own for every device line


class Sim:
    """tq37-sim with the given arguments; port is the COM number that reaches it."""

    def __init__(self, *arguments):
        simulator = os.environ.get("TQ37_SIM")
        if not simulator:
            pytest.fail("TQ37_SIM names no tq37-sim (run the tests through bindings/run-tests)")
        self._files = tempfile.TemporaryDirectory()
        path_file = os.path.join(self._files.name, "path")
        self._process = subprocess.Popen(
            [simulator, "--print-path-file", path_file, *arguments],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(path_file):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"tq37-sim {' '.join(arguments)} did not come up")
            time.sleep(0.01)
        with open(path_file) as f:
            self.path = f.read().strip()
        self.port = next(_ports)
        self.variable = f"TQ37_COM{self.port}"
        os.environ[self.variable] = self.path

    def stop(self):
        os.environ.pop(getattr(self, "variable", ""), None)
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait(10)
        self._files.cleanup()


@pytest.fixture
def sim():
    """A factory: sim("--address", "5", "--silent") starts one and gives its Sim."""
    started = []

    def start(*arguments):
        started.append(Sim(*arguments))
        return started[-1]

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def device(sim):
    """Device 1 (the simulator's default state) on a line of its own."""
    import tq37
    return tq37.Device(sim().port, 1)


def run_python(code, **environment):
    """Runs code in a new interpreter that imports tq37 from the sources; its result."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
