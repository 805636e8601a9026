#!/usr/bin/env python3
"""Checks that the source tree keeps its layers: every #include "..." of src/ names a file that
the including file's layer may use, and nothing else.

    core/         the pure rules: only core/
    app/          the program above the platform contract: core/, app/ and os/os.h
    os/*.h, *.cpp the contract and the code both platforms share: core/ and os/ (not a platform)
    os/posix/     core/, os/ and os/posix/; os/win32/ likewise with its own folder
    os/*/main.cpp the entry point, the one file of a platform that may include app/driver.h

Usage: check_layers.py [SOURCE_DIR]   (default: the src/ beside this script's tests/)
Prints each include that breaks a rule and exits 1; prints the layers' include counts and exits 0
otherwise.
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """The layer a file of src/ belongs to: core, app, os, os/posix or os/win32."""
    parts = path.split("/")
    if parts[0] == "os" and len(parts) > 2:
        return "os/" + parts[1]
    return parts[0]


def allowed(including, included):
    """Whether the file `including` (a path below src/) may include `included`."""
    source, target = layer_of(including), layer_of(included)
    if source == "core":
        return target == "core"
    if source == "app":
        return target in ("core", "app") or included == "os/os.h"
    if source == "os":
        return target in ("core", "os")
    # A platform's own files.
    if target == source or target in ("core", "os"):
        return True
    return os.path.basename(including) == "main.cpp" and included == "app/driver.h"


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    top = os.path.abspath(top)
    broken = []
    counts = collections.Counter()
    for folder, _, names in os.walk(top):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/")
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(top, included)):
                    broken.append(f"{path}: includes {included}, which is not a file of src/ (write includes from src/)")
                elif not allowed(path, included):
                    broken.append(f"{path}: includes {included}, above or beside its layer ({layer_of(path)})")
                else:
                    counts[(layer_of(path), layer_of(included))] += 1
    if broken:
        print("\n".join(broken))
        return 1
    for (source, target), count in sorted(counts.items()):
        print(f"{source:9} -> {target:9} {count:3}")
    print("layers: every include stays in its layer or goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
