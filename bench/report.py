#!/usr/bin/env python3
"""The one table of bench/run, from its "name value" results file.

usage: report.py RESULTS [text|markdown]

Ratios come first: absolute times differ from machine to machine. The
verdict column says whether a figure is within its goal; it is a report, and
the exit status is 0 either way.
"""
import sys

LINE_BYTE_NS = 10 * 1e9 / 19200  # ten bits a byte at 19200 baud


def load(path):
    values = {}
    with open(path, encoding="utf-8") as results:
        for line in results:
            name, _, value = line.rstrip("\n").partition(" ")
            if name:
                values[name] = value
    return values


class Results:
    def __init__(self, values):
        self.values = values

    def text(self, name, default=None):
        return self.values.get(name, default)

    def number(self, name):
        try:
            return float(self.values[name])
        except (KeyError, ValueError):
            return None


def duration(ns):
    if ns is None:
        return "n/a"
    if abs(ns) >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if abs(ns) >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def spread(r, name):
    low, high = r.number(f"{name}.p10_ns"), r.number(f"{name}.p90_ns")
    if low is None or high is None:
        return ""
    # Both ends in the unit of the upper one.
    for scale, unit, digits in ((1e6, "ms", 2), (1e3, "µs", 0), (1, "ns", 0)):
        if high >= scale:
            return f"{low / scale:.{digits}f}–{high / scale:.{digits}f} {unit}"
    return f"{low:.0f}–{high:.0f} ns"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def shown(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def all_ok(r, *names):
    """'' when every named workload got its expected reply every time."""
    problems = []
    for name in names:
        n, ok = r.number(f"{name}.n"), r.number(f"{name}.ok")
        if n is not None and ok is not None and ok != n:
            problems.append(f"{name}: {r.text(name + '.results')}")
    return "; ".join(problems)


def rows(r):
    table = []

    def add(measure, value, figure, spread_text, goal, verdict):
        table.append((measure, value, figure, spread_text, goal, verdict))

    # 1. Transaction cost.
    tq37, floor = r.number("cost.tq37.median_ns"), r.number("cost.floor.median_ns")
    tq37_ratio = ratio(tq37, floor)
    if tq37_ratio is not None:
        failures = all_ok(r, "cost.tq37", "cost.floor")
        add("KX_CheckSelf, tq37 / floor", shown(tq37_ratio, 3),
            f"{duration(tq37)} / {duration(floor)}",
            f"tq37 {spread(r, 'cost.tq37')}; floor {spread(r, 'cost.floor')}",
            "≤ 1.10", failures or ("met" if tq37_ratio <= 1.10 else "missed"))

    py, py_floor = r.number("pyserial.pyserial.median_ns"), r.number("pyserial.floor.median_ns")
    py_ratio = ratio(py, py_floor)
    if py_ratio is not None:
        verdict = all_ok(r, "pyserial.pyserial", "pyserial.floor")
        if not verdict and tq37_ratio is not None:
            verdict = "tq37 ahead" if tq37_ratio < py_ratio else "tq37 behind"
        add("KX_CheckSelf, pyserial / floor", shown(py_ratio, 3),
            f"{duration(py)} / {duration(py_floor)}",
            f"pyserial {spread(r, 'pyserial.pyserial')}", "tq37 ahead", verdict)
    elif r.text("pyserial.unavailable"):
        add("KX_CheckSelf, pyserial / floor", "n/a", r.text("pyserial.unavailable"), "",
            "tq37 ahead", "not measured")

    lsp, lsp_floor = (r.number("libserialport.libserialport.median_ns"),
                      r.number("libserialport.floor.median_ns"))
    lsp_tq37 = r.number("libserialport.tq37.median_ns")
    lsp_ratio = ratio(lsp, lsp_floor)
    refusal = (f"by path: {r.text('libserialport.by_path.probe.by_name', '?')}; "
               f"by an accepted name: open {r.text('libserialport.by_alias.probe.open', '?')}")
    if lsp_ratio is not None:
        verdict = all_ok(r, "libserialport.libserialport", "libserialport.tq37")
        if not verdict and lsp_tq37 is not None:
            verdict = ("tq37 ahead" if lsp_tq37 < lsp else "tq37 behind") + \
                f" (tq37 / floor {shown(ratio(lsp_tq37, lsp_floor), 3)} here)"
        add("KX_CheckSelf, libserialport / floor *", shown(lsp_ratio, 3),
            f"{duration(lsp)} / {duration(lsp_floor)}",
            f"libserialport {spread(r, 'libserialport.libserialport')}", "tq37 ahead", verdict)
    elif r.text("libserialport.by_path.probe.by_name"):
        add("KX_CheckSelf, libserialport / floor", "n/a", refusal, "", "tq37 ahead",
            "not measured")

    calls_tq37 = r.number("syscalls.tq37.untraced") or r.number("syscalls.tq37.total")
    calls_floor = r.number("syscalls.floor.untraced") or r.number("syscalls.floor.total")
    if calls_tq37 is not None and calls_floor is not None:
        traced = (f"under strace {shown(r.number('syscalls.tq37.total'), 1)} / "
                  f"{shown(r.number('syscalls.floor.total'), 1)}")
        # The floor's 13, the TIOCGEXCL that keeps root off a line held in
        # exclusive mode, and the flock released before the close, which a
        # child forked meanwhile would otherwise keep.
        add("system calls per transaction, tq37 / floor", shown(ratio(calls_tq37, calls_floor)),
            f"{shown(calls_tq37, 1)} / {shown(calls_floor, 1)}", traced, "≤ 15",
            "met" if calls_tq37 <= 15 else "missed")

    # The transaction's own instructions: the benchmark's loop counts for
    # neither side.
    goal = 1663
    ours, theirs = r.number("instructions.tq37"), r.number("instructions.floor")
    if ours is not None and theirs is not None:
        add("user-space instructions per transaction, tq37 / floor", shown(ratio(ours, theirs)),
            f"{ours:.0f} / {theirs:.0f}", "callgrind, empty environment", f"tq37 ≤ {goal}",
            "met" if ours <= goal else "missed")
    in_caller = r.number("instructions.tq37_caller_environment")
    if in_caller is not None:
        add("user-space instructions per transaction, in the caller's environment", "—",
            f"{in_caller:.0f}", f"{r.text('machine.environment_variables', '?')} variables",
            f"≤ {goal}", "met" if in_caller <= goal else "missed")
    traced = r.number("instructions.traced")
    if traced is not None and ours is not None:
        add("trace file open: extra instructions per transaction", "—",
            f"{traced - ours:.0f} ({traced:.0f} / {ours:.0f})", "callgrind", "", "")

    # 2. No reply.
    silent = r.number("silent.tq37.median_ns")
    if silent is not None:
        worst = r.number("silent.tq37.max_ns")
        met = silent <= 1010e6 and worst is not None and worst < 2000e6
        add("no reply: KX_CheckSelf / 1000 ms", shown(silent / 1e9, 4),
            f"{duration(silent)} over {int(r.number('silent.tq37.n') or 0)} calls",
            f"{spread(r, 'silent.tq37')}; max {duration(worst)}",
            "1000 ms + ≤ 10 ms, no second time-out", "met" if met else "missed")

    # 3. At line speed.
    for measure, name, bytes_name in (
            ("line speed: KX_CheckSelf / line time", "line.tq37", "line.check_bytes"),
            ("line speed: ReadDataFPC, 127 records / line time", "line.records",
             "line.records_bytes")):
        taken, count = r.number(f"{name}.median_ns"), r.number(bytes_name)
        if taken is None or count is None:
            continue
        line = count * LINE_BYTE_NS
        over = taken - line
        figure = f"{duration(taken)} vs {duration(line)}: +{duration(over)}"
        if name == "line.tq37" and r.number("line.floor.median_ns") is not None:
            figure += f" (floor +{duration(r.number('line.floor.median_ns') - line)})"
        add(measure, shown(taken / line, 3), figure, spread(r, name), "≤ +1 ms over",
            all_ok(r, name) or ("met" if over <= 1e6 else "missed"))

    # 4. Memory.
    exports = [k[len("alloc."):-len(".allocations")] for k in r.values
               if k.startswith("alloc.") and k.endswith(".allocations")]
    control = [e for e in exports if e.startswith("control_")]
    exports = [e for e in exports if not e.startswith("control_")]
    if exports:
        per_call = {e: r.number(f"alloc.{e}.allocations") / r.number(f"alloc.{e}.calls")
                    for e in exports}
        worst = max(per_call.values())
        heaviest = max(per_call, key=per_call.get)
        counted = ", ".join(f"{c} {r.number(f'alloc.{c}.allocations') / r.number(f'alloc.{c}.calls'):.0f}"
                            for c in control)
        add("heap allocations per call, every export", "—",
            f"most: {worst:g} ({heaviest if worst else 'none'}), {len(exports)} kinds of call",
            f"{int(r.number(f'alloc.{exports[0]}.calls'))} calls each, counter check: {counted}",
            "0", "met" if worst == 0 else "missed")
    elif r.text("alloc.unavailable"):
        add("heap allocations per call", "n/a", r.text("alloc.unavailable"), "", "0",
            "not measured")
    peak = r.number("rss.peak_kb")
    if peak is not None:
        settled = r.number("rss.after_100_kb")
        add(f"peak resident set, {int(r.number('rss.calls'))} calls", "—",
            f"{peak:.0f} kB",
            f"{r.number('rss.before_kb'):.0f} kB before the first call, "
            f"{settled:.0f} kB after 100", "", "")

    # 5. DES.
    for measure, ours, theirs in (("DES block with text, DesCode / OpenSSL", "DesCode_Encipher",
                                   "OpenSsl_Encipher"),
                                  ("DES block alone, CryptBlock / DES_ecb_encrypt", "CryptBlock",
                                   "OpenSsl_Block"),
                                  ("DES block, new key every block, CryptBlock / OpenSSL",
                                   "CryptBlock_NewKey", "OpenSsl_NewKey")):
        a, b = r.number(f"des.time.{ours}_ns"), r.number(f"des.time.{theirs}_ns")
        if a is None or b is None:
            continue
        add(f"{measure} (time)", shown(ratio(a, b), 2), f"{duration(a)} / {duration(b)}", "",
            "", "" if r.text("des.agree", "1") == "1" else "OUTPUTS DIFFER")
    for measure, ours, theirs, goal, within in (
            ("DES block, schedule cached, CryptBlock / DES_ecb_encrypt", "cryptblock",
             "openssl-block", "< 1.0", lambda x: x < 1.0),
            ("DES block, new key every block, CryptBlock / DES_set_key + DES_ecb_encrypt",
             "cryptblock-keys", "openssl-keys", "≤ 1.1", lambda x: x <= 1.1),
            ("DES block with text, DesCode / OpenSSL with the same hex", "descode", "openssl",
             "< 1.0", lambda x: x < 1.0)):
        a, b = r.number(f"des.instructions.{ours}"), r.number(f"des.instructions.{theirs}")
        if a is None or b is None:
            continue
        add(f"{measure} (instructions)", shown(ratio(a, b), 2), f"{a:.0f} / {b:.0f}",
            "callgrind", goal, "met" if within(ratio(a, b)) else "missed")
    code, tables = r.number("des.size.code_bytes"), r.number("des.size.table_bytes")
    if code is not None and tables is not None:
        add("DES code + tables (cipher objects)", "—",
            f"{(code + tables) / 1024:.1f} KB: code {code:.0f} B, tables {tables:.0f} B",
            "size, nm", "< 16 KB", "met" if code + tables < 16 * 1024 else "missed")

    # 6. Windows.
    win, linux = r.number("win32.median_ns"), r.number("win32.linux.tq37.median_ns")
    if win is not None and linux is not None and r.number("win32.ok") == 0:
        # No call got through: the figure is that of the refusal, not of a
        # transaction, and there is no ratio to give.
        add("Windows: TQ37.DLL under Wine / libtq37.so", "n/a",
            f"every call gave {r.text('win32.results')}: a refused call takes {duration(win)}",
            f"Wine {spread(r, 'win32')}", "for the record", "not measured")
    elif win is not None and linux is not None:
        add("Windows: TQ37.DLL under Wine / libtq37.so", shown(ratio(win, linux)),
            f"{duration(win)} / {duration(linux)}", f"Wine {spread(r, 'win32')}",
            "for the record", all_ok(r, "win32", "win32.linux.tq37"))
    inline = r.number("win32.inline.median_ns")
    if win is not None and inline is not None and r.number("win32.ok"):
        add("Windows: TQ37.DLL / the same Win32 calls inline, under Wine", shown(ratio(win, inline), 3),
            f"{duration(win)} / {duration(inline)}", f"inline {spread(r, 'win32.inline')}",
            "for the record", all_ok(r, "win32", "win32.inline"))
    wine_calls = r.number("syscalls.win32.total")
    linux_calls = r.number("syscalls.tq37.untraced") or r.number("syscalls.tq37.total")
    if wine_calls is not None and linux_calls is not None:
        add("Windows: Linux system calls per transaction, Wine (program + wineserver) / libtq37.so",
            shown(ratio(wine_calls, linux_calls), 1), f"{wine_calls:.1f} / {linux_calls:.1f}",
            "strace -f", "for the record", "")
    if win is None and r.text("win32.unavailable"):
        add("Windows: TQ37.DLL under Wine / libtq37.so", "n/a", r.text("win32.unavailable"), "",
            "for the record", "not measured")

    # 7. A serial device server.
    for mode, ours, theirs, url in (("raw TCP", "tq37_raw", "pyserial_socket", "socket://"),
                                    ("RFC 2217", "tq37_rfc2217", "pyserial_rfc2217",
                                     "rfc2217://")):
        a = r.number(f"remote.{ours}.median_ns")
        b = r.number(f"remote.{theirs}_reply.median_ns")
        whole = r.number(f"remote.{theirs}.median_ns")
        if a is None or b is None:
            continue
        failures = all_ok(r, f"remote.{ours}", f"remote.{theirs}")
        add(f"through ser2net, {mode}: tq37 / pyserial {url}, call to the reply",
            shown(ratio(a, b), 3), f"{duration(a)} / {duration(b)}",
            f"tq37 {spread(r, f'remote.{ours}')}; pyserial {spread(r, f'remote.{theirs}_reply')}",
            "tq37 ahead", failures or ("tq37 ahead" if a < b else "tq37 behind"))
        add(f"through ser2net, {mode}: tq37 / pyserial {url}, whole call (pyserial sleeps in close)",
            shown(ratio(a, whole), 4), f"{duration(a)} / {duration(whole)}", "", "", "")
    for mode, name in (("raw TCP", "tq37_raw_back_to_back"),
                       ("RFC 2217", "tq37_rfc2217_back_to_back")):
        taken = r.number(f"remote.{name}.median_ns")
        if taken is None:
            continue
        slow = r.number(f"remote.{name}.slow")
        add(f"through ser2net, {mode}: {int(r.number(f'remote.{name}.n') or 0)} tq37 calls back to back",
            "—", f"{duration(taken)}; over 30 ms: {slow:.0f}",
            f"{spread(r, f'remote.{name}')}; max {duration(r.number(f'remote.{name}.max_ns'))}",
            "none stalled", all_ok(r, f"remote.{name}") or ("met" if slow == 0 else "missed"))
    raw_calls = r.number("syscalls.remote_raw.untraced") or r.number("syscalls.remote_raw.total")
    rfc_calls = (r.number("syscalls.remote_rfc2217.untraced") or
                 r.number("syscalls.remote_rfc2217.total"))
    if raw_calls is not None and rfc_calls is not None:
        add("through ser2net: system calls per call, raw TCP / RFC 2217", "—",
            f"{raw_calls:.1f} / {rfc_calls:.1f}", "strace -f, perf", "for the record", "")
    remote_allocations = r.number("remote_rfc2217.alloc.KX_CheckSelf.allocations")
    if remote_allocations is not None:
        add("through ser2net, RFC 2217: heap allocations per call", "—",
            f"{remote_allocations:.0f} in {r.number('remote_rfc2217.alloc.KX_CheckSelf.calls'):.0f} calls",
            "", "0", "met" if remote_allocations == 0 else "missed")
    # tq37 collect: each line's round against the limit its bytes set at
    # 19200 baud, over every line and round; the line busy with a
    # transaction (the collector's share) and the simulator's own pacing.
    for lines in ("64", "4"):
        p = f"collect{lines}."
        low = r.number(p + "line.efficiency.min")
        if low is None:
            continue
        per_line = int((r.number(p + "devices") or 0) / max(1, r.number(p + "lines") or 1))
        add(f"tq37 collect, {lines} lines of {per_line} devices at 19200 baud: "
            "a round's bytes at line speed / its wall time, every line (slowest)",
            shown(low, 3), f"median {shown(r.number(p + 'line.efficiency.median'), 3)}, "
            f"p10 {shown(r.number(p + 'line.efficiency.p10'), 3)}",
            f"line busy {shown(r.number(p + 'line.busy_share.median'), 3)}; simulator's pacing "
            f"{shown(r.number(p + 'line.simulator_pacing.median'), 3)}",
            "≥ 0.95", "met" if low >= 0.95 else "missed")
        add(f"tq37 collect, {lines} lines: CPU per record stored / per line and round", "—",
            f"{shown(r.number(p + 'cpu_per_record.median_us'), 0)} µs / "
            f"{shown(r.number(p + 'cpu_per_line_round.median_ms'), 2)} ms",
            f"{shown(r.number(p + 'records_per_round.median'), 0)} records a round, "
            f"round {shown(r.number(p + 'round.wall.median_s'), 3)} s", "for the record", "")
    batch = r.number("collect64.store.batch_of_20_and_intent.median_ms")
    if batch is not None:
        add("tq37 collect, SQLite store: a batch of 20 with its intent (durable) / "
            "a clear's acknowledgement", "—",
            f"{shown(batch, 3)} ms / "
            f"{shown(r.number('collect64.store.clear_done.median_ms'), 3)} ms",
            f"p90 {shown(r.number('collect64.store.batch_of_20_and_intent.p90_ms'), 3)} ms / "
            f"{shown(r.number('collect64.store.clear_done.p90_ms'), 3)} ms",
            "for the record", "")
    if r.text("remote.unavailable"):
        add("through ser2net", "n/a", r.text("remote.unavailable"), "", "", "not measured")

    # 8. Remote lines at the line's speed (tq37-bench-lines).
    for lines in (1, 16, 64):
        pty = r.number(f"lines.{lines}.pty.share")
        if pty is None:
            continue
        for mode, label in (("tcp_kept", "raw TCP"), ("rfc2217_kept", "RFC 2217")):
            kept = r.number(f"lines.{lines}.{mode}.share")
            per_call = r.number(f"lines.{lines}.{mode[:-5]}.share")
            if kept is None:
                continue
            ratio_kept = ratio(kept, pty)
            add(f"{lines} line{'s' if lines > 1 else ''}, {label} kept: share of the line's limit / local ptys'",
                shown(ratio_kept, 3), f"{kept:.3f} / {pty:.3f}",
                f"a connection per call {per_call:.3f}" if per_call is not None else "",
                "≥ 0.95", "met" if ratio_kept is not None and ratio_kept >= 0.95 else "missed")
    sweep = r.number("lines.1.tcp_kept.sweep_ms")
    theirs = r.number("lines.1.pyserial_kept.sweep_ms")
    if sweep is not None and theirs is not None:
        add("4-device sweep, one line, tq37 kept / pyserial socket:// kept open",
            shown(ratio(sweep, theirs), 3), f"{sweep:.2f} ms / {theirs:.2f} ms",
            f"p99 {r.number('lines.1.tcp_kept.sweep_p99_ms'):.2f} / "
            f"{r.number('lines.1.pyserial_kept.sweep_p99_ms'):.2f} ms",
            "≤ 1.05", "met" if ratio(sweep, theirs) <= 1.05 else "missed")
    for mode, label in (("tcp", "raw TCP"), ("rfc2217", "RFC 2217")):
        kept = r.number(f"lines.1.{mode}_kept.cpu_us")
        per_call = r.number(f"lines.1.{mode}.cpu_us")
        if kept is None or per_call is None:
            continue
        add(f"1 line, {label}: host CPU a call, kept / a connection per call", shown(ratio(kept, per_call), 2),
            f"{kept:.0f} µs / {per_call:.0f} µs",
            f"ser2net {r.number(f'lines.1.{mode}_kept.server_cpu_us'):.0f} / "
            f"{r.number(f'lines.1.{mode}.server_cpu_us'):.0f} µs",
            "< 1", "met" if kept < per_call else "missed")
    return table


HEADINGS = ("measure", "ratio", "figures (median)", "spread (p10–p90)", "goal", "verdict")


def loads(r):
    """The load average as each section began, "cost 1.20 2.31 3.02; ..."."""
    return "; ".join(f"{k[len('machine.load.'):]} {v}" for k, v in r.values.items()
                     if k.startswith("machine.load."))


def print_text(r, table):
    print(f"tq37 benchmarks, {r.text('machine.date', '')}: {r.text('machine.nproc', '?')} CPUs, "
          f"{r.text('machine.cpu', '?')}, {r.text('machine.kernel', '?')}; load average "
          f"{r.text('machine.load_before', '?')} before, {r.text('machine.load_after', '?')} after")
    if loads(r):
        print(f"load average (1, 5, 15 min) as each section began: {loads(r)}")
    if r.text("settings.library", "this build") != "this build":
        print(f"libtq37.so from {r.text('settings.library')}")
    widths = [max(len(row[i]) for row in table + [HEADINGS]) for i in range(len(HEADINGS))]
    line = "  ".join(h.ljust(w) for h, w in zip(HEADINGS, widths))
    print(line)
    print("-" * len(line))
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    if any(row[0].endswith("*") for row in table):
        print("* libserialport cannot open a pseudo-terminal as it stands "
              f"({r.text('libserialport.by_path.probe.by_name', '?')} by path, "
              f"{r.text('libserialport.by_alias.probe.open', '?')} at open); measured on the same "
              "pseudo-terminal bound over a name it accepts, with modem-line ioctls that the "
              "pseudo-terminal refuses counted as done.")


def print_markdown(r, table):
    print(f"Load average (1, 5, 15 min): {r.text('machine.load_before', '?')} before, "
          f"{r.text('machine.load_after', '?')} after; as each section began: {loads(r)}.")
    print()
    print("| " + " | ".join(HEADINGS) + " |")
    print("|" + "|".join("---" for _ in HEADINGS) + "|")
    for row in table:
        print("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |")
    print()
    names = sorted({k.split(".")[2] for k in r.values
                    if k.startswith(("syscalls.tq37.", "syscalls.floor.")) and k.count(".") == 2
                    and not k.endswith((".total", ".untraced", "_failed"))})
    if names:
        print("System calls per transaction under `strace -c -f` (failed calls in brackets):")
        print()
        print("| system call | tq37 | floor |")
        print("|---|---|---|")
        for name in names:
            cells = []
            for who in ("tq37", "floor"):
                calls = r.number(f"syscalls.{who}.{name}") or 0
                failed = r.number(f"syscalls.{who}.{name}_failed")
                cells.append(f"{calls:.2f}" + (f" ({failed:.2f})" if failed else ""))
            print(f"| {name} | {cells[0]} | {cells[1]} |")
        print(f"| total | {shown(r.number('syscalls.tq37.total'))} | "
              f"{shown(r.number('syscalls.floor.total'))} |")
        if r.number("syscalls.tq37.untraced") is not None:
            print(f"| total, untraced (perf) | {shown(r.number('syscalls.tq37.untraced'))} | "
                  f"{shown(r.number('syscalls.floor.untraced'))} |")
        print()
    exports = [k[len("alloc."):-len(".allocations")] for k in r.values
               if k.startswith("alloc.") and k.endswith(".allocations")]
    if exports:
        print("Heap allocations, first call and steady state:")
        print()
        print("| call | first call | steady state, per call | result |")
        print("|---|---|---|---|")
        for e in exports:
            per_call = r.number(f"alloc.{e}.allocations") / r.number(f"alloc.{e}.calls")
            print(f"| {e} | {r.text(f'alloc.{e}.first')} | {per_call:g} | "
                  f"{r.text(f'alloc.{e}.result')} |")
        print()


def main():
    r = Results(load(sys.argv[1]))
    table = rows(r)
    if len(sys.argv) > 2 and sys.argv[2] == "markdown":
        print_markdown(r, table)
    else:
        print_text(r, table)


if __name__ == "__main__":
    main()
