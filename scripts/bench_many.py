#!/usr/bin/env python3
"""bench_many - many lines driven from one thread: the example many_lines
sends one file over N pseudo-terminal lines (each two ptys joined by
bench/pty_relay, as in bench_pty.py), every far end its own
`vornxfer receive`.  For each protocol and line count: the wall time from
the sender's start until every receiver has ended, the total throughput,
its ratio to N times one line's, the sender's CPU (seconds, and as a
share of the sender's own run time: 100 % is its one thread's core
full), the far ends' CPU (all receivers together), how busy the machine
was (cores in use, from /proc/stat), and on a paced line the worst line's
efficiency, two ways: "line eff %" is file bytes over baud/10 a second
times the line's own span, from the first byte the sender put on the line
to the last byte either end put on it (as the relay timed them), and
"run eff %" the same over the time from the sender's start until that
line's receiver ended (programs' start and exit included).  Medians over
--runs.

Run by hand (not part of the test command):
  scripts/bench_many.py [--lines 1 8 32] [--protocol ymodem zmodem]
                        [--size KiB] [--baud N] [--runs 3] [--separate | --compare]
                        [--check]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_pty  # noqa: E402  (the line and the relay)


class Line(bench_pty.Line):
    """bench_pty's line, keeping the relay's span: (first byte from the
    sender's end, last byte either way), CLOCK_MONOTONIC seconds."""

    def close(self):
        counts = super().close()
        m = re.search(r"span ([0-9.]+) ([0-9.]+)", self.report)
        self.span = (float(m.group(1)), float(m.group(2))) if m else (0.0, 0.0)
        return counts


def busy_jiffies():
    """(busy, total) jiffies of the whole machine so far."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def run(args, proto, n, work, payload):
    rate = args.baud // 10 if args.baud else 0
    lines = [Line(args.relay, rate=rate) for _ in range(n)]
    recvs, dirs = [], []
    try:
        for i, line in enumerate(lines):
            d = os.path.join(work, f"in{i}")
            os.makedirs(d, exist_ok=True)
            for f in os.listdir(d):
                os.unlink(os.path.join(d, f))
            dirs.append(d)
            recvs.append(subprocess.Popen([args.ours, "receive", "-p", proto, "--device", line.ends[1][2], "--quiet",
                                           d + "/"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        time.sleep(0.3)
        j0 = busy_jiffies()
        t0 = time.monotonic()
        groups = [[line.ends[0][2]] for line in lines] if args.separate else [[line.ends[0][2] for line in lines]]
        senders = [subprocess.Popen([args.many, "-b", str(args.baud or 115200), proto, payload] + g,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for g in groups]
        ended = [None] * n
        send_cpu, status = 0.0, 0
        for sender in senders:
            _, st, usage = os.wait4(sender.pid, 0)
            send_cpu += usage.ru_utime + usage.ru_stime
            status = status or st
        send_wall = time.monotonic() - t0
        far_cpu = 0.0
        deadline = time.monotonic() + 60
        while None in ended and time.monotonic() < deadline:
            for i, p in enumerate(recvs):
                if ended[i] is None:
                    pid, st, ru = os.wait4(p.pid, os.WNOHANG)
                    if pid == p.pid:
                        ended[i] = time.monotonic() - t0
                        p.returncode = os.waitstatus_to_exitcode(st)
                        far_cpu += ru.ru_utime + ru.ru_stime
            time.sleep(0.002)
        j1 = busy_jiffies()
        cores = (j1[0] - j0[0]) / max(1, j1[1] - j0[1]) * os.cpu_count()
        wall = max(e for e in ended if e is not None) if any(e is not None for e in ended) else float("nan")
        ok = os.waitstatus_to_exitcode(status) == 0 and all(p.returncode == 0 for p in recvs if p.poll() is not None)
        size = os.path.getsize(payload)
        with open(payload, "rb") as f:
            sent = f.read()
        for d in dirs:
            got = os.path.join(d, os.path.basename(payload))
            if not os.path.exists(got) or open(got, "rb").read() != sent:
                ok = False
        eff = None
        if rate:
            eff = min(size / (e * rate) for e in ended if e is not None)
        return wall, send_cpu, ok, eff, send_wall, far_cpu, cores, lines, rate, size
    finally:
        for p in recvs:
            if p.returncode is None and p.poll() is None:
                p.kill()
                p.wait()
        for line in lines:
            line.close()


def line_eff(res):
    """The worst line's efficiency over its own span on the line."""
    _, _, _, _, _, _, _, lines, rate, size = res
    spans = [ln.span[1] - ln.span[0] for ln in lines if ln.span[0] > 0]
    return min(size / (s * rate) for s in spans) if rate and spans else None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ours", default=os.path.join(here, "..", "build", "linux", "bin", "vornxfer"))
    ap.add_argument("--many", default=None, help="the many_lines example (default: beside --ours)")
    ap.add_argument("--relay", default=None, help="bench/pty_relay (default: beside --ours)")
    ap.add_argument("--lines", type=int, nargs="+", default=[1, 8, 32])
    ap.add_argument("--protocol", nargs="+", default=["ymodem", "zmodem"])
    ap.add_argument("--size", type=int, default=1024, help="KiB per line (default 1024)")
    ap.add_argument("--baud", type=int, default=0, help="pace every line (default: unpaced)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--separate", action="store_true",
                    help="the reference: each line driven by its own sender process (many_lines with one line)")
    ap.add_argument("--check", action="store_true",
                    help="exit status 1 unless every run delivered every file (the test command runs it so)")
    ap.add_argument("--compare", action="store_true",
                    help="both ways in every round: \"x procs\" is the thread's throughput over the processes'")
    args = ap.parse_args()
    bindir = os.path.dirname(os.path.abspath(args.ours))
    args.many = args.many or os.path.join(bindir, "many_lines")
    args.relay = args.relay or os.path.join(bindir, "pty_relay")
    with tempfile.TemporaryDirectory(prefix="bench_many.") as work:
        payload = os.path.join(work, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(args.size * 1024))
        pace = f"paced to {args.baud} baud" if args.baud else "unpaced"
        how = ("each N lines driven by one thread (\"thread\") and by N sender processes (\"procs\"), "
               "alternated within each round" if args.compare else
               "one sender process per line" if args.separate else "one sender thread for all lines")
        print(f"{args.size} KiB per line, {pace}, {how}, median of {args.runs}; ours = {args.ours}")
        print(f"{'protocol':9} {'lines':>5} {'how':>6} {'seconds':>16} {'MB/s total':>10} {'x N*one':>8} "
              f"{'x procs':>7} {'sender CPU s':>12} {'core %':>6} {'far CPU s':>9} {'cores':>5} "
              f"{'line eff %':>10} {'run eff %':>9}  result")
        kinds = [False, True] if args.compare else [args.separate]
        failed = False
        for proto in args.protocol:
            one = None
            for n in args.lines:
                res = {k: [] for k in kinds}
                for r in range(args.runs):
                    order = kinds if r % 2 == 0 else kinds[::-1]
                    for k in order:
                        args.separate = k
                        res[k].append(run(args, proto, n, work, payload))
                for k in kinds:
                    rows = res[k]
                    walls = [r[0] for r in rows]
                    wall = statistics.median(walls)
                    mbs = n * args.size * 1024 / wall / 1e6
                    if n == 1 and not k:
                        one = args.size * 1024 / wall / 1e6
                    scale = f"{mbs / (n * one):8.2f}" if one else f"{'-':>8}"
                    if args.compare and not k:
                        # the thread's time against the processes' in the same round
                        vs = f"{statistics.median(p[0] / t[0] for t, p in zip(res[False], res[True])):7.2f}"
                    else:
                        vs = f"{'-':>7}"
                    cpu = statistics.median(r[1] for r in rows)
                    core = statistics.median(100 * r[1] / r[4] for r in rows)
                    far = statistics.median(r[5] for r in rows)
                    cores = statistics.median(r[6] for r in rows)
                    effs = [r[3] for r in rows if r[3] is not None]
                    eff = f"{100 * statistics.median(effs):9.1f}" if effs else f"{'-':>9}"
                    leffs = [e for e in (line_eff(r) for r in rows) if e is not None]
                    leff = f"{100 * statistics.median(leffs):10.1f}" if leffs else f"{'-':>10}"
                    ok = "ok" if all(r[2] for r in rows) else "FAILED"
                    failed = failed or ok != "ok"
                    print(f"{proto:9} {n:5d} {'procs' if k else 'thread':>6} {wall:7.3f} "
                          f"[{min(walls):.2f}-{max(walls):.2f}] {mbs:10.3f} {scale} {vs} "
                          f"{cpu:12.3f} {core:6.0f} {far:9.3f} {cores:5.1f} {leff} {eff}  {ok}", flush=True)
    return 1 if failed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
