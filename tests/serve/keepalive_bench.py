"""A benchmark for docs/performance.md, not a test: it reports figures and
passes no verdict on them.

  keepalive_bench.py BUILD [REFERENCE]

BUILD and REFERENCE are build folders (tools/cli/tq37, tools/sim/tq37-sim,
libtq37.so), REFERENCE for instance main before a change; with both, every
round measures one and then the other, and the verdict is the ratio of
their figures round by round.

1. Keep-alive latency: tq37 serve on tq37-sim (device 1), one HTTP/1.1
   connection kept alive, as a browser keeps it: GET /api/line (no device
   call) and the show of device 1 (ten device calls), one request after the
   other.
2. Start-up: a C host that makes one call (KX_CheckSelf) against
   `tq37 check`, the same call, each started anew; /bin/true gives the cost
   of starting a program from here.

The load average is printed before and after."""

import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
LINE_REQUESTS = 200
SHOW_REQUESTS = 40
STARTS = 100


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


class Served:
    """tq37-sim and tq37 serve of one build."""

    def __init__(self, build, folder):
        self.build = build
        cli = os.path.join(build, "tools/cli/tq37")
        sim = os.path.join(build, "tools/sim/tq37-sim")
        path_file = os.path.join(folder, label(build) + ".path")
        self.sim = subprocess.Popen([sim, "--address", "1", "--print-path-file", path_file],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.device = wait(lambda: read(path_file).strip())
        out = os.path.join(folder, label(build) + ".out")
        with open(out, "wb") as f:
            self.serve = subprocess.Popen([cli, "--device", self.device, "serve", "--listen",
                                           "127.0.0.1:0"], stdout=f, stderr=subprocess.DEVNULL)
        text = wait(lambda: re.search(r"http://127\.0\.0\.1:(\d+)/", read(out)) and
                    re.search(r"(?:Bearer |\?token=)([0-9a-f]+)", read(out)) and read(out))
        self.port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", text).group(1))
        self.token = re.search(r"(?:Bearer |\?token=)([0-9a-f]+)", text).group(1)
        # Before the one-time codes, the show was GET /api/devices/A.
        self.old = "?token=" in text

    def latencies(self, route, count):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": "Bearer " + self.token}
        if route == "line":
            method, path = "GET", "/api/line"
        elif self.old:
            method, path = "GET", "/api/devices/1"
        else:
            method, path = "POST", "/api/devices/1/show"
        times = []
        for i in range(count + 5):
            started = time.perf_counter()
            connection.request(method, path, headers=headers)
            reply = connection.getresponse()
            reply.read()
            if reply.status != 200:
                raise SystemExit(f"{self.build}: {method} {path}: {reply.status}")
            if i >= 5:  # the first ones open the connection and warm up
                times.append((time.perf_counter() - started) * 1000)
        connection.close()
        return times

    def close(self):
        for process in (self.serve, self.sim):
            process.terminate()
            process.wait()


def starts(command, env, count):
    times = []
    for _ in range(count):
        started = time.perf_counter()
        pid = os.posix_spawn(command[0], command, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        os.waitpid(pid, 0)
        times.append((time.perf_counter() - started) * 1000)
    return times


def summary(times):
    times = sorted(times)
    return "median %7.3f ms  mean %7.3f  p90 %7.3f  max %7.2f  over 20 ms: %3d of %d" % (
        statistics.median(times), statistics.fmean(times), times[int(len(times) * 0.9)],
        times[-1], sum(1 for t in times if t > 20), len(times))


def label(build):
    return "build" if build == sys.argv[1] or build == os.path.abspath(sys.argv[1]) else "reference"


def main():
    builds = [os.path.abspath(b) for b in sys.argv[1:3]]
    if not builds:
        raise SystemExit(__doc__)
    print(load())
    folder = tempfile.mkdtemp(prefix="tq37-bench-")

    # 1. Keep-alive latency.
    served = [Served(b, folder) for b in builds]
    results = {(b, r): [] for b in builds for r in ("line", "show")}
    ratios = {"line": [], "show": []}
    try:
        for _ in range(ROUNDS):
            means = {}
            for s in served:
                for route, count in (("line", LINE_REQUESTS), ("show", SHOW_REQUESTS)):
                    times = s.latencies(route, count)
                    results[(s.build, route)] += times
                    means[(s.build, route)] = statistics.fmean(times)
            if len(builds) == 2:
                for route in ratios:
                    ratios[route].append(means[(builds[1], route)] / means[(builds[0], route)])
    finally:
        for s in served:
            s.close()
    for route in ("line", "show"):
        for b in builds:
            print(f"keep-alive {route:4}  {label(b):9} {summary(results[(b, route)])}")
        if ratios[route]:
            print(f"keep-alive {route:4}  reference / build, mean per round: " +
                  " ".join("%.1f" % r for r in ratios[route]))

    # 2. Start-up.
    sim = subprocess.Popen([os.path.join(builds[0], "tools/sim/tq37-sim"), "--address", "1",
                            "--print-path-file", os.path.join(folder, "start.path")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        device = wait(lambda: read(os.path.join(folder, "start.path")).strip())
        host = os.path.join(folder, "host")
        source = os.path.join(folder, "host.c")
        with open(source, "w") as f:
            f.write('#include "tq37.h"\nint main(void) { return KX_CheckSelf(1, 1); }\n')
        repository = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        subprocess.run(["cc", "-O2", "-I", os.path.join(repository, "include"),
                        source, "-o", host, "-L", builds[0], "-ltq37", "-Wl,-rpath," + builds[0]],
                       check=True)
        env = {"TQ37_COM1": device, "PATH": os.environ.get("PATH", "")}
        commands = [("/bin/true", ["/bin/true"]), ("C host", [host])]
        for b in builds:
            commands.append((f"tq37 check ({label(b)})",
                             [os.path.join(b, "tools/cli/tq37"), "-a", "1", "check"]))
        times = {name: [] for name, _ in commands}
        for _ in range(ROUNDS):
            for name, command in commands:
                times[name] += starts(command, env, STARTS // ROUNDS)
        for name, _ in commands:
            print(f"start {name:24} {summary(times[name])}")
        for b in builds:
            name = f"tq37 check ({label(b)})"
            print(f"start {name} / C host, medians: %.2f" % (
                statistics.median(times[name]) / statistics.median(times["C host"])))
    finally:
        sim.terminate()
        sim.wait()
    print(load())


def wait(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("not ready within 10 s")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    main()
