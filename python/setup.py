"""Builds the big5hkscs2008 package: a C extension with the conversion engine
and the encodings compiled in, from this source tree (so an sdist is not
offered: the engine lives beside this folder).

The transliteration library is looked for where the project installs it
under the prefix /usr/local; ICONV_TRANSLIT_PATH at build time says another
path, as the CMake option of that name does.
"""
import glob
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.chdir(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def engine_sources():
    """The engine and every encoding, as the modules are built from them."""
    files = [os.path.join(ROOT, "generic_iconv", "generic_iconv.cpp")]
    files += sorted(glob.glob(os.path.join(ROOT, "encodings", "*.cpp")))
    files += sorted(glob.glob(os.path.join(ROOT, "zh_HK.BIG5HK", "*.cpp")))
    return [os.path.relpath(f, HERE) for f in files]


VERSION = project_version()
TRANSLIT_PATH = os.environ.get("ICONV_TRANSLIT_PATH", "/usr/local/lib/iconv/64/cjkv_translit.so.1")

codec = Extension(
    "big5hkscs2008._codec",
    sources=["src/codec.cpp"] + engine_sources(),
    include_dirs=[ROOT],
    language="c++",
    define_macros=[("ICV_PACKAGE_VERSION", '"%s"' % VERSION), ("ICONV_TRANSLIT_PATH", '"%s"' % TRANSLIT_PATH)],
    # As the modules are built: assertions in every build, no exceptions,
    # nothing visible but the extension's entry point.
    extra_compile_args=["-std=c++20", "-O2", "-UNDEBUG", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                        "-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics", "-ffunction-sections",
                        "-fdata-sections"],
    extra_link_args=["-Wl,--version-script=" + os.path.join(HERE, "src", "exports.map"), "-Wl,--gc-sections"],
    libraries=["dl"],
)

setup(
    name="big5hkscs2008",
    version=VERSION,
    description="Big5-HKSCS:2008 codec on the conversion engine of the icv modules",
    packages=["big5hkscs2008"],
    ext_modules=[codec],
    python_requires=">=3.11",
)
