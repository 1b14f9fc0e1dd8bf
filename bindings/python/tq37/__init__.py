"""tq37: talk to tq37 devices on a serial line, through the tq37 library.

    import tq37
    with tq37.Device("/dev/ttyUSB0", 5, timeout=0.2) as device:
        device.check()
        device.channel = 7
        print(device.clock, device.network.ip, device.records())

Every property read or write and every method is one transaction of the
library; failures raise tq37.Error or one of its subclasses. The library is
found from TQ37_LIBRARY (a path), else next to this package, else as the
system's libtq37.so.1 (TQ37.DLL on Windows).

What a call does not need is imported when first used: the clock's datetime,
the network block's ipaddress.
"""

from __future__ import annotations

import _thread

from ._device import ANY, Device, set_port_device, set_port_keep, set_port_timeout
from ._errors import (CallRecord, DesKeyError, Error, HexError, NoReplyError, PortError,
                      RangeError, ReplyError)
from ._library import library

TYPE_CHECKING = False  # typing's own costs an import; checkers read the name alike
if TYPE_CHECKING:
    from ._device import PathText
    from ._values import Network

__all__ = ["ANY", "Device", "Network", "des", "trace", "library", "last_call", "version",
           "set_port_device", "set_port_timeout", "set_port_keep", "CallRecord", "Error",
           "PortError", "HexError", "NoReplyError", "RangeError", "ReplyError", "DesKeyError"]

__version__ = "1.0.0.1"


if not TYPE_CHECKING:  # checkers see Network above, and no other name comes from here
    def __getattr__(name: str) -> object:
        if name == "Network":
            from ._values import Network
            return Network
        raise AttributeError(f"module 'tq37' has no attribute {name!r}")


def version() -> str:
    """The loaded library's version (TQ37_Version), "1.0.0.1"."""
    text: bytes = library().TQ37_Version()
    return text.decode("ascii")


def last_call() -> CallRecord | None:
    """This thread's record of its last command call (TQ37_LastCall), or None before any."""
    from ._library import read_last_call
    raw = read_last_call()
    return None if raw is None else CallRecord(raw)


def des(block: bytes | bytearray | memoryview, decrypt: bool = False) -> bytes:
    """Enciphers (or deciphers) one 8-byte block with DES under the library's key.

    The key is the library's setting TQ37_DES_KEY (read when the library
    loads; without it the built-in default). A malformed setting raises
    DesKeyError.
    """
    import ctypes
    block = bytes(memoryview(block))  # bytes-like only: bytes(8) would be 8 zeros
    if len(block) != 8:
        raise ValueError(f"a DES block is 8 bytes, not {len(block)}")
    output = (ctypes.c_ubyte * 17)()
    result = library().DesCode(ord("1") if decrypt else ord("0"), block.hex().upper().encode(),
                               output)
    if result != 0:
        # The block text above is always 16 upper-case digits, which DesCode
        # accepts; its one other refusal is a TQ37_DES_KEY that was present but
        # malformed when the library loaded.
        raise DesKeyError(
            1, "DesCode",
            "the key setting TQ37_DES_KEY was not 16 hexadecimal digits when the library was"
            " loaded: correct or unset it, then start the program again.")
    return bytes.fromhex(bytes(output[:16]).decode("ascii"))


class trace:
    """Traces every transaction into the file at path while the with block runs.

        with tq37.trace("calls.log"):
            device.channel = 7

    The file is created or emptied (KX_DebugStart) when the block begins and
    closed when it ends (KX_DebugEnd); a file that cannot be created raises
    OSError. The library keeps one trace file for the process: a trace begun
    while another is on takes its place (the older file is closed then), and
    the end of the older block leaves the newer trace on.
    """

    _lock = _thread.allocate_lock()
    _current = 0  # the number of the trace that is on, 0 for none
    _started = 0

    def __init__(self, path: PathText) -> None:
        import os
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise ValueError("a path holds no zero byte")
        self.path = path
        self._raw = raw
        self._number = 0

    def __enter__(self) -> trace:
        import ctypes
        import os
        cls = type(self)
        native = library()
        with cls._lock:
            if not native.KX_DebugStart(self._raw):
                error = ctypes.get_errno()
                raise OSError(error or None, "the trace file cannot be created: does its folder"
                              " exist, may you write there, does another program hold it?",
                              os.fspath(self.path))
            cls._started += 1
            cls._current = self._number = cls._started
        return self

    def __exit__(self, *exception: object) -> None:
        cls = type(self)
        with cls._lock:
            if self._number and cls._current == self._number:
                library().KX_DebugEnd()
                cls._current = 0
            self._number = 0
