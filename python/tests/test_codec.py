"""Tests of the big5hkscs2008 codec.

The build runs them with the package it built first on the path, and with
ICV_ICVCONV and ICV_MODULE_DIR naming the tool and the modules of the same
build, whose output the codec is held to.
"""

import codecs
import io
import os
import random
import subprocess
import tempfile
import threading
import unittest

import big5hkscs2008

NAME = "big5hkscs2008"
HEX = big5hkscs2008.HEXREPLACE
TRANSLIT = big5hkscs2008.TRANSLITERATE
LEADS = range(0x81, 0xFF)
TRAILS = [*range(0x40, 0x7F), *range(0xA1, 0xFF)]
ALL_CODES = [bytes((lead, trail)) for lead in LEADS for trail in TRAILS]
# Codes whose character encodes as another code (the table's duplicates).
ONE_WAY = {"a1fe", "a240", "a27e", "a2a1", "a2a4", "a2cc", "a2ce", "f9e9", "f9ea", "f9eb", "f9fc", "f9fd"}
# Where CPython's big5hkscs (HKSCS-2004) and this codec disagree on the
# common repertoire: five box-drawing characters, which the 2008 table
# encodes as their Big5 codes and CPython as the later HKSCS codes.
CPYTHON_ENCODES_ELSEWHERE = {"\u2570": "f9fc", "\u256f": "f9fd", "\u255e": "f9e9", "\u256a": "f9ea",
                             "\u2561": "f9eb"}



def tool(source, target, data, *options):
    """What icvconv and the modules make of `data`."""
    r = subprocess.run([os.environ["ICV_ICVCONV"], "--module-dir=" + os.environ["ICV_MODULE_DIR"], "-f", source,
                        "-t", target, *options], input=data, stdout=subprocess.PIPE, check=True)
    return r.stdout


def decodable_codes():
    """Every code of the table, with its text."""
    table = {}
    for code in ALL_CODES:
        try:
            table[code] = code.decode(NAME)
        except UnicodeDecodeError:
            pass
    return table


def random_text(rng, n):
    """Text of every class: ASCII, Big5, HKSCS, plane 2, the letters and
    marks of the pair codes, characters without counterpart, surrogates."""
    pool = ["a", "Z", "\n", "\0", "香", "港", "\u3875", "\U00020021", "\U0002a6a5", "Ê", "ê", "\u0304", "\u030c",
            "\u20ac", "\uffff", "历", "\U0001f600", "\udc81", "\ud800", "I", "L", "-", "N", "4", "F"]
    return "".join(rng.choice(pool) for _ in range(n))


def random_big5(rng, n):
    """Bytes of every class: ASCII, codes, pair codes, stray and cut bytes."""
    pool = [b"a", b"\\", b"?", b"\xad\xbb", b"\x87\x7a", b"\x88\x62", b"\x88\x66", b"\xfe\xfe", b"\x80", b"\xff",
            b"\x81", b"\x81\x40", b"\x81\xfe", b"\xa1\x30", b"\xc8\xa4", b"\x81?", b"\xc8\xa4\xa4"]
    return b"".join(rng.choice(pool) for _ in range(n))


class Registration(unittest.TestCase):
    def test_names(self):
        for spelling in ("big5hkscs2008", "big5-hkscs-2008", "big5-hkscs:2008", "BIG5_HKSCS_2008"):
            with self.subTest(spelling=spelling):
                self.assertEqual(codecs.lookup(spelling).name, NAME)
        with self.assertRaises(LookupError):
            codecs.lookup("big5hkscs2004")

    def test_must_show(self):
        self.assertEqual("\U00020021香港".encode(NAME), b"\x9cq\xad\xbb\xb4\xe4")
        self.assertEqual(b"\x9cq\xad\xbb\xb4\xe4".decode(NAME), "\U00020021香港")

    def test_version_is_the_projects(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            self.assertIn("VERSION %s " % big5hkscs2008.__version__, f.read())


class AgainstTheTable(unittest.TestCase):
    """The codec against the modules, over every two-byte code and every
    code point; and against CPython's big5hkscs on the common repertoire."""

    @classmethod
    def setUpClass(cls):
        cls.table = decodable_codes()

    def test_every_code_decodes_as_the_module_does(self):
        data = b"".join(code + b"\n" for code in ALL_CODES)
        self.assertEqual(data.decode(NAME, HEX), tool("BIG5-HKSCS2008", "UTF-8", data, "--lossless").decode())

    def test_every_code_point_encodes_as_the_module_does(self):
        # U+FEFF aside: the module reads it as a byte-order mark.
        text = "".join(chr(c) + "\n" for c in [*range(0xD800), *range(0xE000, 0xFEFF), *range(0xFF00, 0x30000)])
        self.assertEqual(text.encode(NAME, HEX), tool("UTF-8", "BIG5-HKSCS2008", text.encode(), "--lossless"))

    def test_decoded_codes_encode_back(self):
        for code, text in self.table.items():
            if code.hex() not in ONE_WAY:
                self.assertEqual(text.encode(NAME), code, code.hex())
        for hexcode in ONE_WAY:
            code = bytes.fromhex(hexcode)
            self.assertNotEqual(code.decode(NAME).encode(NAME, "replace"), code, hexcode)

    def test_pair_codes(self):
        for code, text in [(b"\x88\x62", "Ê\u0304"), (b"\x88\x64", "Ê\u030c"), (b"\x88\xa3", "ê\u0304"),
                           (b"\x88\xa5", "ê\u030c")]:
            self.assertEqual(code.decode(NAME), text)
            self.assertEqual(text.encode(NAME), code)

    def test_the_codes_cpython_lacks(self):
        lacking = []
        for code, text in self.table.items():
            try:
                code.decode("big5hkscs")
            except UnicodeDecodeError:
                lacking.append(code)
                self.assertEqual(text.encode(NAME), code)
        self.assertEqual(len(lacking), 68)

    def test_agrees_with_cpython_elsewhere(self):
        for code, text in self.table.items():
            try:
                theirs = code.decode("big5hkscs")
            except UnicodeDecodeError:
                continue
            self.assertEqual(text, theirs, code.hex())
        for c in [*range(0xD800), *range(0xE000, 0x30000)]:
            ch = chr(c)
            try:
                theirs = ch.encode("big5hkscs").hex()
            except UnicodeEncodeError:
                theirs = None
            try:
                ours = ch.encode(NAME).hex()
            except UnicodeEncodeError:
                ours = None
            if theirs is not None:
                self.assertEqual(CPYTHON_ENCODES_ELSEWHERE.get(ch, ours), theirs, hex(c))
            elif ours is not None:
                self.assertIn(bytes.fromhex(ours), self.table, hex(c))


HANDLERS = ["strict", "replace", "ignore", "backslashreplace", "xmlcharrefreplace", "namereplace",
            "surrogateescape", "surrogatepass"]
# Inputs where both tables agree and both codecs read bytes alike.
DECODE_CASES = [b"a\x80b", b"a\xffb", b"\x81\x40", b"\x81\\x", b"\xa1\x30A", b"\x88\x20", b"ab\x88", b"\x81",
                b"\xad\xbb\x80\xad", b"\x88\x62\xff", b""]
ENCODE_CASES = ["a\uffffb", "\u5386\u53f2", "x\udc81y", "\ud840\udc21", "\udcff\udc80", "Ê\uffff", "Ê\udc81",
                "\U0001f600", "香\U0002a6a5港\u0100", ""]


class ErrorHandlers(unittest.TestCase):
    def outcome(self, call):
        try:
            return ("ok", call())
        except UnicodeError as e:
            return (type(e).__name__, e.start, e.end, e.reason)
        except TypeError as e:
            return ("TypeError",)

    def test_decode_as_cpython(self):
        for handler in HANDLERS:
            for data in DECODE_CASES:
                with self.subTest(handler=handler, data=data):
                    ours = self.outcome(lambda: data.decode(NAME, handler))
                    theirs = self.outcome(lambda: data.decode("big5hkscs", handler))
                    if data[-1:] in (b"\x80", b"\xff") and ours[0] == "UnicodeDecodeError":
                        # CPython calls a stray byte at the end incomplete.
                        theirs = theirs[:3] + (ours[3],)
                    self.assertEqual(ours, theirs)

    def test_encode_as_cpython(self):
        for handler in HANDLERS:
            for text in ENCODE_CASES:
                with self.subTest(handler=handler, text=ascii(text)):
                    self.assertEqual(self.outcome(lambda: text.encode(NAME, handler)),
                                     self.outcome(lambda: text.encode("big5hkscs", handler)))

    def test_where_reads_differ(self):
        # A lead byte and a trail byte that make no code are one illegal
        # character of two bytes (CPython: the lead byte alone).
        with self.assertRaises(UnicodeDecodeError) as e:
            b"\x87\x40\x81\xfe".decode(NAME)
        self.assertEqual((e.exception.start, e.exception.end), (2, 4))
        self.assertEqual(b"\x81\xfe".decode(NAME, "surrogateescape"), "\udc81\udcfe")

    def test_zero_width_no_break_space_is_a_character(self):
        with self.assertRaises(UnicodeEncodeError) as e:
            "a\ufeffb".encode(NAME)
        self.assertEqual((e.exception.start, e.exception.end), (1, 2))
        self.assertEqual("\ufeffa\ufeff".encode(NAME, "replace"), b"?a?")
        self.assertEqual("\ufeff".encode(NAME, HEX), b"NI--EFNI--BBNI--BF")
        enc = codecs.getincrementalencoder(NAME)("backslashreplace")
        self.assertEqual(enc.encode("Ê") + enc.encode("\ufeff\u0304"), b"\x88\x66\\ufeff\\u0304")
        seen = []
        codecs.register_error("test.big5hkscs2008.back", lambda e: (seen.append(e.start), ("", 0 if len(seen) == 2 else e.end))[1])
        self.assertEqual("\ufeffa\uffff".encode(NAME, "test.big5hkscs2008.back"), b"aa")
        self.assertEqual(seen, [0, 2, 0, 2])

    def test_custom_handler(self):
        seen = []

        def handler(exc):
            seen.append((type(exc), exc.start, exc.end, exc.object))
            return repl.pop(0)

        codecs.register_error("test.big5hkscs2008.custom", handler)
        cases = [
            # replacement, resume position (later, earlier, from the end), result
            ("a\uffffbc", [("<>", 2)], b"a<>bc"),
            ("a\uffffbc", [("<>", 3)], b"a<>c"),
            ("a\uffffbc", [("<>", -1)], b"a<>c"),
            ("a\uffff\uffff", [("X", 0), ("Y", 2), ("Z", 3)], b"aXaYZ"),
            ("a\uffffb", [(b"\x81\x40", 2)], b"a\x81\x40b"),
            ("a\uffffb", [("香", 2)], b"a\xad\xbbb"),
        ]
        for text, replies, expected in cases:
            repl = list(replies)
            seen.clear()
            with self.subTest(text=ascii(text), replies=replies):
                self.assertEqual(text.encode(NAME, "test.big5hkscs2008.custom"), expected)
                self.assertEqual(seen[0], (UnicodeEncodeError, 1, 2, text))
        repl = [("\uffff", 1)]  # a replacement without counterpart: the error stands
        with self.assertRaises(UnicodeEncodeError):
            "\uffff".encode(NAME, "test.big5hkscs2008.custom")
        repl = [("X", 99)]
        with self.assertRaises(IndexError):
            "\uffff".encode(NAME, "test.big5hkscs2008.custom")
        repl = [("<%s>", 3), ("!", 5)]
        self.assertEqual(b"a\x81\x40b\x88".decode(NAME, "test.big5hkscs2008.custom"), "a<%s>b!")
        self.assertEqual(seen[-2:], [(UnicodeDecodeError, 1, 2, b"a\x81\x40b\x88"),
                                     (UnicodeDecodeError, 4, 5, b"a\x81\x40b\x88")])
        repl = ["no tuple"]
        with self.assertRaises(TypeError):
            b"\x80".decode(NAME, "test.big5hkscs2008.custom")

    def test_builtin_policies_as_their_handlers(self):
        # strict, ignore, replace and surrogateescape are done without
        # calling Python: they give what the handlers of those names give
        # when the codec calls them (the route of every other name).
        for name in ("ignore", "replace", "surrogateescape", "backslashreplace"):
            codecs.register_error("test.big5hkscs2008.as." + name, codecs.lookup_error(name))
        rng = random.Random(5)
        for _ in range(300):
            data = random_big5(rng, rng.randrange(1, 30))
            text = random_text(rng, rng.randrange(1, 30))
            for name in ("ignore", "replace", "surrogateescape"):
                with self.subTest(name=name, data=data.hex()):
                    self.assertEqual(data.decode(NAME, name), data.decode(NAME, "test.big5hkscs2008.as." + name))
            for name in ("ignore", "replace", "backslashreplace"):
                with self.subTest(name=name, text=ascii(text)):
                    self.assertEqual(text.encode(NAME, name), text.encode(NAME, "test.big5hkscs2008.as." + name))

    def test_surrogateescape_round_trip(self):
        rng = random.Random(2008)
        one_way = {bytes.fromhex(h) for h in ONE_WAY}
        for _ in range(300):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
            text = data.decode(NAME, "surrogateescape")
            back = text.encode(NAME, "surrogateescape")
            if back != data:
                # Only a one-way code may change, into its twin.
                self.assertTrue(any(c in data for c in one_way), data.hex())
            self.assertEqual(back.decode(NAME, "surrogateescape"), text)

    def test_hexreplace(self):
        cases = [
            (b"a\x81\x40b", "aIL--81@b"),
            (b"\x81\xfe", "IL--81IL--FE"),
            (b"ab\x88", "abIL--88"),
        ]
        for data, text in cases:
            self.assertEqual(data.decode(NAME, HEX), text)
            self.assertEqual(text.encode(NAME, HEX), data)
        self.assertEqual("\u5386".encode(NAME, HEX), b"NI--E5NI--8ENI--86")
        self.assertEqual("x\udc81".encode(NAME, HEX), b"xIL--EDIL--B2IL--81")
        # Another codec calls it as a handler.
        self.assertEqual(b"\xff".decode("utf-8", HEX), "IL--FF")
        self.assertEqual("\u5386".encode("latin-1", HEX), b"NI--E5NI--8ENI--86")

    def test_transliterate(self):
        self.assertEqual("历史".encode(NAME, TRANSLIT), "歷史".encode(NAME))
        self.assertEqual("历史".encode("big5hkscs", TRANSLIT), "歷史".encode("big5hkscs"))
        with self.assertRaises(UnicodeEncodeError) as e:
            "a\U0001f600".encode(NAME, TRANSLIT)
        self.assertEqual((e.exception.start, e.exception.end), (1, 2))


    def test_legacy_pua(self):
        legacy = big5hkscs2008.LEGACY_PUA
        self.assertEqual("a\uf303b".encode(NAME, legacy), b"a\x88\x40b")
        with self.assertRaises(UnicodeEncodeError):
            "\uf303".encode(NAME)
        with self.assertRaises(UnicodeEncodeError) as e:
            "\uf303\uffff".encode(NAME, legacy)
        self.assertEqual((e.exception.start, e.exception.end), (1, 2))
        # Through another codec, and every pair as the modules write it.
        self.assertEqual("\uf303".encode("big5hkscs", legacy), "\u31c0".encode("big5hkscs"))
        text = "".join(chr(c) for c in range(0xE000, 0xF900) if big5hkscs2008._codec.legacy_pua_character(chr(c)))
        self.assertEqual(len(text), 2316)
        self.assertEqual(text.encode(NAME, legacy), tool("UTF-8", "BIG5-HKSCS2008", text.encode(), "--legacy-pua"))


class Incremental(unittest.TestCase):
    def test_cut_anywhere_encodes_as_one_call(self):
        rng = random.Random(1)
        for errors in ("replace", "ignore", HEX, "backslashreplace"):
            for _ in range(20):
                text = random_text(rng, 30)
                whole = text.encode(NAME, errors)
                for cut in range(len(text) + 1):
                    enc = codecs.getincrementalencoder(NAME)(errors)
                    got = enc.encode(text[:cut]) + enc.encode(text[cut:]) + enc.encode("", True)
                    self.assertEqual(got, whole, (ascii(text), cut, errors))

    def test_cut_anywhere_decodes_as_one_call(self):
        rng = random.Random(2)
        for errors in ("replace", "surrogateescape", HEX, "backslashreplace"):
            for _ in range(20):
                data = random_big5(rng, 20)
                whole = data.decode(NAME, errors)
                for cut in range(len(data) + 1):
                    dec = codecs.getincrementaldecoder(NAME)(errors)
                    got = dec.decode(data[:cut]) + dec.decode(data[cut:], True)
                    self.assertEqual(got, whole, (data.hex(), cut, errors))
                dec = codecs.getincrementaldecoder(NAME)(errors)
                self.assertEqual("".join(dec.decode(data[i:i + 1]) for i in range(len(data))) + dec.decode(b"", True),
                                 whole)

    def test_large_conversions_as_small_calls(self):
        # Output of megabytes is written a window at a time.
        rng = random.Random(6)
        data = random_big5(rng, 300000) * 6
        text = random_text(rng, 300000).replace("\udc81", "").replace("\ud800", "") * 6
        for errors in ("replace", "surrogateescape", HEX):
            dec = codecs.getincrementaldecoder(NAME)(errors)
            pieces = "".join(dec.decode(data[i:i + 4096]) for i in range(0, len(data), 4096)) + dec.decode(b"", True)
            self.assertEqual(data.decode(NAME, errors), pieces)
        for errors in ("replace", HEX):
            enc = codecs.getincrementalencoder(NAME)(errors)
            pieces = b"".join(enc.encode(text[i:i + 4096]) for i in range(0, len(text), 4096)) + enc.encode("", True)
            self.assertEqual(text.encode(NAME, errors), pieces)

    def test_letter_and_mark_in_separate_calls(self):
        enc = codecs.getincrementalencoder(NAME)()
        self.assertEqual(enc.encode("aÊ"), b"a")
        self.assertEqual(enc.getstate(), 0xCA)
        self.assertEqual(enc.encode("\u0304ê"), b"\x88\x62")
        self.assertEqual(enc.encode("", True), b"\x88\xa7")
        self.assertEqual(enc.getstate(), 0)

    def test_state_round_trip(self):
        enc = codecs.getincrementalencoder(NAME)()
        enc.encode("ê")
        state = enc.getstate()
        other = codecs.getincrementalencoder(NAME)()
        other.setstate(state)
        self.assertEqual(other.encode("\u030c", True), b"\x88\xa5")
        with self.assertWarns(RuntimeWarning):
            enc.reset()
        self.assertEqual(enc.encode("", True), b"")
        with self.assertRaises(ValueError):
            other.setstate(ord("a"))

        dec = codecs.getincrementaldecoder(NAME)()
        self.assertEqual(dec.decode(b"a\xad"), "a")
        state = dec.getstate()
        self.assertEqual(state, (b"\xad", 0))
        other = codecs.getincrementaldecoder(NAME)()
        other.setstate(state)
        self.assertEqual(other.decode(b"\xbb", True), "香")
        dec.reset()
        self.assertEqual(dec.getstate(), (b"", 0))

    def test_codec_objects_used_unusually(self):
        class NoInit(big5hkscs2008.IncrementalEncoder):
            def __init__(self):
                pass

        with self.assertRaises(RuntimeError):
            NoInit().encode("a")
        self.assertEqual(NoInit().errors, "strict")
        enc = codecs.getincrementalencoder(NAME)("test.big5hkscs2008.switch")

        def switch(exc):
            enc.errors = "strict"  # the call in progress keeps its handler
            return "<>", exc.end

        codecs.register_error("test.big5hkscs2008.switch", switch)
        self.assertEqual(enc.encode("a\uffffb\uffff", True), b"a<>b<>")
        with self.assertRaises(UnicodeEncodeError):
            enc.encode("\uffff")

    def test_final_with_a_cut_character(self):
        dec = codecs.getincrementaldecoder(NAME)()
        self.assertEqual(dec.decode(b"a\x88"), "a")
        with self.assertRaises(UnicodeDecodeError) as e:
            dec.decode(b"", True)
        self.assertEqual((e.exception.start, e.exception.end, e.exception.reason),
                         (0, 1, "incomplete multibyte sequence"))
        dec = codecs.getincrementaldecoder(NAME)("replace")
        self.assertEqual(dec.decode(b"a\x88") + dec.decode(b"", True), "a\ufffd")

    def test_open_reads_writes_seeks_and_tells(self):
        rng = random.Random(3)
        text = "".join(rng.choice(["香港", "a\n", "\U00020021", "Ê\u0304", "ê\u030c", "Ê", "x", "歷史\n"])
                       for _ in range(3000))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "mixed.txt")
            with open(path, "w", encoding="big5-hkscs-2008", newline="") as f:
                for i in range(0, len(text), 7):
                    f.write(text[i:i + 7])
                f.write("!")  # ends what a held letter waits for
            with open(path, "rb") as f:
                self.assertEqual(f.read(), (text + "!").encode(NAME))
            with open(path, encoding=NAME, newline="") as f:
                marks = []
                got = []
                while True:
                    marks.append((f.tell(), len("".join(got))))
                    chunk = f.read(rng.randrange(1, 50))
                    if not chunk:
                        break
                    got.append(chunk)
                self.assertEqual("".join(got), text + "!")
                for pos, offset in rng.sample(marks, 40):
                    f.seek(pos)
                    self.assertEqual(f.read(20), (text + "!")[offset:offset + 20])

    def test_a_letter_lost_at_the_end_of_a_text_file_is_not_silent(self):
        # io.TextIOWrapper never finishes its encoder: a letter that waits
        # for a mark when the file closes is lost, with a warning.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.txt")
            f = open(path, "w", encoding=NAME)
            f.write("aÊ")
            f.close()
            with self.assertWarns(RuntimeWarning):
                del f
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"a")

    def test_stream_reader_and_writer(self):
        buf = io.BytesIO()
        writer = codecs.getwriter(NAME)(buf)
        writer.write("香Ê")
        writer.write("\u0304")
        writer.reset()
        self.assertEqual(buf.getvalue(), b"\xad\xbb\x88\x62")
        writer.write("ê")
        writer.reset()
        self.assertEqual(buf.getvalue(), b"\xad\xbb\x88\x62\x88\xa7")
        reader = codecs.getreader(NAME)(io.BytesIO(b"\xad\xbb\x88\x62a\n\xad"), "replace")
        self.assertEqual(reader.readline(), "香Ê\u0304a\n")
        self.assertEqual(reader.read(), "\ufffd")
        reader = codecs.getreader(NAME)(io.BytesIO(b"\xad\xbb\xad"))
        self.assertEqual(reader.read(1), "香")
        with self.assertRaises(UnicodeDecodeError):
            reader.read()


class Threads(unittest.TestCase):
    def test_threads_at_once(self):
        rng = random.Random(4)
        texts = [random_text(rng, 200) + "香港" * rng.randrange(1, 40000) for _ in range(8)]
        expected = [(t.encode(NAME, "replace"), t.encode(NAME, "replace").decode(NAME)) for t in texts]
        failures = []

        def work(i):
            for _ in range(5):
                b = texts[i].encode(NAME, "replace")
                s = b.decode(NAME)
                if (b, s) != expected[i]:
                    failures.append(i)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

    def test_one_codec_object_in_two_threads_is_refused_or_right(self):
        dec = codecs.getincrementaldecoder(NAME)()
        data = "香港".encode(NAME) * 200000
        results = []

        def work():
            try:
                results.append(dec.decode(data))
            except RuntimeError:
                results.append(None)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertIn("香港" * 200000, results)
        self.assertTrue(all(r in (None, "香港" * 200000) for r in results))


if __name__ == "__main__":
    unittest.main()
