#!/usr/bin/python3
"""Makes the bindings' packages: the Python wheels, the Python package's Debian tree, the .nupkg.

  package.py wheel     --version V --library FILE --platform TAG --out DIR
  package.py dist-info --version V --out DIR
  package.py nupkg     --version V --assembly Tq37.dll --docs Tq37.xml
                       --linux-x64 libtq37.so.1 --win-x86 TQ37.DLL --win-x64 TQ37.DLL
                       --licence FILE --out DIR

A wheel is a zip with the package, the library beside it and a dist-info
folder (METADATA, LICENSE, WHEEL, RECORD); python3-wheel's WheelFile writes the
RECORD. A .nupkg is a zip with the .nuspec at its root, lib/ and runtimes/.
Both are made here directly, offline and with no compiler: the package
metadata comes from bindings/python/pyproject.toml, the version from the
caller (the build reads it from tq37.h). Dates in the archives are
SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same bytes.
"""

import argparse
import os
import sys
import time
import tomllib
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_SOURCE = os.path.join(HERE, "python")
LICENCE = os.path.join(HERE, "..", "LICENSE")
# What the Python package is, file by file; nothing else goes into a wheel.
PYTHON_FILES = ["__init__.py", "_device.py", "_errors.py", "_library.py", "_values.py",
                "py.typed"]
LIBRARY_NAMES = {"linux_x86_64": "libtq37.so.1", "win32": "TQ37.DLL", "win_amd64": "TQ37.DLL"}


def project():
    with open(os.path.join(PYTHON_SOURCE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def metadata(version):
    """The core metadata (METADATA) of the Python package, version 2.1."""
    p = project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {version}",
             f"Summary: {p['description']}", f"Author: {p['authors'][0]['name']}",
             f"Requires-Python: {p['requires-python']}", f"License: {p['license']['text']}"]
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(PYTHON_SOURCE, p["readme"]), encoding="utf-8") as f:
        readme = f.read()
    return "\n".join(lines) + "\n\n" + readme


def archive_date():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return time.gmtime(max(epoch, 315532800))[:6]  # zip dates begin in 1980


def make_wheel(args):
    from wheel.wheelfile import WheelFile

    library_name = LIBRARY_NAMES[args.platform]
    name = f"tq37-{args.version}-py3-none-{args.platform}.whl"
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, name)
    info = f"tq37-{args.version}.dist-info"
    date = archive_date()

    def add(wheel, arcname, data):
        entry = zipfile.ZipInfo(arcname, date)
        entry.external_attr = 0o644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        wheel.writestr(entry, data)

    if os.path.exists(path):
        os.remove(path)
    with WheelFile(path, "w") as wheel:
        for file in PYTHON_FILES:
            with open(os.path.join(PYTHON_SOURCE, "tq37", file), "rb") as f:
                add(wheel, f"tq37/{file}", f.read())
        with open(args.library, "rb") as f:
            add(wheel, f"tq37/{library_name}", f.read())
        add(wheel, f"{info}/METADATA", metadata(args.version).encode())
        with open(LICENCE, "rb") as f:
            add(wheel, f"{info}/LICENSE", f.read())
        add(wheel, f"{info}/WHEEL", (
            "Wheel-Version: 1.0\nGenerator: tq37 bindings/package.py\n"
            f"Root-Is-Purelib: false\nTag: py3-none-{args.platform}\n").encode())
    print(path)


def make_dist_info(args):
    """The dist-info folder of the Debian package: METADATA, and INSTALLER naming dpkg.

    The licence is the package's copyright file, where Debian keeps it.
    """
    folder = os.path.join(args.out, f"tq37-{args.version}.dist-info")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata(args.version))
    with open(os.path.join(folder, "INSTALLER"), "w") as f:
        f.write("dpkg\n")
    print(folder)


def copyright_line():
    """"Copyright (c) ... The tq37 authors", as LICENSE has it."""
    with open(LICENCE, encoding="utf-8") as f:
        return next(line.strip() for line in f if line.startswith("Copyright"))


def nuspec(version):
    p = project()
    description = ("C# binding of tq37, a device-communication library for one serial line:"
                   " Tq37.Device and its values over the library's functions, for .NET"
                   " Framework 4.5 and later, Mono and .NET, with the native library for"
                   " linux-x64, win-x86 and win-x64.")
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>Tq37</id>
    <version>{escape(version)}</version>
    <title>tq37</title>
    <authors>the tq37 authors</authors>
    <description>{escape(description)}</description>
    <summary>{escape(p['description'].replace('Python', 'C#'))}</summary>
    <license type="expression">{escape(p['license']['text'])}</license>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <copyright>{escape(copyright_line())}</copyright>
    <tags>serial device tq37</tags>
    <dependencies>
      <group targetFramework=".NETFramework4.5" />
    </dependencies>
  </metadata>
</package>
"""


CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="DLL" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="1" ContentType="application/octet" />
  <Default Extension="txt" ContentType="application/octet" />
</Types>
"""

RELATIONSHIPS = """<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Tq37.nuspec" Id="R0" />
</Relationships>
"""


def make_nupkg(args):
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, f"Tq37.{args.version}.nupkg")
    date = archive_date()
    files = [
        ("lib/net45/Tq37.dll", args.assembly),
        ("lib/net45/Tq37.xml", args.docs),
        ("runtimes/linux-x64/native/libtq37.so.1", args.linux_x64),
        ("runtimes/win-x86/native/TQ37.DLL", args.win_x86),
        ("runtimes/win-x64/native/TQ37.DLL", args.win_x64),
        ("LICENSE.txt", args.licence),
    ]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        def add(arcname, data):
            entry = zipfile.ZipInfo(arcname, date)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            package.writestr(entry, data)

        add("_rels/.rels", RELATIONSHIPS)
        add("Tq37.nuspec", nuspec(args.version))
        for arcname, source in files:
            with open(source, "rb") as f:
                add(arcname, f.read())
        add("[Content_Types].xml", CONTENT_TYPES)
    print(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    wheel = commands.add_parser("wheel")
    wheel.add_argument("--library", required=True)
    wheel.add_argument("--platform", required=True, choices=sorted(LIBRARY_NAMES))
    info = commands.add_parser("dist-info")
    nupkg = commands.add_parser("nupkg")
    for option in ("assembly", "docs", "linux-x64", "win-x86", "win-x64", "licence"):
        nupkg.add_argument(f"--{option}", required=True)
    for command in (wheel, info, nupkg):
        command.add_argument("--version", required=True)
        command.add_argument("--out", required=True)
    args = parser.parse_args()
    {"wheel": make_wheel, "dist-info": make_dist_info, "nupkg": make_nupkg}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
