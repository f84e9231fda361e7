#!/usr/bin/env python3
"""Make the benchmark corpora (UCS-2LE files) from Debian packages.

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
        with open(os.path.join(out_dir, name + ".ucs2le"), "wb") as f:
            f.write(repeat_to(text, TARGET_SIZE).encode("utf-16-le"))
        print(f"{name}: {len(text)} characters, repeated to {TARGET_SIZE // 2}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench-corpora")
