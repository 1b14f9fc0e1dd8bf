"""Finding and loading the tq37 library, and the prototypes of its 30 functions."""

import ctypes
import os
import sys

_I32 = ctypes.c_int32
# Every buffer the library writes, the setters' texts among them, is declared
# as a pointer to unsigned bytes: ctypes then takes only a ctypes array for it
# and refuses a bytes object, which the library would otherwise overwrite in
# place.
_BYTES = ctypes.POINTER(ctypes.c_ubyte)

_PROTOTYPES = {
    # checks and the record value
    "KX_CheckSelf": (_I32, [_I32, _I32]),
    "OnlineCheckFPC": (_I32, [_I32, _I32]),
    "KX_GetRecord": (_I32, [_I32, _I32]),
    # one-byte settings
    "SetChlFPC": (_I32, [_I32, _I32, _I32]),
    "ReadChlFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetResFPC": (_I32, [_I32, _I32, _I32]),
    "ReadResFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetBuzzerFPC": (_I32, [_I32, _I32, _I32]),
    "ReadBuzzerFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetRelayOnTimeFPC": (_I32, [_I32, _I32, _I32]),
    "ReadRelayOnTimeFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetModeRstFPC": (_I32, [_I32, _I32, _I32]),
    "ReadModeRstFPC": (_I32, [_I32, _I32, _BYTES]),
    # device number
    "SetMacFPC": (_I32, [_I32, _I32, _I32]),
    "ReadMacFPC": (_I32, [_I32, _BYTES]),
    "KX_SetNumber": (_I32, [_I32, _I32, _I32]),
    # hexadecimal-text values
    "SetTimeFPC": (_I32, [_I32, _I32, _BYTES]),
    "ReadTimeFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetTcpPrmFPC": (_I32, [_I32, _I32, _BYTES]),
    "ReadTcpPrmFPC": (_I32, [_I32, _I32, _BYTES]),
    "SetEthMacFPC": (_I32, [_I32, _I32, _BYTES]),
    "ReadEthMacFPC": (_I32, [_I32, _I32, _BYTES]),
    # records and clearing
    "ReadDataFPC": (_I32, [_I32, _I32, _I32, _BYTES]),
    "KX_ClearData": (_I32, [_I32, _I32]),
    "ClearDataFPC": (_I32, [_I32, _I32, _BYTES]),
    # DES
    "DesCode": (_I32, [_I32, ctypes.c_char_p, _BYTES]),
    # host hooks
    "KX_DebugStart": (ctypes.c_uint8, [ctypes.c_char_p]),
    "KX_DebugEnd": (_I32, []),
    "KX_SetParentHandle": (ctypes.c_void_p, [ctypes.c_void_p]),
    "KX_StopReadData": (None, []),
}

_WINDOWS = sys.platform == "win32"
# The file next to the package, and the name the system's loader searches.
_FILE_NAME = "TQ37.DLL" if _WINDOWS else "libtq37.so.1"

_loaded = None


def _open(path):
    # WinDLL: the 32-bit DLL's functions are stdcall (on 64-bit Windows
    # there is only the one convention, and WinDLL is the same as CDLL).
    loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL
    library = loader(path, use_errno=True)
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def _candidates():
    """Where the library is looked for, in order: (path, why)."""
    explicit = os.environ.get("TQ37_LIBRARY")
    if explicit:
        return [(explicit, "TQ37_LIBRARY")]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), _FILE_NAME)
    found = [(here, "next to the package")] if os.path.exists(here) else []
    return found + [(_FILE_NAME, "the system's library search")]


def library():
    """The loaded tq37 library (a ctypes library with every prototype set).

    Loaded on first use from TQ37_LIBRARY (a path), else from the package's
    own folder, else by the system's search for libtq37.so.1 (TQ37.DLL on
    Windows). A library named by TQ37_LIBRARY that does not load is an
    error: nothing else is tried then.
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
            opened.tq37_path = path  # which file it was, for messages and tests
            _loaded = opened
            break
        else:
            raise OSError(
                "the tq37 library cannot be loaded; tried " + "; ".join(tried)
                + ". Set TQ37_LIBRARY to the library's path, or install it."
            )
    return _loaded
