"""The exceptions, one class per kind of failure, and the record of a call they carry.

The message of a failed call is made from the library's own record of it
(TQ37_LastCall): the device as it was opened, the step that failed, the
system's reason, the time-out that applied.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False  # typing's own costs an import; checkers read the name alike
if TYPE_CHECKING:
    from ._library import CallRecordStructure

NAMES = {
    1: "RC_PORT",
    5: "RC_HEX",
    7: "RC_HEADER",
    8: "RC_EXCHANGE",
    12: "RC_RANGE",
    15: "RC_REPLY",
}

# TQ37_CALL_RECORD.fault, as tq37.h numbers them
FAULTS = ("none", "argument", "setting", "system", "busy", "no reply", "short header",
          "bad header", "too long", "short body", "check bytes", "address", "refused", "form")
_PORT_FAULTS = {2, 3, 4}
_NO_REPLY_FAULTS = {5, 6, 7, 8, 9}
_REPLY_FAULTS = {10, 11, 12, 13}

_WINDOWS = sys.platform == "win32"
# On Windows the record holds GetLastError(): the errno of the few a port gives.
_WINDOWS_ERRNO = {2: 2, 3: 2, 5: 13, 32: 16, 87: 22}  # not found, access denied, in use, parameter


def _errno_of(os_error: int) -> int | None:
    if not os_error:
        return None
    return _WINDOWS_ERRNO.get(os_error) if _WINDOWS else os_error


_CHECK_LINE = "is the device powered, the address right, the cable connected?"


class CallRecord:
    """What the library recorded of one command call (TQ37_LastCall).

    result: what the function returned; port, address, command: the
    request; timeout: the time-out that applied, in seconds (None when none
    could be read); duration: the call's time in seconds; fault: what went
    wrong ("none", "setting", "system", "busy", "no reply", "short header",
    "bad header", "too long", "short body", "check bytes", "address",
    "refused", "form" or "argument"); os_error: the system's error number,
    0 when the failure was not the system's; step: the step that failed
    ("open", "read header", ..., "" when none did); os_call: the system call
    that failed; error_text: why, in English; device: the device as opened;
    request, reply: the bytes sent and those that arrived.
    """

    __slots__ = ("result", "port", "address", "command", "timeout", "duration", "fault",
                 "os_error", "step", "os_call", "error_text", "device", "request", "reply")

    def __init__(self, raw: CallRecordStructure) -> None:
        self.result: int = raw.result
        self.port: int = raw.port
        self.address: int = raw.address
        self.command: int = raw.command
        self.timeout: float | None = raw.timeout_ms / 1000 if raw.timeout_ms else None
        self.duration: float = raw.duration_us / 1e6
        self.fault: str = FAULTS[raw.fault] if raw.fault < len(FAULTS) else str(raw.fault)
        self.os_error: int = raw.os_error
        self.step: str = raw.step.decode("utf-8", "replace")
        self.os_call: str = raw.os_call.decode("utf-8", "replace")
        self.error_text: str = raw.error_text.decode("utf-8", "replace")
        self.device: str = raw.device.decode("utf-8", "surrogateescape")
        self.request: bytes = bytes(raw.request[:min(raw.request_length, 40)])
        self.reply: bytes = bytes(raw.reply[:min(raw.reply_length, 520)])

    def __repr__(self) -> str:
        return ("tq37.CallRecord(" + ", ".join(f"{name}={getattr(self, name)!r}"
                                              for name in self.__slots__) + ")")


class Error(Exception):
    """A call of the tq37 library failed.

    code: the result (1, 5, 7, 8, 12, 15; -1 for KX_GetRecord); name: its RC_
    name (None for -1); function: the library function called; call: the
    library's CallRecord of it (None where the library kept none).
    """

    def __init__(self, code: int, function: str, message: str,
                 call: CallRecord | None = None) -> None:
        self.code = code
        self.name = NAMES.get(code)
        self.function = function
        self.call = call
        label = f"{self.name} ({code})" if self.name else f"result {code}"
        self.message = f"{function}: {label}: {message}"
        super().__init__(self.message)

    def __str__(self) -> str:
        return self.message


class PortError(Error, OSError):
    """1: the serial port cannot be opened or configured.

    Also an OSError: errno is the system's error number (None when the cause
    was not the system's: a setting that names no device, a malformed
    time-out, another program holding the line), strerror its text and
    filename the device.
    """

    def __init__(self, code: int, function: str, message: str,
                 call: CallRecord | None = None) -> None:
        super().__init__(code, function, message, call)
        if call is not None:
            # None where the cause was not the system's, as OSError has it
            # (older stubs of OSError say int and str).
            self.errno = _errno_of(call.os_error)  # type: ignore[assignment]
            self.strerror = call.error_text or None  # type: ignore[assignment]
            self.filename = call.device or None
            if _WINDOWS and call.os_error:
                self.winerror = call.os_error


class HexError(Error):
    """5: a text handed to the library is not hexadecimal; nothing was sent."""


class NoReplyError(Error):
    """7, or 8 of the collapsed style: no valid reply came."""


class RangeError(Error):
    """12: the legacy device number is not 1 to 32; nothing was sent."""


class ReplyError(Error):
    """15: a reply came, but not the one expected (or a refusal, or damaged check bytes)."""


class DesKeyError(Error):
    """DesCode refused to work: the key setting TQ37_DES_KEY is malformed."""


for _public in (CallRecord, Error, PortError, HexError, NoReplyError, RangeError, ReplyError,
                DesKeyError):
    _public.__module__ = "tq37"  # as the package names them: tq37.PortError

_CLASSES = {1: PortError, 5: HexError, 7: NoReplyError, 8: NoReplyError, 12: RangeError,
            15: ReplyError}


def _timeout_text(call: CallRecord | None) -> str:
    if call is None or call.timeout is None:
        return "the time-out"
    milliseconds = round(call.timeout * 1000)
    if milliseconds % 1000 == 0:
        return f"{milliseconds // 1000} s"
    return f"{milliseconds} ms"


def _access_advice(path: str) -> str:
    """What to do about a device the caller may not open: join its group, where that helps."""
    try:
        import grp
        import os
        status = os.stat(path)
        group = grp.getgrgid(status.st_gid).gr_name
    except (ImportError, OSError, KeyError):
        group = None
    if group is not None and status.st_gid != 0 and status.st_mode & 0o060 == 0o060:
        return f"join its group {group} (then log in again), or ask who owns it to let you."
    return "ask who owns it to let you (ls -l shows its owner and group)."


def _port_message(call: CallRecord | None, port: int) -> str:
    if call is None:
        return (f"COM{port & 0xFF} cannot be opened or configured: does it exist, is another"
                " program using it, may you open it?")
    device = call.device or f"COM{port & 0xFF}"
    if call.fault == "setting":
        # The library's sentence names the setting: "TQ37_COM5: set but empty".
        return (f"COM{port & 0xFF}: {call.error_text}; nothing was opened: correct or unset"
                " the setting.")
    if call.fault == "busy":
        return (f"{device} is held by another program ({call.step}: {call.error_text}):"
                " close it there, then try again.")
    reason = f"{call.step}: " if call.step else ""
    reason += f"{call.os_call}: " if call.os_call and call.os_call != call.step else ""
    reason += call.error_text
    import errno
    number = _errno_of(call.os_error)
    if number == errno.ENOENT:
        advice = "no such device: is it plugged in, is the path right?"
    elif _WINDOWS and number == errno.EACCES:
        advice = "access denied: is another program using it?"
    elif number in (errno.EACCES, errno.EPERM):
        advice = "permission denied: may you open it? " + _access_advice(call.device)
    elif number in (errno.ENOTTY, errno.EINVAL) and call.step == "line settings":
        advice = "it is no serial port (not a tty)."
    else:
        advice = "does it exist, is another program using it, may you open it?"
    return f"{device} cannot be used ({reason}): {advice}"


def _no_reply_message(code: int, call: CallRecord | None, address: int) -> str:
    within = _timeout_text(call)
    where = f" on {call.device}" if call is not None and call.device else ""
    who = "any device" if address == 0xFFFF else f"address {address}"
    fault = call.fault if call is not None else ""
    if fault == "short header" or fault == "bad header" or fault == "too long":
        what = f"a reply from {who}{where} that does not begin like one ({fault})"
    elif fault == "short body":
        what = f"a reply from {who}{where} cut short: its body did not arrive within {within}"
    elif fault == "check bytes":
        what = f"a reply from {who}{where} damaged on the line (check bytes)"
    elif code == 8 and fault != "no reply":
        what = f"no valid reply from {who}{where} within {within} (none, or a damaged one)"
    else:
        what = f"no reply from {who}{where} within {within}"
    return f"{what}: {_CHECK_LINE}"


def _reply_message(call: CallRecord | None, function: str) -> str:
    fault = call.fault if call is not None else ""
    if fault == "refused":
        return ("the device refused the request (status byte 0): is the value one the device"
                " takes?")
    if fault == "address":
        return ("the reply came from another address: is the address right, is another device"
                " answering for it?")
    if fault == "check bytes":
        return ("the reply was damaged on the line (check bytes): is anything else talking on"
                " the line, is the cable sound?")
    if fault == "form":
        return "the reply is not in the form this command expects: is the device one of ours?"
    if function.startswith("Set") or function == "ClearDataFPC":
        return ("the device answered but did not accept: it refused the request, or the reply"
                " came from another address: is the value one the device takes?")
    return "a reply came but not the expected one: is the address right?"


def failure(code: int, function: str, port: int, address: int) -> Error:
    """The exception for a failed call, code as the library returned it.

    Called right after the call, on the same thread, so that the library's
    record is that call's.
    """
    call = None
    if function != "DesCode":
        from ._library import read_last_call
        raw = read_last_call()
        if raw is not None and raw.result == code and raw.port == port:
            call = CallRecord(raw)
    cls = _CLASSES.get(code, Error)
    if code == -1 and call is not None:
        # KX_GetRecord's -1 stands for every failure; the record says which.
        fault = FAULTS.index(call.fault) if call.fault in FAULTS else -1
        if fault in _PORT_FAULTS:
            cls = PortError
        elif fault in _NO_REPLY_FAULTS:
            cls = NoReplyError
        elif fault in _REPLY_FAULTS:
            cls = ReplyError
    if cls is PortError:
        message = _port_message(call, port)
    elif cls is NoReplyError:
        message = _no_reply_message(code, call, address)
    elif cls is ReplyError:
        message = _reply_message(call, function)
    elif code == 5:
        message = "the value is not hexadecimal (0-9 and A-F, two per byte); nothing was sent."
    elif code == 12:
        message = "the legacy device number must be 1 to 32; nothing was sent."
    elif code == -1:
        message = ("the record value could not be read: the port cannot be opened, no reply"
                   " came, or the reply was damaged or from another address: " + _CHECK_LINE)
    else:
        message = "an unknown result of the library."
    return cls(code, function, message, call)
