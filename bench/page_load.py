"""A benchmark for docs/performance.md, not a test: it reports figures and
passes no verdict on them.

  page_load.py BUILD [REFERENCE]

BUILD and REFERENCE are build folders (tools/cli/tq37, tools/sim/tq37-sim);
REFERENCE is for instance main before the lines' queues. With both, every
round measures one and then the other, and the ratio of their figures is
taken round by round.

Every tq37-sim is paced as a line at 19200 baud (--line-speed).

1. tq37 serve under load: tq37-sim (device 1) and tq37 serve; 20 clients,
   each a process of its own on a kept-alive connection, send the show of
   device 1 (ten device calls) again as soon as each answer (200, or 503 once
   the line's queue is full) comes; meanwhile one more client sends GET
   /api/line (no device call) every 5 ms on its own connection. Its latency,
   median and 99th percentile, idle and under that load.
2. The collector's page under the same load: four lines of one device each,
   tq37 collect harvesting them every second, 20 clients on the devices'
   panels (POST /lines/NAME/api/devices/N/show), the probe GET /api/fleet.
3. Lines against clients: tq37 collect on 16, 64 and 256 lines (one
   tq37-sim each), its threads and resident memory once it runs, then with
   200 idle connections and the 20 clients of 2 on its page.

The load average is printed before each section."""

import http.client
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
CLIENTS = 20
PROBES = 400
PROBE_GAP = 0.005
PROBE_SECONDS = 20  # a probe's run ends then, with fewer requests when each waits long
SETTLE = 1.0


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit("page_load.py: a program did not start in time")


def label(build):
    """The build's folder as given on the command line."""
    return os.path.relpath(build)


def start_sim(build, folder, name, addresses=(1,)):
    """tq37-sim paced as a line at 19200 baud: a show takes what it takes on a line."""
    path_file = os.path.join(folder, f"{name.replace('/', '-')}.path")
    command = [os.path.join(build, "tools/sim/tq37-sim"), "--line-speed", "--print-path-file",
               path_file]
    for address in addresses:
        command += ["--address", str(address)]
    sim = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sim, wait(lambda: read(path_file).strip())


def address_and_token(out):
    text = wait(lambda: re.search(r"http://127\.0\.0\.1:(\d+)/", read(out)) and
                re.search(r"Bearer ([0-9a-f]+)", read(out)) and read(out))
    return (int(re.search(r"http://127\.0\.0\.1:(\d+)/", text).group(1)),
            re.search(r"Bearer ([0-9a-f]+)", text).group(1))


class Served:
    """tq37-sim and tq37 serve of one build."""

    def __init__(self, build, folder):
        self.sims = []
        sim, device = start_sim(build, folder, label(build))
        self.sims.append(sim)
        out = os.path.join(folder, label(build).replace("/", "-") + ".out")
        with open(out, "wb") as f:
            self.server = subprocess.Popen(
                [os.path.join(build, "tools/cli/tq37"), "--device", device, "serve",
                 "--listen", "127.0.0.1:0"], stdout=f, stderr=subprocess.DEVNULL)
        self.port, self.token = address_and_token(out)
        self.device_paths = ["/api/devices/1/show"]
        self.probe_path = "/api/line"

    def close(self):
        for p in [self.server, *self.sims]:
            p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Collected(Served):
    """tq37 collect of one build on lines of one tq37-sim device each, with
    its fleet page."""

    def __init__(self, build, folder, lines, interval=1.0):
        self.sims = []
        config = os.path.join(folder, f"collect-{lines}.toml")
        text = f'[store]\npath = "{os.path.join(folder, f"collect-{lines}.db")}"\n\n'
        for i in range(lines):
            sim, device = start_sim(build, folder, f"line{i}")
            self.sims.append(sim)
            text += (f'[[line]]\nname = "line{i}"\ndevice = "{device}"\naddresses = [1]\n'
                     f"interval_seconds = {interval}\ntimeout_ms = 300\n\n")
        with open(config, "w") as f:
            f.write(text)
        out = os.path.join(folder, f"collect-{lines}.out")
        with open(out, "wb") as f:
            self.server = subprocess.Popen(
                [os.path.join(build, "tools/cli/tq37"), "collect", "--config", config,
                 "--listen", "127.0.0.1:0"], stdout=f, stderr=subprocess.DEVNULL)
        self.port, self.token = address_and_token(out)
        # The session's code opens nothing further here: the token is enough.
        self.device_paths = [f"/lines/line{i}/api/devices/1/show" for i in range(min(lines, 4))]
        self.probe_path = "/api/fleet"

    def threads_and_rss(self):
        status = read(f"/proc/{self.server.pid}/status")
        threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
        rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
        return threads, rss


def hammer(port, token, path, stop):
    """One client: the device request again and again, on one connection."""
    headers = {"Authorization": "Bearer " + token}
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while not stop.is_set():
        try:
            connection.request("POST", path, headers=headers)
            connection.getresponse().read()
        except (OSError, http.client.HTTPException):
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def probe(served):
    """PROBES requests that need no device, one every PROBE_GAP (fewer, when
    PROBE_SECONDS pass first): their times in milliseconds."""
    headers = {"Authorization": "Bearer " + served.token}
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=60)
    times = []
    end = time.monotonic() + PROBE_SECONDS
    while len(times) < PROBES and time.monotonic() < end:
        start = time.perf_counter()
        connection.request("GET", served.probe_path, headers=headers)
        connection.getresponse().read()
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(PROBE_GAP)
    connection.close()
    return times


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def under_load(served):
    """The probe's times idle, then with CLIENTS clients on the devices."""
    idle = probe(served)
    stop = multiprocessing.Event()
    clients = [multiprocessing.Process(
        target=hammer, args=(served.port, served.token,
                             served.device_paths[i % len(served.device_paths)], stop))
        for i in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(SETTLE)
    loaded = probe(served)
    stop.set()
    for c in clients:
        c.join(timeout=90)
        if c.is_alive():
            c.terminate()
    return idle, loaded


def line(name, times):
    return (f"{name}: median {statistics.median(times):.2f} ms, p99 {p99(times):.2f} ms"
            f" ({len(times)} requests)")


def serve_section(builds, folder):
    print(f"## tq37 serve, {CLIENTS} clients on the show of device 1; {load()}")
    ratios = []
    for round_ in range(ROUNDS):
        figures = {}
        for build in builds:
            served = Served(build, folder)
            try:
                idle, loaded = under_load(served)
            finally:
                served.close()
            figures[build] = p99(loaded)
            print(f"round {round_ + 1} {label(build)}: " + line("idle", idle) + "; " +
                  line("loaded", loaded))
        if len(builds) == 2:
            ratios.append(figures[builds[1]] / figures[builds[0]])
    if ratios:
        print(f"p99 under load, {label(builds[1])} over {label(builds[0])}, round by round: " +
              ", ".join(f"{r:.1f}" for r in ratios))


def collect_section(build, folder):
    print(f"## tq37 collect's page, 4 lines, {CLIENTS} clients on the device panels; {load()}")
    for round_ in range(ROUNDS):
        collected = Collected(build, folder, 4)
        try:
            idle, loaded = under_load(collected)
        finally:
            collected.close()
        print(f"round {round_ + 1}: " + line("idle", idle) + "; " + line("loaded", loaded))


def lines_section(build, folder):
    print(f"## tq37 collect: threads and memory by lines and clients; {load()}")
    for lines in (16, 64, 256):
        collected = Collected(build, folder, lines, interval=5.0)
        try:
            time.sleep(6)
            threads, rss = collected.threads_and_rss()
            idle = [http.client.HTTPConnection("127.0.0.1", collected.port, timeout=30)
                    for _ in range(200)]
            for c in idle:
                c.connect()
            stop = multiprocessing.Event()
            clients = [multiprocessing.Process(
                target=hammer, args=(collected.port, collected.token,
                                     collected.device_paths[i % 4], stop))
                for i in range(CLIENTS)]
            for c in clients:
                c.start()
            time.sleep(3)
            busy_threads, busy_rss = collected.threads_and_rss()
            stop.set()
            for c in clients:
                c.join(timeout=90)
            for c in idle:
                c.close()
        finally:
            collected.close()
        print(f"{lines} lines: {threads} threads, {rss / 1024:.1f} MB; with 200 idle connections"
              f" and {CLIENTS} clients: {busy_threads} threads, {busy_rss / 1024:.1f} MB")


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    print(f"{os.cpu_count()} processors; {load()}")
    with tempfile.TemporaryDirectory(prefix="tq37-page-load-") as folder:
        serve_section(builds, folder)
        collect_section(builds[0], folder)
        lines_section(builds[0], folder)
    print(load())


if __name__ == "__main__":
    main()
