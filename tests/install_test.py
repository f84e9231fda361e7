#!/usr/bin/env python3
"""An unprivileged install to a personal prefix, end to end: the project is
configured with CMAKE_INSTALL_PREFIX=$HOME/.local, built and installed by an
ordinary user (nobody, when the test runs as root), and then the installed
tool converts with the installed modules and transliteration library, and a C
program written with only the iconv(3)-shaped calls of the installed header is
built against the installed package twice: with find_package(icvhost) and with
pkg-config.

Usage: install_test.py BUILD_DIR SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from generated import SKIP  # noqa: E402

SNIPPET = os.path.join(SOURCE_DIR, "tests", "data", "BIG5-HKSCS-2008-snippet.UTF-8")

CONSUMER = r"""
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <icvhost/icvhost.h>

/* Converts the file argv[1] from UTF-8 to Big5-HKSCS with 7 bytes of output
 * room per call, going on after each E2BIG, and writes the result to
 * argv[2]; then checks that "ab" followed by a euro sign stops with EILSEQ
 * at the euro sign. */
int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    static char in[1 << 20];
    FILE *f = fopen(argv[1], "rb");
    size_t il = fread(in, 1, sizeof in, f);
    fclose(f);
    icvhost_t cd = icvhost_iconv_open("BIG5-HKSCS", "UTF-8");
    if (cd == (icvhost_t)-1) {
        perror("icvhost_iconv_open");
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    char *ip = in;
    int resumed = 0;
    while (il > 0) {
        char buf[7], *op = buf;
        size_t ol = sizeof buf;
        size_t r = icvhost_iconv(cd, &ip, &il, &op, &ol);
        fwrite(buf, 1, (size_t)(op - buf), out);
        if (r == (size_t)-1) {
            if (errno != E2BIG) {
                perror("icvhost_iconv");
                return 1;
            }
            ++resumed;
        }
    }
    fclose(out);
    char bad[] = "ab\xe2\x82\xac", *bp = bad, res[16], *rp = res;
    size_t bl = strlen(bad), rl = sizeof res;
    if (icvhost_iconv(cd, &bp, &bl, &rp, &rl) != (size_t)-1 || errno != EILSEQ || bp != bad + 2) {
        fprintf(stderr, "no EILSEQ at the euro sign\n");
        return 1;
    }
    if (icvhost_iconv_close(cd) != 0 || resumed == 0)
        return 1;
    return 0;
}
"""


def as_user():
    """Run as nobody when root; as the current user otherwise."""
    if os.geteuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    return drop


class PersonalPrefix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="icvconv-prefix-")
        os.chmod(cls.tmp, 0o755)
        cls.home = os.path.join(cls.tmp, "home")
        cls.prefix = os.path.join(cls.home, ".local")
        cls.build = os.path.join(cls.tmp, "build")
        os.makedirs(cls.home)
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(cls.tmp):
                os.chown(root, 65534, 65534)
        cls.env = dict(os.environ, HOME=cls.home)
        cls.env.pop("DESTDIR", None)
        steps = [
            ["cmake", "-S", SOURCE_DIR, "-B", cls.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_INSTALL_PREFIX=" + cls.prefix, "-DICV_BUILD_TESTS=OFF"],
            ["cmake", "--build", cls.build],
            ["cmake", "--install", cls.build],
        ]
        for step in steps:
            r = subprocess.run(step, env=cls.env, preexec_fn=as_user(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, cwd=cls.tmp)
            if r.returncode != 0:
                raise RuntimeError("%s failed:\n%s" % (" ".join(step), r.stdout.decode(errors="replace")[-4000:]))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_user(self, cmd, **kw):
        return subprocess.run(cmd, env=self.env, preexec_fn=as_user(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.tmp, **kw)

    def test_the_installed_tool_modules_and_transliteration(self):
        tool = os.path.join(self.prefix, "bin", "icvconv")
        r = self.run_user([tool, "-l"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 16)
        r = self.run_user([tool, "-f", "UTF-8", "-t", "BIG5-HKSCS", "--unmappable=transliterate"],
                          input="他们 €".encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "他們 EUR".encode("big5hkscs"))
        self.assertNotIn(b"not installed", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.prefix, "lib", "iconv", "64", "cjkv_translit.so.1")))

    def test_a_c_program_with_find_package_and_with_pkg_config(self):
        src = os.path.join(self.tmp, "consumer")
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, "main.c"), "w") as f:
            f.write(CONSUMER)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(consumer C)\nfind_package(icvhost 1 REQUIRED)\n"
                    "add_executable(consumer main.c)\ntarget_link_libraries(consumer icvhost::icvhost)\n")
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(src):
                os.chown(root, 65534, 65534)
                for name in files:
                    os.chown(os.path.join(root, name), 65534, 65534)
        with open(SNIPPET, "rb") as f:
            expected = subprocess.run(["iconv", "-f", "UTF-8", "-t", "BIG5-HKSCS"], input=f.read(),
                                      stdout=subprocess.PIPE, check=True).stdout
        libdir = [d for d in ("lib", "lib64") if os.path.exists(os.path.join(self.prefix, d, "libicvhost.so"))]
        libdir += [os.path.join("lib", d) for d in os.listdir(os.path.join(self.prefix, "lib"))
                   if os.path.exists(os.path.join(self.prefix, "lib", d, "libicvhost.so"))]
        lib = os.path.join(self.prefix, libdir[0])
        b = os.path.join(self.tmp, "consumer-build")
        builds = {
            "find_package": [["cmake", "-S", src, "-B", b, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + self.prefix],
                             ["cmake", "--build", b]],
            "pkg-config": [["sh", "-c", "cc -o %s/consumer-pc %s/main.c $(pkg-config --cflags --libs icvhost)"
                            % (self.tmp, src)]],
        }
        programs = {"find_package": os.path.join(b, "consumer"), "pkg-config": os.path.join(self.tmp, "consumer-pc")}
        env = dict(self.env, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"), LD_LIBRARY_PATH=lib)
        for way, steps in builds.items():
            with self.subTest(way):
                for step in steps:
                    r = subprocess.run(step, env=env, preexec_fn=as_user(), stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, cwd=self.tmp)
                    self.assertEqual(r.returncode, 0, r.stdout.decode())
                out = os.path.join(self.tmp, way + ".big5")
                r = subprocess.run([programs[way], SNIPPET, out], env=env, preexec_fn=as_user(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected)


if __name__ == "__main__":
    if shutil.which("pkg-config") is None:
        print("skipped: the install test needs Debian's pkgconf (apt-get install pkgconf)")
        sys.exit(SKIP)
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        if any(line.startswith("ICV_SANITIZE:") and line.strip().split("=", 1)[1] for line in f):
            print("skipped: the personal-prefix install is tested from the plain build")
            sys.exit(SKIP)
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
