"""The exceptions, one class per result code, with a message that says what to check."""

import os
import sys

_NAMES = {
    1: "RC_PORT",
    5: "RC_HEX",
    7: "RC_HEADER",
    8: "RC_EXCHANGE",
    12: "RC_RANGE",
    15: "RC_REPLY",
}

# The functions that report in the pass-through style (7 for no reply, 15 for
# damaged check bytes as well as for a wrong reply); the other device
# commands but KX_GetRecord collapse a failed exchange into 8.
_PASS_THROUGH = {
    "KX_CheckSelf", "KX_SetNumber", "ReadTimeFPC", "ReadTcpPrmFPC", "ReadEthMacFPC",
    "ReadDataFPC", "KX_ClearData",
}

_CHECK_LINE = "is the device powered, the address right, the cable connected?"


class Error(Exception):
    """A call of the tq37 library failed.

    code: the result (1, 5, 7, 8, 12, 15; -1 for KX_GetRecord);
    name: its RC_ name (None for -1); function: the library function called.
    """

    def __init__(self, code, function, message):
        self.code = code
        self.name = _NAMES.get(code)
        self.function = function
        label = f"{self.name} ({code})" if self.name else f"result {code}"
        super().__init__(f"{function}: {label}: {message}")


class PortError(Error):
    """1: the serial port cannot be opened or configured."""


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


_CLASSES = {1: PortError, 5: HexError, 7: NoReplyError, 8: NoReplyError, 12: RangeError,
            15: ReplyError}


def _port_text(port):
    if sys.platform == "win32":
        return f"COM{port}"
    path = os.environ.get(f"TQ37_COM{port}") or (f"/dev/ttyS{port - 1}" if port else "")
    return f"COM{port} ({path})" if path else f"COM{port} (no device: set TQ37_COM{port})"


def _message(code, function, port):
    if code == -1:
        return ("the record value could not be read: the port cannot be opened, no reply came "
                "within 1 s, or the reply was damaged or from another address: " + _CHECK_LINE)
    if code == 1:
        return (_port_text(port) + " cannot be opened or configured: does it exist, is another "
                "program using it, may you open it?")
    if code == 5:
        return "the value is not hexadecimal (0-9 and A-F, two per byte); nothing was sent."
    if code == 7:
        return "no reply within 1 s, or a reply that does not begin like one: " + _CHECK_LINE
    if code == 8:
        return "no valid reply: none within 1 s, or a damaged one: " + _CHECK_LINE
    if code == 12:
        return "the legacy device number must be 1 to 32; nothing was sent."
    if code == 15:
        if function in _PASS_THROUGH:
            text = ("a reply came but not the expected one: damaged on the line (check bytes), "
                    "from another address, or a refusal: is the address right, is anything "
                    "else talking on the line?")
        elif function.startswith("Set") or function == "ClearDataFPC":
            text = ("the device answered but did not accept: it refused the request, or the "
                    "reply came from another address: is the value one the device takes, the "
                    "address right?")
        else:
            text = ("the device answered but not as expected: the reply came from another "
                    "address or has the wrong form: is the address right?")
        return text
    return "an unknown result of the library."


def raise_for(code, function, port):
    """Raises the exception for a failed call: code as the library returned it."""
    cls = _CLASSES.get(code, Error)
    raise cls(code, function, _message(code, function, port))
