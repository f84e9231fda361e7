"""The documented install of the package, into a fresh virtual environment
(usage: install_check.py VENV_DIR): the wheel package from Debian's
python3-wheel-whl, then the package built offline from this tree."""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from generated import SKIP, missing_packages  # noqa: E402

WHEELS = "/usr/share/python-wheels"
missing = missing_packages(["python3-wheel-whl"])
if missing:
    print("skipped: the install needs Debian's %s (apt-get install %s)" % (", ".join(missing), " ".join(missing)))
    sys.exit(SKIP)

venv = os.path.abspath(sys.argv[1])
package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
shutil.rmtree(venv, ignore_errors=True)
subprocess.run([sys.executable, "-m", "venv", venv], check=True)
python = os.path.join(venv, "bin", "python")
subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--find-links", WHEELS,
                "wheel"], check=True)
subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", package], check=True)
shown = subprocess.run([python, "-c", "import big5hkscs2008; print('\\U00020021香港'.encode('big5hkscs2008'))"],
                       cwd=venv, check=True, stdout=subprocess.PIPE, text=True).stdout
print(shown, end="")
if shown != "b'\\x9cq\\xad\\xbb\\xb4\\xe4'\n":
    sys.exit("unexpected output: %r" % shown)
shutil.rmtree(venv)
