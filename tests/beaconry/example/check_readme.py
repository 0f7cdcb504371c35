#!/usr/bin/env python3
"""check_readme.py README SOURCE: the README shows SOURCE, unchanged, as one of its C code blocks.

The example a reader copies from the README is then the one the build compiles and the tests run."""
import difflib
import re
import sys


def main():
    readme_path, source_path = sys.argv[1], sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with open(source_path, encoding="utf-8") as f:
        source = f.read().rstrip("\n")
    blocks = [b.rstrip("\n") for b in re.findall(r"^```c\n(.*?)^```$", readme, re.S | re.M)]
    if source in blocks:
        print(f"{readme_path} shows {source_path} as it is built")
        return 0
    if not blocks:
        print(f"{readme_path} has no C code block: it must show {source_path}")
        return 1
    closest = max(blocks, key=lambda b: difflib.SequenceMatcher(None, b, source).ratio())
    print(f"the C code block of {readme_path} differs from {source_path}:")
    sys.stdout.writelines(difflib.unified_diff(closest.splitlines(True), source.splitlines(True),
                                               "README.md", source_path))
    print()
    return 1


if __name__ == "__main__":
    sys.exit(main())
