#!/usr/bin/env python3
"""The Python codec against CPython's own big5hkscs, in one run, on the
benchmark's corpora and on 40-character strings.

Usage: bench/python_codec.py CORPORA_DIR [SECONDS_PER_CASE]

Run with the package on the path (the bench target does).  Both codecs
replace what they cannot convert ("replace"), so that the Simplified Chinese
corpus and the characters CPython's table lacks cost both the same kind of
work.  Throughput is MB/s of Big5-HKSCS bytes (made or read); short strings
are nanoseconds per call of str.encode / bytes.decode.
"""

import os
import sys
import time

import big5hkscs2008  # noqa: F401  (registers the codec)

CORPORA = ["mixed", "cjk", "ascii", "repertoire", "simplified"]
OURS, THEIRS = "big5hkscs2008", "big5hkscs"


def best_times(fns, seconds):
    """The fastest of repeated runs of each function, the functions taking
    turns so that both see the same state of the machine."""
    best = [float("inf")] * len(fns)
    deadline = time.perf_counter() + seconds * len(fns)
    rounds = 0
    while rounds < 5 or time.perf_counter() < deadline:
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
        rounds += 1
    return best


def main():
    corpora_dir = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rows = []
    for name in CORPORA:
        with open(os.path.join(corpora_dir, name + ".utf8"), encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(corpora_dir, name + ".big5"), "rb") as f:
            data = f.read()
        size = len(text.encode(OURS, "replace"))
        for direction in ("encode", "decode"):
            if direction == "encode":
                run = {c: (lambda c=c: text.encode(c, "replace")) for c in (OURS, THEIRS)}
            else:
                run = {c: (lambda c=c: data.decode(c, "replace")) for c in (OURS, THEIRS)}
            t = dict(zip(run, best_times(list(run.values()), seconds)))
            rows.append((name, direction, size / t[OURS] / 1e6, size / t[THEIRS] / 1e6, t[THEIRS] / t[OURS]))
        # 40-character strings of the corpus, and their bytes.
        pieces = [text[i:i + 40] for i in range(0, min(len(text), 40 * 2000), 40)]
        encoded = [p.encode(OURS, "replace") for p in pieces]
        for direction in ("encode", "decode"):
            if direction == "encode":
                run = {c: (lambda c=c: [p.encode(c, "replace") for p in pieces]) for c in (OURS, THEIRS)}
            else:
                run = {c: (lambda c=c: [b.decode(c, "replace") for b in encoded]) for c in (OURS, THEIRS)}
            t = {c: v / len(pieces) * 1e9 for c, v in zip(run, best_times(list(run.values()), seconds / 2))}
            rows.append((name + ", 40 chars", direction, t[OURS], t[THEIRS], t[THEIRS] / t[OURS]))

    print("| corpus | direction | big5hkscs2008 | CPython big5hkscs | speed-up |")
    print("|---|---|---:|---:|---:|")
    for name, direction, ours, theirs, ratio in rows:
        unit = "ns" if "40 chars" in name else "MB/s"
        print("| %s | %s | %.0f %s | %.0f %s | %.2f× |" % (name, direction, ours, unit, theirs, unit, ratio))


if __name__ == "__main__":
    main()
