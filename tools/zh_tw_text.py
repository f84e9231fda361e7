"""Real Traditional Chinese text for tests and benchmarks: the zh_TW manual
pages of Debian's manpages-zh, filtered to the characters that both this
module and the C library's BIG5-HKSCS converter encode.  The five
box-drawing characters whose codes the two fix differently, and U+FFFD,
are left out."""

import glob
import gzip

from gen_big5hkscs_tables import Iconv
from generated import missing_packages

SEARCH_ORDER_DIFFERS = {0x255E, 0x2561, 0x256A, 0x256F, 0x2570}


def filtered_pages(limit=None):
    """The filtered text of the pages, in name order, up to about `limit`
    characters (all when None); None when the pages are not installed."""
    # Other packages install a few zh_TW pages too: only manpages-zh makes
    # a corpus.
    if missing_packages(["manpages-zh"]):
        return None
    pages = sorted(glob.glob("/usr/share/man/zh_TW/man*/*.gz"))
    enc = Iconv("BIG5-HKSCS", "UCS-4BE")
    verdict = {}

    def both_encode(ch):
        cp = ord(ch)
        if cp < 0x80:
            return ch in "\n\t" or 0x20 <= cp < 0x7F
        if cp > 0xFFFF or cp < 0xA0 or cp in SEARCH_ORDER_DIFFERS or cp in (0xFEFF, 0xFFFD):
            return False
        if cp not in verdict:
            verdict[cp] = enc.convert(cp.to_bytes(4, "big")) is not None
        return verdict[cp]

    text, size = [], 0
    for page in pages:
        with gzip.open(page, "rb") as f:
            kept = "".join(ch for ch in f.read().decode("utf-8", errors="ignore") if both_encode(ch))
        text.append(kept)
        size += len(kept)
        if limit is not None and size >= limit:
            break
    return "".join(text)
