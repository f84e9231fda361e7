"""What the generators of checked-in data share: writing their output, or
checking that the checked-in file is what they make."""

import subprocess
import sys

# The exit status that CTest reports as a skipped test.
SKIP = 77


def missing_packages(packages):
    """The Debian packages among `packages` that are not installed."""
    missing = []
    for p in packages:
        try:
            r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        except FileNotFoundError:  # not a Debian system
            missing.append(p)
            continue
        if r.returncode != 0 or "install ok installed" not in r.stdout:
            missing.append(p)
    return missing


def write_or_check(argv, default_output, make_text, packages=()):
    """argv: [--check] [OUTPUT].  Returns the exit status.  Without the Debian
    `packages` that the sources come from, a check is skipped (SKIP, with the
    reason on standard output) and generating fails."""
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    output = args[0] if args else default_output
    missing = missing_packages(packages)
    if missing:
        reason = "needs Debian's %s (apt-get install %s)" % (", ".join(missing), " ".join(missing))
        if check:
            print("skipped: the check " + reason)
            return SKIP
        print("the generator " + reason, file=sys.stderr)
        return 1
    text = make_text()
    if check:
        with open(output, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{output} differs from what the generator makes", file=sys.stderr)
                return 1
        return 0
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


def code_pair_rows(rows):
    """The lines of a code_pair table's rows, four to a line."""
    return ["    " + " ".join(f"{{0x{k:04X}, 0x{v:04X}}}," for k, v in rows[i:i + 4]) for i in range(0, len(rows), 4)]
