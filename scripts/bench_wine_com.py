#!/usr/bin/env python3
"""bench_wine_com - vornxfer.exe on a Wine COM port against lrzsz, beside
the Linux vornxfer on the same kind of line, in the same run.

The line: socat joins two pseudo-terminals (raw, unpaced) as a null-modem
cable; one of them is linked as COMn in the build's Wine prefix
(dosdevices), as tests/interop/wine_lrzsz.sh does.  The lrzsz peer runs on
the other one (without the drain shim of the interop tests unless --shim:
rb drains after every block, and the shim's quiet wait would be most of
what is measured).  The Linux tool opens the
same pseudo-terminal by path.

Each case is timed from the moment our tool has put the line to its rate
(it has the port open; Wine's own start-up is not counted) until the lrzsz
end has ended (the transfer is over on the line; our tool's exit, slow for
a Wine process, is not counted either).  For a send the lrzsz receiver starts then; for a receive the
lrzsz sender was started first and is waiting for the request.  Medians of
--runs; the ratio Wine/Linux per case; for YMODEM also the rate beside what
a 115200 bit/s line carries (11520 B/s).

With --trace each case runs once more under Wine with WINEDEBUG=+relay,
and the Win32 calls of the port backend are counted per KiB from the trace
(slow; for finding where the time goes, on a small --size).

With --server-trace each case runs once more under a wineserver that
traces every request (-d1), and the requests the port's thread makes from
the moment it has set the port up are counted per KiB.  Under Wine every
request is a round trip to the server, and these round trips are most of
what a Wine transfer costs beyond the Linux tool's.

Run by hand (not part of the test command):
  scripts/bench_wine_com.py [--build build] [--size MiB] [--runs N]
                            [--case zmodem-send ...] [--only wine|linux] [--trace]
                            [--server-trace] [--pin CPU]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

CASES = {
    # name: (protocol, direction, lrzsz command)
    "zmodem-send": ("zmodem", "send", ["rz", "-y"]),
    "zmodem-receive": ("zmodem", "receive", ["sz", "{file}"]),
    "ymodem-send": ("ymodem", "send", ["rb", "-y"]),
    "ymodem-receive": ("ymodem", "receive", ["sb", "-k", "{file}"]),
}

COUNTED = ("ReadFile", "WriteFile", "WaitForSingleObject", "WaitForMultipleObjects",
           "GetOverlappedResult", "ClearCommError", "WaitCommEvent", "ResetEvent",
           "Sleep", "CancelIoEx", "SleepEx", "TransmitCommChar", "SetCommTimeouts")


def pinned(args, argv):
    """argv run on the CPU of --pin (our tool and the wineserver), if given."""
    return ["taskset", "-c", str(args.pin)] + argv if args.pin is not None else argv


def need(prog):
    if shutil.which(prog) is None:
        sys.exit("bench_wine_com: %s is not installed" % prog)


class Cable:
    """Two pseudo-terminals joined by socat; 'ours' is also COMn under Wine."""

    def __init__(self, work, com_link):
        self.work = work
        self.peer = os.path.join(work, "peer")
        self.ours = os.path.join(work, "ours")
        for p in (self.peer, self.ours):
            if os.path.lexists(p):
                os.unlink(p)
        self.proc = subprocess.Popen(
            ["socat", "-t", "5", "pty,raw,echo=0,link=" + self.peer, "pty,raw,echo=0,link=" + self.ours],
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (os.path.exists(self.peer) and os.path.exists(self.ours)):
            if time.monotonic() > deadline:
                sys.exit("bench_wine_com: socat made no pseudo-terminals")
            time.sleep(0.005)
        self.com_link = com_link
        if os.path.lexists(com_link):
            os.unlink(com_link)
        os.symlink(os.path.realpath(self.ours), com_link)
        # Held open for the drain shim (VORN_UART_FD) and to watch the rate.
        self.fd = os.open(self.ours, os.O_RDWR | os.O_NOCTTY)

    def await_open(self, proc, timeout=60):
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.fd)[4] != termios.B115200:
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.0005)
        return True

    def close(self):
        os.close(self.fd)
        self.proc.terminate()
        self.proc.wait()
        if os.path.lexists(self.com_link):
            os.unlink(self.com_link)


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def run_case(args, case, kind, src, work, com_n, env_extra=None):
    """One transfer; returns seconds, or None when it failed."""
    proto, direction, peer_cmd = CASES[case]
    prefix = os.path.join(args.build, "windows-x86", "wineprefix")
    cable = Cable(work, os.path.join(prefix, "dosdevices", "com%d" % com_n))
    dst = tempfile.mkdtemp(dir=work)
    env = dict(os.environ)
    if kind == "wine":
        env["WINEPREFIX"] = prefix
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        env.update(env_extra or {})
        dev = "COM%d" % com_n
        tool = pinned(args, ["wine", os.path.join(args.build, "windows-x86", "bin", "vornxfer.exe")])
        path_of = winpath
    else:
        dev = cable.ours
        tool = [os.path.join(args.build, "linux", "bin", "vornxfer")]
        path_of = lambda p: p
    if direction == "send":
        tool_cmd = tool + ["send", "-p", proto, "--device", dev, "--quiet", path_of(src)]
    else:
        tool_cmd = tool + ["receive", "-p", proto, "--device", dev, "--quiet", path_of(dst) + ("\\" if kind == "wine" else "/")]
    peer_env = dict(os.environ)
    if args.shim:
        peer_env.update(LD_PRELOAD=args.shim, VORN_UART_FD=str(cable.fd))
    peer_argv = [a.replace("{file}", os.path.basename(src)) for a in peer_cmd]
    peer_cwd = dst if direction == "send" else os.path.dirname(src)
    log = open(os.path.join(work, "%s-%s.log" % (case, kind)), "w")

    def start_peer():
        with open(cable.peer, "r+b", buffering=0) as line:
            return subprocess.Popen(peer_argv, cwd=peer_cwd, stdin=line, stdout=line, stderr=log,
                                    env=peer_env, pass_fds=(cable.fd,))

    peer = None
    if direction == "receive":
        peer = start_peer()
    us = subprocess.Popen(tool_cmd, stdout=log, stderr=log, env=env)
    ok = cable.await_open(us)
    t0 = time.monotonic()
    if not ok:
        us.kill()
    if ok and direction == "send":
        peer = start_peer()
    # The transfer is over on the line when the lrzsz end has ended; our
    # tool's own exit (a Wine process takes a while to go) is not counted.
    # Popen.wait with a time-out polls, in sleeps that grow to 50 ms: the
    # end of the transfer would only be seen on that grid (every figure a
    # step of 50 ms, a fast one read as 31.5 ms or 63.5 ms).  The peer is
    # waited for in a blocking wait, and a timer kills both at the limit.
    t1 = None
    rc = prc = -1
    if peer:
        expired = []

        def kill_both():
            expired.append(True)
            for p in (us, peer):
                if p.poll() is None:
                    p.kill()
        timer = threading.Timer(args.limit, kill_both)
        timer.start()
        prc = peer.wait()
        t1 = time.monotonic()
        rc = us.wait()
        timer.cancel()
        if expired:
            rc = prc = -1
    else:
        us.wait()
    cable.close()
    got = os.path.join(dst, os.path.basename(src))
    whole = os.path.exists(got) and open(got, "rb").read() == open(src, "rb").read()
    shutil.rmtree(dst, ignore_errors=True)
    if not ok or rc != 0 or prc != 0 or not whole:
        print("  %s %s: failed (tool %s, peer %s, whole %s); see %s" % (case, kind, rc, prc, whole, log.name))
        return None
    return t1 - t0 if t1 is not None else None


def count_calls(args, case, src, work, com_n):
    """Win32 calls per KiB of one Wine run, from a +relay trace."""
    secs = run_case(args, case, "wine", src, work, com_n, env_extra={"WINEDEBUG": "+relay"})
    counts = {}
    with open(os.path.join(work, "%s-wine.log" % case), errors="replace") as f:
        for line in f:
            m = re.search(r"Call (?:KERNEL32|KERNELBASE|ntdll)\.(\w+)\(", line)
            if m and (args.all_calls or m.group(1) in COUNTED):
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    kib = os.path.getsize(src) / 1024.0
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:16]
    return secs, {k: v / kib for k, v in top}


def count_requests(args, case, src, work, com_n, prefix):
    """wineserver requests per KiB of one Wine run, from a traced server."""
    log_path = os.path.join(work, "%s-server.log" % case)
    env = dict(os.environ, WINEPREFIX=prefix)
    # Whatever server the prefix has (it would serve the run untraced) goes
    # first: do not run this beside tests of the same build.
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
    with open(log_path, "w") as log:
        server = subprocess.Popen(["wineserver", "-f", "-d1"], env=env, stderr=log)
        time.sleep(0.5)
        secs = run_case(args, case, "wine", src, work, com_n, env_extra={"WINEDEBUG": "+server"})
        server.terminate()
        server.wait()
    counts = {}
    thread = None
    request = re.compile(r"^([0-9a-f]{4}): (\w+)\(")
    with open(log_path, errors="replace") as f:
        for line in f:
            m = request.match(line)
            if not m or ") = " in line:
                continue
            if thread is None:
                # The port is set up: its thread's requests count from here.
                if "IOCTL_SERIAL_SET_TIMEOUTS" in line:
                    thread = m.group(1)
                continue
            if m.group(1) == thread:
                counts[m.group(2)] = counts.get(m.group(2), 0) + 1
    kib = os.path.getsize(src) / 1024.0
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:10]
    return secs, sum(counts.values()) / kib, {k: v / kib for k, v in top}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"))
    ap.add_argument("--size", type=float, default=1.0, help="file size in MiB (default 1)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--limit", type=float, default=300, help="seconds before a run is killed")
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="cases to run (default all)")
    ap.add_argument("--only", choices=("wine", "linux"), help="one tool only")
    ap.add_argument("--shim", action="store_true",
                    help="preload the drain shim into lrzsz (its 40 ms quiet wait at every tcdrain counts then)")
    ap.add_argument("--verbose", action="store_true", help="every run's time")
    ap.add_argument("--pin", type=int, metavar="CPU",
                    help="run our Wine tool and the wineserver on this one CPU: a server request then costs "
                         "no wake-up across CPUs (how much of a run that is: compare with and without)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and its logs")
    ap.add_argument("--trace", action="store_true", help="count Win32 calls per KiB (+relay)")
    ap.add_argument("--all-calls", action="store_true", help="with --trace: every kernel call, not only I/O")
    ap.add_argument("--server-trace", action="store_true", help="count wineserver requests per KiB (-d1, +server)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.shim = os.path.join(args.build, "linux", "tests", "interop", "libvorn_uart_drain.so") if args.shim else None
    for p in ("wine", "socat", "sz", "rz", "sb", "rb"):
        need(p)
    for p in ([args.shim] if args.shim else []) + [os.path.join(args.build, "linux", "bin", "vornxfer"),
              os.path.join(args.build, "windows-x86", "bin", "vornxfer.exe")]:
        if not os.path.exists(p):
            sys.exit("bench_wine_com: %s is missing (build the linux and windows-x86 presets)" % p)
    prefix = os.path.join(args.build, "windows-x86", "wineprefix")
    exe = os.path.join(args.build, "windows-x86", "bin", "vornxfer.exe")
    # The build's runner makes the prefix on first use.
    subprocess.run(["sh", os.path.join(os.path.dirname(here), "cmake", "wine-run.sh"), exe, "--version"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(os.path.join(prefix, "dosdevices"), exist_ok=True)
    # Keep one wineserver up for the whole run.
    server = subprocess.Popen(pinned(args, ["wineserver", "-p", "-f"]), env=dict(os.environ, WINEPREFIX=prefix),
                              stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="vorn-bench-com.")
    com_n = 200 + os.getpid() % 50
    try:
        src_dir = os.path.join(work, "src")
        os.mkdir(src_dir)
        src = os.path.join(src_dir, "bench.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(int(args.size * 1024 * 1024)))
        kinds = [args.only] if args.only else ["wine", "linux"]
        print("%-16s %12s %12s %8s   (%g MiB, median of %d, unpaced pty line)" %
              ("case", "wine s", "linux s", "ratio", args.size, args.runs))
        for case in args.case or list(CASES):
            med, spread = {}, {}
            for kind in kinds:
                times = [run_case(args, case, kind, src, work, com_n) for _ in range(args.runs)]
                times = [t for t in times if t is not None]
                if args.verbose:
                    print("  %s %s: %s" % (case, kind, " ".join("%.3f" % t for t in times)))
                med[kind] = statistics.median(times) if times else None
                spread[kind] = (min(times), max(times)) if times else None
            w, l = med.get("wine"), med.get("linux")
            fmt = lambda t: "%12.3f" % t if t is not None else "%12s" % "failed"
            ratio = "%8.2f" % (w / l) if w and l else "%8s" % "-"
            line = "%-16s %s %s %s" % (case, fmt(w), fmt(l), ratio)
            if args.runs > 1:
                line += "   spread " + ", ".join("%s %.3f-%.3f" % (k, spread[k][0], spread[k][1])
                                                 for k in kinds if spread.get(k))
            if case.startswith("ymodem") and w:
                line += "   wine %.0f B/s (115200 line: 11520 B/s)" % (args.size * 1024 * 1024 / w)
            print(line, flush=True)
            if args.trace:
                _, per_kib = count_calls(args, case, src, work, com_n)
                print("    calls per KiB: " + ", ".join("%s %.1f" % kv for kv in per_kib.items()), flush=True)
            if args.server_trace:
                # A server of its own, that traces; the timed runs' one is
                # stopped meanwhile.
                server.terminate()
                server.wait()
                _, total, per_kib = count_requests(args, case, src, work, com_n, prefix)
                print("    server requests per KiB: %.2f (%s)" %
                      (total, ", ".join("%s %.2f" % kv for kv in per_kib.items())), flush=True)
                server = subprocess.Popen(pinned(args, ["wineserver", "-p", "-f"]), env=dict(os.environ, WINEPREFIX=prefix),
                                          stderr=subprocess.DEVNULL)
    finally:
        if args.keep:
            print("logs kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
