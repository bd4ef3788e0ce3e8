#!/usr/bin/env python3
"""Compiles the C++ snippets of the project's Markdown pages.

Every ```cpp block is taken as the body of a function of its own, after
#include "zq.h" and the standard headers the pages use; #include lines in a
block move to the top. All blocks go into one translation unit, with #line
marks so that an error names the page and line. The compiler only checks
the code (-fsyntax-only): nothing is built or run.

usage: check.py COMPILER [FLAGS...] -- PAGE.md...
"""
import os
import re
import subprocess
import sys
import tempfile

PRELUDE = """#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zq.h"
"""


def blocks(path):
    """(first line number, lines) of each ```cpp block in the page."""
    found, current, start = [], None, 0
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if current is None and re.match(r"^```cpp\s*$", line):
                current, start = [], number + 1
            elif current is not None and line.startswith("```"):
                found.append((start, current))
                current = None
            elif current is not None:
                current.append(line.rstrip("\n"))
    return found


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    command, pages = args[:split], args[split + 1:]
    includes, bodies, count = [], [], 0
    for page in pages:
        name = os.path.abspath(page)
        for start, lines in blocks(page):
            count += 1
            bodies.append(f"[[maybe_unused]] static void Snippet{count}() {{")
            bodies.append(f'#line {start} "{name}"')
            for line in lines:
                if line.startswith("#include"):
                    includes.append(line)
                    line = ""
                bodies.append(line)
            bodies.append("}")
    source = PRELUDE + "\n".join(includes) + "\n\n" + "\n".join(bodies) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        unit.write(source)
    try:
        result = subprocess.run(command + ["-fsyntax-only", unit.name])
    finally:
        os.unlink(unit.name)
    if result.returncode != 0:
        sys.exit(f"snippets: the C++ blocks of {' '.join(pages)} do not compile")
    print(f"snippets: {count} C++ blocks from {len(pages)} pages compile")


if __name__ == "__main__":
    main()
