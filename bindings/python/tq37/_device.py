"""tq37.Device and its values: one library call per property read or write."""

import collections
import ctypes
import datetime
import ipaddress
import re

from ._errors import raise_for
from ._library import library

ANY = 0xFFFF  # the request address that reaches any device on the line

_RECORDS_CAPACITY = 1 + 8 * 127  # a count byte and at most 127 records of 8 characters


def _buffer(size, content=b""):
    """A fresh buffer of the library's own: nothing the caller owns reaches it."""
    return (ctypes.c_ubyte * size)(*content)


def _whole(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} is {low} to {high}, not {value}")
    return value


def _hex_bytes(buffer, count):
    """The bytes whose upper-case hexadecimal text stands at the buffer's start."""
    return bytes.fromhex(bytes(buffer[: 2 * count]).decode("ascii"))


class Network(collections.namedtuple("Network", "ip mask gateway port")):
    """A device's network block: IPv4 address, netmask, gateway and port.

    On the line it is 14 bytes, big-endian: 4 address, 4 netmask, 4 gateway,
    2 port. The addresses are ipaddress.IPv4Address values (given as text,
    int or 4 bytes, they are converted); port is an int 0 to 65535.
    """

    __slots__ = ()

    def __new__(cls, ip, mask, gateway, port):
        return super().__new__(cls, ipaddress.IPv4Address(ip), ipaddress.IPv4Address(mask),
                               ipaddress.IPv4Address(gateway), _whole("port", port, 0, 0xFFFF))

    @classmethod
    def from_bytes(cls, raw):
        raw = bytes(memoryview(raw))  # bytes-like only: bytes(14) would be 14 zeros
        if len(raw) != 14:
            raise ValueError(f"a network block is 14 bytes, not {len(raw)}")
        return cls(raw[0:4], raw[4:8], raw[8:12], int.from_bytes(raw[12:14], "big"))

    def to_bytes(self):
        return (ipaddress.IPv4Address(self.ip).packed + ipaddress.IPv4Address(self.mask).packed
                + ipaddress.IPv4Address(self.gateway).packed
                + _whole("port", self.port, 0, 0xFFFF).to_bytes(2, "big"))


def _bcd(value):
    return (value // 10) << 4 | value % 10


def _from_bcd(byte):
    if byte >> 4 > 9 or byte & 0x0F > 9:
        raise ValueError
    return (byte >> 4) * 10 + (byte & 0x0F)


_ETHERNET = re.compile(r"[0-9A-Za-z]{2}(?P<sep>[:-]?)(?:[0-9A-Za-z]{2}(?P=sep)){4}[0-9A-Za-z]{2}")


def _byte_setting(name, set_function, read_function, what):
    def read(self):
        value = _buffer(1)
        self._call(read_function, value)
        return value[0]

    def write(self, value):
        self._call(set_function, _whole(name, value, 0, 255))

    return property(read, write, doc=f"{what}, 0 to 255 ({set_function}, {read_function})")


class Device:
    """One device on one serial port: Device(3, 5) is device 5 on COM3.

    port is the COM number (0 to 255; on Linux the device file is the path in
    TQ37_COM<port>); address is the device's address, ANY (0xFFFF) for
    whichever device answers. Each property read or write, and each method,
    is one transaction: the port is opened, one request sent, one reply
    checked, the port closed. Failures raise tq37.Error or a subclass.
    """

    def __init__(self, port, address=ANY):
        self.port = port
        self.address = address

    @property
    def port(self):
        return self._port

    @port.setter
    def port(self, value):
        self._port = _whole("port", value, 0, 255)

    @property
    def address(self):
        return self._address

    @address.setter
    def address(self, value):
        self._address = _whole("address", value, 0, 0xFFFF)

    def __repr__(self):
        address = "ANY" if self._address == ANY else str(self._address)
        return f"tq37.Device({self._port}, {address})"

    def _call(self, function, *arguments):
        result = getattr(library(), function)(self._port, self._address, *arguments)
        if result != 0:
            raise_for(result, function, self._port)

    def _strict(self, what):
        # These commands want the reply from the very address asked; a device
        # answers from its own, so sent to ANY they would fail after acting.
        if self._address == ANY:
            raise ValueError(
                f"{what} checks the reply address strictly: give the device's own address,"
                " not ANY (Device(port).number reads it when one device is on the line)")

    # ---- checks and the record value -------------------------------------

    def check(self):
        """The device confirms its address (KX_CheckSelf). Needs an address, not ANY."""
        self._strict("check()")
        self._call("KX_CheckSelf")

    def online(self):
        """True when a device answers (OnlineCheckFPC), False when none does.

        A reply from any address counts. PortError and ReplyError still raise.
        """
        result = library().OnlineCheckFPC(self._port, self._address)
        if result == 8:
            return False
        if result != 0:
            raise_for(result, "OnlineCheckFPC", self._port)
        return True

    @property
    def record(self):
        """The device's 16-bit record value (KX_GetRecord). Needs an address, not ANY.

        The device answers it with the reply it gives for relay_time: a status
        byte and the relay time, read here as one 16-bit number.
        """
        self._strict("record")
        value = library().KX_GetRecord(self._port, self._address)
        if value < 0:
            raise_for(value, "KX_GetRecord", self._port)
        return value

    # ---- one-byte settings -------------------------------------------------

    channel = _byte_setting("channel", "SetChlFPC", "ReadChlFPC", "The channel")
    res = _byte_setting("res", "SetResFPC", "ReadResFPC", "The Res setting")
    buzzer = _byte_setting("buzzer", "SetBuzzerFPC", "ReadBuzzerFPC", "The buzzer")
    relay_time = _byte_setting("relay_time", "SetRelayOnTimeFPC", "ReadRelayOnTimeFPC",
                               "The relay on-time")
    mode_rst = _byte_setting("mode_rst", "SetModeRstFPC", "ReadModeRstFPC", "The ModeRst setting")

    # ---- hexadecimal-text values -------------------------------------------

    @property
    def clock(self):
        """The device clock as a naive datetime.datetime (the device keeps no time zone).

        On the line it is six BCD bytes YY MM DD hh mm ss, the year 2000 + YY;
        a written value's microseconds are dropped.
        """
        text = _buffer(12)
        self._call("ReadTimeFPC", text)
        raw = _hex_bytes(text, 6)
        try:
            fields = [_from_bcd(b) for b in raw]
            return datetime.datetime(2000 + fields[0], *fields[1:])
        except ValueError:
            raise ValueError(
                f"the device's clock {raw.hex().upper()} is no BCD date and time") from None

    @clock.setter
    def clock(self, value):
        if not isinstance(value, datetime.datetime):
            raise TypeError(f"clock is a datetime.datetime, not {type(value).__name__}")
        if not 2000 <= value.year <= 2099:
            raise ValueError(f"the device clock holds the years 2000 to 2099, not {value.year}")
        fields = (value.year - 2000, value.month, value.day, value.hour, value.minute,
                  value.second)
        self._call("SetTimeFPC", _buffer(12, bytes(map(_bcd, fields)).hex().encode()))

    @property
    def network(self):
        """The network block as a tq37.Network (ip, mask, gateway, port)."""
        text = _buffer(40)
        self._call("ReadTcpPrmFPC", text)
        return Network.from_bytes(_hex_bytes(text, 14))

    @network.setter
    def network(self, value):
        if not isinstance(value, Network):
            raise TypeError(f"network is a tq37.Network, not {type(value).__name__}")
        # 20 bytes of text, of which the line carries the first 14.
        self._call("SetTcpPrmFPC", _buffer(40, value.to_bytes().hex().upper().encode() + b"0" * 12))

    @property
    def ethernet(self):
        """The Ethernet hardware address as text, "01:23:45:67:89:AB".

        Written as that, with "-" between the pairs, or as 12 digits; a text
        of that shape whose digits are not hexadecimal raises HexError.
        """
        text = _buffer(12)
        self._call("ReadEthMacFPC", text)
        return ":".join(f"{b:02X}" for b in _hex_bytes(text, 6))

    @ethernet.setter
    def ethernet(self, value):
        if not isinstance(value, str):
            raise TypeError(f"ethernet is a str, not {type(value).__name__}")
        if not _ETHERNET.fullmatch(value):
            raise ValueError(f"an Ethernet address is like 01:23:45:67:89:AB, not {value!r}")
        digits = value.replace(":", "").replace("-", "")
        self._call("SetEthMacFPC", _buffer(12, digits.encode("ascii")))

    # ---- device number -----------------------------------------------------

    @property
    def number(self):
        """The device number of whichever device answers (ReadMacFPC).

        The request goes to ANY whatever this Device's address: with more
        than one device on the line, any of them may answer.
        """
        number = _buffer(2)
        result = library().ReadMacFPC(self._port, number)
        if result != 0:
            raise_for(result, "ReadMacFPC", self._port)
        return number[0] << 8 | number[1]

    def renumber(self, number):
        """Gives the device the number 0 to 65535 (SetMacFPC); address becomes it.

        A device that takes its new number answers under it, which the
        library reports as 15 for a request sent to the old number; the new
        number is then confirmed with KX_CheckSelf before it counts.
        """
        number = _whole("number", number, 0, 0xFFFF)
        result = library().SetMacFPC(self._port, self._address, number)
        if result == 15 and self._address != ANY and number != self._address:
            if library().KX_CheckSelf(self._port, number) == 0:
                result = 0
        if result != 0:
            raise_for(result, "SetMacFPC", self._port)
        self._address = number

    def set_number_legacy(self, number):
        """Gives the device the number 1 to 32 (KX_SetNumber); address becomes it.

        Any other number raises RangeError and sends nothing.
        """
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"number is an int, not {type(number).__name__}")
        # The library cuts its argument to 16 bits: a wider number goes as 0,
        # which it refuses like every other number outside 1 to 32.
        self._call("KX_SetNumber", number if 0 <= number <= 0xFFFF else 0)
        self._address = number

    # ---- records and clearing ----------------------------------------------

    def records(self):
        """The device's data records (ReadDataFPC), each 4 bytes, in the device's order."""
        text = _buffer(_RECORDS_CAPACITY)
        self._call("ReadDataFPC", 0, text)
        count = text[0]
        return [_hex_bytes(text[1 + 8 * i:9 + 8 * i], 4) for i in range(count)]

    def clear(self):
        """The device clears its data (ClearDataFPC). Needs an address, not ANY."""
        self._strict("clear()")
        self._call("ClearDataFPC", _buffer(1))

    def clear_legacy(self):
        """The device clears its data (KX_ClearData, the older command). Needs an address."""
        self._strict("clear_legacy()")
        self._call("KX_ClearData")
