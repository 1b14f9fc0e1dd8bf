#!/usr/bin/python3
"""What a one-shot script costs: tq37 against the same exchange written with pyserial.

usage: one_shot.py TQ37_SIM LIBTQ37 [ROUNDS]

Starts tq37-sim on a pseudo-terminal and runs, ROUNDS times each (default
40), interleaved (tq37, pyserial, bare, tq37, ...), a new interpreter for:

  tq37      import tq37; read device 1's channel through the library
  pyserial  import serial; open the line at 19200 8N1, write the very request
            the library sends, read the 8-byte header and the body, close
  bare      python3 -c pass: the interpreter's own start

and for the imports alone (import tq37, import serial). The package is a
byte-compiled copy, as an installed one is. Prints the median
and quartiles of each, the ratios of the medians, and the load average
before and after. A report, not a test: nothing passes or fails here.
"""

import compileall
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    simulator, library = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 40
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(here)
    folder = tempfile.mkdtemp(prefix="tq37-one-shot-")
    path_file = os.path.join(folder, "path")
    sim = subprocess.Popen([simulator, "--print-path-file", path_file],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(path_file) and os.path.getsize(path_file):
                break
            time.sleep(0.05)
        line = open(path_file).read().strip()
        # The package as installed: a copy, byte-compiled as pip or py3compile
        # leave it (Debian's pyserial comes byte-compiled too).
        shutil.copytree(os.path.join(package, "tq37"), os.path.join(folder, "site", "tq37"))
        compileall.compile_dir(os.path.join(folder, "site"), quiet=1)
        environment = dict(os.environ, PYTHONPATH=os.path.join(folder, "site"), TQ37_LIBRARY=library)
        environment.pop("PYTHONDONTWRITEBYTECODE", None)

        # The request the library sends for ReadChlFPC, and its reply's length.
        probe = subprocess.run(
            [PYTHON, "-c", "import sys, tq37\nd = tq37.Device(sys.argv[1], 1)\nd.channel\n"
             "r = tq37.last_call()\nprint(r.request.hex(), len(r.reply))", line],
            env=environment, capture_output=True, text=True, check=True).stdout.split()
        request, reply_length = probe[0], int(probe[1])

        scripts = {
            "tq37": f"import tq37\nprint(tq37.Device({line!r}, 1).channel)\n",
            "pyserial": (
                "import serial\n"
                f"port = serial.Serial({line!r}, 19200, timeout=1)\n"
                f"port.write(bytes.fromhex({request!r}))\n"
                "header = port.read(8)\n"
                f"body = port.read({reply_length - 8})\n"
                "port.close()\n"
                "print(body[-1])\n"),
            "bare": "pass\n",
            "import tq37": "import tq37\n",
            "import serial": "import serial\n",
        }
        files = {}
        for name, text in scripts.items():
            files[name] = os.path.join(folder, "script_" + name.replace(" ", "_") + ".py")
            with open(files[name], "w") as f:
                f.write(text)

        load_before = os.getloadavg()
        times = {name: [] for name in scripts}
        for _ in range(rounds):
            for name, file in files.items():
                start = time.perf_counter()
                subprocess.run([PYTHON, file], env=environment, stdout=subprocess.DEVNULL,
                               check=True)
                times[name].append(time.perf_counter() - start)
        load_after = os.getloadavg()
    finally:
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{rounds} rounds, interleaved; {PYTHON} "
          f"{'.'.join(map(str, sys.version_info[:3]))}; load average before "
          f"{' '.join(f'{x:.2f}' for x in load_before)}, after "
          f"{' '.join(f'{x:.2f}' for x in load_after)}")
    medians = {}
    for name, values in times.items():
        q1, median, q3 = statistics.quantiles(values, n=4)
        medians[name] = median
        print(f"  {name:14} median {median * 1000:6.1f} ms   quartiles {q1 * 1000:6.1f} "
              f"to {q3 * 1000:6.1f} ms")
    print(f"  one-shot script, tq37 / pyserial: {medians['tq37'] / medians['pyserial']:.2f}")
    print(f"  import alone, tq37 / serial:      "
          f"{medians['import tq37'] / medians['import serial']:.2f}"
          f"  (above the bare start: tq37 {1000 * (medians['import tq37'] - medians['bare']):.1f} ms,"
          f" serial {1000 * (medians['import serial'] - medians['bare']):.1f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
