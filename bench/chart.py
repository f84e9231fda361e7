#!/usr/bin/env python3
"""Draw the benchmark's throughput table as an SVG bar chart.

Usage: bench/chart.py RESULTS.md OUTPUT.svg [SUBTITLE]

RESULTS.md is what icvbench prints; its first table (MB/s per direction,
corpus and converter) is drawn as one panel per direction, a group of bars
per corpus, on a log scale (ASCII runs far ahead).
"""

import math
import sys

COLUMNS = ["ours (1 call)", "C library", "ICU convertEx", "ICU direct", "CPython", "iconv-lite", "TextDecoder"]
COLOURS = ["#1f5fa8", "#c0504d", "#9bbb59", "#4f7a28", "#f3a447", "#8064a2", "#4bacc6"]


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


def value(row, column):
    try:
        return float(row.get(column, "-"))
    except ValueError:
        return 0.0


def main(src, dst, subtitle=""):
    rows = read_table(src)
    directions = list(dict.fromkeys(r["direction"] for r in rows))
    top = max(value(r, c) for r in rows for c in COLUMNS)
    decades = len(str(int(top)))
    panel_w, panel_h, left, top_margin = 560, 260, 60, 40
    width = left + 2 * panel_w + 20
    rows_of_panels = math.ceil(len(directions) / 2)
    height = top_margin + rows_of_panels * (panel_h + 50) + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
           'font-size="11">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">MB/s of input (log scale), every '
           f'direction{", " + subtitle if subtitle else ""}</text>']
    for p, direction in enumerate(directions):
        x0 = left + (p % 2) * panel_w
        y0 = top_margin + (p // 2) * (panel_h + 50)
        plot_h = panel_h - 40

        def y(v):
            return y0 + 20 + plot_h * (1 - math.log10(max(v, 1)) / decades)

        out.append(f'<text x="{x0 + panel_w / 2 - 30}" y="{y0 + 12}" text-anchor="middle" font-size="13">'
                   f'{direction}</text>')
        for d in range(decades + 1):
            v = 10 ** d
            out.append(f'<line x1="{x0}" x2="{x0 + panel_w - 60}" y1="{y(v):.1f}" y2="{y(v):.1f}" stroke="#ddd"/>')
            out.append(f'<text x="{x0 - 4}" y="{y(v) + 4:.1f}" text-anchor="end">{v}</text>')
        corpora = [r for r in rows if r["direction"] == direction]
        group = (panel_w - 60) / len(corpora)
        bar = group * 0.85 / len(COLUMNS)
        for i, r in enumerate(corpora):
            gx = x0 + i * group + group * 0.075
            for k, c in enumerate(COLUMNS):
                v = value(r, c)
                if v <= 0:
                    continue
                out.append(f'<rect x="{gx + k * bar:.1f}" y="{y(v):.1f}" width="{bar - 0.5:.1f}" '
                           f'height="{y(1) - y(v):.1f}" fill="{COLOURS[k]}"><title>{c}: {v:.0f} MB/s</title></rect>')
            out.append(f'<text x="{gx + group * 0.42:.1f}" y="{y(1) + 14:.1f}" text-anchor="middle">'
                       f'{r["corpus"]}</text>')
    for k, c in enumerate(COLUMNS):
        lx = left + k * 150
        out.append(f'<rect x="{lx}" y="{height - 25}" width="12" height="12" fill="{COLOURS[k]}"/>')
        out.append(f'<text x="{lx + 16}" y="{height - 15}">{c}</text>')
    out.append("</svg>")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
