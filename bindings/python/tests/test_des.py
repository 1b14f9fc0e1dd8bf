"""tq37.des against known answers (OpenSSL's DES-ECB of the same blocks), and its key setting."""

import pytest

import tq37
from conftest import run_python

# block, ciphertext under the built-in key B4 FA C2 EB C3 DC D4 BF
DEFAULT_KEY = [
    ("0123456789ABCDEF", "C290B99D116647A7"),
    ("0000000000000000", "88C9C40929089A87"),
]


@pytest.mark.parametrize("plain, cipher", DEFAULT_KEY)
def test_known_answers_under_the_built_in_key(plain, cipher):
    assert tq37.des(bytes.fromhex(plain)) == bytes.fromhex(cipher)
    assert tq37.des(bytes.fromhex(cipher), decrypt=True) == bytes.fromhex(plain)


@pytest.mark.parametrize("block, error", [
    (b"", ValueError), (bytes(7), ValueError), (bytes(9), ValueError),
    (8, TypeError), ("0123456789ABCDEF", TypeError),
])
def test_block_that_is_not_8_bytes_is_refused(block, error):
    with pytest.raises(error):
        tq37.des(block)


def test_key_from_the_setting():
    result = run_python(
        "import tq37; print(tq37.des(bytes.fromhex('0123456789ABCDEF')).hex().upper())",
        TQ37_DES_KEY="133457799bbcdff1")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "85E813540F0AB405"


@pytest.mark.parametrize("key", ["", "133457799BBCDFF", "133457799BBCDFF12", "13345779 BBCDFF1"])
def test_malformed_key_setting_raises_des_key_error(key):
    result = run_python(
        "import tq37\n"
        "try:\n"
        "    tq37.des(bytes(8))\n"
        "except tq37.DesKeyError as e:\n"
        "    assert isinstance(e, tq37.Error) and not isinstance(e, tq37.PortError)\n"
        "    print(e.code, e.function)\n",
        TQ37_DES_KEY=key)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1 DesCode"
