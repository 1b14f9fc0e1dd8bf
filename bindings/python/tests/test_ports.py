"""Devices by path and URL on ports of the package's own, time-outs per device, the call
record and the messages made from it, traces that overlap, the raw layer's guards."""

import ctypes
import datetime
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import tq37
from conftest import PACKAGE_ROOT, run_python


def test_device_by_path_gets_a_port_of_the_package_own(sim):
    line = sim("--address", "3")
    with tq37.Device(line.path, 3) as device:
        assert device.device == line.path
        assert device.port != line.port and device.port > 200  # counted down from 255
        device.channel = 9
        assert device.channel == 9
        assert tq37.last_call().device == line.path
    assert device.closed
    with pytest.raises(ValueError, match="closed"):
        device.channel


def test_devices_share_a_port_only_for_the_same_text_and_time_out(sim):
    line = sim()
    a, b = tq37.Device(line.path, 1), tq37.Device(line.path, 1)
    c = tq37.Device(line.path, 1, timeout=0.2)
    assert a.port == b.port != c.port
    a.close()
    b.check()  # still holds the shared number
    b.close()
    c.close()
    # given back: the highest number is free again
    with tq37.Device(line.path, 1, timeout=0.2) as again:
        assert again.port == max(a.port, c.port)


def test_numbers_the_host_uses_are_never_taken(sim, monkeypatch):
    line = sim()
    with tq37.Device(line.path, 1) as first:
        taken = first.port
    monkeypatch.setenv(f"TQ37_COM{taken}", line.path)  # the host's own setting
    tq37.Device(taken - 1, 1)  # and a number it uses through the package
    with tq37.Device(line.path, 1) as second:
        assert second.port not in (taken, taken - 1)
        # a number the package holds is refused to the host
        with pytest.raises(ValueError, match="gave to a Device by path"):
            tq37.Device(second.port, 1)


def test_timeout_belongs_to_a_device_by_path(sim):
    line = sim("--silent")
    device = tq37.Device(line.path, 1, timeout=0.05)
    assert device.timeout == 0.05
    with pytest.raises(tq37.NoReplyError, match="within 50 ms"):
        device.check()
    assert tq37.last_call().timeout == 0.05
    device.timeout = None  # the default again
    assert device.timeout is None
    with pytest.raises(ValueError, match="numbered port"):
        tq37.Device(line.port, 1, timeout=0.1)


@pytest.mark.parametrize("timeout, error", [
    (0, ValueError), (0.0004, ValueError), (60.001, ValueError), (-1, ValueError),
    (float("nan"), ValueError), (float("inf"), ValueError), (-float("inf"), ValueError),
    (1e300, ValueError), ("0.1", TypeError), (True, TypeError),
])
def test_malformed_timeout_is_refused(sim, timeout, error):
    with pytest.raises(error):
        tq37.Device(sim().path, 1, timeout=timeout)


def test_silent_device_at_100_ms_beside_another_at_the_default(sim):
    silent = tq37.Device(sim("--silent").path, 1, timeout=0.1)
    talking = tq37.Device(sim().path, 1)
    results = {}

    def ask_silent():
        times = []
        for _ in range(5):
            start = time.monotonic()
            with pytest.raises(tq37.NoReplyError) as caught:
                silent.check()
            times.append(time.monotonic() - start)
        results["silent"] = (times, caught.value, tq37.last_call())

    def ask_talking():
        for value in range(20):
            talking.buzzer = value
            assert talking.buzzer == value
        results["talking"] = tq37.last_call()

    threads = [threading.Thread(target=ask_silent), threading.Thread(target=ask_talking)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    times, error, record = results["silent"]
    assert record.timeout == 0.1 and record.fault == "no reply"
    assert "within 100 ms" in str(error)
    assert max(times) < 0.6, times  # 100 ms, far from the default 1 s
    assert results["talking"].timeout == 1.0 and results["talking"].result == 0


def test_device_url_gets_a_numeric_host():
    with tq37.Device("tcp://localhost:4001", 1) as device:
        assert device.device == "tcp://127.0.0.1:4001"
    with tq37.Device("rfc2217://10.0.0.7:4001", 1) as device:
        assert device.device == "rfc2217://10.0.0.7:4001"
    for url in ("tcp://localhost", "tcp://:4001", "rfc2217://10.0.0.7:0", "tcp://h:99999"):
        with pytest.raises(ValueError):
            tq37.Device(url, 1)


class Bridge:
    """A device server of the test's own: each TCP connection it takes on 127.0.0.1 reaches the
    simulator's line, and it counts them."""

    def __init__(self, line_path):
        import socket
        import tty
        self.line = os.open(line_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.open = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, host="127.0.0.1", query=""):
        return f"tcp://{host}:{self.port}{query}"

    def _serve(self):
        import select
        self.listener.settimeout(0.1)
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            self.connections += 1
            self.open = 1
            with client:
                while not self.stopped.is_set():
                    ready, _, _ = select.select([client, self.line], [], [], 0.1)
                    if client in ready:
                        data = client.recv(4096)
                        if not data:
                            break
                        os.write(self.line, data)
                    if self.line in ready:
                        client.sendall(os.read(self.line, 4096))
            self.open = 0

    def close(self):
        self.stopped.set()
        self.thread.join(10)
        self.listener.close()
        os.close(self.line)


@pytest.fixture
def bridge(sim):
    b = Bridge(sim().path)
    yield b
    b.close()


@pytest.mark.parametrize("device, keep, connections", [
    ("{url}", 30, 1),
    ("{url}", None, 3),
    ("{url}?keep=30", None, 1),  # the URL's own keep
    ("{name}?keep=30", None, 1),  # through a host name, which the package looks up
    ("{url}?keep=30", 0, 3),  # keep= over the URL's
])
def test_keep_holds_one_server_connection_for_the_calls(bridge, device, keep, connections):
    text = device.format(url=bridge.url(), name=bridge.url("localhost"))
    with tq37.Device(text, 1, keep=keep) as d:
        assert d.keep == keep
        assert d.device.startswith("tcp://127.0.0.1:")
        for _ in range(3):
            d.check()
    assert bridge.connections == connections
    # closed, the kept connection lets the server go
    deadline = time.monotonic() + 5
    while bridge.open and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not bridge.open


@pytest.mark.parametrize("keep, error", [
    (-1, ValueError), (3601, ValueError), (1.5, TypeError), ("30", TypeError), (True, TypeError),
])
def test_malformed_keep_is_refused(keep, error):
    with pytest.raises(error):
        tq37.Device("tcp://127.0.0.1:4001", 1, keep=keep)


def test_keep_of_a_numbered_port_is_the_port_s(sim):
    line = sim()
    with pytest.raises(ValueError, match="set_port_keep"):
        tq37.Device(line.port, 1, keep=30)
    tq37.set_port_keep(line.port, 30)  # a serial line: opened per call all the same
    tq37.Device(line.port, 1).check()
    tq37.set_port_keep(line.port, None)


@pytest.mark.parametrize("device, error", [
    ("", ValueError), ("/dev/x\0y", ValueError), ("/" + "x" * 1023, ValueError),
    (3.0, TypeError), (None, TypeError),
])
def test_device_text_refused(device, error):
    with pytest.raises(error):
        tq37.Device(device, 1)


# ---- The messages of port failures ----------------------------------------------


def test_no_such_device(tmp_path):
    path = str(tmp_path / "ttyUSB9")
    with pytest.raises(tq37.PortError) as caught:
        tq37.Device(path, 1).check()
    e = caught.value
    assert isinstance(e, OSError) and e.errno == errno.ENOENT and e.filename == path
    assert str(e) == (f"KX_CheckSelf: RC_PORT (1): {path} cannot be used (open: No such file or"
                      " directory): no such device: is it plugged in, is the path right?")


def test_permission_denied(sim, tmp_path):
    if os.geteuid() != 0:
        path = tmp_path / "tty"
        path.touch(mode=0)
        code = f"import tq37; tq37.Device({str(path)!r}, 1).check()"
        command = [sys.executable, "-c", code]
    else:
        # root opens anything: ask as nobody, for the simulator's line (root's, 0620)
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.fail("setpriv (util-linux) is needed to test as another user")
        code = f"import tq37; tq37.Device({sim().path!r}, 1).check()"
        command = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   sys.executable, "-c", code]
    with tempfile.TemporaryDirectory() as folder:
        # nobody may not enter the checkout or pytest's folders (a clone in a 0700 folder):
        # the child imports a copy of the package and loads a copy of the library from here.
        os.chmod(folder, 0o755)
        shutil.copytree(os.path.join(PACKAGE_ROOT, "tq37"), os.path.join(folder, "tq37"))
        environment = dict(os.environ, PYTHONPATH=folder)
        if os.environ.get("TQ37_LIBRARY"):
            library = os.path.join(folder, os.path.basename(os.environ["TQ37_LIBRARY"]))
            shutil.copy(os.environ["TQ37_LIBRARY"], library)
            environment["TQ37_LIBRARY"] = library
        result = subprocess.run(command, env=environment, cwd=folder, capture_output=True,
                                text=True, timeout=60)
    assert result.returncode != 0
    assert "\ntq37.PortError: KX_CheckSelf: RC_PORT (1): " in result.stderr, result.stderr
    assert "(open: Permission denied): permission denied: may you open it?" in result.stderr


@pytest.mark.parametrize("variable, value, sentence", [
    ("TQ37_COM{port}", "", "COM{port}: TQ37_COM{port}: set but empty; nothing was opened"),
    ("TQ37_TIMEOUT_MS", "100ms", "COM{port}: TQ37_TIMEOUT_MS: not a whole number of"
     " milliseconds from 1 to 60000; nothing was opened"),
])
def test_setting_that_cannot_be_used(monkeypatch, variable, value, sentence):
    port = 0  # the one port without a default device, should a setting not count
    monkeypatch.setenv("TQ37_COM0", "/nonexistent/tq37-com0")
    monkeypatch.setenv(variable.format(port=port), value)
    with pytest.raises(tq37.PortError) as caught:
        tq37.Device(port, 1).check()
    assert sentence.format(port=port) in str(caught.value)
    assert caught.value.errno is None and caught.value.call.fault == "setting"


def test_time_out_named_in_the_message(sim):
    line = sim("--silent")
    with pytest.raises(tq37.NoReplyError) as caught:
        tq37.Device(line.path, 4, timeout=0.25).clear_legacy()
    assert str(caught.value) == (
        f"KX_ClearData: RC_HEADER (7): no reply from address 4 on {line.path} within 250 ms:"
        " is the device powered, the address right, the cable connected?")
    with pytest.raises(tq37.NoReplyError, match=r"ReadChlFPC: RC_EXCHANGE \(8\): no reply from"
                       r" any device on .* within 1 s"):
        tq37.Device(line.path).channel


# ---- The call record ------------------------------------------------------------


def test_call_record_layout_is_the_library_one(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.fail("a C compiler is needed to read TQ37_CALL_RECORD's layout")
    fields = [name for name, _ in tq37._library.CallRecordStructure._fields_]
    source = tmp_path / "layout.c"
    source.write_text(
        '#include <stddef.h>\n#include <stdio.h>\n#include "tq37.h"\nint main(void) {\n'
        '  printf("%zu", sizeof(TQ37_CALL_RECORD));\n'
        + "".join(f'  printf(" %zu", offsetof(TQ37_CALL_RECORD, {f}));\n' for f in fields)
        + "  return 0;\n}\n")
    include = os.path.join(PACKAGE_ROOT, "..", "..", "include")
    subprocess.run([compiler, "-I", include, str(source), "-o", str(tmp_path / "layout")],
                   check=True)
    c_layout = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True,
                              check=True).stdout.split()
    structure = tq37._library.CallRecordStructure
    python_layout = [ctypes.sizeof(structure)] + [getattr(structure, f).offset for f in fields]
    assert [int(n) for n in c_layout] == python_layout


def test_last_call_of_this_thread(sim):
    line = sim()
    device = tq37.Device(line.path, 1)
    device.channel = 5
    record = tq37.last_call()
    assert (record.result, record.port, record.address, record.fault) == (0, device.port, 1, "none")
    assert record.request[0] == 0xAA and record.reply[0] == 0xAA
    seen = []
    thread = threading.Thread(target=lambda: seen.append(tq37.last_call()))
    thread.start()
    thread.join()
    assert seen == [None]  # that thread made no call
    assert tq37.version() == tq37.__version__


# ---- The clock and time zones ---------------------------------------------------


def test_aware_datetime_is_converted_to_local_time(sim):
    # A zone 5:30 east of UTC, in POSIX form (no zone database needed).
    code = (
        "import datetime, sys, tq37\n"
        "device = tq37.Device(sys.argv[1], 1)\n"
        "utc = datetime.datetime(2031, 5, 17, 8, 9, 10, tzinfo=datetime.timezone.utc)\n"
        "device.clock = utc\n"
        "print((device.clock - datetime.datetime(2031, 5, 17, 13, 39, 10)).total_seconds())\n")
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TZ="XYZ-05:30")
    result = subprocess.run([sys.executable, "-c", code, sim().path], env=environment,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert 0 <= float(result.stdout) <= 3


def test_naive_datetime_is_written_as_it_is(device):
    written = datetime.datetime(2040, 1, 2, 3, 4, 5)
    device.clock = written
    assert datetime.timedelta(0) <= device.clock - written <= datetime.timedelta(seconds=3)


# ---- Traces that overlap --------------------------------------------------------


def test_older_trace_ending_leaves_the_newer_on(device, tmp_path):
    older, newer = tq37.trace(tmp_path / "older.log"), tq37.trace(tmp_path / "newer.log")
    older.__enter__()
    newer.__enter__()  # takes the older one's place
    older.__exit__(None, None, None)
    device.channel = 3
    newer.__exit__(None, None, None)
    device.channel = 4
    assert (tmp_path / "older.log").read_text() == ""
    lines = (tmp_path / "newer.log").read_text().splitlines()
    assert len(lines) == 1 and lines[0].endswith("result 0")


# ---- The raw layer --------------------------------------------------------------


@pytest.mark.parametrize("buffer", [
    None, (ctypes.c_ubyte * 11)(), b"000000000000", bytearray(12), (ctypes.c_int * 12)(),
])
def test_raw_functions_refuse_buffers_that_would_crash(device, buffer):
    native = tq37.library()
    with pytest.raises(ctypes.ArgumentError):
        native.ReadTimeFPC(device.port, device.address, buffer)
    with pytest.raises(ctypes.ArgumentError):
        native.ReadChlFPC(device.port, device.address, None)
    assert native.ReadTimeFPC(device.port, device.address, (ctypes.c_ubyte * 12)()) == 0


def test_import_costs_what_is_used():
    result = run_python(
        "import sys, tq37\n"
        "heavy = {'datetime', 'ipaddress', 're', 'contextlib', 'threading', 'typing', 'socket'}\n"
        "print(sorted(heavy & set(sys.modules)))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_device_dropped_while_the_port_table_is_busy(sim):
    # The garbage collector may drop a Device while its thread is inside the
    # port table; its number comes back at the next change, without a deadlock.
    code = ("import sys, tq37, tq37._device as table\n"
            "device = tq37.Device(sys.argv[1], 1)\n"
            "port = device.port\n"
            "with table._lock:\n"
            "    del device\n"
            "print(tq37.Device(sys.argv[1], 1).port == port)\n")
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", code, sim().path], env=environment,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_host_numbered_port_set_through_the_package(sim):
    line = sim()
    tq37.set_port_device(199, line.path)
    tq37.set_port_timeout(199, 0.2)
    try:
        device = tq37.Device(199, 1)
        device.buzzer = 4
        record = tq37.last_call()
        assert (record.port, record.device, record.timeout) == (199, line.path, 0.2)
        with pytest.raises(ValueError):
            tq37.set_port_timeout(199, 0)
    finally:
        tq37.set_port_timeout(199, None)
        tq37.set_port_device(199, None)
    with tq37.Device(line.path, 1) as own:
        assert own.port != 199  # the host numbered it
