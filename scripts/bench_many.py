#!/usr/bin/env python3
"""bench_many - many lines driven from one thread: the example many_lines
sends one file over N pseudo-terminal lines (each two ptys joined by
bench/pty_relay, as in bench_pty.py), every far end its own
`vornxfer receive`.  For each protocol and line count: the wall time from
the sender's start until every receiver has ended, the total throughput,
its ratio to N times one line's, the sender's CPU, and on a paced line
the worst line's efficiency (file bytes over baud/10 a second times the
time until that line's receiver ended).  Medians over --runs.

Run by hand (not part of the test command):
  scripts/bench_many.py [--lines 1 8 32] [--protocol ymodem zmodem]
                        [--size KiB] [--baud N] [--runs 3]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_pty  # noqa: E402  (the line and the relay)


def run(args, proto, n, work, payload):
    rate = args.baud // 10 if args.baud else 0
    lines = [bench_pty.Line(args.relay, rate=rate) for _ in range(n)]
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
        t0 = time.monotonic()
        sender = subprocess.Popen([args.many, "-b", str(args.baud or 115200), proto, payload] +
                                  [line.ends[0][2] for line in lines], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        ended = [None] * n
        _, status, usage = os.wait4(sender.pid, 0)
        send_cpu = usage.ru_utime + usage.ru_stime
        deadline = time.monotonic() + 60
        while None in ended and time.monotonic() < deadline:
            for i, p in enumerate(recvs):
                if ended[i] is None and p.poll() is not None:
                    ended[i] = time.monotonic() - t0
            time.sleep(0.002)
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
        return wall, send_cpu, ok, eff
    finally:
        for p in recvs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for line in lines:
            line.close()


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
    args = ap.parse_args()
    bindir = os.path.dirname(os.path.abspath(args.ours))
    args.many = args.many or os.path.join(bindir, "many_lines")
    args.relay = args.relay or os.path.join(bindir, "pty_relay")
    with tempfile.TemporaryDirectory(prefix="bench_many.") as work:
        payload = os.path.join(work, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(args.size * 1024))
        pace = f"paced to {args.baud} baud" if args.baud else "unpaced"
        print(f"{args.size} KiB per line, {pace}, median of {args.runs}; ours = {args.ours}")
        print(f"{'protocol':9} {'lines':>5} {'seconds':>16} {'MB/s total':>10} {'x N*one':>8} "
              f"{'sender CPU s':>12} {'worst eff %':>11}  result")
        for proto in args.protocol:
            one = None
            for n in args.lines:
                res = [run(args, proto, n, work, payload) for _ in range(args.runs)]
                walls = [r[0] for r in res]
                wall = statistics.median(walls)
                mbs = n * args.size * 1024 / wall / 1e6
                if n == 1 or one is None:
                    one = args.size * 1024 / wall / 1e6 if n == 1 else None
                scale = f"{mbs / (n * one):8.2f}" if one else f"{'-':>8}"
                cpu = statistics.median(r[1] for r in res)
                effs = [r[3] for r in res if r[3] is not None]
                eff = f"{100 * statistics.median(effs):11.1f}" if effs else f"{'-':>11}"
                ok = "ok" if all(r[2] for r in res) else "FAILED"
                print(f"{proto:9} {n:5d} {wall:7.3f} [{min(walls):.2f}-{max(walls):.2f}] {mbs:10.3f} {scale} "
                      f"{cpu:12.3f} {eff}  {ok}", flush=True)


if __name__ == "__main__":
    main()
