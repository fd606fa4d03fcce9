#!/usr/bin/env python3
"""bench_pty - transfers over real pseudo-terminals, ours beside lrzsz in
the same run: throughput and CPU on a clean line, delivery, time and bytes
on the line on a slow, deep or noisy one.

The line: two pseudo-terminals whose masters are joined by a relay
(bench/pty_relay): unpaced, or with --baud paced to baud/10 bytes a second
each way as a UART sends; --depth bytes held per direction (4096 like a
UART and its driver, "unbounded" like a terminal server or a long ssh
hop); --ber bit errors in the data direction (--ber-back in the answers),
from --seed-driven generators, so every pair of one seed meets the same
errors at the same byte offsets.  The sender gets one slave, the receiver
the other, as over a null-modem cable.  The receiver starts first, then
the sender, as people use these tools, except that lrzsz's senders start
first (they discard a request that came before them); the time runs from
the second start until both have ended.

Each case (every --depth and --ber given: a sweep) runs every pair once per
seed (and --runs times over), the pairs of a round in alternating order,
with --jobs runs at a time (keep 1 for throughput and CPU figures: parallel
runs share the machine).  A run is delivered when both ends exit 0 and
every file arrived byte for byte; a run where an end reports success and a
file is missing, short or different is marked LIE.  Per pair the table
shows delivered runs, the median and the spread (min-max) of the seconds,
MB/s, bytes on the line each way (as the relay counted them) and CPU per
file byte of both ends; "x lrzsz" is the median over rounds of the ratio to
the protocol's own lrzsz pair (the first of its table, e.g. sz -> rz) in
the same round, "x ref" the same against sx -k -> rx -c.  With --base BIN
(a build from before a change) every pair with our program runs again
with that one, as "base: <pair>", in the same rounds, and the notes of
each pair give "x base": its median ratio to its base twin, in MB/s and
in CPU per byte (before/after with the machine's drift paired out).
Each table starts
with the raw limit of the line: dd at both ends through the same relay.  On
a paced line "eff %" is file bytes over baud/10 bytes a second.  With
--count the pairs run again under strace -f -c on a smaller file: system
calls and writes per 1 KiB block of each side.  --idle measures receivers
waiting on a quiet pty (--idle-seconds, 30 by default), ours and lrzsz's
at the same time; --pair none with it runs no transfer.  --check makes the
exit status 1 unless every run of every pair was delivered (the interop
tests run it so).

The pairs come from the PAIRS table below, by protocol; --protocol picks
some (names as vornxfer takes them), --pair some by label.

Run by hand:
  scripts/bench_pty.py [--ours build/linux/bin/vornxfer] [--size MiB | --files 100K,4K]
                       [--protocol zmodem ...] [--pair "sz -> rz" ...] [--baud N]
                       [--depth N|unbounded ...] [--ber X ...] [--seeds N ...] [--runs N]
                       [--jobs N] [--limit S] [--send-opt=OPT ...] [--json FILE]
                       [--check] [--verbose] [--count] [--idle] [--base BIN]
  ZMODEM beside lrzsz, unpaced, 16 MiB, 3 runs:
  scripts/bench_pty.py --protocol zmodem --size 16 --runs 3 --no-ref
  a noisy 115200 line, 4 KiB deep, two error rates, three seeds, 6 at a time:
  scripts/bench_pty.py --protocol zmodem --no-ref --files 100K,4K --baud 115200 \\
                       --depth 4096 --ber 1e-5 1e-4 --seeds 1 2 3 --jobs 6
"""
import argparse
import concurrent.futures
import itertools
import json
import os
import re
import shutil
import statistics
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

REFERENCE = ("xmodem-1k", "sx -k -> rx -c")

# protocol -> list of (label, sender, receiver, streaming).  Commands are
# argument lists; in them {ours} is our program, {dev} the end's pty
# (for our program; lrzsz runs with the pty as its standard input and
# output), {file} the file to send, {dst} the receiving directory, {out}
# the receiving file name for a single-file protocol.
# sb sends 128-byte blocks unless told -k (YMODEM-G uses 1 KiB anyway).
PAIRS = {
    "xmodem-1k": [
        ("sx -k -> rx -c", ["sx", "-k", "{file}"], ["rx", "-c", "{out}"], False),
        ("ours -> rx -c", ["{ours}", "send", "-p", "xmodem-1k", "--device", "{dev}", "--quiet", "{file}"],
         ["rx", "-c", "{out}"], False),
        ("sx -k -> ours", ["sx", "-k", "{file}"],
         ["{ours}", "receive", "-p", "xmodem-1k", "--device", "{dev}", "--quiet", "{out}"], False),
        ("ours -> ours", ["{ours}", "send", "-p", "xmodem-1k", "--device", "{dev}", "--quiet", "{file}"],
         ["{ours}", "receive", "-p", "xmodem-1k", "--device", "{dev}", "--quiet", "{out}"], False),
    ],
    "ymodem": [
        ("sb -k -> rb", ["sb", "-k", "{file}"], ["rb"], False),
        ("ours -> rb", ["{ours}", "send", "-p", "ymodem", "--device", "{dev}", "--quiet", "{file}"], ["rb"], False),
        ("sb -k -> ours", ["sb", "-k", "{file}"],
         ["{ours}", "receive", "-p", "ymodem", "--device", "{dev}", "--quiet", "{dst}"], False),
        ("ours -> ours", ["{ours}", "send", "-p", "ymodem", "--device", "{dev}", "--quiet", "{file}"],
         ["{ours}", "receive", "-p", "ymodem", "--device", "{dev}", "--quiet", "{dst}"], False),
    ],
    "zmodem": [
        ("sz -> rz", ["sz", "{file}"], ["rz"], True),
        ("ours -> rz", ["{ours}", "send", "-p", "zmodem", "--device", "{dev}", "--quiet", "{file}"], ["rz"], True),
        ("sz -> ours", ["sz", "{file}"],
         ["{ours}", "receive", "-p", "zmodem", "--device", "{dev}", "--quiet", "{dst}"], True),
        ("ours -> ours", ["{ours}", "send", "-p", "zmodem", "--device", "{dev}", "--quiet", "{file}"],
         ["{ours}", "receive", "-p", "zmodem", "--device", "{dev}", "--quiet", "{dst}"], True),
    ],
    # lrzsz's receivers do not ask with 'G', and sx does not answer it (it
    # gives up): only ours -> ours streams XMODEM; sb streams YMODEM-G.
    "xmodem-1k-g": [
        ("ours -> ours", ["{ours}", "send", "-p", "xmodem-1k-g", "--device", "{dev}", "--quiet", "{file}"],
         ["{ours}", "receive", "-p", "xmodem-1k-g", "--device", "{dev}", "--quiet", "{out}"], True),
    ],
    "ymodem-g": [
        ("sb -> ours", ["sb", "{file}"],
         ["{ours}", "receive", "-p", "ymodem-g", "--device", "{dev}", "--quiet", "{dst}"], True),
        ("ours -> ours", ["{ours}", "send", "-p", "ymodem-g", "--device", "{dev}", "--quiet", "{file}"],
         ["{ours}", "receive", "-p", "ymodem-g", "--device", "{dev}", "--quiet", "{dst}"], True),
    ],
}


# The raw limit of the line: dd at both ends, the receiver counting the bytes.
RAW = ("raw", ("dd -> dd", ["dd", "if={file}", "bs=64K", "status=none"],
               ["dd", "of={out}", "bs=64K", "iflag=fullblock,count_bytes", "count={total}", "status=none"], True))

# Protocols that carry one file: the first of --files only.
SINGLE = ("xmodem", "xmodem-1k", "xmodem-1k2", "xmodem-1k-g", "xmodem-checksum")


class Line:
    """Two ptys, their masters joined by a relay (bench/pty_relay)."""

    def __init__(self, relay, rate=0, depth=None, ber=0.0, ber_back=0.0, seed=1, log=None):
        cmd = [relay, "--rate", str(rate), "--seed", str(seed)]
        if log:
            cmd += ["--log", log]
        if depth is not None:
            cmd += ["--depth", str(depth)]
        if ber:
            cmd += ["--ber", repr(ber)]
        if ber_back:
            cmd += ["--ber-back", repr(ber_back)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        paths = [self.proc.stdout.readline().decode().strip() for _ in range(2)]
        if not all(paths):
            raise RuntimeError(f"{relay} did not start")
        self.ends = []
        for path in paths:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            self.ends.append((None, fd, path))

    def close(self):
        """Ends the line: (bytes carried A->B, B->A, bits flipped A->B, B->A)."""
        for _, fd, _ in self.ends:
            os.close(fd)
        self.proc.stdin.close()
        out = self.proc.stdout.read().decode()
        self.proc.stdout.close()
        self.proc.wait()
        self.report = out   # the relay's closing lines, for callers that read more of them
        m = re.search(r"carried (\d+) (\d+) flipped (\d+) (\d+)", out)
        return tuple(int(x) for x in m.groups()) if m else (0, 0, 0, 0)


QUIET = True   # our tool without its summary line (cleared by --verbose)
BASE = None    # --base: the build our program is compared with, as {base}
OURS = ("{ours}", "{base}")
OURS_OPTS = {"send": [], "receive": []}   # --send-opt / --recv-opt, for our tool only
RELAY_LOG = None   # --relay-log: a folder for the relay's header logs, one per run
LRZSZ_SEND_OPTS = []   # --lrzsz-send-opt: for lrzsz's senders (sz -w 16384 beside our --window 16384)


def expand(cmd, ours, dev, files, dst, out, total):
    """{file} stands for every file to send (the names only: the sender runs
    in their directory); our sender takes one pattern, so a batch is the
    whole of that directory for it."""
    args = []
    extra = OURS_OPTS.get(cmd[1], []) if cmd[0] in OURS else []
    if cmd[0] in ("sz", "sb", "sx"):
        extra = LRZSZ_SEND_OPTS
    for i, a in enumerate(cmd):
        if i == len(cmd) - 1:
            args += extra   # before the pattern or the receiving path
        if a == "--quiet" and not QUIET:
            continue
        if a == "{file}" and cmd[0] in OURS and len(files) > 1:
            args.append(os.path.join(os.path.dirname(files[0]), "*"))
        elif a == "{file}":
            args += [os.path.basename(f) for f in files]
        else:
            args.append(a.format(ours=ours, base=BASE, dev=dev, file=files[0], dst=dst, out=out, total=total))
    return args


SHIM = None   # the UART drain shim, for lrzsz (set in main)


def start(cmd, slave_fd, cwd, log, far_fd):
    """Our program opens its pty itself; lrzsz gets it as standard input and
    output, and the drain shim: lrzsz ends with tcdrain() and a flush, and
    on a pty tcdrain() does not wait for the far side to have read, so the
    last bytes (the final block 0, an ACK) would be thrown away.  The shim
    makes tcdrain() wait until far_fd's input queue is empty, as a UART
    does (tests/interop uses it alike)."""
    uses_pty_as_stdio = "--device" not in cmd
    io = slave_fd if uses_pty_as_stdio else subprocess.DEVNULL
    env, fds = None, ()
    if uses_pty_as_stdio and SHIM and cmd[0] != "dd":
        env = dict(os.environ, LD_PRELOAD=SHIM, VORN_UART_FD=str(far_fd))
        fds = (far_fd,)
    return subprocess.Popen(cmd, stdin=io, stdout=io, stderr=log, cwd=cwd, start_new_session=True, env=env,
                            pass_fds=fds)


def reap(procs, deadline, grace=60.0):
    """Exit status and CPU seconds of each child.  A child still running at
    the deadline, or this long after the other ended in failure (its run is
    lost anyway, and lrzsz waits minutes for a peer that has gone), is
    killed and reported as -9."""
    results = [None] * len(procs)
    failed_at = None
    while None in results:
        for i, proc in enumerate(procs):
            if results[i] is not None:
                continue
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                results[i] = (proc.returncode, usage.ru_utime + usage.ru_stime)
                if proc.returncode != 0 and failed_at is None:
                    failed_at = time.monotonic()
        now = time.monotonic()
        if None in results and (now > deadline or (failed_at is not None and now > failed_at + grace)):
            for i, proc in enumerate(procs):
                if results[i] is None:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    _, _, usage = os.wait4(proc.pid, 0)
                    proc.returncode = -9
                    results[i] = (-9, usage.ru_utime + usage.ru_stime)
        if None in results:
            time.sleep(0.002)
    return results


def whole(sent, got, pad=False):
    """The received file holds the sent bytes, byte for byte; with pad
    (XMODEM) the 0x1A fill of the last block is allowed after them."""
    if not os.path.exists(got):
        return False
    with open(sent, "rb") as a, open(got, "rb") as b:
        x, y = a.read(), b.read()
    return y == x or (pad and len(y) >= len(x) and y[:len(x)] == x and set(y[len(x):]) <= {0x1A})


class Case:
    """The line of one table: rate (bytes a second, 0 unpaced), depth, errors."""

    def __init__(self, rate=0, depth=None, ber=0.0, ber_back=0.0):
        self.rate, self.depth, self.ber, self.ber_back = rate, depth, ber, ber_back

    def title(self):
        pace = f"paced to {self.rate * 10} baud" if self.rate else "unpaced"
        depth = f"{self.depth} B deep" if self.depth is not None else "65536 B deep (default)"
        noise = f"BER {self.ber:g}" + (f" / back {self.ber_back:g}" if self.ber_back else "") if (
            self.ber or self.ber_back) else "clean"
        return f"{pace}, {depth}, {noise}"


def run_pair(pair, ours, relay, files, work, wrap=None, limit_s=120, case=None, seed=1, proto=""):
    case = case or Case()
    label, send_cmd, recv_cmd, _ = pair
    run_dir = tempfile.mkdtemp(dir=work)
    dst = os.path.join(run_dir, "dst")
    os.mkdir(dst)
    if proto in SINGLE:
        files = files[:1]
    total = sum(os.path.getsize(f) for f in files)
    out = os.path.basename(files[0])   # in dst, the receiver's directory: lrzsz takes no paths
    log = None
    if RELAY_LOG:
        tag = re.sub(r"[^A-Za-z0-9.>-]+", "", label).replace(">", "")
        log = os.path.join(RELAY_LOG, f"{tag}-{case.depth}-{case.ber}-{seed}.log")
    line = Line(relay, case.rate, case.depth, case.ber, case.ber_back, seed, log)
    logs = [open(os.path.join(run_dir, "send.log"), "wb"), open(os.path.join(run_dir, "recv.log"), "wb")]
    counts = (0, 0, 0, 0)
    try:
        s_cmd = expand(send_cmd, ours, line.ends[0][2], files, dst, out, total)
        r_cmd = expand(recv_cmd, ours, line.ends[1][2], files, ".", out, total)
        traces = []
        if wrap:
            traces = [os.path.join(run_dir, "send.strace"), os.path.join(run_dir, "recv.strace")]
            s_cmd = ["strace", "-f", "-c", "-o", traces[0]] + s_cmd
            r_cmd = ["strace", "-f", "-c", "-o", traces[1]] + r_cmd
        # Our sender keeps a request that came before it: the receiver
        # starts first, as people use the tools.  lrzsz's senders throw away
        # what came before them and wait for the receiver's next request
        # (seconds): they start first.  The time runs from the second start.
        src_dir = os.path.dirname(files[0])
        if send_cmd[0] in OURS + ("dd",):
            receiver = start(r_cmd, line.ends[1][1], dst, logs[1], line.ends[0][1])
            time.sleep(0.2)
            t0 = time.monotonic()
            sender = start(s_cmd, line.ends[0][1], src_dir, logs[0], line.ends[1][1])
        else:
            sender = start(s_cmd, line.ends[0][1], src_dir, logs[0], line.ends[1][1])
            time.sleep(0.2)
            t0 = time.monotonic()
            receiver = start(r_cmd, line.ends[1][1], dst, logs[1], line.ends[0][1])
        deadline = t0 + limit_s
        (s_rc, s_cpu), (r_rc, r_cpu) = reap([sender, receiver], deadline)
        wall = time.monotonic() - t0
    finally:
        for log in logs:
            log.close()
        counts = line.close()
    pad = proto in SINGLE
    got = [whole(f, os.path.join(dst, os.path.basename(f)), pad) for f in files]
    if send_cmd[0] == "dd":   # one file; on a noisy line only its length can hold
        got = [os.path.exists(os.path.join(dst, out)) and os.path.getsize(os.path.join(dst, out)) == total
               and (case.ber > 0 or whole(files[0], os.path.join(dst, out)))]
    ok = s_rc == 0 and r_rc == 0 and all(got)
    # An end that reports success while a file is missing, short or
    # different: the one outcome that must never happen.
    lie = (s_rc == 0 or r_rc == 0) and not all(got) and send_cmd[0] != "dd"
    with open(os.path.join(run_dir, "send.log"), "rb") as f:
        s_log = f.read().decode(errors="replace").strip().splitlines()[-1:]
    with open(os.path.join(run_dir, "recv.log"), "rb") as f:
        r_log = f.read().decode(errors="replace").strip().splitlines()[-1:]
    traced = [parse_strace(t) for t in traces]
    shutil.rmtree(run_dir, ignore_errors=True)
    return {"label": label, "wall": wall, "cpu": s_cpu + r_cpu, "sides": (s_cpu, r_cpu), "ok": ok, "lie": lie,
            "rc": (s_rc, r_rc), "files": got, "total": total, "line": counts, "seed": seed,
            "said": (s_log[0] if s_log else "", r_log[0] if r_log else ""),
            "traces": traced}


def spread(values, fmt):
    """median [min-max] of values, in fmt."""
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def parse_size(text):
    """100K, 4K, 1.5M, 2048: bytes."""
    m = re.fullmatch(r"([\d.]+)([KkMm]?)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (use e.g. 100K, 4K, 1M, 2048)")
    return int(float(m.group(1)) * {"": 1, "k": 1024, "m": 1048576}[m.group(2).lower()])


def parse_depth(text):
    if text == "unbounded":
        return text
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"bad depth {text!r} (bytes, or 'unbounded')")
    return n


def print_table(case, todo, runs, total, args, own_first):
    """One table: a row per pair, over all its runs."""
    print(f"\n== {case.title()}; {total} B of files; {len(args.seeds)} seed(s) x {args.runs} run(s)")
    print(f"{'protocol':<12} {'pair':<18} {'deliv':>5} {'seconds':>22} {'MB/s':>24} {'line A->B bytes':>26} "
          f"{'B->A':>8} {'flips':>5} {'CPU ns/B':>9} {'x lrzsz':>7} {'CPU x':>7} {'x ref':>6} {'eff %':>6}  notes")
    rounds = sorted({k for (_, _, k) in runs})
    for proto, pair in todo:
        mine = [runs[(proto, pair[0], k)] for k in rounds if (proto, pair[0], k) in runs]
        if not mine:
            continue
        ok = [r for r in mine if r["ok"]]
        secs = [r["wall"] for r in mine]
        rate = [r["total"] / r["wall"] / 1e6 for r in mine]
        ab = [r["line"][0] for r in mine]
        ba = [r["line"][1] for r in mine]
        flips = [r["line"][2] + r["line"][3] for r in mine]
        cpu = [1e9 * r["cpu"] / r["total"] for r in mine]

        def ratio(other_key, of_cpu=False):
            """Median over rounds of MB/s (or CPU per byte) against another pair's."""
            xs = []
            for k in rounds:
                a, b = runs.get((proto, pair[0], k)), runs.get(other_key + (k,))
                if a and b and a["ok"] and b["ok"]:
                    xs.append((a["cpu"] / a["total"]) / (b["cpu"] / b["total"]) if of_cpu else
                              b["wall"] / a["wall"] * (a["total"] / b["total"]))
            return f"{statistics.median(xs):7.2f}" if xs else f"{'-':>7}"

        first = own_first.get(proto)
        vs = ratio((proto, first)) if first and first != pair[0] else f"{'-':>7}"
        vs_cpu = ratio((proto, first), True) if first and first != pair[0] else f"{'-':>7}"
        ref = ratio(REFERENCE) if (proto, pair[0]) != REFERENCE and args.with_ref else f"{'-':>7}"
        eff = spread([100.0 * r["total"] / (r["wall"] * case.rate) for r in mine], "{:.1f}") if case.rate else "-"
        notes = []
        twin = "base: " + pair[0]
        if any(p[0] == twin for _, p in todo):
            notes.append(f"x base {ratio((proto, twin)).strip()} (CPU {ratio((proto, twin), True).strip()})")
        for r in mine:
            if not r["ok"]:
                what = "LIE" if r["lie"] else "failed"
                notes.append(f"seed {r['seed']}: {what} rc {r['rc'][0]}/{r['rc'][1]} files {''.join('+' if g else '-' for g in r['files'])}"
                             + (f" ({r['said'][0]} | {r['said'][1]})" if args.verbose else ""))
        print(f"{proto:<12} {pair[0]:<18} {len(ok):>2}/{len(mine):<2} {spread(secs, '{:.2f}'):>22} "
              f"{spread(rate, '{:.4g}'):>24} {spread(ab, '{:.0f}'):>26} {spread(ba, '{:.0f}'):>8} "
              f"{spread(flips, '{:.0f}'):>5} {spread(cpu, '{:.0f}'):>9} {vs} {vs_cpu} {ref.strip():>6} {eff:>6}  {'; '.join(notes)}")


def parse_strace(path):
    """(all calls, writes) from an strace -c summary."""
    calls = writes = 0
    with open(path) as f:
        for row in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", row)
            if not m:
                continue
            n, name = int(m.group(1)), m.group(2)
            calls += n
            if name in ("write", "writev", "pwrite64"):
                writes += n
    return calls, writes


def idle_cost(cmd, seconds, on_stdio=False):
    """CPU seconds of a receiver waiting on a quiet pty: cmd names the pty
    as {dev}, or runs with it as its standard input and output (lrzsz)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    argv = [a.replace("{dev}", path) for a in cmd]
    io = slave if on_stdio else subprocess.DEVNULL
    proc = subprocess.Popen(argv, stdin=io, stdout=io, stderr=subprocess.DEVNULL, start_new_session=True)
    def drain():
        try:
            while os.read(master, 4096):
                pass
        except OSError:
            pass   # closed at the end
    threading.Thread(target=drain, daemon=True).start()
    time.sleep(seconds)
    os.killpg(proc.pid, signal.SIGTERM)
    _, _, usage = os.wait4(proc.pid, 0)
    os.close(slave)
    os.close(master)
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--ours", default=os.path.join(here, "..", "build", "linux", "bin", "vornxfer"))
    ap.add_argument("--relay", default=None, help="the relay program (default: pty_relay beside --ours)")
    ap.add_argument("--shim", default=None, help="the UART drain shim (default: the build's tests/interop one)")
    ap.add_argument("--size", type=float, default=8, help="MiB of random data, one file (default 8)")
    ap.add_argument("--files", type=lambda t: [parse_size(x) for x in t.split(",")],
                    help="a batch of random files instead, sizes by comma: 100K,4K (XMODEM takes the first)")
    ap.add_argument("--protocol", action="append", help="protocols to run (default all in the table)")
    ap.add_argument("--pair", action="append", help="pairs to run, by label (\"sz -> rz\"; default all)")
    ap.add_argument("--runs", type=int, default=1, help="runs of each pair for each seed (default 1)")
    ap.add_argument("--seeds", type=int, nargs="+", default=[1], help="seeds of the line's errors (default 1)")
    ap.add_argument("--no-ref", action="store_true",
                    help="leave out the reference pair (it is slow: acknowledged 1 KiB blocks)")
    ap.add_argument("--no-raw", action="store_true", help="leave out the raw limit (dd at both ends)")
    ap.add_argument("--baud", type=int, default=0, help="pace the line to baud/10 bytes a second (default: unpaced)")
    ap.add_argument("--depth", type=parse_depth, nargs="+", default=[None],
                    help="bytes the line holds per direction, or 'unbounded' (several: a sweep; default 65536)")
    ap.add_argument("--ber", type=float, nargs="+", default=[0.0],
                    help="bit error rate in the data direction (several: a sweep; default 0)")
    ap.add_argument("--ber-back", type=float, default=0.0, help="bit error rate in the answers (default 0)")
    ap.add_argument("--jobs", type=int, default=1, help="runs at a time (default 1; keep 1 for speed and CPU)")
    ap.add_argument("--limit", type=float, default=600, help="seconds a run may take before both ends are killed")
    ap.add_argument("--send-opt", action="append", default=[],
                    help="an option for our sender, e.g. --send-opt=--window --send-opt=8192")
    ap.add_argument("--recv-opt", action="append", default=[], help="an option for our receiver")
    ap.add_argument("--relay-log", default=None,
                    help="a folder for the relay's log of headers and flipped bytes, one file per run")
    ap.add_argument("--lrzsz-send-opt", action="append", default=[],
                    help="an option for lrzsz's senders, e.g. --lrzsz-send-opt=-w --lrzsz-send-opt=16384")
    ap.add_argument("--base", help="a second build of our program (from before a change): every pair with ours "
                    "runs again with it in the same rounds, and 'x base' compares the two")
    ap.add_argument("--json", help="also write every run, raw, to this file")
    ap.add_argument("--check", action="store_true", help="exit 1 unless every run was delivered")
    ap.add_argument("--verbose", action="store_true",
                    help="our tool prints its summary, and each failure shows the last line each end said")
    ap.add_argument("--count", action="store_true", help="also count system calls under strace (1 MiB)")
    ap.add_argument("--idle", action="store_true", help="also the CPU of receivers idle on a quiet pty")
    ap.add_argument("--idle-seconds", type=float, default=30.0, help="how long --idle waits (default 30)")
    args = ap.parse_args()
    ours = os.path.abspath(args.ours)
    relay = os.path.abspath(args.relay or os.path.join(os.path.dirname(ours), "pty_relay"))
    global SHIM, QUIET, BASE
    BASE = os.path.abspath(args.base) if args.base else None
    QUIET = not args.verbose
    OURS_OPTS["send"], OURS_OPTS["receive"] = args.send_opt, args.recv_opt
    LRZSZ_SEND_OPTS[:] = args.lrzsz_send_opt
    global RELAY_LOG
    if args.relay_log:
        RELAY_LOG = os.path.abspath(args.relay_log)
        os.makedirs(RELAY_LOG, exist_ok=True)
    SHIM = args.shim or os.path.join(os.path.dirname(ours), "..", "tests", "interop", "libvorn_uart_drain.so")
    SHIM = os.path.abspath(SHIM) if os.path.exists(SHIM) else None
    protocols = args.protocol or list(PAIRS)
    for proto in protocols:
        if proto not in PAIRS:
            ap.error(f"no pairs for protocol {proto!r} (known: {', '.join(PAIRS)})")
    args.with_ref = not args.no_ref

    work = tempfile.mkdtemp(prefix="vorn_bench_pty_")
    try:
        sizes = args.files or [int(args.size * 1024 * 1024)]
        files = []
        for i, n in enumerate(sizes):
            files.append(os.path.join(work, "src", f"file{i + 1}.bin"))
            os.makedirs(os.path.dirname(files[-1]), exist_ok=True)
            with open(files[-1], "wb") as f:
                f.write(os.urandom(n))
        ref_pair = [p for p in PAIRS[REFERENCE[0]] if p[0] == REFERENCE[1]][0]
        todo = ([] if args.no_ref else [(REFERENCE[0], ref_pair)]) + \
            [(proto, p) for proto in protocols for p in PAIRS[proto] if (proto, p[0]) != REFERENCE]
        if args.pair:
            todo = [(proto, p) for proto, p in todo if p[0] in args.pair]
        if BASE:
            def on_base(cmd):
                return ["{base}" if a == "{ours}" else a for a in cmd]
            todo += [(proto, ("base: " + p[0], on_base(p[1]), on_base(p[2]), p[3]))
                     for proto, p in todo if "{ours}" in p[1] + p[2]]
            if not todo and not (args.idle and args.pair == ["none"]):
                ap.error(f"no pair called {' or '.join(args.pair)}")
        missing = sorted({c[0] for _, p in todo for c in (p[1], p[2])
                          if c[0] not in OURS and shutil.which(c[0]) is None})
        if missing:
            print(f"not installed: {', '.join(missing)}; the pairs that need them are left out")
            if args.check:
                return 77   # the test is skipped, not passed
            todo = [(proto, p) for proto, p in todo if p[1][0] not in missing and p[2][0] not in missing]
        if not args.no_raw:
            # The raw limit sends the batch as one file of its total size.
            raw_file = os.path.join(work, "raw", "raw.bin")
            os.makedirs(os.path.dirname(raw_file))
            with open(raw_file, "wb") as f:
                for name in files:
                    with open(name, "rb") as g:
                        f.write(g.read())
        # The first pair of a protocol's table, when both its ends are lrzsz.
        own_first = {}
        for proto in protocols:
            first = PAIRS[proto][0]
            if "{ours}" not in first[1] and "{ours}" not in first[2]:
                own_first[proto] = first[0]
        cases = [Case(args.baud // 10, depth, ber, args.ber_back) for depth in args.depth for ber in args.ber]
        print(f"ours = {ours}; relay = {relay}; {args.jobs} run(s) at a time")
        print("command: " + " ".join(sys.argv))
        all_ok = True
        lies = 0
        raw_runs = []
        for case in cases:
            rows = ([] if args.no_raw else [RAW]) + todo
            tasks = []
            for k, (seed, rep) in enumerate(itertools.product(args.seeds, range(args.runs))):
                order = rows if k % 2 == 0 else rows[::-1]   # alternate, so no pair always goes first
                for proto, pair in order:
                    tasks.append((proto, pair, seed, k))
            runs = {}
            with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                futures = {}
                for proto, pair, seed, k in tasks:
                    use = [raw_file] if proto == "raw" else files
                    futures[pool.submit(run_pair, pair, ours, relay, use, work, None, args.limit, case, seed,
                                        proto)] = (proto, pair[0], k)
                for fut in concurrent.futures.as_completed(futures):
                    runs[futures[fut]] = fut.result()
            print_table(case, rows, runs, sum(sizes), args, own_first)
            for (proto, label, k), r in sorted(runs.items(), key=lambda kv: (kv[0][2], kv[0][0], kv[0][1])):
                raw_runs.append({"baud": case.rate * 10, "depth": case.depth, "ber": case.ber,
                                 "ber_back": case.ber_back, "protocol": proto, "pair": label, "round": k,
                                 **{key: r[key] for key in ("seed", "ok", "lie", "rc", "files", "wall", "cpu",
                                                            "sides", "total", "line", "said")}})
            if args.json:
                with open(args.json, "w") as f:
                    json.dump({"command": sys.argv, "ours": ours, "runs": raw_runs}, f, indent=1)
            for (proto, _, _), r in runs.items():
                if proto != "raw":
                    all_ok &= r["ok"]
                    lies += r["lie"]
        if lies:
            print(f"\n{lies} run(s) reported success with a file missing, short or different (LIE)")
        if args.count:
            small = os.path.join(work, "small", "small.bin")
            os.makedirs(os.path.dirname(small))
            with open(small, "wb") as f:
                f.write(os.urandom(1024 * 1024))
            blocks = 1024
            print("\nsystem calls under strace -f -c, 1 MiB, per 1 KiB block (sender | receiver)")
            print(f"{'protocol':<12} {'pair':<16} {'calls':>13} {'writes':>13}")
            for proto, pair in todo:
                r = run_pair(pair, ours, relay, [small], work, wrap=True, case=cases[0], proto=proto)
                (sc, sw), (rc, rw) = r["traces"]
                print(f"{proto:<12} {pair[0]:<16} {sc / blocks:6.1f}|{rc / blocks:6.1f} {sw / blocks:6.2f}|{rw / blocks:6.2f}"
                      f"  {'ok' if r['ok'] else 'FAILED'}")
        if args.idle:
            secs = args.idle_seconds
            print(f"\nreceivers idle {secs:g} s on a quiet pty, CPU seconds (ours beside lrzsz's, at the same time):")
            idle = [("ours receive -p zmodem", [ours, "receive", "-p", "zmodem", "--device", "{dev}", "--quiet",
                                                 "--timeout", str(int(secs) + 60), work], False),
                    ("rz", ["rz"], True),
                    ("ours receive -p xmodem-1k", [ours, "receive", "-p", "xmodem-1k", "--device", "{dev}", "--quiet",
                                                    "--timeout", str(int(secs) + 60),
                                                    os.path.join(work, "idle.bin")], False),
                    ("rx -c", ["rx", "-c", os.path.join(work, "idle-rx.bin")], True)]
            costs = [None] * len(idle)
            def one(i):
                costs[i] = idle_cost(idle[i][1], secs, idle[i][2])
            threads = [threading.Thread(target=one, args=(i,)) for i in range(len(idle))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for (label, _, _), c in zip(idle, costs):
                print(f"  {label:<28} {c:.4f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if args.check and not all_ok else 0


if __name__ == "__main__":
    sys.exit(main())
