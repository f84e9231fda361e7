"""Two builds of the modules compared over several runs of `icvbench --ab`,
each pinned to another CPU: the median speeds and ratio of every direction
and corpus, and the lowest and highest ratio.

    python3 bench/ab.py ICVBENCH MODULE_DIR_A MODULE_DIR_B CORPUS_DIR [RUNS [SECONDS]]
"""
import collections
import os
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    icvbench, a, b, corpora = sys.argv[1:5]
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    seconds = sys.argv[6] if len(sys.argv) > 6 else "0.4"
    cpus = sorted(os.sched_getaffinity(0))
    rows = collections.OrderedDict()
    for r in range(runs):
        cpu = cpus[(r * 3 + 2) % len(cpus)]
        out = subprocess.run(["taskset", "-c", str(cpu), icvbench, "--ab", a, b, corpora, seconds],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines()[2:]:
            f = [x.strip() for x in line.strip("|").split("|")]
            rows.setdefault((f[0], f[1]), []).append((float(f[2]), float(f[3]), float(f[4])))
    print("| direction | corpus | A MB/s | B MB/s | B ÷ A (median of %d runs) | lowest | highest |" % runs)
    print("|---|---|---|---|---|---|---|")
    for (direction, corpus), v in rows.items():
        ratios = [x[2] for x in v]
        print("| %s | %s | %.0f | %.0f | %.3f | %.3f | %.3f |" % (
            direction, corpus, statistics.median(x[0] for x in v), statistics.median(x[1] for x in v),
            statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
