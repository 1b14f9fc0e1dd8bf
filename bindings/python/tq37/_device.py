"""tq37.Device: one library call per property read or write, on a port of the host's or its own."""

from __future__ import annotations

import _thread
import ctypes
import os

from ._errors import failure
from ._library import library

TYPE_CHECKING = False  # typing's own costs an import; checkers read the name alike
if TYPE_CHECKING:
    import datetime
    from typing import Union

    from ._values import Network

    # A path (or a device URL) as text, bytes or a path object.
    PathText = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

ANY = 0xFFFF  # the request address that reaches any device on the line

_RECORDS_CAPACITY = 1 + 8 * 127  # a count byte and at most 127 records of 8 characters
_DEVICE_MAX = 1023  # TQ37_DEVICE_MAX: bytes of a device's text


def _buffer(size: int, content: bytes = b"") -> ctypes.Array[ctypes.c_ubyte]:
    """A fresh buffer of the library's own: nothing the caller owns reaches it."""
    return (ctypes.c_ubyte * size)(*content)


def _whole(name: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} is {low} to {high}, not {value}")
    return value


def _hex_bytes(buffer: ctypes.Array[ctypes.c_ubyte], count: int, start: int = 0) -> bytes:
    """The count bytes whose upper-case hexadecimal text stands at start in the buffer."""
    return bytes.fromhex(bytes(buffer[start:start + 2 * count]).decode("ascii"))


_KEEP_MAX = 3600  # the most seconds a server's connection is kept idle


def keep_seconds(seconds: object) -> int:
    """How long a server's connection is kept idle, whole seconds 0 to 3600 (0: one per call)."""
    if isinstance(seconds, bool) or not isinstance(seconds, int):
        raise TypeError(f"keep is a whole number of seconds, not {type(seconds).__name__}")
    if not 0 <= seconds <= _KEEP_MAX:
        raise ValueError(f"keep is 0 to {_KEEP_MAX} seconds, not {seconds}")
    return seconds


def timeout_milliseconds(seconds: object) -> int:
    """A time-out in seconds as the library's whole milliseconds, 1 to 60000."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"a time-out is a number of seconds, not {type(seconds).__name__}")
    # NaN and the infinities compare false here, and are refused below.
    milliseconds = round(seconds * 1000) if -1e9 < seconds < 1e9 else 0
    if not 1 <= milliseconds <= 60000:
        raise ValueError(f"a time-out is 0.001 to 60 seconds, not {seconds!r}")
    return milliseconds


# ---- Ports -------------------------------------------------------------------
# A Device by path or URL gets a COM number of this package's own, named with
# TQ37_SetPortDevice: counted down from 255, never one the host numbered (a
# Device(n), set_port_device, set_port_timeout or set_port_keep of this
# package, or a TQ37_COM<n> in the environment). Devices with the same device
# text, time-out and keep share one number, so that the library orders their
# calls as one port's on every system, on one kept connection.

# A port's settings as a Device gives them: its text, its time-out in
# milliseconds (0: the default) and its keep in seconds (None: the URL's).
_Key = tuple[bytes, int, "int | None"]

_lock = _thread.allocate_lock()
_shared: dict[_Key, list[int]] = {}  # the settings -> [port, devices]
_held: set[int] = set()  # the numbers given to devices by path
_numbered: set[int] = set()  # the numbers the host used itself
# Leases of Devices dropped without close(), given back at the next change
# under the lock: the garbage collector may drop one while this very thread
# holds the lock.
_dropped: list[_Key] = []


def claim_numbered(port: object) -> int:
    """Notes that the host uses COM<port> itself; refused when it is one of the package's."""
    port = _whole("port", port, 0, 255)
    with _lock:
        if port in _held:
            raise ValueError(
                f"COM{port} is one this package gave to a Device by path; number the host's"
                " own ports from 1 up (the package counts down from 255)")
        _numbered.add(port)
    return port


def _url_keep(text: bytes) -> int:
    """The ?keep= of a server's URL, 0 without one (the library checks its form)."""
    _, query, seconds = text.partition(b"?keep=")
    return int(seconds) if query and seconds.isdigit() and len(seconds) <= 5 else 0


def _take_port(text: bytes, milliseconds: int, keep: int | None) -> int:
    key = (text, milliseconds, keep)
    with _lock:
        _give_back_dropped()
        entry = _shared.get(key)
        if entry is not None:
            entry[1] += 1
            return entry[0]
        native = library()
        for port in range(255, -1, -1):
            if port in _held or port in _numbered or f"TQ37_COM{port}" in os.environ:
                continue
            if native.TQ37_SetPortDevice(port, text) != 0:
                raise ValueError(f"a device's text is at most {_DEVICE_MAX} bytes")
            native.TQ37_SetPortTimeout(port, milliseconds)
            # Always said: once a port's keep is set, its URL's no longer counts,
            # and the number may have been another Device's.
            native.TQ37_SetPortKeep(port, _url_keep(text) if keep is None else keep)
            _held.add(port)
            _shared[key] = [port, 1]
            return port
    raise RuntimeError("every COM number of the process is in use: close Devices no longer used")


def _give_back(key: _Key) -> None:
    with _lock:
        _give_back_dropped()
        _release(key)


def _give_back_dropped() -> None:
    while _dropped:
        _release(_dropped.pop())


def _release(key: _Key) -> None:
    """One device fewer holds the number of key (with the lock held)."""
    entry = _shared.get(key)
    if entry is None:
        return
    entry[1] -= 1
    if entry[1] == 0:
        del _shared[key]
        native = library()
        native.TQ37_SetPortDevice(entry[0], None)
        native.TQ37_SetPortTimeout(entry[0], 0)
        native.TQ37_SetPortKeep(entry[0], 0)  # a kept connection lets the server go
        _held.discard(entry[0])


def device_text(device: PathText) -> bytes:
    """The device's text as the library takes it; a host name in a URL resolved to its address."""
    text = os.fsencode(device)
    if b"\0" in text:
        raise ValueError("a device's text holds no zero byte")
    if not text:
        raise ValueError("a device's text is not empty (give a path, a URL or a COM number)")
    for scheme in (b"tcp://", b"rfc2217://"):
        if text.startswith(scheme):
            text = scheme + _numeric_host(text[len(scheme):].decode("utf-8"))
    if len(text) > _DEVICE_MAX:
        raise ValueError(f"a device's text is at most {_DEVICE_MAX} bytes, not {len(text)}")
    return text


def _numeric_host(rest: str) -> bytes:
    """host:port with the host as a numeric address (the library resolves no names); a query
    after it (?keep=SECONDS) goes on as it is."""
    rest, mark, query = rest.partition("?")
    query = mark + query
    host, colon, service = rest.rpartition(":")
    if not colon or not host or not service.isdigit() or not 1 <= int(service) <= 65535:
        raise ValueError(f"a device URL is scheme://host:port, with a port 1 to 65535,"
                         f" not ...//{rest}")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    import socket
    try:
        found = socket.getaddrinfo(host, int(service), type=socket.SOCK_STREAM)
    except socket.gaierror as error:
        raise ValueError(f"the host {host!r} of the device URL cannot be resolved: "
                         f"{error.strerror}") from None
    # IPv4 first, as the device servers on these lines mostly are
    found.sort(key=lambda entry: entry[0] != socket.AF_INET)
    family, address = found[0][0], found[0][4][0]
    if family == socket.AF_INET6:
        return f"[{address}]:{service}{query}".encode()
    return f"{address}:{service}{query}".encode()


class _PortLease:
    """A port number of the package's own, held while a Device by path is open."""

    __slots__ = ("text", "milliseconds", "keep", "port")

    def __init__(self, text: bytes, milliseconds: int, keep: int | None, port: int) -> None:
        self.text = text
        self.milliseconds = milliseconds
        self.keep = keep
        self.port: int | None = port

    def release(self) -> None:
        port, self.port = self.port, None
        if port is not None:
            _give_back((self.text, self.milliseconds, self.keep))

    def __del__(self) -> None:  # a Device dropped without close()
        if self.port is not None:
            self.port = None
            _dropped.append((self.text, self.milliseconds, self.keep))  # no lock: see _dropped


class _ByteSetting:
    """A one-byte setting of a Device, 0 to 255: one library call per read or write."""

    def __init__(self, name: str, set_function: str, read_function: str, what: str) -> None:
        self.name = name
        self.set_function = set_function
        self.read_function = read_function
        self.__doc__ = f"{what}, 0 to 255 ({set_function}, {read_function})"

    def __get__(self, device: Device, owner: object = None) -> int:
        if device is None:  # looked up on the class (help(), the docs): the setting itself
            return self
        value = _buffer(1)
        device._call(self.read_function, value)
        return value[0]

    def __set__(self, device: Device, value: int) -> None:
        device._call(self.set_function, _whole(self.name, value, 0, 255))


class _FormerName:
    """A setting's former name: the setting itself, with a DeprecationWarning at each use."""

    def __init__(self, old: str, new: str) -> None:
        self.old = old
        self.new = new
        self.__doc__ = f"Deprecated: the former name of {new}."

    def __get__(self, device: Device, owner: object = None) -> int:
        if device is None:
            return self
        self._warn()
        value: int = getattr(device, self.new)
        return value

    def __set__(self, device: Device, value: int) -> None:
        self._warn()
        setattr(device, self.new, value)

    def _warn(self) -> None:
        import warnings
        # stacklevel 3: the line that used the name, past __get__ or __set__
        warnings.warn(f"tq37.Device.{self.old} is now tq37.Device.{self.new}",
                      DeprecationWarning, stacklevel=3)


class Device:
    """One device on one serial line.

    Device("/dev/ttyUSB0", 5) is device 5 on that line, Device("COM7", 5) on
    Windows, Device("rfc2217://host:4001", 5) behind a device server; the
    package gives the path or URL a COM number of its own. Device(3, 5) is
    device 5 on COM3 as the host numbered it (on Linux the device in
    TQ37_COM3). address is the device's address, ANY (0xFFFF) for whichever
    device answers. timeout= is the time-out of this device's calls in
    seconds (0.001 to 60), for a device by path or URL; None: TQ37_TIMEOUT_MS
    or 1 s. keep= keeps a device server's connection open between calls, up
    to that many idle seconds (1 to 3600; 0 one connection per call; None:
    as the URL's ?keep= says), for a device by URL: the server's port is
    busy for every other client meanwhile.

    Each property read or write, and each method, is one transaction: the
    port is opened, one request sent, one reply checked, the port closed.
    Failures raise tq37.Error or a subclass. A device by path holds its COM
    number until close() or the end of a with block.
    """

    def __init__(self, port: int | PathText, address: int = ANY, *,
                 timeout: float | None = None, keep: int | None = None) -> None:
        self._lease: _PortLease | None = None
        self._port: int
        self._device: str | None
        self.address = address
        if isinstance(port, int) and not isinstance(port, bool):
            if timeout is not None:
                raise ValueError(
                    "a numbered port's time-out is the port's, for every device on it: give the"
                    " device by path (Device(path, address, timeout=...)), or set the port's with"
                    " tq37.set_port_timeout(port, seconds)")
            if keep is not None:
                raise ValueError(
                    "a numbered port's keep is the port's, for every device on it: give the"
                    " device by URL (Device(url, address, keep=...)), or set the port's with"
                    " tq37.set_port_keep(port, seconds)")
            self._port = claim_numbered(port)
            self._device = None
        elif isinstance(port, (str, bytes)) or hasattr(port, "__fspath__"):
            milliseconds = 0 if timeout is None else timeout_milliseconds(timeout)
            seconds = None if keep is None else keep_seconds(keep)
            text = device_text(port)
            self._hold(text, milliseconds, seconds)
            self._device = text.decode("utf-8", "surrogateescape")
        else:
            raise TypeError(f"a device is a COM number, a path or a URL, not"
                            f" {type(port).__name__}")

    @property
    def port(self) -> int:
        """The COM number the device's calls use (the package's own for a device by path)."""
        return self._port

    @property
    def device(self) -> str | None:
        """The device's path or URL as the library takes it; None for a numbered port."""
        return self._device

    @property
    def address(self) -> int:
        return self._address

    @address.setter
    def address(self, value: int) -> None:
        self._address = _whole("address", value, 0, 0xFFFF)

    @property
    def timeout(self) -> float | None:
        """This device's time-out in seconds; None: TQ37_TIMEOUT_MS or 1 s.

        Set it on a device by path or URL (0.001 to 60 seconds, or None).
        """
        if self._lease is None or not self._lease.milliseconds:
            return None
        return self._lease.milliseconds / 1000

    @timeout.setter
    def timeout(self, seconds: float | None) -> None:
        if self._lease is None:
            raise ValueError("a numbered port's time-out is the port's: tq37.set_port_timeout")
        self._require_open()
        milliseconds = 0 if seconds is None else timeout_milliseconds(seconds)
        self._hold(self._lease.text, milliseconds, self._lease.keep)

    @property
    def keep(self) -> int | None:
        """How long a device server's connection stays open between calls, in idle seconds.

        0: one connection per call; None: as the device URL's ?keep= says (by
        default one per call). A serial line is opened per call whatever it is.
        """
        return None if self._lease is None else self._lease.keep

    @keep.setter
    def keep(self, seconds: int | None) -> None:
        if self._lease is None:
            raise ValueError("a numbered port's keep is the port's: tq37.set_port_keep")
        self._require_open()
        self._hold(self._lease.text, self._lease.milliseconds,
                   None if seconds is None else keep_seconds(seconds))

    def _hold(self, text: bytes, milliseconds: int, keep: int | None) -> None:
        """Takes the number of these settings, then gives back the one held before."""
        port = _take_port(text, milliseconds, keep)
        if self._lease is not None:
            self._lease.release()
        self._lease = _PortLease(text, milliseconds, keep, port)
        self._port = port

    @property
    def closed(self) -> bool:
        return self._lease is not None and self._lease.port is None

    def close(self) -> None:
        """Gives a device by path's COM number back; later calls raise ValueError."""
        if self._lease is not None:
            self._lease.release()

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        address = "ANY" if self._address == ANY else str(self._address)
        where = repr(self._device) if self._device is not None else str(self._port)
        timeout = f", timeout={self.timeout}" if self.timeout is not None else ""
        keep = f", keep={self.keep}" if self.keep is not None else ""
        return f"tq37.Device({where}, {address}{timeout}{keep})"

    def _require_open(self) -> None:
        if self._lease is not None and self._lease.port is None:
            raise ValueError(f"the device {self._device!r} is closed")

    def _call(self, function: str, *arguments: object) -> None:
        self._require_open()
        result = getattr(library(), function)(self._port, self._address, *arguments)
        if result != 0:
            raise failure(result, function, self._port, self._address)

    def _strict(self, what: str) -> None:
        # These commands want the reply from the very address asked; a device
        # answers from its own, so sent to ANY they would fail after acting.
        if self._address == ANY:
            raise ValueError(
                f"{what} checks the reply address strictly: give the device's own address,"
                " not ANY (Device(port).number reads it when one device is on the line)")

    # ---- checks and the record value -------------------------------------

    def check(self) -> None:
        """The device confirms its address (KX_CheckSelf). Needs an address, not ANY."""
        self._strict("check()")
        self._call("KX_CheckSelf")

    def online(self) -> bool:
        """True when a device answers (OnlineCheckFPC), False when none does.

        A reply from any address counts. PortError and ReplyError still raise.
        """
        self._require_open()
        result = library().OnlineCheckFPC(self._port, self._address)
        if result == 8:
            return False
        if result != 0:
            raise failure(result, "OnlineCheckFPC", self._port, self._address)
        return True

    @property
    def record(self) -> int:
        """The device's 16-bit record value (KX_GetRecord). Needs an address, not ANY.

        The device answers it with the reply it gives for relay_on_time: a status
        byte and the relay time, read here as one 16-bit number.
        """
        self._strict("record")
        self._require_open()
        value: int = library().KX_GetRecord(self._port, self._address)
        if value < 0:
            raise failure(value, "KX_GetRecord", self._port, self._address)
        return value

    # ---- one-byte settings -------------------------------------------------

    channel = _ByteSetting("channel", "SetChlFPC", "ReadChlFPC", "The channel")
    res = _ByteSetting("res", "SetResFPC", "ReadResFPC", "The Res setting")
    buzzer = _ByteSetting("buzzer", "SetBuzzerFPC", "ReadBuzzerFPC", "The buzzer")
    relay_on_time = _ByteSetting("relay_on_time", "SetRelayOnTimeFPC", "ReadRelayOnTimeFPC",
                                 "The relay on-time")
    mode_rst = _ByteSetting("mode_rst", "SetModeRstFPC", "ReadModeRstFPC", "The ModeRst setting")
    relay_time = _FormerName("relay_time", "relay_on_time")

    # ---- hexadecimal-text values -------------------------------------------

    @property
    def clock(self) -> datetime.datetime:
        """The device clock as a naive datetime.datetime in the device's own time.

        On the line it is six BCD bytes YY MM DD hh mm ss, the year 2000 + YY.
        The device keeps no time zone; it is taken to keep this computer's
        local time (as `tq37 clock now` sets it): an aware datetime written is
        converted to local time first. A written value's microseconds are
        dropped.
        """
        from ._values import clock_from_bytes
        text = _buffer(12)
        self._call("ReadTimeFPC", text)
        return clock_from_bytes(_hex_bytes(text, 6))

    @clock.setter
    def clock(self, value: datetime.datetime) -> None:
        from ._values import clock_to_bytes
        raw = clock_to_bytes(value)
        self._call("SetTimeFPC", _buffer(12, raw.hex().encode()))

    @property
    def network(self) -> Network:
        """The network block as a tq37.Network (ip, mask, gateway, port)."""
        from ._values import Network
        text = _buffer(40)
        self._call("ReadTcpPrmFPC", text)
        return Network.from_bytes(_hex_bytes(text, 14))

    @network.setter
    def network(self, value: Network) -> None:
        from ._values import Network
        if not isinstance(value, Network):
            raise TypeError(f"network is a tq37.Network, not {type(value).__name__}")
        # 20 bytes of text, of which the line carries the first 14.
        self._call("SetTcpPrmFPC", _buffer(40, value.to_bytes().hex().upper().encode() + b"0" * 12))

    @property
    def ethernet(self) -> str:
        """The Ethernet hardware address as text, "01:23:45:67:89:AB".

        Written as that, with "-" between the pairs, or as 12 digits; a text
        of that shape whose digits are not hexadecimal raises HexError.
        """
        text = _buffer(12)
        self._call("ReadEthMacFPC", text)
        return ":".join(f"{b:02X}" for b in _hex_bytes(text, 6))

    @ethernet.setter
    def ethernet(self, value: str) -> None:
        from ._values import ethernet_digits
        self._call("SetEthMacFPC", _buffer(12, ethernet_digits(value)))

    # ---- device number -----------------------------------------------------

    @property
    def number(self) -> int:
        """The device number of whichever device answers (ReadMacFPC).

        The request goes to ANY whatever this Device's address: with more
        than one device on the line, any of them may answer.
        """
        self._require_open()
        number = _buffer(2)
        result = library().ReadMacFPC(self._port, number)
        if result != 0:
            raise failure(result, "ReadMacFPC", self._port, ANY)
        return number[0] << 8 | number[1]

    def renumber(self, number: int) -> None:
        """Gives the device the number 0 to 65535 (SetMacFPC); address becomes it.

        A device that takes its new number answers under it, which the
        library reports as 15 for a request sent to the old number; the new
        number is then confirmed with KX_CheckSelf before it counts.
        """
        number = _whole("number", number, 0, 0xFFFF)
        self._require_open()
        native = library()
        result = native.SetMacFPC(self._port, self._address, number)
        if result == 15 and self._address != ANY and number != self._address:
            error = failure(result, "SetMacFPC", self._port, self._address)
            if native.KX_CheckSelf(self._port, number) != 0:
                raise error
            result = 0
        if result != 0:
            raise failure(result, "SetMacFPC", self._port, self._address)
        self._address = number

    def set_number_legacy(self, number: int) -> None:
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

    def records(self) -> list[bytes]:
        """The device's data records (ReadDataFPC), each 4 bytes, in the device's order."""
        text = _buffer(_RECORDS_CAPACITY)
        self._call("ReadDataFPC", 0, text)
        count = text[0]
        return [_hex_bytes(text, 4, 1 + 8 * i) for i in range(count)]

    def clear(self) -> None:
        """The device clears its data (ClearDataFPC). Needs an address, not ANY."""
        self._strict("clear()")
        self._call("ClearDataFPC", _buffer(1))

    def clear_legacy(self) -> None:
        """The device clears its data (KX_ClearData, the older command). Needs an address."""
        self._strict("clear_legacy()")
        self._call("KX_ClearData")


Device.__module__ = "tq37"


def set_port_device(port: int, device: PathText | None) -> None:
    """Names the device of the host's COM<port> (TQ37_SetPortDevice); None: the environment's."""
    port = claim_numbered(port)
    text = None if device is None else device_text(device)
    if library().TQ37_SetPortDevice(port, text) != 0:
        raise ValueError(f"a device's text is at most {_DEVICE_MAX} bytes")


def set_port_timeout(port: int, seconds: float | None) -> None:
    """Sets the time-out of the host's COM<port> in seconds (TQ37_SetPortTimeout); None resets."""
    port = claim_numbered(port)
    library().TQ37_SetPortTimeout(port, 0 if seconds is None else timeout_milliseconds(seconds))


def set_port_keep(port: int, seconds: int | None) -> None:
    """Keeps the host's COM<port>'s server connection open between calls, up to seconds idle
    (TQ37_SetPortKeep, 1 to 3600); 0 or None: one connection per call."""
    port = claim_numbered(port)
    library().TQ37_SetPortKeep(port, 0 if seconds is None else keep_seconds(seconds))
