#!/usr/bin/env python3
"""End-to-end tests of icvconv through the installed layout.

Usage: cli_test.py BUILD_DIR SOURCE_DIR

The build is installed into a temporary DESTDIR; the installed tool, module,
transliteration library, host library and its CMake package are what these
tests use.
"""

import glob
import os
import random
import stat
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DIR, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from generated import SKIP, missing_packages  # noqa: E402

SAMPLE = os.path.join(SOURCE_DIR, "samples", "hkscs-sample.ucs2le")
SAMPLE_EXPECTED = os.path.join(SOURCE_DIR, "samples", "hkscs-sample.big5")
UTF8_SAMPLE = os.path.join(SOURCE_DIR, "samples", "hkscs-sample.utf8")
UTF8_SAMPLE_EXPECTED = os.path.join(SOURCE_DIR, "samples", "hkscs-sample-utf8.big5")
SNIPPET = os.path.join(SOURCE_DIR, "tests", "data", "BIG5-HKSCS-2008-snippet.UTF-8")

INSTALL = {}


def setUpModule():
    root = tempfile.mkdtemp(prefix="icvconv-install-")
    env = dict(os.environ, DESTDIR=root)
    subprocess.run(["cmake", "--install", BUILD_DIR], env=env, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()

    def cache_value(name):
        for line in cache.splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
        raise KeyError(name)

    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    INSTALL.update(
        root=root,
        prefix=root + prefix,
        tool=root + prefix + "/bin/icvconv",
        module_dir=root + cache_value("ICV_MODULE_DIR"),
        translit=root + cache_value("ICONV_TRANSLIT_PATH"),
        translit_path=cache_value("ICONV_TRANSLIT_PATH"),
        sanitized=bool(cache_value("ICV_SANITIZE")),
    )


def needs_plain_build(test):
    """A sanitized library cannot be loaded into an uninstrumented process."""
    def wrapper(self):
        if INSTALL["sanitized"]:
            self.skipTest("the build is instrumented by sanitizers")
        return test(self)
    return wrapper


def tearDownModule():
    shutil.rmtree(INSTALL["root"], ignore_errors=True)


def icvconv(*args, stdin=None, module_dir=True):
    cmd = [INSTALL["tool"]]
    if module_dir:
        cmd.append("--module-dir=" + INSTALL["module_dir"])
    cmd += list(args)
    return subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def convert(data, *args, source="UCS-2LE"):
    """To Big5-HKSCS:2008, or from it to UTF-8."""
    target = "UTF-8" if source == "BIG5-HKSCS2008" else "BIG5-HKSCS2008"
    return icvconv("-f", source, "-t", target, *args, stdin=data)


def c_library(data, source):
    """The C library's iconv(1) to BIG5-HKSCS: (exit status, bytes)."""
    r = subprocess.run(["iconv", "-f", source, "-t", "BIG5-HKSCS"], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return r.returncode, r.stdout


def ucs2(text):
    return text.encode("utf-16-le")


def real_text_corpus(limit=400_000):
    """Traditional Chinese text that both converters encode, or None."""
    from zh_tw_text import filtered_pages

    return filtered_pages(limit)


class InstalledLayout(unittest.TestCase):
    def test_files_are_installed(self):
        p = INSTALL["prefix"]
        for path in [INSTALL["tool"], INSTALL["module_dir"] + "/UCS-2LE%BIG5-HKSCS2008.so", INSTALL["translit"],
                     p + "/include/icvhost/icvhost.h", p + "/share/man/man1/icvconv.1"]:
            self.assertTrue(os.path.exists(path), path)
        # the library directory may be multiarch (lib/x86_64-linux-gnu for /usr)
        self.assertTrue(glob.glob(p + "/lib*/**/libicvhost.so*", recursive=True))
        self.assertTrue(glob.glob(p + "/lib*/**/cmake/icvhost/icvhostConfig.cmake", recursive=True))
        self.assertTrue(glob.glob(p + "/lib*/**/pkgconfig/icvhost.pc", recursive=True))
        # The man page names the paths that this build was configured with.
        with open(p + "/share/man/man1/icvconv.1", encoding="utf-8") as f:
            page = f.read()
        self.assertIn(INSTALL["translit_path"].replace("-", "\\-"), page)
        self.assertNotIn("@", page)

    def test_sample_converts_to_its_expected_bytes(self):
        r = icvconv("--unmappable=replace", "-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(SAMPLE_EXPECTED, "rb") as f:
            self.assertEqual(r.stdout, f.read())
        self.assertIn(b"1 character had no counterpart", r.stderr)

    def test_utf8_sample_with_plane_2_converts_to_its_expected_bytes(self):
        r = icvconv("--unmappable=replace", "-f", "UTF-8", "-t", "BIG5-HKSCS2008", UTF8_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(UTF8_SAMPLE_EXPECTED, "rb") as f:
            self.assertEqual(r.stdout, f.read())

    def test_snippet_converts_as_the_c_library_does_from_every_unicode_form(self):
        with open(SNIPPET, encoding="utf-8") as f:
            text = f.read()
        forms = [("UTF-8", "utf-8"), ("utf8", "utf-8"), ("UTF-16LE", "utf-16-le"), ("UTF-16BE", "utf-16-be"),
                 ("UTF-16", "utf-16")]  # Python's utf-16 writes a mark: little endian here
        for name, codec in forms:
            with self.subTest(name):
                data = text.encode(codec)
                ours = convert(data, source=name)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(ours.stdout, c_library(data, name if name != "utf8" else "UTF-8")[1])

    def test_snippet_reads_back_from_big5_as_the_c_library_does(self):
        with open(SNIPPET, encoding="utf-8") as f:
            big5 = c_library(f.read().encode("utf-8"), "UTF-8")[1]
        for target, codec in (("UTF-8", "utf-8"), ("UTF-16LE", "utf-16-le"), ("UTF-16BE", "utf-16-be")):
            with self.subTest(target):
                ours = icvconv("-f", "BIG5-HKSCS2008", "-t", target, stdin=big5)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                theirs = subprocess.run(["iconv", "-f", "BIG5-HKSCS", "-t", target], input=big5,
                                        stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(ours.stdout, theirs)
        ours = icvconv("-f", "BIG5-HKSCS2008", "-t", "UTF-16", stdin=big5)
        self.assertEqual(ours.stdout[:2], b"\xfe\xff", "a big-endian mark first")

    def test_lossless_round_trip_of_a_euro_sign_and_a_stray_byte(self):
        for unicode_form, text in (("UTF-8", "a€b".encode() + b"\xff" + "中c".encode()),
                                   ("UTF-16LE", "a€b中".encode("utf-16-le") + b"\x00\xd8c\x00")):
            with self.subTest(unicode_form):
                big5 = icvconv("--lossless", "-f", unicode_form, "-t", "BIG5-HKSCS2008", stdin=text)
                self.assertEqual(big5.returncode, 0, big5.stderr)
                back = icvconv("--lossless", "-f", "BIG5-HKSCS2008", "-t", unicode_form, stdin=big5.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, text)
        big5 = b"a\xa4\x40\x80\xa4\nb"  # a stray 0x80, a lead byte before a newline
        utf8 = icvconv("--lossless", "-f", "BIG5-HKSCS2008", "-t", "UTF-8", stdin=big5)
        self.assertEqual(utf8.stdout, "a一IL--80IL--A4\nb".encode())
        back = icvconv("--lossless", "-f", "UTF-8", "-t", "BIG5-HKSCS2008", stdin=utf8.stdout)
        self.assertEqual(back.stdout, big5)

    def test_silent_and_aliases(self):
        r = icvconv("-s", "--unmappable=replace", "-f", "ucs-2le", "-t", "BIG5-HKSCS:2008", SAMPLE)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")

    def test_list(self):
        r = icvconv("-l")
        self.assertEqual(r.returncode, 0)
        pairs = [("BIG5-HKSCS2008", u) for u in ("UCS-2LE", "UTF-16", "UTF-16BE", "UTF-16LE", "UTF-8")]
        pairs += [("BIG5-WHATWG", u) for u in ("UTF-16BE", "UTF-16LE", "UTF-8")]
        pairs += [(u, "BIG5-HKSCS2008") for u in ("UCS-2LE", "UTF-16", "UTF-16BE", "UTF-16LE", "UTF-8")]
        pairs = sorted(pairs + [(u, "BIG5-WHATWG") for u in ("UTF-16BE", "UTF-16LE", "UTF-8")])
        self.assertEqual(r.stdout, "".join("%s -> %s\n" % p for p in pairs).encode())

    def test_output_file(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.big5")
            r = icvconv("-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "-s", "--unmappable=replace", "-o", out, SAMPLE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, "rb") as f, open(SAMPLE_EXPECTED, "rb") as g:
                self.assertEqual(f.read(), g.read())
            self.assertEqual(os.listdir(d), ["out.big5"])

    @needs_plain_build
    def test_transliteration_through_the_installed_library(self):
        # The installed tool's module loads the library from its configured
        # path, which is not inside DESTDIR; the library is checked directly.
        import ctypes
        lib = ctypes.CDLL(INSTALL["translit"])
        out = (ctypes.c_uint32 * 8)()
        length = ctypes.c_uint64(0)
        cp = ctypes.c_uint32(0x4EEC)
        self.assertEqual(lib.transliterate(out, ctypes.byref(length), ctypes.byref(cp), ctypes.c_size_t(4)), 1)
        self.assertEqual((length.value, out[0]), (4, 0x5011))

    @needs_plain_build
    def test_package_config_is_usable(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.25)\nproject(consumer C)\n"
                        "find_package(icvhost 1 REQUIRED)\n"
                        "add_executable(consumer main.c)\ntarget_link_libraries(consumer icvhost::icvhost)\n")
            with open(os.path.join(d, "main.c"), "w") as f:
                f.write('#include <icvhost/icvhost.h>\n#include <string.h>\n'
                        'int main(void) { char out[64];\n'
                        '  return icvhost_canonical_name("big5hkscs2008", out, sizeof out) != 0 ||\n'
                        '         strcmp(out, "BIG5-HKSCS2008") != 0; }\n')
            b = os.path.join(d, "build")
            r = subprocess.run(["cmake", "-S", d, "-B", b, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + INSTALL["prefix"]],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            r = subprocess.run(["cmake", "--build", b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            lib_dir = os.path.dirname(glob.glob(INSTALL["prefix"] + "/lib*/**/libicvhost.so", recursive=True)[0])
            r = subprocess.run([os.path.join(b, "consumer")], env=dict(os.environ, LD_LIBRARY_PATH=lib_dir))
            self.assertEqual(r.returncode, 0)


class AgainstTheCLibrary(unittest.TestCase):
    """Run alone (--real-text): needs Debian's manpages-zh."""

    @classmethod
    def setUpClass(cls):
        cls.corpus = real_text_corpus()

    def test_real_text_converts_as_the_c_library_does(self):
        data = ucs2(self.corpus)
        status, theirs = c_library(data, "UCS-2LE")
        self.assertEqual(status, 0)
        self.assertGreater(len(data), 100_000)
        # As a script written for iconv(1) calls it, and with the tool's own names.
        for target in ("BIG5-HKSCS", "BIG5-HKSCS2008"):
            ours = icvconv("-f", "UCS-2LE", "-t", target, stdin=data)
            self.assertEqual(ours.returncode, 0, ours.stderr)
            self.assertEqual(ours.stdout, theirs)

    def test_real_big5_text_reads_as_the_c_library_reads_it_whatever_the_read_size(self):
        status, big5 = c_library(self.corpus.encode("utf-8"), "UTF-8")
        self.assertEqual(status, 0)
        theirs = subprocess.run(["iconv", "-f", "BIG5-HKSCS", "-t", "UTF-8"], input=big5, stdout=subprocess.PIPE,
                                check=True).stdout
        for size in (None, 1, 3, 4096):
            with self.subTest(size):
                ours = icvconv("-f", "BIG5-HKSCS2008", "-t", "UTF-8", *(["--buffer-size=%d" % size] if size else []),
                               stdin=big5)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(ours.stdout, theirs)

    def test_lossless_round_trip_of_the_corpus_with_stray_bytes_and_unencodable_characters(self):
        rng = random.Random(16)
        text = list(self.corpus[:60_000])
        for _ in range(300):
            text.insert(rng.randrange(len(text)), rng.choice(["€", "😀", "ß", "Ê̄", "\x80"]))
        utf8 = "".join(text).encode("utf-8")
        pieces = bytearray(utf8)
        for _ in range(100):
            pieces.insert(rng.randrange(len(pieces)), rng.choice([0xFF, 0xC0, 0x80]))
        for unicode_form, data in (("UTF-8", bytes(pieces)), ("UTF-16LE", "".join(text).encode("utf-16-le"))):
            with self.subTest(unicode_form):
                big5 = icvconv("--lossless", "-f", unicode_form, "-t", "BIG5-HKSCS2008", stdin=data)
                self.assertEqual(big5.returncode, 0, big5.stderr)
                back = icvconv("--lossless", "--buffer-size=777", "-f", "BIG5-HKSCS2008", "-t", unicode_form,
                               stdin=big5.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, data)
        # And Big5 with stray bytes through UTF-8 and back.
        big5 = bytearray(c_library("".join(self.corpus[:60_000]).encode("utf-8"), "UTF-8")[1])
        for _ in range(100):
            big5.insert(rng.randrange(len(big5)), rng.choice([0x80, 0xFF]))
        utf8 = icvconv("--lossless", "-f", "BIG5-HKSCS2008", "-t", "UTF-8", stdin=bytes(big5))
        back = icvconv("--lossless", "-f", "UTF-8", "-t", "BIG5-HKSCS2008", stdin=utf8.stdout)
        self.assertEqual(back.stdout, bytes(big5))

    def test_real_utf8_text_converts_as_the_c_library_does_whatever_the_read_size(self):
        data = self.corpus.encode("utf-8")
        status, theirs = c_library(data, "UTF-8")
        self.assertEqual(status, 0)
        for size in (None, 1, 3, 7, 4096):
            with self.subTest(size):
                ours = convert(data, *(["--buffer-size=%d" % size] if size else []), source="UTF-8")
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(ours.stdout, theirs)


    def test_big5_text_read_as_utf8_comes_back_byte_for_byte(self):
        big5 = self.corpus.encode("big5hkscs", "replace")
        for size in (None, 65536 - 3, 4096):
            with self.subTest(size):
                sized = ["--buffer-size=%d" % size] if size else []
                there = icvconv("--lossless", *sized, "-f", "UTF-8", "-t", "BIG5-HKSCS2008", stdin=big5)
                self.assertEqual(there.returncode, 0, there.stderr)
                back = icvconv("--lossless", *sized, "-f", "BIG5-HKSCS2008", "-t", "UTF-8", stdin=there.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, big5)


class ReadBufferSizes(unittest.TestCase):
    """The output does not depend on where reads end: units, letter + mark
    pairs and hex sequences straddle reads of 1, 3 and 7 bytes."""

    def inputs(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        corpus = real_text_corpus(20_000) or ""
        hex_flags = ["--illegal=hex", "--restore-illegal-hex", "--restore-unmappable-hex"]
        text = "aÊ̄bê̌€IL--41NI--ac中文𨋢\u0304\u00ca"
        mixed = ucs2(text) + b"\x00\xd8" + ucs2("z")
        with open(UTF8_SAMPLE, "rb") as f:
            utf8_sample = f.read()
        return [("sample", "UCS-2LE", sample, []), ("corpus", "UCS-2LE", ucs2(corpus), []),
                ("mixed", "UCS-2LE", mixed, hex_flags),
                ("UTF-8 sample", "UTF-8", utf8_sample, []),
                ("UTF-8 mixed", "UTF-8", text.encode("utf-8") + b"\xe4\xb8z\xf0\x80", hex_flags),
                ("UTF-16LE mixed", "UTF-16LE", text.encode("utf-16-le") + b"\x00\xd8z\x00", hex_flags),
                ("UTF-16 mixed", "UTF-16", text.encode("utf-16") + b"\x00\xdc", hex_flags),
                ("Big5 mixed", "BIG5-HKSCS2008", b"a\x88\x62\xa4\x40\x80\xa4\nIL--41\x9c\x71", hex_flags)]

    def test_same_output_for_every_buffer_size_and_a_pipe(self):
        for name, source, data, flags in self.inputs():
            with self.subTest(name):
                flags = ["--unmappable=replace"] + flags
                reference = convert(data, "-s", *flags, source=source)
                self.assertEqual(reference.returncode, 0, reference.stderr)
                for size in (1, 2, 3, 7, 4096):
                    r = convert(data, "-s", "--buffer-size=%d" % size, *flags, source=source)
                    self.assertEqual(r.stdout, reference.stdout, "buffer %d" % size)
                # Through a pipe, reads return whatever the writer managed.
                with tempfile.NamedTemporaryFile() as f:
                    f.write(data)
                    f.flush()
                    cmd = "cat %s | %s --module-dir=%s -s -f %s -t %s %s" % (
                        f.name, INSTALL["tool"], INSTALL["module_dir"], source,
                        "UTF-8" if source == "BIG5-HKSCS2008" else "BIG5-HKSCS2008", " ".join(flags))
                    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE)
                    self.assertEqual(r.stdout, reference.stdout)

    def test_an_incomplete_character_at_the_end_is_reported_where_it_starts(self):
        cases = [("UTF-8", "ab".encode() + b"\xe4\xb8", 2), ("UTF-16LE", b"a\x00\x40\xd8", 2),
                 ("UTF-16BE", b"\x00a\xd8\x40\xdc", 2), ("UCS-2LE", b"a\x00b", 2),
                 ("BIG5-HKSCS2008", b"a\xa4\x40b\xa4", 4)]
        for source, data, offset in cases:
            for size in (1, 3, 4096):
                with self.subTest(source=source, size=size):
                    r = convert(data, "--buffer-size=%d" % size, source=source)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(b"incomplete character at end of input at byte offset %d" % offset, r.stderr)


    def test_reproducers_of_reads_that_end_inside_a_character(self):
        # (source, options, input, exit status, output)
        cases = [("UTF-8", ["-c"], b"\xd6\xd8", 0, b""),
                 ("UTF-8", ["-c"], b"a\xf0\xf0", 0, b"a"),
                 ("UTF-16LE", ["-c"], b"\x00\xd8\x00\xd8", 0, b""),
                 ("UTF-8", ["-c"], b"ABC\xd6\xd8xyz", 0, b"ABCxyz"),
                 ("UTF-8", [], b"\xc3\x8a\xef\xbb\xbf\xcc\x84", 1, b"\x88\x66"),
                 ("UTF-8", ["--unmappable=replace"], b"\xc3\x8a\xef\xbb\xbf\xcc\x84", 0, b"\x88\x66?"),
                 ("UTF-8", [], b"\xc3\x8a\xcc\x8c", 0, b"\x88\x64")]
        for source, options, data, status, out in cases:
            for size in range(1, len(data) + 2):
                with self.subTest(data=data, size=size):
                    r = convert(data, "--buffer-size=%d" % size, *options, source=source)
                    self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
        r = subprocess.run("(printf 'ABC\\326\\330'; sleep .3; printf 'xyz') | %s --module-dir=%s -c -f UTF-8 -t "
                           "BIG5-HKSCS2008" % (INSTALL["tool"], INSTALL["module_dir"]), shell=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((r.returncode, r.stdout), (0, b"ABCxyz"), r.stderr)

    def test_held_hex_text_at_a_read_boundary_is_restored_as_in_one_read(self):
        # "N" ends one read, an "IL--XX" group begins the next.
        big5 = b"a" * 65535 + b"N\xa3\xd8"
        for size in (None, 1, 65536):
            with self.subTest(size):
                sized = ["--buffer-size=%d" % size] if size else []
                utf8 = icvconv("--lossless", "-f", "BIG5-HKSCS2008", "-t", "UTF-8", stdin=big5)
                back = icvconv("--lossless", *sized, "-f", "UTF-8", "-t", "BIG5-HKSCS2008", stdin=utf8.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, big5)

    def test_each_file_is_a_text_of_its_own(self):
        # Its own byte-order mark, and a letter at its end goes out there.
        with tempfile.TemporaryDirectory() as d:
            le, be = os.path.join(d, "le"), os.path.join(d, "be")
            with open(le, "wb") as f:
                f.write(b"\xff\xfe" + "a\u00ca".encode("utf-16-le"))
            with open(be, "wb") as f:
                f.write(b"\xfe\xff" + "\u0304b".encode("utf-16-be"))
            r = icvconv("--unmappable=replace", "-s", "-f", "UTF-16", "-t", "BIG5-HKSCS2008", le, be)
            self.assertEqual((r.returncode, r.stdout), (0, b"a\x88\x66?b"), r.stderr)


class SameResultWhereverReadsEnd(unittest.TestCase):
    """A property of every module under every policy: random text of every
    kind (valid text, broken sequences several in a row and at the end,
    incomplete tails, letters and marks, byte-order marks, hex text) gives
    the same output, message and exit status with every --buffer-size from 1
    to 64 as with the default, and fed through a pipe in random pieces."""

    SOURCES = ["UCS-2LE", "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-16"]
    MODULES = [(s, "BIG5-HKSCS2008") for s in SOURCES] + [("BIG5-HKSCS2008", t) for t in SOURCES]
    POLICIES = [[], ["-c"], ["--illegal=replace", "--unmappable=replace"], ["--illegal=hex", "--unmappable=hex"],
                ["--lossless"], ["--unmappable=replace", "--restore-illegal-hex", "--restore-unmappable-hex"]]
    TEXT = ["a", "Z", " ", "\n", "中", "文", "\U000282e2", "\u00ca", "\u00ea", "\u0304", "\u030c", "\ufeff",
            "\u20ac", "\U0001f600", "IL--41", "NI--ac", "IL--4", "N", "I", "-", "4"]
    BIG5 = [b"a", b" ", b"\xa4\xa4\xa4\xe5", b"\x9d\xf2", b"\x88\x62", b"\x88\xa5", b"\x88\x66", b"IL--A4",
            b"NI--ac", b"IL--4", b"N", b"I", b"-", b"\x80", b"\xff", b"\x81\x40", b"\x81\x5c", b"\xa4\x80",
            b"\x81\xa1", b"\xa4"]

    @staticmethod
    def spell(source, text):
        if source == "UTF-8":
            return text.encode("utf-8", "surrogatepass")
        if source == "UCS-2LE":
            text = "".join(ch for ch in text if ord(ch) < 0x10000)
        order = "utf-16-le" if source in ("UCS-2LE", "UTF-16LE") else "utf-16-be"
        return text.encode(order, "surrogatepass")

    def random_input(self, rng, source):
        if source == "BIG5-HKSCS2008":
            return b"".join(rng.choice(self.BIG5) for _ in range(rng.randrange(1, 14)))
        pieces = []
        if source == "UTF-16" and rng.random() < 0.5:
            pieces.append(rng.choice([b"\xff\xfe", b"\xfe\xff"]))
        for _ in range(rng.randrange(1, 14)):
            if rng.random() < 0.2:  # something broken
                if source == "UTF-8":
                    pieces.append(rng.choice([b"\x80", b"\xe4\xb8", b"\xf0\xa0", b"\xc0\xaf", b"\xed\xa0\x80",
                                              b"\xff", b"\xd6"]))
                else:
                    pieces.append(self.spell(source, rng.choice(["\ud840", "\udc21"])))
            else:
                pieces.append(self.spell(source, rng.choice(self.TEXT)))
        if rng.random() < 0.3:  # an incomplete tail
            pieces.append({"UTF-8": b"\xe4\xb8"}.get(source, rng.choice([b"\x04", self.spell(source, "\ud840")])))
        return b"".join(pieces)

    @staticmethod
    def run_tool(module, policy, data, size=None):
        sized = ["--buffer-size=%d" % size] if size else []
        r = icvconv("-f", module[0], "-t", module[1], *policy, *sized, stdin=data)
        return r.returncode, r.stdout, r.stderr

    @staticmethod
    def through_a_pipe(module, policy, data, rng):
        cmd = [INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", module[0], "-t", module[1], *policy]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def feed():
            try:
                at = 0
                while at < len(data):
                    n = rng.randrange(1, 8)
                    p.stdin.write(data[at:at + n])
                    p.stdin.flush()
                    at += n
                    time.sleep(0.001)
                p.stdin.close()
            except BrokenPipeError:
                pass  # the tool stopped at an error before the end
        writer = threading.Thread(target=feed)
        writer.start()
        out, err = p.stdout.read(), p.stderr.read()
        writer.join()
        return p.wait(), out, err

    def test_every_module_every_policy_every_buffer_size(self):
        from concurrent.futures import ThreadPoolExecutor
        rng = random.Random(int(os.environ.get("ICV_PROPERTY_SEED", "2026")))
        per_pair = 1 if INSTALL["sanitized"] else 3
        cases = [(m, p, self.random_input(rng, m[0]), random.Random(rng.random()))
                 for m in self.MODULES for p in self.POLICIES for _ in range(per_pair)]

        def check(case):
            module, policy, data, case_rng = case
            reference = self.run_tool(module, policy, data)
            for size in range(1, 65):
                got = self.run_tool(module, policy, data, size)
                if got != reference:
                    return case, "buffer size %d" % size, reference, got
            got = self.through_a_pipe(module, policy, data, case_rng)
            if got != reference:
                return case, "a pipe", reference, got
            return None

        with ThreadPoolExecutor(max_workers=2 * (os.cpu_count() or 2)) as pool:
            failures = [f for f in pool.map(check, cases) if f is not None]
        for (module, policy, data, _), where, reference, got in failures[:5]:
            self.fail("%s %s %r with %s: %r, not %r" % ("%".join(module), policy, data, where, got, reference))
        self.assertEqual(len(cases), len(self.MODULES) * len(self.POLICIES) * per_pair)


class BadInputs(unittest.TestCase):
    def run_case(self, args, stdin, status, message, stdout=None):
        r = icvconv(*args, stdin=stdin)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertIn(message.encode(), r.stderr)
        if stdout is not None:
            self.assertEqual(r.stdout, stdout)

    def test_table(self):
        d = tempfile.mkdtemp()
        try:
            odd = os.path.join(d, "odd.txt")
            with open(odd, "wb") as f:
                f.write(ucs2("AB") + b"\x43")
            bad = os.path.join(d, "bad.txt")
            with open(bad, "wb") as f:
                f.write(ucs2("AB") + b"\x00\xd8" + ucs2("C"))
            existing = os.path.join(d, "existing.big5")
            with open(existing, "wb") as f:
                f.write(b"old contents")
            cases = [
                (["-f", "../UCS-2LE", "-t", "BIG5-HKSCS2008"], b"", 2, "invalid encoding name '../UCS-2LE'"),
                (["-f", "UCS-2LE", "-t", "a/b"], b"", 2, "invalid encoding name 'a/b'"),
                (["-f", "UCS%2LE", "-t", "BIG5-HKSCS2008"], b"", 2, "invalid encoding name"),
                (["-f", "", "-t", "BIG5-HKSCS2008"], b"", 2, "both -f and -t are needed"),
                (["-f", "X" * 64, "-t", "BIG5-HKSCS2008"], b"", 2, "invalid encoding name"),
                (["-f", "UCS-2LE"], b"", 2, "both -f and -t are needed"),
                (["--frobnicate"], b"", 2, "unknown option"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "-c", "--illegal=hex"], b"", 2, "-c conflicts"),
                (["-f", "UCS-2LE", "-t", "BIG5", "-f", "UTF-8"], b"", 2, "-f given twice"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "--illegal=maybe"], b"", 2, "unknown policy"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "--buffer-size=0"], b"", 2, "invalid buffer size"),
                (["-f", "UTF-32", "-t", "BIG5-HKSCS2008"], b"", 1, "conversion from UTF-32 to BIG5-HKSCS2008 is not supported"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", os.path.join(d, "missing")], b"", 1,
                 "missing: cannot open: No such file or directory"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", d], b"", 1, "cannot read: Is a directory"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", odd], b"", 1,
                 "odd.txt: cannot convert: incomplete character at end of input at byte offset 4"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", bad], b"", 1,
                 "bad.txt: cannot convert: illegal input at byte offset 4"),
                (["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "-o", os.path.join(d, "no-such-dir", "x")], ucs2("A"), 1,
                 "cannot create output"),
            ]
            for args, stdin, status, message in cases:
                with self.subTest(" ".join(args)):
                    self.run_case(args, stdin, status, message)
            # What came before the illegal unit is written; -c omits the unit.
            self.run_case(["-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", bad], b"", 1, "byte offset 4", stdout=b"AB")
            r = icvconv("-c", "-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", bad)
            self.assertEqual((r.returncode, r.stdout), (0, b"ABC"))
            # A failed conversion leaves an existing output file as it was.
            r = icvconv("-f", "UCS-2LE", "-t", "BIG5-HKSCS2008", "-o", existing, bad)
            self.assertEqual(r.returncode, 1)
            with open(existing, "rb") as f:
                self.assertEqual(f.read(), b"old contents")
            self.assertEqual(sorted(os.listdir(d)), ["bad.txt", "existing.big5", "odd.txt"])
        finally:
            shutil.rmtree(d)

    def test_help_and_version(self):
        r = icvconv("--help", module_dir=False)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage:", r.stdout)
        r = icvconv("--version", module_dir=False)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"icvconv "))


class OutputFile(unittest.TestCase):
    """-o FILE changes FILE only when the whole conversion succeeded: a new
    file with its mode, owner and group renamed over it where that can be,
    else the file itself written (its inode and links stay); what is not a
    regular file is written as a stream."""

    GOOD = ucs2("中文 ok")
    BAD = ucs2("中文") + b"\x00\xd8"
    GOOD_OUT = "中文 ok".encode("big5-hkscs")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="icvconv-o-")
        self.tmp = tempfile.mkdtemp(prefix="icvconv-tmp-")

    def tearDown(self):
        os.chmod(self.dir, 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_o(self, target, data):
        env = dict(os.environ, TMPDIR=self.tmp)
        cmd = [INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UCS-2LE", "-t", "BIG5-HKSCS2008",
               "-o", target]
        return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def make(self, name, contents=b"old contents", mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(contents)
        os.chmod(path, mode)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def check_regular_target(self, path, follow, replaced=True):
        """After a failure the file is as it was; after success it holds
        the text, with the same mode, owner, group and links, and is the
        same file unless `replaced`."""
        before = os.stat(follow)
        old = self.read(follow)
        r = self.run_o(path, self.BAD)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"illegal input at byte offset 4", r.stderr)
        self.assertEqual(self.read(follow), old)
        r = self.run_o(path, self.GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(follow), self.GOOD_OUT)
        after = os.stat(follow)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid, after.st_nlink),
                         (before.st_mode, before.st_uid, before.st_gid, before.st_nlink))
        if not replaced:
            self.assertEqual(after.st_ino, before.st_ino)
        self.assertEqual(os.listdir(self.tmp), [], "no temporary file left")
        self.assertFalse([n for n in os.listdir(os.path.dirname(follow)) if "icvconv" in n], "no temporary file left")

    def test_new_file(self):
        path = os.path.join(self.dir, "new.big5")
        r = self.run_o(path, self.BAD)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(path), "a failed conversion creates nothing")
        r = self.run_o(path, self.GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(path), self.GOOD_OUT)
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o666 & ~mask)

    def test_existing_file(self):
        self.check_regular_target(self.make("old.big5"), os.path.join(self.dir, "old.big5"))

    def test_longer_file_is_cut_to_the_new_text(self):
        path = self.make("long.big5", b"x" * 10000)
        self.assertEqual(self.run_o(path, self.GOOD).returncode, 0)
        self.assertEqual(self.read(path), self.GOOD_OUT)

    def test_private_file_of_another_user(self):
        path = self.make("private.big5", mode=0o600)
        if os.geteuid() == 0:
            os.chown(path, 65534, 65534)
        self.check_regular_target(path, path)

    def test_symlink_is_followed(self):
        target = self.make("target.big5")
        link = os.path.join(self.dir, "link.big5")
        os.symlink("target.big5", link)
        self.check_regular_target(link, target)
        self.assertTrue(os.path.islink(link))

    def test_hard_link_stays_a_link(self):
        first = self.make("first.big5")
        second = os.path.join(self.dir, "second.big5")
        os.link(first, second)
        self.check_regular_target(second, first, replaced=False)
        self.assertEqual(self.read(first), self.GOOD_OUT)

    def test_writable_file_in_a_read_only_directory(self):
        path = self.make("in-ro-dir.big5")
        os.chmod(self.dir, 0o555)
        # (root may write any directory)
        self.check_regular_target(path, path, replaced=os.geteuid() == 0)

    def test_fifo_is_written_as_a_stream(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        r = self.run_o(fifo, self.GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(reader.communicate(timeout=30)[0], self.GOOD_OUT)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        # A failing conversion has written what came before the error.
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        r = self.run_o(fifo, self.BAD)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(reader.communicate(timeout=30)[0], "中文".encode("big5-hkscs"))

    def test_character_device_is_written_as_a_stream(self):
        if os.geteuid() != 0:
            self.skipTest("mknod needs root")
        dev = os.path.join(self.dir, "null")
        os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        r = self.run_o(dev, self.GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat(dev).st_mode), "the device is still a device")

    def test_dash_is_standard_output_and_empty_is_a_usage_error(self):
        cwd = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, cwd)
        r = self.run_o("-", self.GOOD)
        self.assertEqual((r.returncode, r.stdout), (0, self.GOOD_OUT))
        self.assertEqual(os.listdir(self.dir), [])
        r = self.run_o("", self.GOOD)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"-o needs a file name", r.stderr)

    def test_a_conversion_killed_by_a_signal_leaves_no_file(self):
        import signal
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            path = os.path.join(self.dir, "killed.big5")
            env = dict(os.environ, TMPDIR=self.tmp)
            p = subprocess.Popen([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UCS-2LE", "-t",
                                  "BIG5-HKSCS2008", "-o", path], stdin=subprocess.PIPE, env=env)
            p.stdin.write(self.GOOD * 1000)
            p.stdin.flush()
            time.sleep(0.2)
            p.send_signal(sig)
            p.wait(timeout=30)
            p.stdin.close()
            self.assertNotEqual(p.returncode, 0)
            self.assertEqual(os.listdir(self.dir), [])
            self.assertEqual(os.listdir(self.tmp), [])


class OutputFileSafety(unittest.TestCase):
    """-o cannot destroy the file: killed at any moment, the file is old or
    new, whole; a name swapped during the conversion is not followed; a full
    file system leaves the file as it was."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="icvconv-safe-")
        self.old = b"old contents " * 1000

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def make(self, name, contents=None):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(self.old if contents is None else contents)
        return path

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    def start(target, *options, stdin=subprocess.DEVNULL, source="UTF-8"):
        return subprocess.Popen([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", source, "-t",
                                 "BIG5-HKSCS2008", *options, "-o", target], stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def killed_at_random_moments(self, target, follow, data, signals, options=()):
        import signal
        source = os.path.join(self.dir, "input")
        with open(source, "wb") as f:
            f.write(data)
        began = time.monotonic()
        p = self.start(target, *options, source)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        took = time.monotonic() - began
        new = self.read(follow)
        rng = random.Random(26)
        for i in range(20):
            with open(follow, "wb") as f:
                f.write(self.old)
            started = time.monotonic()
            p = self.start(target, *options, source)
            time.sleep(rng.uniform(0.3, 1.05) * took)  # most of them near the end, where the file changes
            p.send_signal(signals[i % len(signals)])
            p.communicate(timeout=120)
            contents = self.read(follow)
            self.assertTrue(contents in (self.old, new), "killed after %.3f s: %d bytes, neither old nor new" %
                            (time.monotonic() - started, len(contents)))
            # Only a SIGKILL between linking the new file in and renaming it
            # over the old can leave it under a name of its own.
            for name in os.listdir(self.dir):
                if name.startswith("."):
                    self.assertIn(signal.SIGKILL, signals)
                    self.assertRegex(name, r"^\.%s\.icvconv-[0-9a-f]{8}$" % os.path.basename(follow))
                    os.unlink(os.path.join(self.dir, name))

    def test_sigkill_leaves_the_file_old_or_new(self):
        import signal
        target = self.make("target")
        self.killed_at_random_moments(target, target, "中文€ab".encode() * 400_000, [signal.SIGKILL],
                                      ["--unmappable=hex"])

    def test_signals_during_the_copy_in_place_leave_the_file_old_or_new(self):
        import signal
        target = self.make("target")
        os.link(target, os.path.join(self.dir, "second link"))  # written in place
        self.killed_at_random_moments(target, target, b"a" * 60_000_000,
                                      [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])

    def swap_during_the_conversion(self, target, swap):
        p = self.start(target, stdin=subprocess.PIPE)
        p.stdin.write("中文".encode() * 1000)
        p.stdin.flush()
        time.sleep(0.3)
        swap()
        _, err = p.communicate(b" end", timeout=30)  # no hang on a FIFO
        self.assertEqual(p.returncode, 0, err)

    def test_a_name_swapped_during_the_conversion_is_not_followed(self):
        new = "中文".encode("big5hkscs") * 1000 + b" end"
        for in_place in (False, True):
            for kind in ("symlink", "fifo"):
                with self.subTest(in_place=in_place, kind=kind):
                    target = self.make("target")
                    if in_place:
                        os.link(target, os.path.join(self.dir, "second"))
                    victim = self.make("victim", b"victim")

                    def swap():
                        os.rename(target, os.path.join(self.dir, "moved"))
                        if kind == "symlink":
                            os.symlink(victim, target)
                        else:
                            os.mkfifo(target)
                    try:
                        self.swap_during_the_conversion(target, swap)
                        self.check_after_the_swap(in_place, target, victim, new)
                    finally:
                        for name in os.listdir(self.dir):
                            os.unlink(os.path.join(self.dir, name))

    def check_after_the_swap(self, in_place, target, victim, new):
        self.assertEqual(self.read(victim), b"victim")
        if in_place:  # the file itself, under its other names
            self.assertEqual(self.read(os.path.join(self.dir, "moved")), new)
            self.assertEqual(self.read(os.path.join(self.dir, "second")), new)
        else:  # the new file took the name; the old file is as it was
            self.assertTrue(stat.S_ISREG(os.lstat(target).st_mode))
            self.assertEqual(self.read(target), new)
            self.assertEqual(self.read(os.path.join(self.dir, "moved")), self.old)

    def test_a_full_file_system_leaves_the_file_as_it_was(self):
        small = os.path.join(self.dir, "small")
        os.mkdir(small)
        mounted = os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                                                       stderr=subprocess.DEVNULL).returncode == 0
        try:
            limit = None
            if not mounted:  # a limit on file size instead
                import resource
                limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (600_000, 600_000))  # noqa: E731
            # (output size, hard link): collected in the directory, the
            # output does not fit; in place, it fits once but not twice.
            for size, in_place in ((1_500_000, False), (1_500_000, True), (600_000, True)):
                with self.subTest(size=size, in_place=in_place):
                    target = os.path.join(small, "target")
                    with open(target, "wb") as f:
                        f.write(b"old")
                    if in_place:
                        os.link(target, os.path.join(small, "second"))
                    r = subprocess.run([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UTF-8", "-t",
                                        "BIG5-HKSCS2008", "-o", target], input=b"a" * size, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=limit)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(b"left as it was", r.stderr)
                    self.assertEqual(self.read(target), b"old")
                    self.assertEqual(sorted(os.listdir(small)), ["second", "target"] if in_place else ["target"])
                    for name in os.listdir(small):
                        os.unlink(os.path.join(small, name))
        finally:
            if mounted:
                subprocess.run(["umount", small])

    def test_without_unnamed_files_or_reserved_room(self):
        # The output collects in a named temporary file whose name is gone at
        # once, and is copied in; without fallocate, the free space is
        # checked instead.  Outputs of several copy buffers.
        data = "中文€ab".encode() * 50_000
        expected = subprocess.run([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UTF-8", "-t",
                                   "BIG5-HKSCS2008", "--unmappable=hex"], input=data, stdout=subprocess.PIPE,
                                  check=True).stdout
        self.assertGreater(len(expected), 1 << 18)
        for missing in (("TMPFILE",), ("FALLOCATE",), ("TMPFILE", "FALLOCATE")):
            for case in ("new file", "replaced", "in place"):
                with self.subTest(missing=missing, case=case):
                    target = os.path.join(self.dir, "target")
                    link = os.path.join(self.dir, "second link")
                    for name in (target, link):
                        if os.path.lexists(name):
                            os.unlink(name)
                    if case != "new file":
                        self.make("target")
                    if case == "in place":
                        os.link(target, link)
                    env = dict(os.environ, LD_PRELOAD=os.path.join(BUILD_DIR, "tests", "libfs_shim.so"),
                               TMPDIR=self.dir)
                    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
                    for m in missing:
                        env["ICV_SHIM_NO_" + m] = "1"
                    r = subprocess.run([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UTF-8",
                                        "-t", "BIG5-HKSCS2008", "--unmappable=hex", "-o", target], input=data,
                                       stderr=subprocess.PIPE, env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.read(target), expected)
                    if case == "in place":
                        self.assertEqual(self.read(link), expected)
                    self.assertEqual(sorted(os.listdir(self.dir)),
                                     sorted({"target"} | ({"second link"} if case == "in place" else set())))

    def test_extended_attributes_are_kept(self):
        target = self.make("target")
        try:
            os.setxattr(target, "user.icvconv-test", b"kept")
        except OSError:
            self.skipTest("the file system keeps no user attributes")
        os.chmod(target, 0o640)
        p = self.start(target, stdin=subprocess.PIPE)
        p.communicate(b"ok", timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.read(target), b"ok")
        self.assertEqual(os.getxattr(target, "user.icvconv-test"), b"kept")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)


class StrictByDefault(unittest.TestCase):
    """A character without counterpart is an error unless an option says
    otherwise, as in iconv(1)."""

    TEXT = "a€b".encode("utf-8")

    def test_default_and_every_relaxation(self):
        cases = [
            ([], 1, b"a", b"cannot convert U+20AC (no counterpart in BIG5-HKSCS2008) at byte offset 1"),
            (["--unmappable=fail"], 1, b"a", b"at byte offset 1"),
            (["--unmappable=replace"], 0, b"a?b", b"1 character had no counterpart"),
            (["--unmappable=discard"], 0, b"ab", b""),
            (["--unmappable=hex"], 0, b"aNI--E2NI--82NI--ACb", b""),
            (["-c"], 0, b"ab", b""),
            (["-s", "--unmappable=replace"], 0, b"a?b", None),
        ]
        for args, status, out, message in cases:
            with self.subTest(args):
                r = convert(self.TEXT, *args, source="UTF-8")
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
                if message is None:
                    self.assertEqual(r.stderr, b"")
                else:
                    self.assertIn(message, r.stderr)

    def test_the_file_and_offset_are_named(self):
        with tempfile.TemporaryDirectory() as d:
            name = os.path.join(d, "text\x01.txt")
            with open(name, "wb") as f:
                f.write(ucs2("ab中€"))
            r = icvconv("-f", "UCS-2LE", "-t", "BIG5-HKSCS", name)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"text\\x01.txt: cannot convert U+20AC (no counterpart in BIG5-HKSCS) at byte offset 6",
                          r.stderr)

    def test_characters_before_an_error_are_counted(self):
        r = icvconv("--unmappable=replace", "-f", "UTF-8", "-t", "BIG5-HKSCS2008", stdin="€€".encode() + b"\xff")
        self.assertEqual((r.returncode, r.stdout), (1, b"??"))
        self.assertIn(b"illegal input at byte offset 6", r.stderr)
        self.assertIn(b"2 characters had no counterpart", r.stderr)

    def test_suffixes_of_the_target_name(self):
        cases = [
            ("BIG5-HKSCS//IGNORE", b"\xff", 0, b"ab"),
            ("BIG5-HKSCS//TRANSLIT", b"", 0, b"a?b"),  # the installed tool finds no library: "?"
            ("BIG5-HKSCS//TRANSLIT", b"\xff", 1, b"a?b"),  # illegal input is still an error
            ("BIG5-HKSCS//TRANSLIT//IGNORE", b"\xff", 0, b"ab"),
            ("big5-hkscs//ignore", b"\xff", 0, b"ab"),
        ]
        for target, stray, status, out in cases:
            with self.subTest(target):
                r = icvconv("-f", "UTF-8", "-t", target, stdin=self.TEXT + stray)
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
        r = icvconv("-f", "UTF-8", "-t", "BIG5-HKSCS//TRANSLIT", stdin=self.TEXT)
        self.assertIn(b"the transliteration library %s is not installed" % INSTALL["translit_path"].encode(),
                      r.stderr)
        self.assertIn(b"0 transliterated, 1 written as \"?\"", r.stderr)
        r = icvconv("-f", "UTF-8", "-t", "BIG5-HKSCS//FROB", stdin=self.TEXT)
        self.assertEqual(r.returncode, 2)

    def test_incomplete_final_character_follows_the_illegal_input_policy(self):
        data = "ab".encode() + b"\xe4\xb8"
        cases = [([], 1, b"ab"), (["-c"], 0, b"ab"), (["--illegal=discard"], 0, b"ab"),
                 (["--illegal=replace"], 0, b"ab?"), (["--illegal=hex"], 0, b"abIL--E4IL--B8")]
        for args, status, out in cases:
            with self.subTest(args):
                r = convert(data, *args, source="UTF-8")
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
        r = convert(ucs2("a") + b"\x41", "--illegal=hex", source="UTF-16LE")
        self.assertEqual(r.stdout, b"aIL--41")
        r = convert(b"\xa4\x40\xa4", "--illegal=replace", source="BIG5-HKSCS2008")
        self.assertEqual(r.stdout, "一?".encode())

    def test_legacy_private_use_only_when_asked(self):
        # U+F303 is where older HKSCS mappings put the stroke that HKSCS-2008
        # codes 88 40 (U+31C0).
        def run(*options):
            return subprocess.run([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UTF-8", "-t",
                                   "BIG5-HKSCS2008", *options], input="a\uf303b".encode(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        r = run("--legacy-pua")
        self.assertEqual((r.returncode, r.stdout), (0, b"a\x88\x40b"), r.stderr)
        r = run()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"U+F303", r.stderr)
        r = run("--legacy-pua", "--unmappable=hex")
        self.assertEqual(r.stdout, b"a\x88\x40b")

    def test_the_usual_names(self):
        for name in ("BIG5-HKSCS", "Big5-HKSCS", "big5hkscs", "BIG5HKSCS", "BIG5-HKSCS2008", "big5-hkscs:2008"):
            with self.subTest(name):
                r = icvconv("-f", "UTF8", "-t", name, stdin="中".encode())
                self.assertEqual((r.returncode, r.stdout), (0, b"\xa4\xa4"), r.stderr)

    def test_iconv_style_script_gives_the_c_library_bytes(self):
        with open(SNIPPET, encoding="utf-8") as f:
            bmp = "".join(ch for ch in f.read() if ord(ch) < 0x10000 and ord(ch) != 0xFFFD)
        data = bmp.encode("utf-16-le")
        status, theirs = c_library(data, "UCS-2LE")
        self.assertEqual(status, 0)
        r = icvconv("-f", "UCS-2LE", "-t", "BIG5-HKSCS", stdin=data)
        self.assertEqual((r.returncode, r.stdout), (0, theirs), r.stderr)


class SmallerFaults(unittest.TestCase):
    @needs_plain_build
    def test_a_set_user_id_copy_refuses_to_run(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("making a set-user-ID copy needs root and setpriv")
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            copy = os.path.join(d, "icvconv")
            # The build tree's tool: its library path is absolute, which a
            # set-user-ID program still follows.
            shutil.copy(os.path.join(BUILD_DIR, "icvconv", "icvconv"), copy)
            victim = os.path.join(d, "victim")
            with open(victim, "wb") as f:
                f.write(b"root's")
            # Set-user-ID, set-group-ID, and a file capability (whose ids are
            # the caller's: only the kernel's secure mode tells).
            cases = [("set-user-ID", 0o4755, None), ("set-group-ID", 0o2755, None)]
            if shutil.which("setcap") is not None:
                cases.append(("file capability", 0o755, "cap_dac_override+ep"))
            for what, mode, capability in cases:
                with self.subTest(what):
                    os.chmod(copy, mode)
                    if capability is not None and subprocess.run(["setcap", capability, copy],
                                                                 stderr=subprocess.DEVNULL).returncode != 0:
                        self.skipTest("this file system keeps no file capabilities")
                    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "-f",
                                        "UTF-8", "-t", "BIG5-HKSCS2008", "-o", victim], input=b"x",
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(b"not meant to be installed set-user-ID or set-group-ID", r.stderr)
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), b"root's")

    def test_a_lead_byte_swallows_no_ascii_byte_as_in_cpython(self):
        # Every lead byte before every ASCII byte, each pair followed by 一乙一
        # (A4 40 A4 41 A4 40), which also separates the pairs in the output.
        agreed = 0
        for lead in range(0x81, 0xFF):
            data = b"".join(bytes([lead, b]) + b"\xa4\x40\xa4\x41\xa4\x40" for b in range(0x80))
            r = convert(data, "--illegal=replace", source="BIG5-HKSCS2008")
            self.assertEqual(r.returncode, 0, r.stderr)
            ours = r.stdout.decode("utf-8").split("一乙一")[:-1]
            self.assertEqual(len(ours), 0x80)
            for b, piece in enumerate(ours):
                theirs = bytes([lead, b]).decode("big5hkscs", "replace")
                ours_a_code = len(piece) == 1 and ord(piece) >= 0x80
                if theirs == "\ufffd" + chr(b) and not ours_a_code:  # neither has a code there
                    self.assertEqual(piece, "?" + chr(b), "%02X %02X" % (lead, b))
                    agreed += 1
        self.assertGreater(agreed, 126 * 60)

    def test_names_in_messages_escape_c1_controls(self):
        for name in (b"X\xc2\x9bY", b"X\x9bY"):
            r = subprocess.run([INSTALL["tool"], "-f", "UTF-8", "-t", name], input=b"", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            self.assertEqual(r.returncode, 2)
            self.assertNotIn(b"\x9b", r.stderr)
            self.assertIn(b"\\x9B", r.stderr)

    def test_short_help_and_version_and_the_other_names(self):
        self.assertEqual(icvconv("-h").stdout, icvconv("--help").stdout)
        self.assertEqual(icvconv("-V").stdout, icvconv("--version").stdout)
        for name in ("big5hk", "HKSCS-BIG5", "BIG5-HKSCS:2008"):
            r = icvconv("-f", "UTF-8", "-t", name, stdin=b"a")
            self.assertEqual((r.returncode, r.stdout), (0, b"a"), r.stderr)

    def test_messages_name_the_argument_at_fault(self):
        cases = [(["-sxq"], "unknown option '-x' in '-sxq'"),
                 (["-f", "UTF-8", "-t", "BIG5", "-dash.txt"], "unknown option '-d' in '-dash.txt'"),
                 (["--buffer-size=99999999999"], "invalid buffer size"),
                 (["-f", "UTF-8\x1b[2J", "-t", "BIG5"], "invalid encoding name 'UTF-8\\x1B[2J'")]
        for args, message in cases:
            with self.subTest(args):
                r = icvconv(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message.encode(), r.stderr)

    def test_not_supported_names_the_pair_once_and_suggests_the_list(self):
        r = icvconv("-f", "UTF-32", "-t", "BIG5-HKSCS2008")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count(b"UTF-32%BIG5-HKSCS2008"), 1)
        self.assertIn(b"icvconv -l", r.stderr)

    def test_write_errors_of_list_help_and_version(self):
        for args in (["-l"], ["--help"], ["--version"]):
            with self.subTest(args), open("/dev/full", "wb") as full:
                cmd = [INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"]] + args
                r = subprocess.run(cmd, stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"cannot write", r.stderr)

    def test_output_errors_name_the_output(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([INSTALL["tool"], "--module-dir=" + INSTALL["module_dir"], "-f", "UTF-8", "-t",
                                "BIG5-HKSCS2008"], input=b"a", stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"(standard output): cannot write output", r.stderr)


class TransliterationAgainstICU(unittest.TestCase):
    """Run alone (--icu): needs ICU's uconv (Debian's icu-devtools)."""

    # Simplified characters with several traditional variants that have codes.
    ONE_TO_MANY = "䴘䴙伪历尽当汇硷绦绱缰脏荡获谫赝钩锈闲须鳁鳄"

    @needs_plain_build
    def test_one_to_many_characters_take_the_variant_that_icu_gives(self):
        import ctypes
        lib = ctypes.CDLL(INSTALL["translit"])
        icu = subprocess.run(["uconv", "-f", "utf-8", "-t", "utf-8", "-x", "Simplified-Traditional"],
                             input="\n".join(self.ONE_TO_MANY).encode(), stdout=subprocess.PIPE, check=True)
        checked = 0
        for ch, theirs in zip(self.ONE_TO_MANY, icu.stdout.decode().split("\n")):
            out = (ctypes.c_uint32 * 8)()
            length = ctypes.c_uint64(0)
            cp = ctypes.c_uint32(ord(ch))
            self.assertEqual(lib.transliterate(out, ctypes.byref(length), ctypes.byref(cp), ctypes.c_size_t(4)), 1)
            ours = "".join(chr(out[i]) for i in range(length.value // 4))
            encodable = subprocess.run(["iconv", "-f", "utf-8", "-t", "BIG5-HKSCS"], input=theirs.encode(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if encodable:
                self.assertEqual(ours, theirs, ch)
                checked += 1
        self.assertGreater(checked, 20)


# Groups of tests that need optional Debian packages: run alone, skipped
# with the reason when a package is absent.
OPTIONAL = {
    "--real-text": ([AgainstTheCLibrary], ["manpages-zh"]),
    "--icu": ([TransliterationAgainstICU], ["icu-devtools"]),
}

if __name__ == "__main__":
    group = sys.argv[3] if len(sys.argv) > 3 else None
    if group is not None:
        selected, packages = OPTIONAL[group]
        missing = missing_packages(packages)
        if missing:
            print("skipped: these tests need Debian's %s (apt-get install %s)" % (", ".join(missing), " ".join(missing)))
            sys.exit(SKIP)
    else:
        optional = [c for classes, _ in OPTIONAL.values() for c in classes]
        selected = [c for c in list(globals().values())
                    if isinstance(c, type) and issubclass(c, unittest.TestCase) and c not in optional]
    loader = unittest.TestLoader()
    classes = selected
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.wasSuccessful() and result.testsRun == len(result.skipped):
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
