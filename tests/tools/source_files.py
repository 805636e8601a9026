#!/usr/bin/env python3
"""Lists the files of the source tree, NUL-separated, relative to its top: what a copy of the
tree holds. In a git checkout these are git's tracked files and the new ones it does not
ignore; a tree unpacked from a source archive has no .git, so there every file is listed but
those that .gitignore's patterns leave out (its own simple forms: a name, a name/ for folders,
a leading / for the top only, * and ? wildcards).

Usage: source_files.py [TOP]    (TOP: the top of the tree; the current folder by default)
"""

import fnmatch
import os
import subprocess
import sys


def ignore_patterns(top: str) -> list[tuple[str, bool, bool]]:
    """.gitignore's patterns: (pattern, folders only, at the top only)."""
    patterns = []
    try:
        with open(os.path.join(top, ".gitignore")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return patterns
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("!"):
            sys.exit(f"source_files.py: .gitignore's {line!r} is a form this list does not read")
        folders_only = line.endswith("/")
        line = line.rstrip("/")
        at_top = line.startswith("/") or "/" in line
        patterns.append((line.lstrip("/"), folders_only, at_top))
    return patterns


def ignored(relative: str, is_folder: bool, patterns: list[tuple[str, bool, bool]]) -> bool:
    name = os.path.basename(relative)
    for pattern, folders_only, at_top in patterns:
        if folders_only and not is_folder:
            continue
        if fnmatch.fnmatchcase(relative if at_top else name, pattern):
            return True
    return False


def listed_without_git(top: str) -> list[str]:
    patterns = ignore_patterns(top)
    files = []
    for folder, subfolders, names in os.walk(top):
        relative_folder = os.path.relpath(folder, top)
        prefix = "" if relative_folder == "." else relative_folder + "/"
        subfolders[:] = sorted(d for d in subfolders
                               if d != ".git" and not ignored(prefix + d, True, patterns))
        files += [prefix + n for n in sorted(names) if not ignored(prefix + n, False, patterns)]
    return files


def main() -> None:
    top = sys.argv[1] if len(sys.argv) > 1 else "."
    if os.path.exists(os.path.join(top, ".git")):
        listed = subprocess.run(["git", "-C", top, "ls-files", "-z", "-co", "--exclude-standard"],
                                check=True, capture_output=True).stdout
        sys.stdout.buffer.write(listed)
    else:
        sys.stdout.buffer.write(b"".join(name.encode() + b"\0" for name in listed_without_git(top)))


if __name__ == "__main__":
    main()
