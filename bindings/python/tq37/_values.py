"""The values that need more than a number: network block, clock, Ethernet address.

Imported on first use, with what they need (datetime, ipaddress), so that a
script that reads a channel pays for neither.
"""

from __future__ import annotations

import collections
import datetime
import ipaddress

TYPE_CHECKING = False  # typing's own costs an import; checkers read the name alike
if TYPE_CHECKING:
    from typing import NamedTuple, Union

    # What an address may be given as: the address, its text, its number or its 4 bytes.
    Address = Union[ipaddress.IPv4Address, str, int, bytes]

    class _NetworkFields(NamedTuple):
        ip: ipaddress.IPv4Address
        mask: ipaddress.IPv4Address
        gateway: ipaddress.IPv4Address
        port: int
else:
    _NetworkFields = collections.namedtuple("Network", "ip mask gateway port")


def _port_number(port: object) -> int:
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"port is an int, not {type(port).__name__}")
    if not 0 <= port <= 0xFFFF:
        raise ValueError(f"port is 0 to 65535, not {port}")
    return port


class Network(_NetworkFields):
    """A device's network block: IPv4 address, netmask, gateway and port.

    On the line it is 14 bytes, big-endian: 4 address, 4 netmask, 4 gateway,
    2 port. The addresses are ipaddress.IPv4Address values (given as text,
    int or 4 bytes, they are converted); port is an int 0 to 65535.
    """

    __slots__ = ()

    def __new__(cls, ip: Address, mask: Address, gateway: Address, port: int) -> Network:
        return super().__new__(cls, ipaddress.IPv4Address(ip), ipaddress.IPv4Address(mask),
                               ipaddress.IPv4Address(gateway), _port_number(port))

    @classmethod
    def from_bytes(cls, raw: bytes | bytearray | memoryview) -> Network:
        raw = bytes(memoryview(raw))  # bytes-like only: bytes(14) would be 14 zeros
        if len(raw) != 14:
            raise ValueError(f"a network block is 14 bytes, not {len(raw)}")
        return cls(raw[0:4], raw[4:8], raw[8:12], int.from_bytes(raw[12:14], "big"))

    def to_bytes(self) -> bytes:
        return (ipaddress.IPv4Address(self.ip).packed + ipaddress.IPv4Address(self.mask).packed
                + ipaddress.IPv4Address(self.gateway).packed
                + _port_number(self.port).to_bytes(2, "big"))


Network.__module__ = "tq37"


def _bcd(value: int) -> int:
    return (value // 10) << 4 | value % 10


def _from_bcd(byte: int) -> int:
    if byte >> 4 > 9 or byte & 0x0F > 9:
        raise ValueError
    return (byte >> 4) * 10 + (byte & 0x0F)


def clock_from_bytes(raw: bytes) -> datetime.datetime:
    try:
        year, month, day, hour, minute, second = (_from_bcd(b) for b in raw)
        return datetime.datetime(2000 + year, month, day, hour, minute, second)
    except ValueError:
        raise ValueError(f"the device's clock {raw.hex().upper()} is no BCD date and time") from None


def clock_to_bytes(value: object) -> bytes:
    """The six BCD bytes of a datetime; an aware one converted to this computer's local time."""
    if not isinstance(value, datetime.datetime):
        raise TypeError(f"clock is a datetime.datetime, not {type(value).__name__}")
    if value.utcoffset() is not None:
        value = value.astimezone().replace(tzinfo=None)
    if not 2000 <= value.year <= 2099:
        raise ValueError(f"the device clock holds the years 2000 to 2099, not {value.year}")
    fields = (value.year - 2000, value.month, value.day, value.hour, value.minute, value.second)
    return bytes(map(_bcd, fields))


_ALPHANUMERIC = frozenset("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")


def ethernet_digits(value: str) -> bytes:
    """The 12 characters of "01:23:45:67:89:AB", "01-23-...", or "0123456789AB".

    The shape is checked here; whether the characters are hexadecimal digits
    the library checks (HexError).
    """
    if not isinstance(value, str):
        raise TypeError(f"ethernet is a str, not {type(value).__name__}")
    if len(value) == 17 and value[2] in ":-":
        separator = value[2]
        pairs = value.split(separator)
    elif len(value) == 12:
        separator = ""
        pairs = [value[i:i + 2] for i in range(0, 12, 2)]
    else:
        pairs = []
    if (len(pairs) != 6 or any(len(p) != 2 or not _ALPHANUMERIC.issuperset(p) for p in pairs)
            or (separator and value.count(separator) != 5)):
        raise ValueError(f"an Ethernet address is like 01:23:45:67:89:AB, not {value!r}")
    return "".join(pairs).encode("ascii")
