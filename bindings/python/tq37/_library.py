"""Finding and loading the tq37 library, the prototypes of its functions, the call record."""

from __future__ import annotations

import ctypes
import os
import sys

_I32 = ctypes.c_int32
_U32 = ctypes.c_uint32
_WINDOWS = sys.platform == "win32"
# The file next to the package, and the name the system's loader searches.
FILE_NAME = "TQ37.DLL" if _WINDOWS else "libtq37.so.1"


class _Buffer:
    """An argument type for a buffer of at least size bytes that the library uses.

    It takes only a ctypes array (of c_ubyte or c_char) that large: None (a
    null pointer), a shorter array, a bytes object (which a setter would
    convert in place) and anything else raise ctypes.ArgumentError before the
    library is called, where they would write past the caller's memory.
    """

    def __init__(self, size: int) -> None:
        self.size = size

    def from_param(self, value: object) -> object:
        if not isinstance(value, ctypes.Array) or value._type_ not in (ctypes.c_ubyte,
                                                                     ctypes.c_char):
            raise TypeError(f"a ctypes array of at least {self.size} bytes "
                            f"((ctypes.c_ubyte * {self.size})()), not {type(value).__name__}")
        if ctypes.sizeof(value) < self.size:
            raise ValueError(f"the buffer holds {ctypes.sizeof(value)} bytes; this function"
                             f" uses {self.size}")
        return value


class _Text:
    """A zero-terminated text the library only reads: bytes without a zero byte, or None."""

    @staticmethod
    def from_param(value: object) -> object:
        if value is not None and (not isinstance(value, bytes) or b"\0" in value):
            raise TypeError("a text is bytes without a zero byte")
        return value


class _DesInput:
    """DesCode's input: 16 characters, as bytes (DesCode reads 16 and no more)."""

    @staticmethod
    def from_param(value: object) -> object:
        if not isinstance(value, bytes) or len(value) < 16:
            raise TypeError("DesCode reads 16 characters: give bytes of at least that length")
        return value


class CallRecordStructure(ctypes.Structure):
    """TQ37_CALL_RECORD of tq37.h, field for field (its layout is the library's interface)."""

    _fields_ = [
        ("size", _U32),
        ("result", _I32),
        ("port", _I32),
        ("address", _U32),
        ("command", _U32),
        ("timeout_ms", _U32),
        ("duration_us", _U32),
        ("fault", _U32),
        ("os_error", _I32),
        ("request_length", _U32),
        ("reply_length", _U32),
        ("step", ctypes.c_char * 16),
        ("os_call", ctypes.c_char * 24),
        ("error_text", ctypes.c_char * 128),
        ("device", ctypes.c_char * 1024),
        ("request", ctypes.c_ubyte * 40),
        ("reply", ctypes.c_ubyte * 520),
    ]


_PROTOTYPES = {
    # checks and the record value
    "KX_CheckSelf": (_I32, [_I32, _I32]),
    "OnlineCheckFPC": (_I32, [_I32, _I32]),
    "KX_GetRecord": (_I32, [_I32, _I32]),
    # one-byte settings
    "SetChlFPC": (_I32, [_I32, _I32, _I32]),
    "ReadChlFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    "SetResFPC": (_I32, [_I32, _I32, _I32]),
    "ReadResFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    "SetBuzzerFPC": (_I32, [_I32, _I32, _I32]),
    "ReadBuzzerFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    "SetRelayOnTimeFPC": (_I32, [_I32, _I32, _I32]),
    "ReadRelayOnTimeFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    "SetModeRstFPC": (_I32, [_I32, _I32, _I32]),
    "ReadModeRstFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    # device number
    "SetMacFPC": (_I32, [_I32, _I32, _I32]),
    "ReadMacFPC": (_I32, [_I32, _Buffer(2)]),
    "KX_SetNumber": (_I32, [_I32, _I32, _I32]),
    # hexadecimal-text values; the setters convert their text in place
    "SetTimeFPC": (_I32, [_I32, _I32, _Buffer(12)]),
    "ReadTimeFPC": (_I32, [_I32, _I32, _Buffer(12)]),
    "SetTcpPrmFPC": (_I32, [_I32, _I32, _Buffer(40)]),
    "ReadTcpPrmFPC": (_I32, [_I32, _I32, _Buffer(40)]),
    "SetEthMacFPC": (_I32, [_I32, _I32, _Buffer(12)]),
    "ReadEthMacFPC": (_I32, [_I32, _I32, _Buffer(12)]),
    # records and clearing
    "ReadDataFPC": (_I32, [_I32, _I32, _I32, _Buffer(1017)]),
    "KX_ClearData": (_I32, [_I32, _I32]),
    "ClearDataFPC": (_I32, [_I32, _I32, _Buffer(1)]),
    # DES
    "DesCode": (_I32, [_I32, _DesInput, _Buffer(17)]),
    # host hooks
    "KX_DebugStart": (ctypes.c_uint8, [_Text]),
    "KX_DebugEnd": (_I32, []),
    "KX_SetParentHandle": (ctypes.c_void_p, [ctypes.c_void_p]),
    "KX_StopReadData": (None, []),
    # the extensions
    "TQ37_SetPortDevice": (_I32, [_I32, _Text]),
    "TQ37_SetPortTimeout": (_I32, [_I32, _I32]),
    "TQ37_SetPortKeep": (_I32, [_I32, _I32]),
    "TQ37_LastCall": (_I32, [ctypes.POINTER(CallRecordStructure)]),
    "TQ37_Version": (ctypes.c_char_p, []),
}

_loaded: ctypes.CDLL | None = None


def _open(path: str) -> ctypes.CDLL:
    # WinDLL: the 32-bit DLL's functions are stdcall (on 64-bit Windows
    # there is only the one convention, and WinDLL is the same as CDLL).
    if sys.platform == "win32":
        library: ctypes.CDLL = ctypes.WinDLL(path, use_errno=True)
    else:
        library = ctypes.CDLL(path, use_errno=True)
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise OSError(f"it has no function {name}: it is older than this package"
                          f" ({_package_version()})") from None
        function.restype = result
        function.argtypes = arguments
    return library


def _package_version() -> str:
    from . import __version__
    return __version__


def _candidates() -> list[tuple[str, str]]:
    """Where the library is looked for, in order: (path, why)."""
    explicit = os.environ.get("TQ37_LIBRARY")
    if explicit:
        return [(explicit, "TQ37_LIBRARY")]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), FILE_NAME)
    found = [(here, "next to the package")] if os.path.exists(here) else []
    return found + [(FILE_NAME, "the system's library search")]


def library() -> ctypes.CDLL:
    """The loaded tq37 library: a ctypes library with the prototype of every function set.

    Loaded on first use from TQ37_LIBRARY (a path), else from the package's
    own folder, else by the system's search for libtq37.so.1 (TQ37.DLL on
    Windows). A library named by TQ37_LIBRARY that does not load is an error:
    nothing else is tried then. The raw functions check their buffers'
    types and sizes (a ctypes array as large as tq37.h says) but nothing
    else: a port or address they are given is used as the library uses it.
    """
    global _loaded
    if _loaded is None:
        tried = []
        for path, why in _candidates():
            try:
                opened = _open(path)
            except OSError as error:
                tried.append(f"{path} ({why}): {error}")
                continue
            setattr(opened, "tq37_path", path)  # which file it was, for messages and tests
            _loaded = opened
            break
        else:
            raise OSError(
                "the tq37 library cannot be loaded; tried " + "; ".join(tried)
                + ". Set TQ37_LIBRARY to the library's path, or install it.")
    return _loaded


def read_last_call() -> CallRecordStructure | None:
    """This thread's TQ37_CALL_RECORD of its last command call, or None before any."""
    record = CallRecordStructure()
    record.size = ctypes.sizeof(record)
    if library().TQ37_LastCall(ctypes.byref(record)) != 0:
        return None
    return record
