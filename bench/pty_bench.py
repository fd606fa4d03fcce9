#!/usr/bin/env python3
"""pty_bench - throughput and CPU per byte over pseudo-terminals, real clock,
our vornxfer tool side by side with lrzsz in one run.

Every transfer runs on two pseudo-terminals joined by a relay between their
masters (two serial ports and a null-modem cable), each end a program of its
own on a slave: vornxfer with --device, or an lrzsz program with the slave
as its standard input and output, as a terminal program runs it.  The relay
either passes bytes as fast as they come ("unlimited") or paces each
direction to baud/10 bytes a second, as a UART would.

For each protocol and each line it runs, in this order and interleaved over
the repetitions (the machine is shared: compare the ratios of one run):

    ours -> lrzsz     vornxfer send   to rz / rb / rx
    lrzsz -> ours     sz / sb / sx    to vornxfer receive
    lrzsz -> lrzsz    sz / sb / sx    to rz / rb / rx  (the yardstick)

and prints MB/s (file bytes over the wall time from the second program's
start to the last exit), the line efficiency for paced lines (file bytes
over baud/10 x seconds), and each side's CPU (user + system of the
process) in ns per file byte.  The best of the repetitions is shown, with
the median beside it.

Usage (from the top of the tree, after building the linux preset):

    bench/pty_bench.py                          # zmodem, 115200 and unlimited
    bench/pty_bench.py -p ymodem -p zmodem --baud 0 --repeat 5
    bench/pty_bench.py --size-unlimited 64M --size-paced 512K

Needs python3 and lrzsz (sz rz sb rb sx rx).  Profile our side with e.g.
    bench/pty_bench.py --pair lrzsz-ours --repeat 1 \
        --ours-prefix "perf record -g -o /tmp/ours.data --"
(CPU figures then include the profiler's; --keep shows the commands).
"""
import argparse
import os
import random
import select
import shutil
import statistics
import sys
import tempfile
import termios
import threading
import time
import tty

# What runs each protocol on the lrzsz side: (sender, receiver).  XMODEM
# moves one file, named on the receiver's command line.
PEERS = {
    'xmodem':      (['sx'], ['rx', '-c']),
    'xmodem-1k':   (['sx', '-k'], ['rx', '-c']),
    'ymodem':      (['sb'], ['rb']),
    'ymodem-g':    (['sb'], ['rb']),
    'zmodem':      (['sz'], ['rz']),
}
SINGLE_FILE = {'xmodem', 'xmodem-1k'}


def parse_size(text):
    mult = {'K': 1 << 10, 'M': 1 << 20, 'G': 1 << 30}
    return int(text[:-1]) * mult[text[-1].upper()] if text[-1].upper() in mult else int(text)


def open_pty():
    master, slave = os.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    os.close(slave)
    return master, name


class Relay(threading.Thread):
    """The cable between two pty masters; bytes_per_s 0 = unlimited."""

    def __init__(self, a, b, bytes_per_s):
        super().__init__(daemon=True)
        self.ends = (a, b)
        self.rate = bytes_per_s
        self.stop = False
        self.pending = {a: bytearray(), b: bytearray()}   # read from fd, to go to the other
        self.credit = {a: 0.0, b: 0.0}

    def run(self):
        a, b = self.ends
        other = {a: b, b: a}
        for fd in self.ends:
            os.set_blocking(fd, False)
        last = time.monotonic()
        while not self.stop:
            now = time.monotonic()
            if self.rate:
                for fd in self.ends:
                    self.credit[fd] = min(self.credit[fd] + (now - last) * self.rate, 64.0)
            last = now
            rlist = [fd for fd in self.ends if len(self.pending[fd]) < 65536]
            # Paced: wake when the next byte is due; otherwise when the
            # other end can take what waits.
            waiting = [fd for fd in self.ends if self.pending[fd]]
            wlist = [] if self.rate else [other[fd] for fd in waiting]
            timeout = 0.001 if self.rate and waiting else 0.05
            try:
                r, _, _ = select.select(rlist, wlist, [], timeout)
            except (OSError, ValueError):
                return
            for fd in r:
                try:
                    self.pending[fd] += os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    pass
            for fd in self.ends:
                buf = self.pending[fd]
                n = len(buf) if not self.rate else min(len(buf), int(self.credit[fd]))
                if n <= 0:
                    continue
                try:
                    done = os.write(other[fd], bytes(buf[:n]))
                except (BlockingIOError, OSError):
                    done = 0
                del buf[:done]
                if self.rate:
                    self.credit[fd] -= done


def run_pair(sender, receiver, send_dir, recv_dir, baud, sender_first):
    """Runs both programs on one cable; returns (seconds, cpu_send, cpu_recv, ok)."""
    m1, s1 = open_pty()
    m2, s2 = open_pty()
    relay = Relay(m1, m2, baud // 10)
    relay.start()

    def spawn(argv, slave, cwd, use_device):
        if use_device:
            argv = [a.replace('@LINE@', slave) for a in argv]
            fd_in = os.open(os.devnull, os.O_RDWR)
        else:
            fd_in = os.open(slave, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd_in)
        log = open(os.path.join(cwd, '..', os.path.basename(argv[0]) + '.log'), 'ab')
        pid = os.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.dup2(fd_in, 0)
                os.dup2(fd_in, 1)
                os.dup2(log.fileno(), 2)
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        os.close(fd_in)
        log.close()
        return pid

    # Receiver or sender first as each protocol wants it: ZMODEM and
    # XMODEM/YMODEM receivers ask, senders answer; a tool that clears its
    # line at the start goes first so that it does not eat a request;
    # otherwise the receiver goes first.
    order = [(sender, s1, send_dir), (receiver, s2, recv_dir)]
    if not sender_first:
        order.reverse()
    pids = {}
    for i, (prog, slave, cwd) in enumerate(order):
        pids[spawn(prog['argv'], slave, cwd, prog['device'])] = prog['role']
        if i == 0:
            time.sleep(0.3)
    start = time.monotonic()
    cpu = {}
    ok = True
    deadline = start + 3600
    while pids and time.monotonic() < deadline:
        pid, status, usage = os.wait4(-1, 0)
        if pid in pids:
            cpu[pids.pop(pid)] = usage.ru_utime + usage.ru_stime
            ok = ok and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    elapsed = time.monotonic() - start
    relay.stop = True
    relay.join()
    os.close(m1)
    os.close(m2)
    return elapsed, cpu.get('send', 0.0), cpu.get('recv', 0.0), ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('-p', '--protocol', action='append', choices=sorted(PEERS))
    ap.add_argument('--baud', action='append', type=int, help='line rates; 0 = unlimited (default: 115200 and 0)')
    ap.add_argument('--size-paced', default='256K', help='file size on paced lines')
    ap.add_argument('--size-unlimited', default='16M', help='file size on unlimited lines')
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--tool', default='build/linux/bin/vornxfer')
    ap.add_argument('--pair', action='append', choices=['ours-lrzsz', 'lrzsz-ours', 'lrzsz-lrzsz'],
                    help='run only these pairs (default: all three)')
    ap.add_argument('--ours-prefix', default='',
                    help='command put before our tool, e.g. "perf record -g -o /tmp/ours.data --"')
    ap.add_argument('--keep', action='store_true', help='keep the work folder and print the commands')
    args = ap.parse_args()
    protocols = args.protocol or ['zmodem']
    bauds = args.baud or [115200, 0]
    tool = os.path.abspath(args.tool)
    prefix = args.ours_prefix.split()
    if not os.access(tool, os.X_OK):
        sys.exit(f'pty_bench: no tool at {tool} (build the linux preset first)')
    for p in {c for pair in PEERS.values() for side in pair for c in side[:1]}:
        if shutil.which(p) is None:
            sys.exit(f'pty_bench: {p} is not installed (lrzsz)')

    work = tempfile.mkdtemp(prefix='vorn-pty-bench.')
    rng = random.Random(1)
    print(f'pty_bench: pseudo-terminals and a relay, real clock; best (median) of {args.repeat}; '
          f'CPU = user+system of each process per file byte')
    print(f'{"protocol":10} {"line":>9} {"pair":16} {"MB/s":>16} {"eff %":>7} {"send ns/B":>14} {"recv ns/B":>14}')
    for proto in protocols:
        for baud in bauds:
            size = parse_size(args.size_paced if baud else args.size_unlimited)
            src = os.path.join(work, 'src')
            os.makedirs(src, exist_ok=True)
            name = f'bench-{size}.bin'
            path = os.path.join(src, name)
            if not os.path.exists(path):
                with open(path, 'wb') as f:
                    f.write(rng.randbytes(size))
            lz_send, lz_recv = PEERS[proto]
            single = proto in SINGLE_FILE
            rate = ['--baud', str(baud)] if baud else []
            ours_send = {'role': 'send', 'device': True,
                         'argv': prefix + [tool, 'send', '-p', proto, '--quiet', '--device', '@LINE@'] + rate + [path]}
            ours_recv = {'role': 'recv', 'device': True,
                         'argv': prefix + [tool, 'receive', '-p', proto, '--quiet', '--timeout', '5', '--device', '@LINE@']
                         + rate + [name if single else '.']}
            lz_s = {'role': 'send', 'device': False, 'argv': lz_send + [name]}
            lz_r = {'role': 'recv', 'device': False, 'argv': lz_recv + ([name] if single else [])}
            pairs = [('ours -> lrzsz', ours_send, lz_r, True),
                     ('lrzsz -> ours', lz_s, ours_recv, False),
                     ('lrzsz -> lrzsz', lz_s, lz_r, False)]
            if args.pair:
                pairs = [p for p in pairs if p[0].replace(' -> ', '-') in args.pair]
            results = {label: [] for label, *_ in pairs}
            for rep in range(args.repeat):
                for label, snd, rcv, sender_first in pairs:
                    dst = os.path.join(work, f'dst-{rep}-{label[:5]}-{label[-5:]}')
                    shutil.rmtree(dst, ignore_errors=True)
                    os.makedirs(dst)
                    if args.keep:
                        print('  run:', ' '.join(snd['argv']), '|', ' '.join(rcv['argv']), file=sys.stderr)
                    secs, cs, cr, ok = run_pair(snd, rcv, src, dst, baud, sender_first)
                    got = os.path.join(dst, name)
                    same = ok and os.path.exists(got) and os.path.getsize(got) >= size
                    if same:
                        with open(got, 'rb') as a, open(path, 'rb') as b:
                            same = a.read(size) == b.read()
                    results[label].append((secs, cs, cr, same))
                    shutil.rmtree(dst, ignore_errors=True)
            for label, *_ in pairs:
                runs = results[label]
                good = [r for r in runs if r[3]]
                line = 'unlimited' if not baud else str(baud)
                if not good:
                    print(f'{proto:10} {line:>9} {label:16} FAILED in all {len(runs)} runs')
                    continue
                best = min(good, key=lambda r: r[0])
                med = statistics.median(r[0] for r in good)
                mbs = size / best[0] / 1e6
                eff = f'{100.0 * size / (best[0] * baud / 10):.1f}' if baud else '-'
                ns = lambda c: f'{1e9 * c / size:.1f}'
                med_cs = statistics.median(r[1] for r in good)
                med_cr = statistics.median(r[2] for r in good)
                failed = len(runs) - len(good)
                print(f'{proto:10} {line:>9} {label:16} {mbs:7.3f} ({size / med / 1e6:6.3f}) {eff:>7} '
                      f'{ns(best[1]):>6} ({ns(med_cs):>5}) {ns(best[2]):>6} ({ns(med_cr):>5})'
                      + (f'  {failed} failed' if failed else ''))
            sys.stdout.flush()
    if args.keep:
        print(f'pty_bench: work folder {work}', file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
