"""docs/python.md against the package: every signature it shows is one the package has.

A code span such as `tq37.Device(port, address=tq37.ANY, *, timeout=None)`,
`renumber(number)` or `online() -> bool` is read as a signature when every
argument in it is a name (a call with values, `Device(3, 5)`, is an example and
is left alone). Its names must be the package's parameters, in order, with the
defaults shown and the return type shown; the parameters it leaves out must
have defaults. A span `record -> int` names a property and its type.
"""

import ast
import inspect
import os
import re

import pytest

import tq37
from conftest import PACKAGE_ROOT

DOCS = os.path.join(PACKAGE_ROOT, "..", "..", "docs", "python.md")

SIGNATURE = re.compile(r"(?:with )?(?P<name>[A-Za-z_][\w.]*)\((?P<parameters>[^()]*)\)"
                       r"(?: -> (?P<returns>.+?))?:?")
PROPERTY = re.compile(r"(?P<name>[a-z_]+) -> (?P<returns>.+)")
PARAMETER = re.compile(r"\*|(?P<name>[a-z_]\w*)(?:=(?P<default>.+))?")


def code_spans():
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)  # examples, not signatures
    return re.findall(r"`([^`\n]+)`", text)


def owner_of(name):
    """Where a name in the docs is looked up: tq37.X and X of the package in tq37, device.X and
    the members in tq37.Device; None for a name that is not the package's (value.astimezone)."""
    first, _, rest = name.partition(".")
    if first == "tq37":
        return tq37, rest
    if first == "device":
        return tq37.Device, rest
    if hasattr(tq37, first):
        return tq37, name
    if hasattr(tq37.Device, first):
        return tq37.Device, name
    return None


def resolve(name):
    target, path = owner_of(name)
    for part in path.split("."):
        # A class's own members as they are defined (a property, not its value).
        target = inspect.getattr_static(target, part) if inspect.isclass(target) else getattr(
            target, part)
        if isinstance(target, (staticmethod, classmethod)):
            target = target.__func__
    return target


def documented_signatures():
    found = []
    for span in dict.fromkeys(code_spans()):  # each once, in order
        match = SIGNATURE.fullmatch(span)
        if match is None:
            continue
        arguments = [a.strip() for a in match["parameters"].split(",") if a.strip()]
        parameters = [PARAMETER.fullmatch(a) for a in arguments]
        if None in parameters or owner_of(match["name"]) is None:
            continue  # an example call, or a name that is not the package's
        found.append((span, match["name"], parameters, match["returns"]))
    return found


def value_of(text):
    """A default as the docs write it: a literal, or a name of the package (tq37.ANY)."""
    return resolve(text) if text.startswith("tq37.") else ast.literal_eval(text)


def parameters_of(target):
    signature = inspect.signature(target.__init__ if inspect.isclass(target) else target)
    parameters = list(signature.parameters.values())
    if parameters and parameters[0].name in ("self", "cls"):
        parameters = parameters[1:]
    return parameters, signature.return_annotation


SIGNATURES = documented_signatures()


def test_the_docs_show_the_signatures_that_matter():
    names = {name for _, name, _, _ in SIGNATURES}
    assert {"tq37.Device", "tq37.des", "renumber", "online"} <= names, names


@pytest.mark.parametrize("span, name, parameters, returns", SIGNATURES,
                         ids=[span for span, _, _, _ in SIGNATURES])
def test_documented_signature_is_the_package_one(span, name, parameters, returns):
    target = resolve(name)
    if inspect.isclass(target) and issubclass(target, tuple):
        target = target.__new__  # a named tuple is made by __new__
    actual, annotation = parameters_of(target)
    keyword_only = False
    for shown in parameters:
        if shown["name"] is None:  # the "*" before keyword-only parameters
            keyword_only = True
            continue
        assert actual, f"{span}: the package has no parameter {shown['name']}"
        parameter = actual.pop(0)
        assert parameter.name == shown["name"], span
        assert (parameter.kind == parameter.KEYWORD_ONLY) == keyword_only, span
        if shown["default"] is not None:
            assert parameter.default == value_of(shown["default"]), span
    missing = [p.name for p in actual if p.default is p.empty and p.kind != p.VAR_POSITIONAL]
    assert not missing, f"{span} leaves out parameters that must be given: {missing}"
    if returns is not None and not inspect.isclass(target):
        assert annotation == returns, span


def documented_properties():
    found = []
    for span in dict.fromkeys(code_spans()):
        match = PROPERTY.fullmatch(span)
        if match is not None:
            found.append((match["name"], match["returns"]))
    return found


@pytest.mark.parametrize("name, returns", documented_properties())
def test_documented_property_type_is_the_package_one(name, returns):
    member = inspect.getattr_static(tq37.Device, name)
    assert isinstance(member, property), name
    assert inspect.signature(member.fget).return_annotation == returns
