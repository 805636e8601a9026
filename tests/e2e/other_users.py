"""Puts what another user must run where that user can reach it.

A clone may sit in a home that only its owner may enter (root's is 0700 on Debian), and then
another user cannot even reach the program there. The cases that run it as another user run a
copy, from a folder of its own in the temporary folder, where the tests' own folders are made
too. Where that user still cannot run the copy, the suite stops at once, saying why, instead
of failing case after case with "Permission denied".
"""

import atexit
import os
import shutil
import subprocess
import tempfile

NOBODY = 65534
_copies: dict[str, str] = {}


def as_user(user: int) -> list[str]:
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]


def reachable_copy(path: str, user: int = NOBODY) -> str:
    """A copy of the file at `path` that `user` may read and run, made once per process and
    removed at its end; raises RuntimeError with the reason where `user` cannot run it."""
    path = os.path.abspath(path)
    if path not in _copies:
        folder = tempfile.mkdtemp(prefix="sm2wav-for-other-users-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        # The tests' own folders are made beside it, so one look as that user covers both.
        probe = subprocess.run(as_user(user) + ["sh", "-c", 'cd "$1" && test -r "$2" && test -x "$2"', "sh",
                                                tempfile.gettempdir(), copy],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            raise RuntimeError(f"user {user} cannot reach {copy} in the temporary folder {tempfile.gettempdir()} "
                               f"(set TMPDIR to a folder that every user may enter, such as /tmp) "
                               f"{probe.stderr.strip()}".rstrip())
        _copies[path] = copy
    return _copies[path]


def reachable_command(command: list[str], user: int = NOBODY) -> list[str]:
    """`command` (an emulator, if any, then the program) with the program replaced by a copy
    that `user` may run."""
    return command[:-1] + [reachable_copy(command[-1], user)]
