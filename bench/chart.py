#!/usr/bin/env python3
"""Draw the benchmark's throughput table as an SVG bar chart.

Usage: bench/chart.py RESULTS.md OUTPUT.svg

RESULTS.md is what icvbench prints; the first table (MB/s per corpus and
converter) is drawn, one group of bars per corpus.
"""

import sys

COLUMNS = ["ours (1 call)", "ours (64 KiB)", "C library", "ICU fromUnicode", "ICU convertEx", "CPython"]
COLOURS = ["#1f5fa8", "#6a9bd8", "#c0504d", "#9bbb59", "#c3d69b", "#f3a447"]


def read_table(path):
    rows, header = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("|"):
                if header:
                    break
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif not set(cells[0]) <= set("-"):
                rows.append(dict(zip(header, cells)))
    return rows


def main(src, dst):
    rows = read_table(src)
    top = max(float(r[c]) for r in rows for c in COLUMNS)
    scale = 10 ** len(str(int(top)))  # log scale: ASCII runs far ahead
    import math
    width, height, left, bottom = 900, 420, 60, 60
    group = (width - left - 20) / len(rows)
    bar = group * 0.8 / len(COLUMNS)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="15">UCS-2LE to Big5-HKSCS:2008, MB/s of input (log scale)</text>']
    plot_h = height - bottom - 40

    def y(v):
        return 40 + plot_h * (1 - math.log10(max(v, 1)) / math.log10(scale))

    for p in range(0, len(str(scale))):
        v = 10 ** p
        out.append(f'<line x1="{left}" x2="{width - 20}" y1="{y(v):.1f}" y2="{y(v):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y(v) + 4:.1f}" text-anchor="end">{v}</text>')
    for i, r in enumerate(rows):
        x0 = left + i * group + group * 0.1
        for k, c in enumerate(COLUMNS):
            v = float(r[c])
            out.append(f'<rect x="{x0 + k * bar:.1f}" y="{y(v):.1f}" width="{bar - 1:.1f}" height="{y(1) - y(v):.1f}" '
                       f'fill="{COLOURS[k]}"><title>{c}: {v:.0f} MB/s</title></rect>')
        out.append(f'<text x="{x0 + group * 0.4:.1f}" y="{height - bottom + 18}" text-anchor="middle">{r["corpus"]}</text>')
    for k, c in enumerate(COLUMNS):
        lx = left + k * 135
        out.append(f'<rect x="{lx}" y="{height - 25}" width="12" height="12" fill="{COLOURS[k]}"/>')
        out.append(f'<text x="{lx + 16}" y="{height - 15}">{c}</text>')
    out.append("</svg>")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
