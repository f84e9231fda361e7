#!/usr/bin/env python3
"""Generate translit/translit_data.cpp, the transliteration library's table.

For every code point that Big5-HKSCS:2008 cannot encode, the table gives a
replacement of at most 8 code points that it can encode, when there is one:

1. a Simplified Chinese character becomes its traditional variant
   (Unihan kTraditionalVariant); of several, the one that ICU's
   Simplified-Traditional transform gives (历 is usually 歷, not 曆), else
   the first variant listed that has a code;
2. otherwise the character's decomposition (canonical and compatibility,
   applied recursively, as NFKD does), where each piece that has no code is
   replaced by its entry in SYMBOLS or dropped when it is a combining mark
   (so letters with marks the target lacks become the base letter), but for
   the negating overlay U+0338, which becomes "!" in front (≮ is "!<");
3. otherwise, for a Latin letter, ICU's Latin-ASCII spelling (ß is "ss");
4. otherwise its entry in SYMBOLS: readable ASCII for common symbols.

Sources: Debian's unicode-data package (/usr/share/unicode: UnicodeData.txt
and Unihan_Variants.txt.bz2), ICU's transforms run through uconv (Debian's
icu-devtools) as a black box, and the module's own mapping table
(encodings/BIG5-HKSCS2008_tab.cpp), which says what the target encodes.

Usage: tools/gen_translit_tables.py [--check] [OUTPUT]
"""

import bz2
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generated import write_or_check  # noqa: E402

PACKAGES = ["unicode-data", "icu-devtools"]

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
DEFAULT_OUTPUT = os.path.join(ROOT, "translit", "translit_data.cpp")
UNICODE_DIR = "/usr/share/unicode"
MAX_LEN = 8
# The overlay that negates a symbol (≮ is < and U+0338): where the target
# lacks it, "!" in front says what it said, as the C library writes it.
NEGATION = 0x0338

# Readable ASCII for symbols that have no decomposition worth using.  Each is
# used only when the symbol itself has no code in the target; an empty string
# removes an invisible character.
SYMBOLS = {
    0x00A0: " ", 0x00A1: "!", 0x00A6: "|", 0x00A9: "(C)", 0x00AB: "<<", 0x00AD: "",
    0x00AE: "(R)", 0x00B1: "+/-", 0x00B7: ".", 0x00BB: ">>", 0x00BF: "?", 0x00D7: "x",
    0x00F7: "/", 0x02BC: "'", 0x02C6: "^", 0x02DC: "~", 0x2002: " ", 0x2003: " ",
    0x2009: " ", 0x200A: " ", 0x200B: "", 0x200C: "", 0x200D: "", 0x2010: "-",
    0x2011: "-", 0x2012: "-", 0x2013: "-", 0x2014: "--", 0x2015: "--", 0x2018: "'",
    0x2019: "'", 0x201A: ",", 0x201C: "\"", 0x201D: "\"", 0x201E: ",,", 0x2020: "+",
    0x2022: "*", 0x2026: "...", 0x2030: "o/oo", 0x2032: "'", 0x2033: "''", 0x2039: "<",
    0x203A: ">", 0x2044: "/", 0x2060: "", 0x20A3: "FF", 0x20A4: "L", 0x20A9: "W",
    0x20AA: "NIS", 0x20AB: "d", 0x20AC: "EUR", 0x20B9: "INR", 0x20BD: "RUB", 0x2122: "TM",
    0x2190: "<-", 0x2192: "->", 0x2194: "<->", 0x21D0: "<=", 0x21D2: "=>", 0x21D4: "<=>",
    0x2212: "-", 0x2215: "/", 0x2216: "\\", 0x2217: "*", 0x2223: "|", 0x2248: "~",
    0x2260: "!=", 0x2264: "<=", 0x2265: ">=", 0x2502: "|", 0x2500: "-", 0x25CF: "*",
    0xFEFF: "",
}


def encodable_set():
    """Code points the target encodes: ASCII and the keys of the module's table,
    without the private-use keys and U+FFFD, which are no good as output."""
    path = os.path.join(ROOT, "encodings", "BIG5-HKSCS2008_tab.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("unicode_big5hk2008_tab"):text.index("};")]
    keys = {int(k, 16) for k in re.findall(r"\{0x([0-9A-F]+), 0x[0-9A-F]+\}", table)}
    keys -= {0xF325, 0xF327, 0xF344, 0xF346, 0xFFFD}
    return keys | set(range(0x80))


def icu_transform(transform, cps):
    """ICU's answer for each code point on its own: {cp: [code points]}."""
    cps = [c for c in cps if not 0xD800 <= c <= 0xDFFF]
    text = "".join(chr(c) + "\n" for c in cps)
    r = subprocess.run(["uconv", "-f", "utf-8", "-t", "utf-8", "-x", transform], input=text.encode("utf-8"),
                       stdout=subprocess.PIPE, check=True)
    lines = r.stdout.decode("utf-8").split("\n")
    assert len(lines) == len(cps) + 1, transform
    return {c: [ord(x) for x in line] for c, line in zip(cps, lines)}


def unicode_data():
    """Decompositions, general categories and the Latin letters."""
    decomp, category, latin = {}, {}, set()
    with open(os.path.join(UNICODE_DIR, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp = int(fields[0], 16)
            category[cp] = fields[2]
            if fields[1].startswith("LATIN ") and fields[2].startswith("L"):
                latin.add(cp)
            d = fields[5].split()
            if d and d[0].startswith("<"):
                d = d[1:]
            if d:
                decomp[cp] = [int(x, 16) for x in d]
    return decomp, category, latin


def traditional_variants():
    out = {}
    with bz2.open(os.path.join(UNICODE_DIR, "Unihan_Variants.txt.bz2"), "rt", encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3 and parts[1] == "kTraditionalVariant":
                cp = int(parts[0][2:], 16)
                out[cp] = [int(v[2:].split("<")[0], 16) for v in parts[2].split()]
    return out


def build(encodable, decomp, category, latin, traditional):
    def expand(cp, depth=0):
        """Code points with codes that stand for cp, or None."""
        if cp in encodable and depth > 0:
            return [cp]
        if cp in decomp:
            pieces = []
            negated = False
            for d in decomp[cp]:
                e = expand(d, depth + 1)
                if e is None:
                    if d == NEGATION:
                        negated = True  # dropped, it would turn the meaning round
                        continue
                    if category.get(d, "").startswith("M"):
                        continue  # a mark without code: keep the base letter
                    return None
                pieces += e
            if pieces:
                return [ord("!")] + pieces if negated else pieces
        if cp in SYMBOLS:
            return [ord(c) for c in SYMBOLS[cp]]
        return None

    def fits(seq):
        return seq is not None and len(seq) <= MAX_LEN and all(c in encodable for c in seq)

    candidates = sorted(c for c in set(category) | set(traditional) | set(SYMBOLS)
                        if c not in encodable and not 0xD800 <= c <= 0xDFFF and c <= 0x10FFFF)
    several = [c for c in candidates if len([t for t in traditional.get(c, []) if t != c and t in encodable]) > 1]
    icu_traditional = icu_transform("Simplified-Traditional", several)
    icu_ascii = icu_transform("Latin-ASCII", [c for c in candidates if c in latin])

    table = {}
    for cp in candidates:
        result = None
        variants = [t for t in traditional.get(cp, []) if t != cp and t in encodable]
        if variants:
            icu = icu_traditional.get(cp)
            result = icu if icu is not None and len(icu) == 1 and icu[0] in variants else [variants[0]]
        if result is None:
            result = expand(cp)
        if result is None and icu_ascii.get(cp, [cp]) not in ([cp], []) and fits(icu_ascii[cp]):
            result = icu_ascii[cp]
        if result is not None and len(result) <= MAX_LEN and result != [cp]:
            assert all(c in encodable for c in result), hex(cp)
            table[cp] = result
    return table


def render(table):
    pool, entries, offsets = [], [], {}
    for cp, seq in table.items():
        key = tuple(seq)
        if key not in offsets:
            offsets[key] = len(pool)
            pool += seq
        entries.append((cp, offsets[key], len(seq)))
    assert len(pool) < 65536
    out = []
    w = out.append
    w("// Generated by tools/gen_translit_tables.py from Debian's unicode-data")
    w("// (UnicodeData.txt, Unihan kTraditionalVariant), ICU's Simplified-Traditional")
    w("// and Latin-ASCII transforms and the module's Big5-HKSCS:2008 table.")
    w("// Do not edit; run the script instead.")
    w('#include "translit/translit_data.h"')
    w("")
    w("namespace translit {")
    w("")
    w(f"// {len(entries)} entries ({len(entries) * 8} bytes) ordered by code point, for binary")
    w("// search; each names a run of the pool, whose code points all have a code")
    w("// in Big5-HKSCS:2008.")
    w(f"const entry entries[{len(entries)}] = {{")
    for i in range(0, len(entries), 4):
        w("    " + " ".join(f"{{0x{c:04X}, {o}, {n}}}," for c, o, n in entries[i:i + 4]))
    w("};")
    w("")
    w(f"const size_t entry_count = {len(entries)};")
    w("")
    w(f"const uint32_t pool[{max(len(pool), 1)}] = {{")
    for i in range(0, len(pool), 10):
        w("    " + " ".join(f"0x{c:04X}," for c in pool[i:i + 10]))
    if not pool:
        w("    0,")
    w("};")
    w("")
    w("} // namespace translit")
    return "\n".join(out) + "\n"


def main(argv):
    def make():
        decomp, category, latin = unicode_data()
        return render(build(encodable_set(), decomp, category, latin, traditional_variants()))

    return write_or_check(argv, DEFAULT_OUTPUT, make, PACKAGES)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
