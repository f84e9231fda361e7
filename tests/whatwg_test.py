"""BIG5-WHATWG against the WHATWG Encoding Standard's big5 decoder and
encoder, written here from the Standard's text over its index (not from
our table): every lead byte before every byte, and every code point of
planes 0 to 2, through each module; and how the profile and
Big5-HKSCS:2008 read each other's text.

    whatwg_test.py BUILD_DIR SOURCE_DIR
The index comes from the npm package (tools/whatwg_index.py), installed
into BUILD_DIR/whatwg-index; without npm or its registry the test is
skipped (exit status 77)."""

import os
import subprocess
import sys
import unittest

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import whatwg_index  # noqa: E402

TOOL = os.path.join(BUILD_DIR, "icvconv", "icvconv")
MODULES = os.path.join(BUILD_DIR, "modules")
FORMS = {"UTF-8": "utf-8", "UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be"}
PAIRS = {1133: "\u00CA\u0304", 1135: "\u00CA\u030C", 1164: "\u00EA\u0304", 1166: "\u00EA\u030C"}
INDEX = None


def convert(args, data):
    r = subprocess.run([TOOL, "--module-dir=" + MODULES] + args, input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError("icvconv %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def standard_decode(data):
    """The Standard's big5 decoder, error mode replacement."""
    out, lead, i = [], 0, 0
    while True:
        if i == len(data):
            if lead != 0:
                out.append("\uFFFD")  # end of queue with a lead byte
            return "".join(out)
        byte = data[i]
        i += 1
        if lead != 0:
            pointer, offset = None, 0x40 if byte < 0x7F else 0x62
            if 0x40 <= byte <= 0x7E or 0xA1 <= byte <= 0xFE:
                pointer = (lead - 0x81) * 157 + (byte - offset)
            lead = 0
            if pointer in PAIRS:
                out.append(PAIRS[pointer])
                continue
            cp = INDEX[pointer] if pointer is not None else None
            if cp is not None:
                out.append(chr(cp))
                continue
            if byte < 0x80:
                i -= 1  # prepend byte to the queue
            out.append("\uFFFD")
        elif byte < 0x80:
            out.append(chr(byte))
        elif 0x81 <= byte <= 0xFE:
            lead = byte
        else:
            out.append("\uFFFD")


def standard_pointer(cp):
    """The Standard's index big5 pointer: none below lead 0xA1; the last for
    six code points, the first for the others."""
    pointers = [p for p, c in enumerate(INDEX) if c == cp and p >= (0xA1 - 0x81) * 157]
    if not pointers:
        return None
    return pointers[-1] if cp in (0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345) else pointers[0]


def pointer_bytes(pointer):
    lead, trail = pointer // 157 + 0x81, pointer % 157
    return bytes([lead, trail + (0x40 if trail < 0x3F else 0x62)])


def setUpModule():
    global INDEX
    try:
        INDEX = whatwg_index.big5_index(os.path.join(BUILD_DIR, "whatwg-index"))
    except whatwg_index.Unavailable as e:
        print("skipped:", e)
        sys.exit(77)


class Decoding(unittest.TestCase):
    def test_every_lead_before_every_byte(self):
        # Each pair stands alone: a newline after it, which no lead byte
        # swallows (a lead byte before an ASCII byte is illegal alone).
        data = b"".join(bytes([lead, b]) + b"\n" for lead in range(0x81, 0xFF) for b in range(256))
        data += b"\x80\xff\x81"  # the two bytes that are never a lead, and a lead at the end
        expected = standard_decode(data)
        for form, codec in FORMS.items():
            with self.subTest(form):
                out = convert(["--illegal=replace", "-f", "BIG5-WHATWG", "-t", form], data)
                self.assertEqual(out.decode(codec), expected)
        cells = sum(1 for lead in range(0x81, 0xFF) for b in range(256)
                    if standard_decode(bytes([lead, b])) not in ("\uFFFD", "\uFFFD" + chr(b)))
        self.assertEqual(cells, 18590 + 4)  # the index's code points and the four pairs

    def test_errors_follow_the_policies(self):
        data = b"A\x80\xa4\x40\xa1\x30\x81\xa1"
        self.assertEqual(convert(["--illegal=discard", "-f", "BIG5-WEB", "-t", "UTF-8"], data), "A\u4e000".encode())
        self.assertEqual(convert(["--illegal=hex", "-f", "BIG5-WEB", "-t", "UTF-8"], data),
                         "AIL--80\u4e00IL--A10IL--81IL--A1".encode())
        r = subprocess.run([TOOL, "--module-dir=" + MODULES, "-f", "BIG5-WEB", "-t", "UTF-8"], input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((r.returncode, r.stdout), (1, b"A"))
        self.assertIn(b"byte offset 1", r.stderr)


class Encoding(unittest.TestCase):
    def test_every_code_point_of_planes_0_to_2(self):
        cps = [cp for cp in range(0x30000) if not 0xD800 <= cp <= 0xDFFF and cp not in (0xFEFF, 0xFFFE, 0xFFFF)
               and cp != 0x0A]
        pointers = {}
        for p, c in enumerate(INDEX):
            if c is not None and p >= (0xA1 - 0x81) * 157:
                pointers.setdefault(c, []).append(p)
        for form, codec in FORMS.items():
            with self.subTest(form):
                expected = []
                for cp in cps:
                    if cp < 0x80:
                        expected.append(bytes([cp]))
                    elif cp in pointers:
                        ps = pointers[cp]
                        last = cp in (0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345)
                        expected.append(pointer_bytes(ps[-1] if last else ps[0]))
                    else:  # no counterpart: hex text of the source's bytes
                        expected.append(b"".join(b"NI--%02X" % b for b in chr(cp).encode(codec)))
                    expected.append(b"\n")
                text = "".join(chr(cp) + "\n" for cp in cps).encode(codec)
                out = convert(["--unmappable=hex", "-s", "-f", form, "-t", "BIG5-WHATWG"], text)
                self.assertEqual(out, b"".join(expected))
        self.assertEqual(len(pointers), 14653)
        self.assertEqual(standard_pointer(0x5341), pointers[0x5341][-1])

    def test_the_pairs_are_not_encoded_as_pairs(self):
        out = convert(["--unmappable=replace", "-s", "-f", "UTF-8", "-t", "BIG5-WHATWG"], "Ê̄ê̌".encode())
        self.assertEqual(out, b"????")


class AgainstBig5Hkscs(unittest.TestCase):
    """Text written by one read back by the other: how many characters come
    back as they were (the README's figures)."""

    def test_each_reads_the_others_text(self):
        # Every code point the profile encodes, read back by Big5-HKSCS:2008.
        encoded = sorted({c for p, c in enumerate(INDEX) if c is not None and p >= (0xA1 - 0x81) * 157})
        text = "".join(chr(c) + "\n" for c in encoded)
        big5 = convert(["-f", "UTF-8", "-t", "BIG5-WHATWG"], text.encode())
        back = convert(["--illegal=replace", "-f", "BIG5-HKSCS2008", "-t", "UTF-8"], big5).decode().split("\n")[:-1]
        same = sum(1 for c, b in zip(encoded, back) if b == chr(c))
        self.assertEqual((len(encoded), same), (14653, WHATWG_READ_BY_HKSCS))
        # Every code of Big5-HKSCS:2008 with a character, read by the profile.
        codes = [bytes([lead, t]) for lead in range(0x81, 0xFF) for t in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))]
        data = b"".join(c + b"\n" for c in codes)
        hk = convert(["--illegal=replace", "-f", "BIG5-HKSCS2008", "-t", "UTF-8"], data).decode().split("\n")[:-1]
        web = convert(["--illegal=replace", "-f", "BIG5-WHATWG", "-t", "UTF-8"], data).decode().split("\n")[:-1]
        with_char = [(h, w) for h, w in zip(hk, web) if "?" not in h]
        same = sum(1 for h, w in with_char if h == w)
        self.assertEqual((len(with_char), same), (18470, HKSCS_READ_BY_WHATWG))
        # Cells that the profile reads and Big5-HKSCS:2008 rejects.
        only_web = sum(1 for h, w in zip(hk, web) if "?" in h and "\uFFFD" not in w)
        self.assertEqual(only_web, WHATWG_ONLY)


# Of the 14,653 code points the profile encodes, those that Big5-HKSCS:2008
# reads back as themselves (the other 54: 43 codes it rejects, 11 it reads
# as other characters); of its 18,470 codes with a character, those the
# profile reads as the same (the other 11: A145, A14E, A1C2, A1E3, A1F2,
# A1F3, A241, A242, A244, A246, A247); and the cells only the profile reads.
WHATWG_READ_BY_HKSCS = 14599
HKSCS_READ_BY_WHATWG = 18459
WHATWG_ONLY = 124

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
