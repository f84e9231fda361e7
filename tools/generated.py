"""What the generators of checked-in data share: writing their output, or
checking that the checked-in file is what they make."""

import sys


def write_or_check(argv, default_output, make_text):
    """argv: [--check] [OUTPUT].  Returns the exit status."""
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    output = args[0] if args else default_output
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
