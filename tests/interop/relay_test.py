#!/usr/bin/env python3
"""The relay of the noisy-line tests and the pty benchmark (bench/pty_relay)
must be the line it claims to be: errors repeatable from their seed, at
their rate, in the direction asked for only, and counted; a bounded line
pushes back on its writer while an unbounded one takes everything.  (Its
pacing is measured by scripts/bench_pty.py's raw dd row, not timed here.)

  relay_test.py PATH_TO_PTY_RELAY
"""
import fcntl
import os
import re
import select
import subprocess
import sys
import time
import tty
import unittest

RELAY = None


class Relay:
    def __init__(self, *args):
        self.proc = subprocess.Popen([RELAY, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        paths = [self.proc.stdout.readline().decode().strip() for _ in range(2)]
        self.fds = []
        for path in paths:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(fd)
            self.fds.append(fd)

    def carry(self, data, way=0, limit_s=10.0):
        """Writes data on one end and reads as many bytes at the other."""
        src, dst = self.fds[way], self.fds[1 - way]
        got = bytearray()
        sent = 0
        deadline = time.monotonic() + limit_s
        while len(got) < len(data):
            if time.monotonic() > deadline:
                raise AssertionError(f"the line carried {len(got)} of {len(data)} bytes")
            w = [src] if sent < len(data) else []
            readable, writable, _ = select.select([dst], w, [], 0.1)
            if writable:
                try:
                    sent += os.write(src, data[sent:sent + 4096])
                except BlockingIOError:
                    pass
            if readable:
                got += os.read(dst, 65536)
        return bytes(got)

    def close(self):
        """The relay's own count: (carried A->B, B->A, flipped A->B, B->A)."""
        for fd in self.fds:
            os.close(fd)
        self.proc.stdin.close()
        out = self.proc.stdout.read().decode()
        self.proc.stdout.close()
        self.proc.wait()
        m = re.search(r"carried (\d+) (\d+) flipped (\d+) (\d+)", out)
        assert m, f"no count from the relay: {out!r}"
        return tuple(int(x) for x in m.groups())


def flipped_bits(data):
    return [i * 8 + b for i, c in enumerate(data) if c for b in range(8) if c >> b & 1]


class Noise(unittest.TestCase):
    SIZE = 65536

    def run_line(self, *args):
        r = Relay(*args)
        try:
            forward = r.carry(bytes(self.SIZE), 0)
            back = r.carry(bytes(self.SIZE), 1)
        finally:
            counts = r.close()
        return flipped_bits(forward), flipped_bits(back), counts

    def test_errors_follow_seed_rate_and_direction(self):
        a, a_back, counts = self.run_line("--ber", "1e-3", "--seed", "7")
        # 524288 bits at 1e-3: 524 expected, sd 23.
        self.assertTrue(400 < len(a) < 650, len(a))
        self.assertEqual(a_back, [], "the answers were damaged with no --ber-back")
        self.assertEqual(counts, (self.SIZE, self.SIZE, len(a), 0))
        again, _, _ = self.run_line("--ber", "1e-3", "--seed", "7")
        self.assertEqual(again, a, "the same seed gave other errors")
        other, _, _ = self.run_line("--ber", "1e-3", "--seed", "8")
        self.assertNotEqual(other, a)

    def test_back_direction_has_its_own_rate(self):
        forward, back, counts = self.run_line("--ber-back", "1e-3", "--seed", "7")
        self.assertEqual(forward, [])
        self.assertTrue(400 < len(back) < 650, len(back))
        self.assertEqual(counts[2:], (0, len(back)))

    def test_clean_line_carries_every_byte(self):
        data = os.urandom(1 << 20)
        r = Relay()
        try:
            self.assertEqual(r.carry(data, 0), data)
            self.assertEqual(r.carry(data[:5000], 1), data[:5000])
        finally:
            counts = r.close()
        self.assertEqual(counts, (1 << 20, 5000, 0, 0))


class Depth(unittest.TestCase):
    def accepted(self, *args):
        """Bytes a writer gets onto a slow line in a quarter second."""
        r = Relay("--rate", "1000", *args)
        n = 0
        deadline = time.monotonic() + 0.25
        try:
            while time.monotonic() < deadline and n < (4 << 20):
                _, writable, _ = select.select([], [r.fds[0]], [], 0.01)
                if writable:
                    try:
                        n += os.write(r.fds[0], bytes(16384))
                    except BlockingIOError:
                        pass
        finally:
            r.close()
        return n

    def test_a_full_line_pushes_back_on_the_writer(self):
        # The line's 4 KiB, the writer's own pty (about 17 KiB on Linux)
        # and what the reader's pty took: far below what was offered.
        self.assertLess(self.accepted("--depth", "4096"), 64 << 10)
        self.assertGreaterEqual(self.accepted("--depth", "unbounded"), 1 << 20)


if __name__ == "__main__":
    RELAY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
