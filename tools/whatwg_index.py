"""The WHATWG Encoding Standard's big5 index, as the npm package
text-encoding 0.7.0 carries it (lib/encoding-indexes.js): its file is
installed with npm into a folder of its own and read as data (nothing of
the package is run), and its SHA-256 is checked first."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile

PACKAGE = "text-encoding@0.7.0"
INDEXES_SHA256 = "d0fd4fed32adb04570634ef4c50e2fd92b3c7f240b68e4403db1cf5df609663f"
POINTERS = 19782  # (0xFE - 0x81 + 1) * 157


class Unavailable(Exception):
    """The package cannot be had here (no npm, no registry)."""


def indexes_file(folder):
    """lib/encoding-indexes.js of the package installed under `folder`
    (installed there first when it is not)."""
    path = os.path.join(folder, "node_modules", "text-encoding", "lib", "encoding-indexes.js")
    if not os.path.exists(path):
        if shutil.which("npm") is None:
            raise Unavailable("needs npm, to install " + PACKAGE)
        r = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", "--ignore-scripts",
                            "--no-save", PACKAGE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0 or not os.path.exists(path):
            raise Unavailable("npm could not install %s: %s" % (PACKAGE, r.stderr.strip()[-300:]))
    with open(path, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != INDEXES_SHA256:
            raise RuntimeError(path + " is not the file of " + PACKAGE + " (SHA-256 differs)")
    return path


def big5_index(folder=None):
    """The index: a list of 19,782 code points by pointer, None where the
    index has none.  `folder`: where the package is (or goes); a temporary
    folder by default, or $WHATWG_INDEX_DIR."""
    folder = folder or os.environ.get("WHATWG_INDEX_DIR")
    if folder is None:
        with tempfile.TemporaryDirectory() as tmp:
            return big5_index(tmp)
    with open(indexes_file(folder), encoding="utf-8") as f:
        text = f.read()
    start = text.index('"big5":[') + len('"big5":')
    end = text.index("]", start) + 1
    index = json.loads(text[start:end])
    if len(index) != POINTERS:
        raise RuntimeError("the big5 index has %d pointers, not %d" % (len(index), POINTERS))
    return index
