"""tq37: talk to tq37 devices on a serial line, through the tq37 library.

    import tq37
    device = tq37.Device(3, 5)          # device 5 on COM3
    device.check()
    device.channel = 7
    print(device.clock, device.network.ip, device.records())

Every property read or write and every method is one transaction of the
library; failures raise tq37.Error or one of its subclasses. The library is
found from TQ37_LIBRARY (a path), else next to this package, else as the
system's libtq37.so.1 (TQ37.DLL on Windows).
"""

import contextlib
import ctypes
import os

from ._device import ANY, Device, Network
from ._errors import (DesKeyError, Error, HexError, NoReplyError, PortError, RangeError,
                      ReplyError)
from ._library import library

__all__ = ["ANY", "Device", "Network", "des", "trace", "library", "Error", "PortError",
           "HexError", "NoReplyError", "RangeError", "ReplyError", "DesKeyError"]

__version__ = "1.0.0.1"


def des(block, decrypt=False):
    """Enciphers (or deciphers) one 8-byte block with DES under the library's key.

    The key is the library's setting TQ37_DES_KEY (read when the library
    loads; without it the built-in default). A malformed setting raises
    DesKeyError.
    """
    block = bytes(memoryview(block))  # bytes-like only: bytes(8) would be 8 zeros
    if len(block) != 8:
        raise ValueError(f"a DES block is 8 bytes, not {len(block)}")
    text = ctypes.create_string_buffer(block.hex().upper().encode())
    output = (ctypes.c_ubyte * 17)()
    result = library().DesCode(ord("1") if decrypt else ord("0"), text, output)
    if result != 0:
        # The block text above is always 16 upper-case digits, which DesCode
        # accepts; its one other refusal is a TQ37_DES_KEY that was present but
        # malformed when the library loaded.
        raise DesKeyError(
            1, "DesCode",
            "the key setting TQ37_DES_KEY was not 16 hexadecimal digits when the library was"
            " loaded: correct or unset it, then start the program again.")
    return bytes.fromhex(bytes(output[:16]).decode("ascii"))


@contextlib.contextmanager
def trace(path):
    """Traces every transaction into the file at path while the block runs.

    The file is created or emptied (KX_DebugStart); tracing stops and the
    file is closed at the end (KX_DebugEnd). A file that cannot be created
    raises OSError.
    """
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("a path holds no zero byte")
    native = library()
    if not native.KX_DebugStart(ctypes.create_string_buffer(raw)):
        error = ctypes.get_errno()
        raise OSError(error or None, "the trace file cannot be created: does its folder exist,"
                      " may you write there, does another program hold it?", os.fspath(path))
    try:
        yield
    finally:
        native.KX_DebugEnd()
