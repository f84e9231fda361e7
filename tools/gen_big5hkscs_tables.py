#!/usr/bin/env python3
"""Generate the Big5-HKSCS:2008 tables: encodings/BIG5-HKSCS2008_tab.cpp, the
Unicode to Big5-HKSCS:2008 table, and (with --decode)
encodings/BIG5-HKSCS2008_dec_tab.cpp, the table that the modules out of
Big5-HKSCS:2008 decode with.

Source: the C library's iconv converter "BIG5-HKSCS", used as a black box.
Every two-byte code (lead 0x81-0xFE, trail 0x40-0x7E or 0xA1-0xFE) is decoded
to UCS-4; the codes that decode to exactly one code point give one row each.
Eleven rows are added by hand: four private-use keys for the codes that
Unicode spells as a letter and a combining mark, and seven codes whose row
has the key U+FFFD.  Rows are ordered by key; rows of a repeated key keep the
order listed in REPEATED_KEY_ORDER, because that order decides what the
binary search finds.

Beside the table, the script emits a two-level index over the Basic
Multilingual Plane that gives, for every code point, exactly what the binary
search over the table gives (repeated keys included).

The decode table gives, for every two-byte code, the code point of the row
of the encode table that has the code as its value (each value occurs in one
row), except that the seven codes of the U+FFFD rows decode to the code
points that other Big5 mappings give them (FFFD_CODE_POINTS), and that the
four pair codes have no row (the read turns them into pincs first).  Beside
it: a direct index of one lookup per code, and the round trip's exceptions,
the code points and codes that the two tables map one way only.

Usage: tools/gen_big5hkscs_tables.py [--check] [--decode] [OUTPUT]
With --check, the output is compared with the file instead of written, and
the exit status says whether they agree.
"""

import ctypes
import ctypes.util
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generated import code_pair_rows, write_or_check  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUTPUT = os.path.join(HERE, "..", "encodings", "BIG5-HKSCS2008_tab.cpp")
DEFAULT_DECODE_OUTPUT = os.path.join(HERE, "..", "encodings", "BIG5-HKSCS2008_dec_tab.cpp")

# Codes that Unicode spells as two code points: private-use keys instead.
COMPOSED_KEYS = {0x8862: 0xF325, 0x8864: 0xF327, 0x88A3: 0xF344, 0x88A5: 0xF346}

# Codes with the key U+FFFD, in row order.
FFFD_CODES = [0xA1C5, 0xA1C3, 0xA2CC, 0xA2CE, 0xA1FE, 0xA240, 0xA15A]

# What the U+FFFD codes decode to, in the order of FFFD_CODES: what other
# Big5 mappings (and CPython's codec) give them.
FFFD_CODE_POINTS = [0x02CD, 0xFFE3, 0x5341, 0x5345, 0xFF0F, 0xFF3C, 0x2574]

# Every repeated key with its codes in row order.
REPEATED_KEY_ORDER = {
    0x2550: [0xF9F9, 0xA2A4],
    0x255E: [0xA2A5, 0xF9E9],
    0x2561: [0xF9EB, 0xA2A7],
    0x256A: [0xA2A6, 0xF9EA],
    0x256D: [0xF9FA, 0xA27E],
    0x256E: [0xA2A1, 0xF9FB],
    0x256F: [0xF9FD, 0xA2A3],
    0x2570: [0xF9FC, 0xA2A2],
    0xFFFD: FFFD_CODES,
}

TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))


class Iconv:
    """Just enough of the C library's iconv to decode one code at a time."""

    def __init__(self, to_code, from_code):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._open = libc.iconv_open
        self._open.restype = ctypes.c_void_p
        self._open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self._iconv = libc.iconv
        self._iconv.restype = ctypes.c_size_t
        self._iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        self._close = libc.iconv_close
        self._close.argtypes = [ctypes.c_void_p]
        self.cd = self._open(to_code.encode(), from_code.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value):
            raise SystemExit(f"the C library cannot convert {from_code} to {to_code}")

    def convert(self, data):
        """The converted bytes, or None when the converter rejects the input."""
        self._iconv(self.cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(64)
        inptr = ctypes.c_char_p(ctypes.addressof(inbuf))
        outptr = ctypes.c_char_p(ctypes.addressof(outbuf))
        inleft = ctypes.c_size_t(len(data))
        outleft = ctypes.c_size_t(64)
        r = self._iconv(self.cd, ctypes.byref(inptr), ctypes.byref(inleft), ctypes.byref(outptr),
                        ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        r = self._iconv(self.cd, None, None, ctypes.byref(outptr), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value:
            return None
        return outbuf.raw[: 64 - outleft.value]


def decoded_pairs():
    """(code point, code) for every two-byte code that decodes to one code point."""
    dec = Iconv("UCS-4BE", "BIG5-HKSCS")
    pairs = []
    for lead in range(0x81, 0xFF):
        for trail in TRAILS:
            out = dec.convert(bytes([lead, trail]))
            if out is not None and len(out) == 4:
                pairs.append((int.from_bytes(out, "big"), lead * 256 + trail))
    return pairs


def build_rows(pairs):
    rows = list(pairs)
    rows += [(key, code) for code, key in COMPOSED_KEYS.items()]
    rows += [(0xFFFD, code) for code in FFFD_CODES]
    rank = {}
    for key, codes in REPEATED_KEY_ORDER.items():
        for i, code in enumerate(codes):
            rank[(key, code)] = i
    rows.sort(key=lambda r: (r[0], rank.get(r, 0)))
    check_rows(rows)
    return rows


def check_rows(rows):
    keys = [k for k, _ in rows]
    counts = {}
    for k in keys:
        counts[k] = counts.get(k, 0) + 1
    repeated = {k: [v for kk, v in rows if kk == k] for k, n in counts.items() if n > 1}
    problems = []
    if len(rows) != 18470:
        problems.append(f"{len(rows)} rows, expected 18470")
    if repeated != REPEATED_KEY_ORDER:
        problems.append(f"repeated keys differ: {sorted(repeated)}")
    if len({v for _, v in rows}) != len(rows):
        problems.append("a value occurs twice")
    bmp = sum(1 for k in keys if k < 0x10000)
    plane2 = sum(1 for k in keys if 0x20000 <= k < 0x30000)
    if (bmp, plane2) != (16757, 1713):
        problems.append(f"{bmp} BMP and {plane2} plane-2 rows, expected 16757 and 1713")
    if rows[0] != (0xA2, 0xA246) or rows[-1] != (0x2F9D4, 0x8FF0) or rows[1246] != (0x4E00, 0xA440):
        problems.append("telling rows differ")
    if problems:
        raise SystemExit("generated table is wrong: " + "; ".join(problems))


def pair_tab_search(rows, key):
    """The module's binary search: the first probe whose key is equal."""
    lo, hi = 0, len(rows) - 1
    while lo <= hi:
        mid = lo + (hi - lo) // 2
        k = rows[mid][0]
        if key < k:
            hi = mid - 1
        elif key > k:
            lo = mid + 1
        else:
            return mid
    return -1


def bmp_index(rows):
    """Pages of 256 codes; page 0 is all zeros and serves every empty block."""
    found = {}
    for key in sorted({k for k, _ in rows if k < 0x10000}):
        found[key] = rows[pair_tab_search(rows, key)][1]
    pages = [[0] * 256]
    directory = []
    for block in range(256):
        page = [found.get(block * 256 + i, 0) for i in range(256)]
        if any(page):
            directory.append(len(pages))
            pages.append(page)
        else:
            directory.append(0)
    assert len(pages) <= 256, "page numbers must fit a byte"
    return directory, pages


def pair_table(w, name, rows, comment):
    """The include, the exported table of code pairs in extern "C", and the
    opening of the namespace that the rest of a generated file is in."""
    w('#include "encodings/BIG5-HKSCS2008_tab.h"')
    w("")
    w('extern "C" {')
    w("")
    for line in comment:
        w(line)
    w(f"const code_pair {name}[{len(rows)}] = {{")
    for line in code_pair_rows(rows):
        w(line)
    w("};")
    w("")
    w("} // extern \"C\"")
    w("")
    w("namespace big5hk {")
    w("")


def placeholder_rows(rows):
    """(code point, code) for the U+FFFD codes whose decoded code point has no row."""
    return sorted((cp, code) for code, cp in zip(FFFD_CODES, FFFD_CODE_POINTS) if pair_tab_search(rows, cp) < 0)


def render(rows):
    directory, pages = bmp_index(rows)
    out = []
    w = out.append
    w("// Generated by tools/gen_big5hkscs_tables.py from the C library's BIG5-HKSCS")
    w("// converter (decoded code by code) and the eleven rows it has no single")
    w("// code point for.  Do not edit; run the script instead.")
    pair_table(w, "unicode_big5hk2008_tab", rows, [
        f"// {len(rows)} rows, {len(rows) * 8} bytes, ordered by Unicode key.  Repeated keys",
        "// (eight box-drawing characters, U+FFFD) lie next to each other in the order",
        "// that decides which row the binary search finds."])
    w(f"// BMP index: {len(pages)} pages of 256 codes ({len(pages) * 512} bytes) and a")
    w("// directory of 256 page numbers.  Entry 0 means no code; otherwise the entry")
    w("// is what the binary search over unicode_big5hk2008_tab finds for that code")
    w("// point, so the two never differ.")
    w("constexpr uint8_t bmp_index_directory[256] = {")
    for i in range(0, 256, 16):
        w("    " + " ".join(f"{d}," for d in directory[i:i + 16]))
    w("};")
    w("")
    w(f"constexpr uint16_t bmp_index_pages[{len(pages)}][256] = {{")
    for page in pages:
        w("    {")
        for i in range(0, 256, 12):
            w("        " + " ".join(f"0x{v:04X}," for v in page[i:i + 12]))
        w("    },")
    w("};")
    w("")
    placeholders = placeholder_rows(rows)
    w(f"// The {len(placeholders)} code points that the decode table gives codes of U+FFFD rows")
    w("// and that no row has, with those codes, ordered by code point: what the")
    w("// Unicode-form modules write for them, so that what the reverse modules")
    w("// write comes back.  (UCS-2LE's module keeps the table as it is.)")
    w(f"constexpr code_pair placeholder_code_tab[{len(placeholders)}] = {{")
    w("    " + " ".join(f"{{0x{k:04X}, 0x{v:04X}}}," for k, v in placeholders))
    w("};")
    w("")
    w("constexpr unit_bytes_table unit_bytes(bmp_index_directory, bmp_index_pages, placeholder_code_tab);")
    w("")
    w("} // namespace big5hk")
    return "\n".join(out) + "\n"


def trail_index(trail):
    return trail - 0x40 if trail < 0x7F else trail - 0x62


def decode_rows(rows):
    """(code, code point) for every code with a character, ordered by code."""
    fffd = dict(zip(FFFD_CODES, FFFD_CODE_POINTS))
    out = []
    for key, code in rows:
        if code in COMPOSED_KEYS:
            continue
        out.append((code, fffd.get(code, key)))
    out.sort()
    assert len({c for c, _ in out}) == len(out)
    return out


def one_way(rows, dec):
    """The code points whose code decodes to another code point, and the codes
    whose code point encodes to another code or none."""
    decoded = dict(dec)
    code_points = sorted({k for k, v in rows if v in decoded and decoded[v] != k} |
                         {k for k, v in rows if v in COMPOSED_KEYS})
    codes = []
    for code, cp in dec:
        row = pair_tab_search(rows, cp)
        if row < 0 or rows[row][1] != code:
            codes.append(code)
    return code_points, codes


def render_decode(rows):
    dec = decode_rows(rows)
    code_points, codes = one_way(rows, dec)
    index = [[0] * 157 for _ in range(126)]
    for code, cp in dec:
        index[(code >> 8) - 0x81][trail_index(code & 0xFF)] = cp
    out = []
    w = out.append
    w("// Generated by tools/gen_big5hkscs_tables.py --decode from the Unicode to")
    w("// Big5-HKSCS:2008 table (which it makes from the C library's converter) and")
    w("// the code points it gives the seven codes of its U+FFFD rows.  Do not edit;")
    w("// run the script instead.")
    pair_table(w, "big5hk2008_unicode_full_tab", dec, [
        f"// {len(dec)} rows, {len(dec) * 8} bytes, ordered by Big5-HKSCS code: the code point",
        "// of every two-byte code with a character.  The four codes that Unicode",
        "// spells as a letter and a mark have none; the read makes them pincs."])
    w(f"// Decode index: one row per lead byte 0x81-0xFE, one entry per trail byte")
    w(f"// 0x40-0x7E, 0xA1-0xFE ({126 * 157 * 4} bytes).  0 means no character; otherwise")
    w("// the entry is the code point of big5hk2008_unicode_full_tab for that code.")
    w("constexpr uint32_t decode_index[126][157] = {")
    for row in index:
        w("    {")
        for i in range(0, 157, 10):
            w("        " + " ".join(f"0x{v:04X}," for v in row[i:i + 10]))
        w("    },")
    w("};")
    w("")
    w("constexpr bmp_code_point_table bmp_code_points(decode_index);")
    w("")
    w("// What a round trip through the two tables cannot give back: code points")
    w("// whose code decodes to another code point (U+FFFD, and the private-use")
    w("// keys of the four pair codes, which decode to a letter and a mark), and")
    w("// codes whose code point encodes to another code or to none (the losing")
    w("// code of each box-drawing pair, and the codes of the U+FFFD rows).")
    w(f"const uint32_t one_way_code_points[{len(code_points)}] = {{" + " ".join(f"0x{c:04X}," for c in code_points) + "};")
    w(f"const uint32_t one_way_codes[{len(codes)}] = {{")
    for i in range(0, len(codes), 8):
        w("    " + " ".join(f"0x{c:04X}," for c in codes[i:i + 8]))
    w("};")
    w("")
    w("} // namespace big5hk")
    return "\n".join(out) + "\n"


def main(argv):
    if "--decode" in argv:
        argv = [a for a in argv if a != "--decode"]
        return write_or_check(argv, DEFAULT_DECODE_OUTPUT, lambda: render_decode(build_rows(decoded_pairs())))
    return write_or_check(argv, DEFAULT_OUTPUT, lambda: render(build_rows(decoded_pairs())))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
