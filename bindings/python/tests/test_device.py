"""tq37.Device against a virtual device: every value read, written and read back."""

import datetime
import ipaddress

import pytest

import tq37

# name, the simulator's default for device 1, a value to write
BYTE_SETTINGS = [
    ("channel", 1, 42),
    ("res", 0, 254),
    ("buzzer", 1, 0),
    ("relay_on_time", 5, 9),
    ("mode_rst", 0, 128),
]


@pytest.mark.parametrize("name, default, value", BYTE_SETTINGS)
def test_byte_setting_reads_writes_and_reads_back(device, name, default, value):
    assert getattr(device, name) == default
    setattr(device, name, value)
    assert getattr(device, name) == value


@pytest.mark.parametrize("value", [-1, 256, 0x1FF])
def test_byte_setting_out_of_range_is_refused_before_sending(device, value):
    # The library would cut 0x1FF to 0xFF: the binding refuses instead.
    with pytest.raises(ValueError):
        device.channel = value
    assert device.channel == 1


def test_record_is_the_relay_on_time_reply_read_as_16_bits(device):
    device.relay_on_time = 7
    assert device.record == 0x0107  # the status byte 1, then the relay time


def test_former_name_reads_and_writes_the_same_setting_with_a_warning(device):
    with pytest.warns(DeprecationWarning, match="relay_time is now tq37.Device.relay_on_time"):
        device.relay_time = 12
    assert device.relay_on_time == 12
    with pytest.warns(DeprecationWarning) as caught:
        assert device.relay_time == 12
    assert caught[0].filename == __file__  # the warning names the caller's line


def test_online_and_check(device):
    assert device.online() is True
    device.check()


def test_clock_writes_and_reads_back(device):
    written = datetime.datetime(2031, 5, 17, 8, 9, 10)
    device.clock = written
    assert datetime.timedelta(0) <= device.clock - written <= datetime.timedelta(seconds=3)


@pytest.mark.parametrize("value, error", [
    (datetime.datetime(1999, 12, 31, 23, 59, 59), ValueError),
    (datetime.datetime(2100, 1, 1), ValueError),
    (datetime.date(2030, 1, 1), TypeError),
])
def test_clock_outside_the_device_range_is_refused(device, value, error):
    with pytest.raises(error):
        device.clock = value


def test_network_reads_writes_and_reads_back(device):
    assert device.network == tq37.Network("192.168.1.101", "255.255.255.0", "192.168.1.1", 5000)
    written = tq37.Network("10.1.2.3", "255.255.0.0", "10.1.0.254", 65535)
    device.network = written
    read = device.network
    assert read == written
    assert isinstance(read.ip, ipaddress.IPv4Address) and read.port == 65535


def test_network_bytes_in_the_device_layout():
    raw = bytes([192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1, 0x13, 0x88])
    network = tq37.Network.from_bytes(raw)
    assert network == tq37.Network("192.168.1.10", "255.255.255.0", "192.168.1.1", 5000)
    assert network.to_bytes() == raw
    with pytest.raises(ValueError):
        tq37.Network.from_bytes(raw[:13])
    with pytest.raises(TypeError):
        tq37.Network.from_bytes(14)
    with pytest.raises(ValueError):
        tq37.Network("1.2.3.4", "255.0.0.0", "1.2.3.1", 65536)


@pytest.mark.parametrize("written, read", [
    ("0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"),
    ("0a-1b-2c-3d-4e-5f", "0A:1B:2C:3D:4E:5F"),
    ("A1B2C3D4E5F6", "A1:B2:C3:D4:E5:F6"),
])
def test_ethernet_writes_and_reads_back(device, written, read):
    assert device.ethernet == "02:00:5E:10:00:01"
    device.ethernet = written
    assert device.ethernet == read


@pytest.mark.parametrize("text", ["0A:1B:2C:3D:4E", "0A:1B-2C:3D:4E:5F", "0A1B2C3D4E5F00", ""])
def test_ethernet_of_another_shape_is_refused(device, text):
    with pytest.raises(ValueError):
        device.ethernet = text


def test_number_reads_whichever_device_answers(sim):
    assert tq37.Device(sim("--address", "23").port).number == 23


def test_renumber_from_the_old_address_confirms_the_new_one(sim):
    line = sim("--address", "4")
    device = tq37.Device(line.port, 4)
    device.renumber(300)  # the reply comes from 300, the check confirms it
    assert device.address == 300
    device.check()
    assert tq37.Device(line.port).number == 300


def test_renumber_through_any(sim):
    device = tq37.Device(sim().port)
    device.renumber(12)
    assert device.address == 12
    device.check()


def test_renumber_refused_keeps_the_address(device):
    with pytest.raises(tq37.ReplyError):
        device.renumber(0)  # the device refuses number 0
    assert device.address == 1
    device.check()


def test_set_number_legacy(device):
    device.set_number_legacy(32)
    assert device.address == 32
    device.check()


@pytest.mark.parametrize("number", [0, 33, 0x10001, -1])
def test_set_number_legacy_out_of_range(device, number):
    with pytest.raises(tq37.RangeError) as caught:
        device.set_number_legacy(number)
    assert (caught.value.code, caught.value.name, caught.value.function) == (
        12, "RC_RANGE", "KX_SetNumber")
    assert device.address == 1


def test_records_then_clear(device):
    assert device.records() == [bytes.fromhex(r) for r in
                                ("0012D687", "0012D688", "01A03301", "00007B02", "0FFF0001")]
    device.clear()
    assert device.records() == []


def test_clear_legacy(device):
    device.clear_legacy()
    assert device.records() == []


@pytest.mark.parametrize("call", [
    lambda d: d.check(),
    lambda d: d.record,
    lambda d: d.clear(),
    lambda d: d.clear_legacy(),
])
def test_strict_commands_to_any_are_refused_before_sending(sim, call):
    device = tq37.Device(sim().port)  # ANY
    with pytest.raises(ValueError):
        call(device)
    # nothing was sent: the records are all still there
    assert len(device.records()) == 5


@pytest.mark.parametrize("port, address", [(-1, 1), (256, 1), (1, -1), (1, 0x10000)])
def test_port_and_address_outside_their_width_are_refused(port, address):
    with pytest.raises(ValueError):
        tq37.Device(port, address)
