#!/usr/bin/env python3
"""Make the benchmark corpora from Debian packages: each corpus as UCS-2LE
(also the UTF-16LE input), UTF-8, and Big5-HKSCS as the C library writes it.

Usage: bench/make_corpora.py OUTPUT_DIR

  mixed       Traditional Chinese text: the zh_TW manual pages (manpages-zh),
              filtered to characters that both this module and the C library
              encode (the five box-drawing characters whose codes differ are
              left out)
  cjk         the non-ASCII characters of mixed
  ascii       the ASCII characters of mixed
  repertoire  every BMP character of the module's table, shuffled
  simplified  Simplified Chinese text (fortunes-zh), many of whose
              characters have no counterpart

Installs manpages-zh and fortunes-zh when they are absent.
"""

import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from zh_tw_text import filtered_pages  # noqa: E402

TARGET_SIZE = 4 * 1024 * 1024  # bytes of UCS-2LE per corpus


def ensure_packages():
    missing = [p for p in ("manpages-zh", "fortunes-zh")
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def module_keys():
    with open(os.path.join(ROOT, "encodings", "BIG5-HKSCS2008_tab.cpp"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("unicode_big5hk2008_tab"):text.index("};")]
    return {int(k, 16) for k in re.findall(r"\{0x([0-9A-F]+), 0x[0-9A-F]+\}", table)}


def repeat_to(text, size):
    if not text:
        return text
    n = max(1, size // (2 * len(text)) + 1)
    return (text * n)[: size // 2]


def main(out_dir):
    ensure_packages()
    os.makedirs(out_dir, exist_ok=True)
    keys = module_keys()
    mixed = filtered_pages()
    rng = random.Random(1375)
    repertoire = [chr(k) for k in sorted(keys) if k <= 0xFFFF and k not in (0xF325, 0xF327, 0xF344, 0xF346, 0xFFFD)]
    rng.shuffle(repertoire)
    with open("/usr/share/games/fortunes/chinese", encoding="utf-8", errors="ignore") as f:
        simplified = "".join(ch for ch in re.sub(r"\x1b\[[0-9;]*m", "", f.read()) if ord(ch) <= 0xFFFF)

    corpora = {
        "mixed": mixed,
        "cjk": "".join(ch for ch in mixed if ord(ch) >= 0x80),
        "ascii": "".join(ch for ch in mixed if ord(ch) < 0x80),
        "repertoire": "".join(repertoire),
        "simplified": simplified.replace("\ufeff", ""),
    }
    for name, text in corpora.items():
        text = repeat_to(text, TARGET_SIZE)
        with open(os.path.join(out_dir, name + ".ucs2le"), "wb") as f:
            f.write(text.encode("utf-16-le"))
        with open(os.path.join(out_dir, name + ".utf8"), "wb") as f:
            f.write(text.encode("utf-8"))
        # Big5: what the C library writes; a character it cannot encode
        # becomes the stray byte 0x80, so that decoding the simplified corpus
        # is replacement-heavy in its turn.
        r = subprocess.run(["iconv", "-f", "UTF-8", "-t", "BIG5-HKSCS"], input=text.encode("utf-8"),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        big5 = r.stdout
        if r.returncode != 0:
            big5 = b"".join(ch.encode("big5hkscs", "replace").replace(b"?", b"\x80") if ch != "?" else b"?"
                            for ch in text)
        with open(os.path.join(out_dir, name + ".big5"), "wb") as f:
            f.write(big5)
        print(f"{name}: {len(text)} characters")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench-corpora")
