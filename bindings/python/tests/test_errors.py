"""Each exception from a real failure, the caller's objects, the trace file, the loader."""

import ctypes

import pytest

import tq37
from conftest import run_python

# simulator faults, the call, the exception class, code, RC_ name, library function
FAULTS = [
    (["--silent"], lambda d: d.check(), tq37.NoReplyError, 7, "RC_HEADER", "KX_CheckSelf"),
    (["--silent"], lambda d: d.channel, tq37.NoReplyError, 8, "RC_EXCHANGE", "ReadChlFPC"),
    (["--damage-check"], lambda d: d.check(), tq37.ReplyError, 15, "RC_REPLY", "KX_CheckSelf"),
    (["--damage-check"], lambda d: d.buzzer, tq37.NoReplyError, 8, "RC_EXCHANGE",
     "ReadBuzzerFPC"),
    (["--wrong-address"], lambda d: d.records(), tq37.ReplyError, 15, "RC_REPLY",
     "ReadDataFPC"),
    (["--refuse"], lambda d: setattr(d, "res", 3), tq37.ReplyError, 15, "RC_REPLY",
     "SetResFPC"),
    ([], lambda d: setattr(d, "channel", 0xFF), tq37.ReplyError, 15, "RC_REPLY", "SetChlFPC"),
    ([], lambda d: setattr(d, "ethernet", "0G:1B:2C:3D:4E:5F"), tq37.HexError, 5, "RC_HEX",
     "SetEthMacFPC"),
]


@pytest.mark.parametrize("faults, call, error, code, name, function", FAULTS)
def test_exception_from_a_failure(sim, faults, call, error, code, name, function):
    device = tq37.Device(sim(*faults).port, 1)
    with pytest.raises(error) as caught:
        call(device)
    e = caught.value
    assert isinstance(e, tq37.Error)
    assert (e.code, e.name, e.function) == (code, name, function)
    assert str(e).startswith(f"{function}: {name} ({code}): ")


def test_message_says_what_to_check(sim):
    with pytest.raises(tq37.NoReplyError, match="is the device powered, the address right"):
        tq37.Device(sim("--silent").port, 1).clear_legacy()


def test_record_without_a_value_raises_by_what_the_library_recorded(sim):
    # KX_GetRecord gives -1 for every failure; the call record says which.
    with pytest.raises(tq37.NoReplyError) as caught:
        tq37.Device(sim("--silent").port, 1).record
    assert (caught.value.code, caught.value.name, caught.value.function) == (
        -1, None, "KX_GetRecord")
    assert caught.value.call.fault == "no reply"


def test_online_is_false_without_a_device_but_failures_still_raise(sim):
    assert tq37.Device(sim("--silent").port).online() is False
    with pytest.raises(tq37.ReplyError):
        tq37.Device(sim("--refuse").port).online()


def test_port_that_cannot_be_opened(tmp_path, monkeypatch):
    monkeypatch.setenv("TQ37_COM200", str(tmp_path / "no-such-tty"))
    for call in (lambda d: d.online(), lambda d: d.number, lambda d: d.clock):
        with pytest.raises(tq37.PortError) as caught:
            call(tq37.Device(200, 1))
        assert caught.value.code == 1 and "no-such-tty" in str(caught.value)


def test_low_level_setters_refuse_an_immutable_bytes_text(device):
    # The setters convert their text in place: ctypes refuses a bytes object
    # for it, rather than let the library overwrite it.
    text = b"1A2B3C4D5E6F"
    with pytest.raises(ctypes.ArgumentError):
        tq37.library().SetTimeFPC(device.port, device.address, text)
    assert text == b"1A2B3C4D5E6F"


def test_caller_objects_are_left_as_they_were(device):
    address = "0a:1b:2c:3d:4e:5f"
    device.ethernet = address
    assert address == "0a:1b:2c:3d:4e:5f"
    network = tq37.Network("10.0.0.2", "255.0.0.0", "10.0.0.1", 80)
    device.network = network
    assert network == tq37.Network("10.0.0.2", "255.0.0.0", "10.0.0.1", 80)
    plain = bytes.fromhex("0123456789ABCDEF")
    for block in (bytes.fromhex("0123456789ABCDEF"), bytearray(plain)):
        tq37.des(block)
        assert block == plain


def test_trace_records_each_transaction(device, tmp_path):
    path = tmp_path / "trace.log"
    with tq37.trace(path):
        device.channel = 6
        assert device.channel == 6
    lines = path.read_text().splitlines()
    assert len(lines) == 2 and all(line.endswith("result 0") for line in lines)
    device.channel = 7  # after the block: not traced
    assert len(path.read_text().splitlines()) == 2


def test_trace_file_that_cannot_be_created_raises_oserror(tmp_path):
    with pytest.raises(OSError) as caught:
        with tq37.trace(tmp_path / "no-such-folder" / "trace.log"):
            pass
    assert caught.value.filename.endswith("trace.log")


@pytest.mark.parametrize("call", ["tq37.des(bytes(8))", "tq37.Device('/dev/null', 1)"])
def test_library_named_by_tq37_library_that_does_not_load(tmp_path, call):
    missing = str(tmp_path / "libtq37.so.1")
    result = run_python(f"import tq37; {call}", TQ37_LIBRARY=missing)
    assert result.returncode != 0
    assert "OSError" in result.stderr and missing in result.stderr
    # That error alone: nothing half made is left to complain when it goes.
    assert "Exception ignored" not in result.stderr, result.stderr
