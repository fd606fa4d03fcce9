#!/usr/bin/env python3
"""Plant one-line faults in the engines' limits and guards, one at a time,
and tell which of them the unit and engine tests catch.

Each fault of the list (scripts/plant_faults.list) names a file, a piece of
text that occurs exactly once in it, and what to put in its place: an
off-by-one in a threshold, a limit removed, a comparison turned.  The tree is
copied once into a scratch folder (the work tree is never touched), each
fault is planted in the copy, the copy is rebuilt and the tests run; the
fault is "caught" when a test fails or times out, "survived" when every test
passes.  A fault whose text is no longer found is "stale": the code moved
on, and the list should follow it.

    scripts/plant_faults.py                 every fault of the list
    scripts/plant_faults.py --only ID ...   the named ones
    scripts/plant_faults.py --list          the list, with no build

The scratch folder (default build/plant) keeps its build between runs, so a
second run only recompiles what a fault touches.  Exit status: 0 when every
fault was caught (stale ones aside), 1 otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(TOP, "scripts", "plant_faults.list")
SKIP_DIRS = {"build", ".git", "node_modules"}


def read_list(path):
    """Entries separated by blank lines:
         id: NAME
         file: PATH
         find: TEXT          (one line; must occur once in the file)
         put: TEXT
         why: what the fault breaks (free text)
    """
    faults, cur = [], {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if cur:
                    faults.append(cur)
                    cur = {}
                continue
            key, _, value = line.partition(":")
            cur[key.strip()] = value[1:] if value.startswith(" ") else value
    if cur:
        faults.append(cur)
    for fault in faults:
        for key in ("id", "file", "find", "put"):
            if key not in fault:
                sys.exit(f"plant_faults: entry {fault} lacks '{key}'")
    return faults


def copy_tree(dst):
    src_dst = os.path.join(dst, "src")
    os.makedirs(src_dst, exist_ok=True)
    for root, dirs, files in os.walk(TOP):
        rel = os.path.relpath(root, TOP)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        else:
            dirs[:] = [d for d in dirs if d not in {".git", "node_modules"}]
        os.makedirs(os.path.join(src_dst, rel), exist_ok=True)
        for name in files:
            a = os.path.join(root, name)
            b = os.path.join(src_dst, rel, name)
            # Copy only what changed, keeping times, so the build stays warm.
            if not os.path.exists(b) or os.path.getmtime(a) != os.path.getmtime(b) or \
                    os.path.getsize(a) != os.path.getsize(b):
                shutil.copy2(a, b)
    return src_dst


def run(cmd, cwd, timeout, log):
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(cmd) + "\n").encode())
        out.flush()
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return 124


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", nargs="*", default=None, help="fault ids to plant")
    ap.add_argument("--list", action="store_true", help="print the list and stop")
    ap.add_argument("--scratch", default=os.path.join(TOP, "build", "plant"))
    ap.add_argument("--labels", default="^(unit|engine)$", help="ctest label regex to run")
    ap.add_argument("-j", "--jobs", type=int, default=max(2, (os.cpu_count() or 2) // 2))
    ap.add_argument("--test-timeout", type=int, default=240, help="seconds per test program")
    args = ap.parse_args()

    faults = read_list(LIST)
    if args.only:
        faults = [f for f in faults if f["id"] in args.only]
    if args.list:
        for f in faults:
            print(f"{f['id']:32} {f['file']}: {f.get('why', '')}")
        return 0

    os.makedirs(args.scratch, exist_ok=True)
    log = os.path.join(args.scratch, "plant.log")
    open(log, "w").close()
    src = copy_tree(args.scratch)
    build = os.path.join(args.scratch, "build")
    cfg = ["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           "-DVORN_BUILD_BENCH=OFF", "-DVORN_BUILD_FUZZ=OFF"]
    if run(cfg, src, 600, log) != 0 or \
            run(["cmake", "--build", build, "-j", str(args.jobs)], src, 1800, log) != 0:
        sys.exit(f"plant_faults: the unplanted tree does not build (see {log})")
    test = ["ctest", "--test-dir", build, "-L", args.labels, "-LE", "big", "-j", str(args.jobs),
            "--timeout", str(args.test_timeout)]
    if run(test, src, 3600, log) != 0:
        sys.exit(f"plant_faults: the unplanted tree fails its tests (see {log})")

    results = []
    for f in faults:
        path = os.path.join(src, f["file"])
        with open(path, encoding="utf-8") as fh:
            original = fh.read()
        count = original.count(f["find"])
        if count != 1:
            results.append((f, "stale" if count == 0 else f"ambiguous ({count})", 0.0))
            print(f"{f['id']:32} {results[-1][1]}", flush=True)
            continue
        started = time.time()
        try:
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(original.replace(f["find"], f["put"]))
            if run(["cmake", "--build", build, "-j", str(args.jobs)], src, 1800, log) != 0:
                verdict = "no build"
            else:
                verdict = "caught" if run(test, src, 3600, log) != 0 else "SURVIVED"
        finally:
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(original)
            # The restored file must not look older than its object file.
            os.utime(path, None)
        results.append((f, verdict, time.time() - started))
        print(f"{f['id']:32} {verdict:10} {results[-1][2]:6.1f} s", flush=True)
    run(["cmake", "--build", build, "-j", str(args.jobs)], src, 1800, log)

    print()
    print("| fault | file | verdict |")
    print("|---|---|---|")
    for f, verdict, _ in results:
        print(f"| {f['id']} | {f['file']} | {verdict} |")
    survived = [f for f, v, _ in results if v == "SURVIVED" or v == "no build"]
    caught = sum(1 for _, v, _ in results if v == "caught")
    print(f"\nplant_faults: {caught} caught, {len(survived)} survived or did not build, "
          f"{sum(1 for _, v, _ in results if v.startswith(('stale', 'ambiguous')))} stale")
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
