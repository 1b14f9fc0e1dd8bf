"""The type hints the package ships (py.typed), read by mypy as a host's checker reads them.

One mypy run, in strict mode for the oldest Python the package supports:
the package itself, a host script whose types are revealed, and one that
misuses the package, each misuse on a line of its own.
"""

import os
import re
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT

# An expression of a host script, and the type mypy must give it.
REVEALED = [
    ("device.clock", "datetime.datetime"),
    ("device.network", "Tuple[ipaddress.IPv4Address, ipaddress.IPv4Address,"
                       " ipaddress.IPv4Address, builtins.int, fallback=tq37._values.Network]"),
    ("device.network.ip", "ipaddress.IPv4Address"),
    ("device.network.port", "builtins.int"),
    ("device.relay_on_time", "builtins.int"),
    ("device.relay_time", "builtins.int"),
    ("device.records()", "builtins.list[builtins.bytes]"),
    ("device.online()", "builtins.bool"),
    ("tq37.last_call()", "Union[tq37._errors.CallRecord, None]"),
    ("tq37.des(bytes(8))", "builtins.bytes"),
]

# A line of a host script that misuses the package, and what mypy must say of it.
MISUSES = [
    ('device.clock = "2026-12-22 15:30:00"', 'has type "str", variable has type "datetime"'),
    ('device.network = ("192.168.1.10", "255.255.255.0")', 'variable has type "Network"'),
    ('device.channel = "7"', 'has type "str", variable has type "int"'),
    ('text: str = device.clock', 'has type "datetime", variable has type "str"'),
    ('tq37.Device(device="/dev/ttyUSB0")', 'Unexpected keyword argument "device"'),
    ('tq37.Device("/dev/ttyUSB0", timeout="fast")', 'incompatible type "str"'),
    ('tq37.Netwrok', 'has no attribute "Netwrok"'),
]

HEADER = ["import datetime", "import tq37", "", 'device = tq37.Device("/dev/ttyUSB0", 5)']


def write(path, lines):
    path.write_text("\n".join(HEADER + lines) + "\n")
    return len(HEADER) + 1  # the line number of the first of lines


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy's messages by file name and line, and its exit status."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is not installed for this Python (mypy: scripts/install-deps bindings)")
    folder = tmp_path_factory.mktemp("typing")
    first_revealed = write(folder / "revealed.py",
                           [f"reveal_type({expression})" for expression, _ in REVEALED])
    first_misuse = write(folder / "misuses.py", [line for line, _ in MISUSES])
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.9", "--cache-dir",
         os.devnull, "--no-error-summary", "--show-error-codes",
         os.path.join(PACKAGE_ROOT, "tq37"), "revealed.py", "misuses.py"],
        cwd=folder, env=dict(os.environ, MYPYPATH=PACKAGE_ROOT), capture_output=True, text=True,
        timeout=300)
    messages = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(?P<file>[^:]+):(?P<line>\d+): (?P<text>.*)", line)
        if match:
            key = (match["file"], int(match["line"]))
            messages.setdefault(key, []).append(match["text"])
    return {"messages": messages, "output": result.stdout + result.stderr,
            "status": result.returncode, "revealed": first_revealed, "misuse": first_misuse}


def test_the_package_passes_a_strict_check(checked):
    # 1: the misuses were found (2 would be mypy's own failure); none in the package.
    assert checked["status"] == 1, checked["output"]
    own = [line for line in checked["output"].splitlines()
           if ": error:" in line and not line.startswith(("revealed.py:", "misuses.py:"))]
    assert not own, checked["output"]


@pytest.mark.parametrize("index, expression, expected",
                         [(i, e, t) for i, (e, t) in enumerate(REVEALED)],
                         ids=[e for e, _ in REVEALED])
def test_a_host_script_gets_the_types(checked, index, expression, expected):
    texts = checked["messages"].get(("revealed.py", checked["revealed"] + index), [])
    assert f'note: Revealed type is "{expected}"' in texts, checked["output"]


@pytest.mark.parametrize("index, line, expected",
                         [(i, line, t) for i, (line, t) in enumerate(MISUSES)],
                         ids=[line for line, _ in MISUSES])
def test_a_host_script_that_misuses_the_package_is_told(checked, index, line, expected):
    texts = checked["messages"].get(("misuses.py", checked["misuse"] + index), [])
    assert any(text.startswith("error:") and expected in text for text in texts), (
        line, checked["output"])
