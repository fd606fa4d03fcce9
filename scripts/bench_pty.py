#!/usr/bin/env python3
"""bench_pty - throughput and CPU cost of our transfers against lrzsz on
real pseudo-terminals, every pair in the same run, with the ratio to the
lrzsz pair.

The line: two pseudo-terminals whose masters are joined by a relay that
copies whatever arrives, as fast as it arrives (bench/pty_relay), or with
--baud paced to baud/10 bytes a second each way, as a UART sends.  The sender gets one slave, the receiver the other, as over a
null-modem cable.  The receiver starts first, then the sender, as people
use these tools, except that lrzsz's senders start first (they discard a
request that came before them); the time runs from the second start.

For every pair: MB/s (file bytes over the wall time from the sender's start
until both have ended), CPU ns per byte (user + system time of both
processes over the file bytes), the ratio of each to the reference pair
(sx -k -> rx -c), and whether the file arrived whole; then the CPU of each
side alone, and the ratio of MB/s to the protocol's own lrzsz pair (the
first of its table when both ends are lrzsz, e.g. sz -> rz); on a paced line also the line
efficiency (file bytes over baud/10 bytes a second times the wall time).  With --count the
pairs run again under strace -f -c on a smaller file: system calls and
writes per 1 KiB block of each side (deterministic beside the noisy times).
--idle measures a receiver waiting on a quiet pty.

The pairs come from the PAIRS table below, by protocol; --protocol picks
some (names as vornxfer takes them).  A new protocol is a new entry.

Run by hand (not part of the test command):
  scripts/bench_pty.py [--ours build/linux/bin/vornxfer] [--size MiB]
                       [--protocol xmodem-1k ...] [--baud N] [--count] [--idle]
  ZMODEM beside lrzsz, unlimited and at 115200:
  scripts/bench_pty.py --protocol zmodem --size 16 --runs 3 --no-ref
  scripts/bench_pty.py --protocol zmodem --size 0.25 --runs 3 --baud 115200
"""
import argparse
import os
import re
import shutil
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


class Line:
    """Two ptys, their masters joined by a relay (bench/pty_relay), paced to
    rate bytes a second each way unless rate is 0."""

    def __init__(self, relay, rate=0):
        self.proc = subprocess.Popen([relay, str(rate)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        paths = [self.proc.stdout.readline().decode().strip() for _ in range(2)]
        self.ends = []
        for path in paths:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            self.ends.append((None, fd, path))

    def close(self):
        for _, fd, _ in self.ends:
            os.close(fd)
        self.proc.stdin.close()
        self.proc.wait()


def expand(cmd, ours, dev, file, dst, out):
    return [a.format(ours=ours, dev=dev, file=file, dst=dst, out=out) for a in cmd]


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
    if uses_pty_as_stdio and SHIM:
        env = dict(os.environ, LD_PRELOAD=SHIM, VORN_UART_FD=str(far_fd))
        fds = (far_fd,)
    return subprocess.Popen(cmd, stdin=io, stdout=io, stderr=log, cwd=cwd, start_new_session=True, env=env,
                            pass_fds=fds)


def reap(proc, deadline):
    """Exit status and CPU seconds of a child; killed after the deadline."""
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            pid, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = -9
            return -9, usage.ru_utime + usage.ru_stime
        time.sleep(0.002)


def whole(sent, got, streaming_pad=True):
    """The received file holds the sent bytes, XMODEM's 0x1A fill allowed."""
    if not os.path.exists(got):
        return False
    with open(sent, "rb") as a, open(got, "rb") as b:
        x, y = a.read(), b.read()
    return y == x or (len(y) >= len(x) and y[:len(x)] == x and set(y[len(x):]) <= {0x1A})


def run_pair(pair, ours, relay, file, work, wrap=None, limit_s=120, rate=0):
    label, send_cmd, recv_cmd, _ = pair
    dst = tempfile.mkdtemp(dir=work)
    out = os.path.basename(file)   # in dst, the receiver's directory: lrzsz takes no paths
    line = Line(relay, rate)
    logs = [open(os.path.join(work, "send.log"), "wb"), open(os.path.join(work, "recv.log"), "wb")]
    try:
        s_cmd = expand(send_cmd, ours, line.ends[0][2], file, dst, out)
        r_cmd = expand(recv_cmd, ours, line.ends[1][2], file, ".", out)
        traces = []
        if wrap:
            traces = [os.path.join(work, "send.strace"), os.path.join(work, "recv.strace")]
            s_cmd = ["strace", "-f", "-c", "-o", traces[0]] + s_cmd
            r_cmd = ["strace", "-f", "-c", "-o", traces[1]] + r_cmd
        # Our sender keeps a request that came before it: the receiver
        # starts first, as people use the tools.  lrzsz's senders throw away
        # what came before them and wait for the receiver's next request
        # (seconds): they start first.  The time runs from the second start.
        if send_cmd[0] == "{ours}":
            receiver = start(r_cmd, line.ends[1][1], dst, logs[1], line.ends[0][1])
            time.sleep(0.2)
            t0 = time.monotonic()
            sender = start(s_cmd, line.ends[0][1], os.path.dirname(file), logs[0], line.ends[1][1])
        else:
            sender = start(s_cmd, line.ends[0][1], os.path.dirname(file), logs[0], line.ends[1][1])
            time.sleep(0.2)
            t0 = time.monotonic()
            receiver = start(r_cmd, line.ends[1][1], dst, logs[1], line.ends[0][1])
        deadline = t0 + limit_s
        s_rc, s_cpu = reap(sender, deadline)
        r_rc, r_cpu = reap(receiver, deadline)
        wall = time.monotonic() - t0
    finally:
        for log in logs:
            log.close()
        line.close()
    ok = s_rc == 0 and r_rc == 0 and whole(file, os.path.join(dst, out))
    shutil.rmtree(dst, ignore_errors=True)
    return {"label": label, "wall": wall, "cpu": s_cpu + r_cpu, "sides": (s_cpu, r_cpu), "ok": ok,
            "rc": (s_rc, r_rc),
            "traces": [parse_strace(t) for t in traces]}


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


def idle_cost(ours, work, seconds=10.0):
    """CPU seconds of our receiver waiting on a quiet pty."""
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    proc = subprocess.Popen([ours, "receive", "-p", "xmodem-1k", "--device", path, "--quiet", "--timeout", "60",
                             os.path.join(work, "idle.bin")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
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
    ap.add_argument("--size", type=float, default=8, help="MiB of random data (default 8)")
    ap.add_argument("--protocol", action="append", help="protocols to run (default all in the table)")
    ap.add_argument("--runs", type=int, default=1, help="runs of each pair; the best is shown")
    ap.add_argument("--no-ref", action="store_true",
                    help="leave out the reference pair (it is slow: acknowledged 1 KiB blocks)")
    ap.add_argument("--baud", type=int, default=0, help="pace the line to baud/10 bytes a second (default: unpaced)")
    ap.add_argument("--count", action="store_true", help="also count system calls under strace (1 MiB)")
    ap.add_argument("--idle", action="store_true", help="also the CPU of a receiver idle for 10 s")
    args = ap.parse_args()
    ours = os.path.abspath(args.ours)
    relay = os.path.abspath(args.relay or os.path.join(os.path.dirname(ours), "pty_relay"))
    global SHIM
    SHIM = args.shim or os.path.join(os.path.dirname(ours), "..", "tests", "interop", "libvorn_uart_drain.so")
    SHIM = os.path.abspath(SHIM) if os.path.exists(SHIM) else None
    protocols = args.protocol or list(PAIRS)

    work = tempfile.mkdtemp(prefix="vorn_bench_pty_")
    try:
        file = os.path.join(work, "data.bin")
        size = int(args.size * 1024 * 1024)
        with open(file, "wb") as f:
            f.write(os.urandom(size))
        rows = []
        ref_pair = [p for p in PAIRS[REFERENCE[0]] if p[0] == REFERENCE[1]][0]
        todo = ([] if args.no_ref else [(REFERENCE[0], ref_pair)]) + \
            [(proto, p) for proto in protocols for p in PAIRS[proto] if (proto, p[0]) != REFERENCE]
        results = {}
        for proto, pair in todo:
            best = None
            for _ in range(args.runs):
                r = run_pair(pair, ours, relay, file, work, rate=args.baud // 10)
                if best is None or (r["ok"] and r["wall"] < best["wall"]):
                    best = r
            results[(proto, pair[0])] = best
        ref = results.get(REFERENCE)
        ref_rate, ref_cpu = (size / ref["wall"] / 1e6, 1e9 * ref["cpu"] / size) if ref else (0.0, 0.0)
        line = f"paced to {args.baud} baud" if args.baud else "unpaced"
        print(f"{size / 1048576:.2f} MiB, {line}, best of {args.runs}, ours = {ours}")
        print(f"{'protocol':<12} {'pair':<16} {'MB/s':>7} {'x ref':>6} {'CPU ns/B':>9} {'x ref':>6}  "
              f"{'send|recv ns/B':>15} {'x lrzsz':>7} {'eff %':>6}  result")
        own = {}   # the protocol's own lrzsz pair: the first of its table
        for proto in protocols:
            first = PAIRS[proto][0]
            if "{ours}" not in first[1] and "{ours}" not in first[2]:
                own[proto] = results.get((proto, first[0]))
        for (proto, label), r in results.items():
            rate = size / r["wall"] / 1e6
            cpu = 1e9 * r["cpu"] / size
            s_ns, r_ns = (1e9 * c / size for c in r["sides"])
            mine = own.get(proto)
            vs = f"{rate / (size / mine['wall'] / 1e6):7.2f}" if mine else f"{'-':>7}"
            eff = f"{100.0 * size / (r['wall'] * args.baud / 10):6.1f}" if args.baud else f"{'-':>6}"
            x_rate = f"{rate / ref_rate:6.2f}" if ref else f"{'-':>6}"
            x_cpu = f"{cpu / ref_cpu:6.2f}" if ref else f"{'-':>6}"
            print(f"{proto:<12} {label:<16} {rate:7.3f} {x_rate} {cpu:9.0f} {x_cpu}  "
                  f"{s_ns:7.0f}|{r_ns:<7.0f} {vs} {eff}  "
                  f"{'ok' if r['ok'] else 'FAILED %s' % (r['rc'],)}")
        if args.count:
            small = os.path.join(work, "small.bin")
            with open(small, "wb") as f:
                f.write(os.urandom(1024 * 1024))
            blocks = 1024
            print("\nsystem calls under strace -f -c, 1 MiB, per 1 KiB block (sender | receiver)")
            print(f"{'protocol':<12} {'pair':<16} {'calls':>13} {'writes':>13}")
            for proto, pair in todo:
                r = run_pair(pair, ours, relay, small, work, wrap=True)
                (sc, sw), (rc, rw) = r["traces"]
                print(f"{proto:<12} {pair[0]:<16} {sc / blocks:6.1f}|{rc / blocks:6.1f} {sw / blocks:6.2f}|{rw / blocks:6.2f}"
                      f"  {'ok' if r['ok'] else 'FAILED'}")
        if args.idle:
            print(f"\nidle receiver, 10 s on a quiet pty: {idle_cost(ours, work):.3f} s CPU")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
