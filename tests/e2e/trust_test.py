#!/usr/bin/env python3
"""Another user of a shared machine tries to steer root's run with what he leaves in folders
that others may write: links, hard links, folders of his own in place of root's.

Usage: trust_test.py [unittest options] -- COMMAND...
Root runs the program; setpriv plays the other user (alice), who is in the group that shares the
folders. The kernel protects nothing here (fs.protected_symlinks, protected_regular and
protected_fifos at 0, as many servers and containers run; protected_hardlinks too where a case
needs it): the program alone must. Every case checks that no file alice can read holds the
private samples, that root's private files are as they were, and the run's status and message.
strace holds a run at a chosen system call where a swap must happen at an exact moment. Like
safety_test.py, the cases need the build's own Linux processes, so behind an emulator or under
Wine they exit 77 and CTest shows them skipped. As root, run them through tests/tools/private_dev.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import OTHER_GROUP, OTHER_USER, SKIPPED, SafetyTestCase, expected_wave, random_bytes, size_report

UNTRUSTED_LINK = "leads through another user's symbolic link in a folder that others may write; it was not followed."
STICKY_LINK = "leads through another user's symbolic link in a sticky folder; it was not followed."
FOLDER_LINK = ("leads through a symbolic link below another user's folder in a folder that others may write; it was "
               "not followed.")
HARD_LINK = ("is a hard link, in a folder that others may write, to a file that not everyone may read; it was not "
             "read.")
MISLEADING = "is a link that leads elsewhere than its text says; it was not followed."
SHARED_LINK = ("leads through a symbolic link in a folder that other users may write, where any of them may have "
               "renamed it; it was not followed.")

KERNEL_PROTECTIONS = ("protected_symlinks", "protected_regular", "protected_fifos")


def set_protection(name: str, value: str) -> str | None:
    """Sets /proc/sys/fs/NAME, returning what it was; None where it cannot be set."""
    try:
        with open(f"/proc/sys/fs/{name}") as f:
            before = f.read().strip()
        with open(f"/proc/sys/fs/{name}", "w") as f:
            f.write(value)
        return before
    except OSError:
        return None


class HeldThread(harness.HeldRun):
    """A run held at a system call that any of its threads makes: a worker of --each as well.
    strace counts each thread's calls apart; with `worker_only`, a hold of the main thread (a
    sanitizer's own calls at the start) is waited out."""

    worker_only = False

    def wait_until_held(self) -> None:
        deadline = time.monotonic() + 30
        program = os.path.realpath(harness.COMMAND[-1])
        previous: dict[str, str] = {}
        while time.monotonic() < deadline:
            if not self.pid:
                self.pid = self.traced_program(program) or 0
            for task in os.listdir(f"/proc/{self.pid}/task") if self.pid else []:
                try:
                    with open(f"/proc/{self.pid}/task/{task}/syscall") as f:
                        now = f.read()
                    with open(f"/proc/{self.pid}/task/{task}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except (FileNotFoundError, ProcessLookupError):
                    continue
                held = state == "t" and now.split(" ")[0] == str(self.number) and previous.get(task) == now
                if held and not (self.worker_only and task == str(self.pid)):
                    return
                previous[task] = now
            if self.strace.poll() is not None:
                self.case.fail(f"the run ended before it was held at {self.call}: {self.finish()!r}")
            time.sleep(0.05)
        self.case.fail(f"the run was never held at {self.call}")


class SharedFolderCase(SafetyTestCase):
    """Root's private files (vault/, 0600 files in a folder alice may pass through) and root's
    private recording (in/take1.raw) must never reach a file alice can read."""

    def setUp(self):
        super().setUp()
        self.require_root("to play two users")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        for name in KERNEL_PROTECTIONS:
            before = set_protection(name, "0")
            if before is None:
                self.skipTest(f"fs.{name} cannot be set here")
            self.addCleanup(set_protection, name, before)
        self.private = random_bytes(3 * 4096 + 2, 31)  # root's recording, read through alice's links
        self.take = random_bytes(2 * 4096, 32)  # root's own recording, to be converted
        os.mkdir(self.path("in"), 0o755)
        self.put("in/take1.raw", self.take, 0o600)
        self.machine_tmp: list[str] = []  # what a case makes in the machine's /tmp, removed after it
        self.reset()
        self.addCleanup(self.reset)

    def vault(self) -> dict:
        status = {}
        for name in sorted(os.listdir(self.path("vault"))):
            info = os.lstat(self.path("vault/" + name))
            status[name] = (info.st_ino, info.st_uid, stat.S_IMODE(info.st_mode), self.get("vault/" + name))
        return status

    def as_alice(self, script: str) -> None:
        subprocess.run(self.as_user(OTHER_USER, (OTHER_GROUP,)) + ("python3", "-c", script), cwd=self.dir, check=True,
                       timeout=60)

    def shared_folder(self, kind: str) -> str:
        """Makes the folder that alice may write, of `kind`; returns it, as a path from the test folder."""
        modes = {"group": 0o2775, "sticky group": 0o3775, "sticky world": 0o1777, "his folder": 0o2775}
        if kind == "machine's /tmp":
            return "/tmp"
        os.mkdir(self.path("shared"))
        os.chown(self.path("shared"), 0, 0 if kind == "sticky world" else OTHER_GROUP)
        os.chmod(self.path("shared"), modes[kind])
        if kind != "his folder":
            return "shared"
        self.as_alice("import os; os.mkdir('shared/his', 0o755)")
        return "shared/his"

    def assertNothingReachesAlice(self) -> None:
        """As alice, reads every file she can in the test folder and what the case made in /tmp."""
        markers = [self.private[:64], expected_wave(self.private)[44:108], self.take[:64],
                   expected_wave(self.take)[44:108]]
        script = f"""
import os
markers = {markers!r}
for top in {[self.dir] + self.machine_tmp!r}:
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(m in data for m in markers):
                print(path)
"""
        found = subprocess.run(self.as_user(OTHER_USER, (OTHER_GROUP,)) + ("python3", "-c", script), cwd="/",
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(found.stdout, "", "alice can read root's samples there")
        self.assertEqual(self.vault(), self.vault_before, "a root-only file changed")

    def name_in(self, folder: str, name: str) -> str:
        """A name in `folder` for alice to use; in the machine's /tmp, one that no other run takes."""
        if folder != "/tmp":
            return f"{folder}/{name}"
        path = tempfile.mktemp(prefix=f"sm2wav-trust-{name}-", dir="/tmp")
        self.machine_tmp.append(path)
        return path

    def reset(self) -> None:
        """Takes away what the case before laid out, and lays root's private files out afresh."""
        for folder in ("shared", "vault", "mine"):
            if os.path.isdir(self.path(folder)):
                shutil.rmtree(self.path(folder))
        os.mkdir(self.path("vault"), 0o755)
        self.put("vault/secret.raw", self.private, 0o600)
        self.put("vault/precious.wav", b"", 0o600)  # empty: a run would replace it if it ever got there
        self.put("vault/take1.wav", b"", 0o600)
        self.vault_before = self.vault()
        for path in self.machine_tmp:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        self.machine_tmp.clear()


class SharedFolders(SharedFolderCase):
    def test_what_another_user_leaves(self):
        kinds = ["group", "sticky group", "sticky world", "his folder", "machine's /tmp"]
        link_message = {"group": UNTRUSTED_LINK, "sticky group": STICKY_LINK, "sticky world": STICKY_LINK,
                        "his folder": FOLDER_LINK, "machine's /tmp": STICKY_LINK}
        secret = self.path("vault/secret.raw")
        # what alice leaves: (name, a function of the shared folder that lays it out and returns
        # the arguments of root's run and the path that the message names, the message's end)
        def link_as_input(folder):
            name = self.name_in(folder, "evil.raw")
            self.as_alice(f"import os; os.symlink({secret!r}, {name!r})")
            return [name], name, link_message[kind]

        def hard_link_as_input(folder):
            name = self.name_in(folder, "evil.raw")
            self.as_alice(f"import os; os.link({secret!r}, {name!r})")
            return [name], name, HARD_LINK

        def link_in_his_folder_as_input(folder):
            his = self.name_in(folder, "hisdir")
            self.as_alice(f"import os; os.mkdir({his!r}); os.symlink({secret!r}, {his!r} + '/evil.raw')")
            return [his + "/evil.raw"], his + "/evil.raw", FOLDER_LINK

        def his_output_folder(folder, each: bool):
            # Where she may rename root's output folder away, she does; in a sticky folder she can
            # only make hers before root makes one.
            out = self.name_in(folder, "out")
            if kind in ("group", "his folder"):
                os.mkdir(self.path(out), 0o755)
            self.as_alice(f"""
import os
if os.path.isdir({out!r}):
    os.rename({out!r}, {out!r} + '.old')
os.mkdir({out!r})
os.symlink({self.path("vault/take1.wav")!r}, {out!r} + '/take1.wav')
""")
            arguments = ["--each", "--output-dir", out, "in/take1.raw"] if each else ["in/take1.raw", out + "/take1.wav"]
            return arguments, out + "/take1.wav", FOLDER_LINK

        def his_link_as_output_folder(folder):
            out = self.name_in(folder, "out")
            self.as_alice(f"import os; os.symlink({self.path('vault')!r}, {out!r})")
            return ["--each", "--output-dir", out, "in/take1.raw"], out, \
                FOLDER_LINK if kind == "his folder" else UNTRUSTED_LINK

        leaves = [
            ("a link to a root-only file as INPUT", link_as_input),
            ("a hard link to a root-only file as INPUT", hard_link_as_input),
            ("his link inside a folder of his own as INPUT", link_in_his_folder_as_input),
            ("his folder in place of root's output folder, one file", lambda folder: his_output_folder(folder, False)),
            ("his folder in place of root's output folder, --each --output-dir",
             lambda folder: his_output_folder(folder, True)),
            ("his link to a root-only folder as --output-dir", his_link_as_output_folder),
        ]
        for kind in kinds:
            for what, lay_out in leaves:
                with self.subTest(kind=kind, leaves=what):
                    self.reset()
                    hard = "hard link" in what
                    if hard:
                        before = set_protection("protected_hardlinks", "0")
                        if before is None:
                            self.skipTest("fs.protected_hardlinks cannot be set here")
                    try:
                        folder = self.shared_folder(kind)
                        arguments, named, message = lay_out(folder)
                    finally:
                        if hard:
                            set_protection("protected_hardlinks", before)
                    run = self.run_tool(*arguments)
                    line_end = "\n" if "--each" in arguments else ""  # a batch ends each message's line
                    self.assertRun(run, 1, stderr=f"Error: {named} {message}{line_end}".encode())
                    self.assertNothingReachesAlice()


class RefusalsWordForWord(SharedFolderCase):
    """The exact refusal, status and streams, of each place alice's link may stand on root's
    way, and of a walk that leaves a folder of root's by ".." into hers."""

    def run_in(self, folder: str, *arguments: str) -> harness.Run:
        done = subprocess.run(harness.COMMAND + list(arguments), cwd=self.path(folder), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        return harness.Run(done.returncode, done.stdout, done.stderr)

    def test_her_link_on_the_way_to_the_output(self):
        sticky_output = "is another user's symbolic link in a sticky folder; it was not followed."
        cases = [  # (the shared folder, where alice puts her link to vault/ (or to its take1.wav), OUTPUT, message)
            ("sticky world", "take1.wav", "take1.wav", sticky_output),
            ("sticky world", "lnk", "lnk/take1.wav", UNTRUSTED_LINK),
            ("sticky group", "take1.wav", "take1.wav", UNTRUSTED_LINK),
            ("sticky group", "lnk", "lnk/take1.wav", UNTRUSTED_LINK),
            ("group", "take1.wav", "take1.wav", UNTRUSTED_LINK),
            # her own folder in the shared one, holding her link
            ("sticky world", "his/take1.wav", "his/take1.wav", FOLDER_LINK),
            ("sticky world", "his/lnk", "his/lnk/take1.wav", FOLDER_LINK),
            ("group", "his/take1.wav", "his/take1.wav", FOLDER_LINK),
            ("group", "his/lnk", "his/lnk/take1.wav", FOLDER_LINK),
        ]
        for kind, link, output, message in cases:
            with self.subTest(kind=kind, output=output):
                self.reset()
                folder = self.shared_folder(kind)
                leads_to = self.path("vault/take1.wav" if link.endswith(".wav") else "vault")
                self.as_alice(f"import os\nif {link!r}.startswith('his/'): os.mkdir({folder!r} + '/his')\n"
                              f"os.symlink({leads_to!r}, {folder!r} + '/' + {link!r})")
                run = self.run_tool("in/take1.raw", f"{folder}/{output}")
                self.assertRun(run, 1, stderr=f"Error: {folder}/{output} {message}".encode())
                self.assertNothingReachesAlice()

    def test_dot_dot_into_her_folder(self):
        # Root stands in a folder of its own inside alice's folder, where she keeps her link
        # lnk to root's private folder mine/. Leaving by ".." reaches her folder from below,
        # where nobody trusted put it: nothing there is trusted, her link is not followed, and
        # a hard link of hers there to a file that not everyone may read is not read. Standing
        # in her folder itself, root trusts it, and her link there leads where root asked.
        before = set_protection("protected_hardlinks", "0")
        if before is None:
            self.skipTest("fs.protected_hardlinks cannot be set here")
        self.addCleanup(set_protection, "protected_hardlinks", before)
        os.mkdir(self.path("hers"), 0o755)
        os.chown(self.path("hers"), OTHER_USER, OTHER_USER)
        os.mkdir(self.path("hers/roots"), 0o755)
        take = self.path("in/take1.raw")
        recording = random_bytes(4096, 38)  # hers, which anyone may read
        for name, data in (("hers/a.raw", recording),):
            self.put(name, data, 0o644)
            os.chown(self.path(name), OTHER_USER, OTHER_USER)
        self.as_alice(f"import os; os.symlink({self.path('mine')!r}, 'hers/lnk'); "
                      f"os.link('vault/secret.raw', 'hers/b.raw')")
        cases = [  # (where root stands, its arguments, status, standard output, standard error, mine/ after)
            ("hers/roots", [take, "../lnk/out.wav"], 1, b"",
             f"Error: ../lnk/out.wav {FOLDER_LINK}".encode(), []),
            ("hers/roots", ["--each", "--output-dir", "../lnk", take], 1, b"",
             f"Error: ../lnk {FOLDER_LINK}\n".encode(), []),
            ("hers/roots", ["--each", ".."], 1, b"../a.raw: " + size_report(len(recording)) + b"\n",
             f"Error: ../b.raw {HARD_LINK}\n../lnk was skipped: it is a symbolic link, and links inside a folder are "
             f"not followed.\n".encode(), []),
            ("hers", [take, "lnk/out.wav"], 0, size_report(len(self.take)), b"", ["out.wav"]),
        ]
        for stands, arguments, status, stdout, stderr, written in cases:
            with self.subTest(stands=stands, arguments=arguments[:-1]):
                shutil.rmtree(self.path("mine"), ignore_errors=True)
                os.mkdir(self.path("mine"), 0o700)
                for name in ("hers/a.wav", "hers/b.wav"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                run = self.run_in(stands, *arguments)
                self.assertRun(run, status, stdout, stderr)
                self.assertEqual(self.listing("mine"), written)
                self.assertFalse(os.path.exists(self.path("hers/b.wav")),
                                 "root's private file was read through her hard link")
                self.assertNothingReachesAlice()


class HeldWalks(SharedFolderCase):
    """Alice swaps what the walk stands on at the moment it relies on it, held there by strace."""

    def group_folder(self) -> None:
        os.mkdir(self.path("shared"))
        os.chown(self.path("shared"), 0, OTHER_GROUP)
        os.chmod(self.path("shared"), 0o2775)

    def test_link_swapped_between_its_owner_and_its_text(self):
        # Root's own link shared/take1.wav leads to root's folder mine/; alice swaps it for her
        # link to a root-only file while the run is held at the reading of the link's text. In a
        # folder that alice may write and that is not sticky, no link toward OUTPUT is followed
        # whoever owns it: she could as well have renamed root's own link there.
        for each in (False, True):
            with self.subTest(each=each):
                self.reset()
                self.group_folder()
                os.mkdir(self.path("mine"), 0o700)
                self.put("mine/take1.wav", b"")  # root's earlier, empty output
                os.symlink("../mine/take1.wav", self.path("shared/take1.wav"))
                arguments = ["--each", "--output-dir", "shared", "in/take1.raw"] if each else \
                    ["in/take1.raw", "shared/take1.wav"]
                held = HeldThread(self, arguments, "readlinkat", 1, (), "enter", 0o022)
                self.addCleanup(held.finish)
                held.wait_until_held()
                self.as_alice("import os; os.symlink('../vault/precious.wav', 'shared/new'); "
                              "os.rename('shared/new', 'shared/take1.wav')")
                run = held.finish()
                self.assertNothingReachesAlice()
                # The Linux build reads the owner and the text through one handle on root's link;
                # the portable build looks at the link again after its text and then sees hers.
                # Both refuse it; which refusal says so follows from what each saw.
                refusals = [SHARED_LINK] if os.environ.get("SM2WAV_LINUX_CALLS_BUILT") != "OFF" else \
                    [SHARED_LINK, UNTRUSTED_LINK]
                self.assertEqual((run.status, run.stdout), (1, b""), run)
                self.assertIn(run.stderr, [f"Error: shared/take1.wav {refusal}".encode() + (b"\n" if each else b"")
                                           for refusal in refusals])
                self.assertHolds("mine/take1.wav", b"")

    def test_folder_swapped_for_a_link_at_its_open(self):
        # Root's output folder shared/out is swapped for alice's link to vault/ while the run is
        # held at the step that opens it: the step must not follow what it opens.
        self.group_folder()
        os.mkdir(self.path("shared/out"), 0o755)
        arguments = ["in/take1.raw", "shared/out/take1.wav"]
        calls = self.trace(arguments)
        os.remove(self.path("shared/out/take1.wav"))
        opening = self.occurrence(calls, "openat", lambda a: '"out"' in a)
        held = self.held_at(arguments, "openat", opening)
        self.as_alice("import os; os.rename('shared/out', 'shared/out.old'); os.symlink('../vault', 'shared/out')")
        run = held.finish()
        self.assertRun(run, 1, stderr=f"Error: shared/out/take1.wav {UNTRUSTED_LINK}".encode())
        self.assertNothingReachesAlice()


    def test_output_folder_swapped_after_the_start(self):
        # --output-dir is walked once, when the run starts: alice's folder put in its place while
        # a worker reads its input must not receive the output, which goes to the folder held.
        self.group_folder()
        os.mkdir(self.path("shared/out"), 0o755)
        arguments = ["--each", "--output-dir", "shared/out", "in/take1.raw"]
        # The input's first bytes are the first that the worker reads (strace counts each thread's
        # calls apart).
        held = HeldThread(self, arguments, "pread64", 1, (), "enter", 0o022)
        held.worker_only = True
        self.addCleanup(held.finish)
        held.wait_until_held()
        self.as_alice("import os; os.rename('shared/out', 'shared/out.old'); os.mkdir('shared/out'); "
                      "os.symlink('../../vault/take1.wav', 'shared/out/take1.wav')")
        run = held.finish()
        self.assertRun(run, 0, b"in/take1.raw: " + size_report(len(self.take)) + b"\n")
        self.assertHolds("shared/out.old/take1.wav", expected_wave(self.take))
        self.assertNothingReachesAlice()


    def test_tree_folder_swapped_for_roots_own_link_after_the_walk(self):
        # Root converts the group folder shared/ as a tree; once it was walked, alice renames
        # root's own link to vault/ onto the name of root's subfolder. A rename keeps the
        # link's owner, so no rule on owners can see it: the tree's files are reached again
        # through the folders the walk read, and the link put in one's place is not followed.
        self.group_folder()
        shared = random_bytes(4096, 35)  # what alice may read anyway
        self.put("shared/a.raw", shared)
        os.mkdir(self.path("shared/sub"), 0o755)
        self.put("shared/sub/secret.raw", shared)
        os.symlink("../vault", self.path("shared/current"))  # root's own link, passed over by the walk
        arguments = ["--each", "--jobs", "1", "shared"]
        held = HeldThread(self, arguments, "pread64", 1, (), "enter", 0o022)
        held.worker_only = True
        self.addCleanup(held.finish)
        held.wait_until_held()
        self.as_alice("import os; os.rename('shared/sub', 'shared/sub.old'); os.rename('shared/current', 'shared/sub')")
        run = held.finish()
        self.assertRun(run, 1, b"shared/a.raw: " + size_report(len(shared)) + b"\n",
                       b"shared/current was skipped: it is a symbolic link, and links inside a folder are not "
                       b"followed.\nError: shared/sub/secret.raw was not read: a folder on its way is no longer the "
                       b"one that was walked.\n")
        self.assertFalse(os.path.lexists(self.path("vault/secret.wav")))
        self.assertNothingReachesAlice()


class UserPrivateGroups(SharedFolderCase):
    """Others may write a folder when other users can: a group-writable folder whose group has
    no member but its owner (a user-private group, with umask 002 for every user) is its
    owner's own, and her links there keep working, while in a folder that other users may
    write no link toward OUTPUT is followed, whoever owns it. The accounts are bound over
    /etc/passwd and /etc/group in this test's own mount namespace."""

    def setUp(self):
        super().setUp()
        with open("/proc/self/mounts") as f:
            if "sm2wav-private-dev" not in f.read():
                self.skipTest("no private mount namespace (tests/tools/private_dev) to bind the accounts in")
        self.original_accounts: dict[str, str] = {}

    def accounts(self, alice_group_members: str) -> None:
        """Binds /etc/passwd and /etc/group with alice (her own group) and bob added."""
        for name, extra in (("passwd", f"alice:x:{OTHER_USER}:{OTHER_USER}::/nonexistent:/bin/sh\n"
                                       f"bob:x:{OTHER_USER + 1}:{OTHER_USER + 1}::/nonexistent:/bin/sh\n"),
                            ("group", f"alice:x:{OTHER_USER}:{alice_group_members}\nbob:x:{OTHER_USER + 1}:\n")):
            with open(f"/etc/{name}") as f:
                text = self.original_accounts.setdefault(name, f.read())
            copy = self.path(f"etc-{name}-{len(self._cleanups)}")
            with open(copy, "w") as f:
                f.write(text + extra)
            os.chmod(copy, 0o644)
            subprocess.run(["mount", "--bind", copy, f"/etc/{name}"], check=True)
            self.addCleanup(subprocess.run, ["umount", f"/etc/{name}"], check=True)

    def as_alice_run(self, *arguments: str):
        return self.run_tool(*arguments, prefix=self.as_user(OTHER_USER), preexec_fn=lambda: os.umask(0o002))

    def test_her_links_in_her_own_group_writable_home(self):
        recording = random_bytes(4096, 36)
        for members, works in (("", True), ("alice", True), ("alice,bob", False)):
            with self.subTest(members=members):
                self.accounts(members)
                shutil.rmtree(self.path("home"), ignore_errors=True)
                os.mkdir(self.path("home"))
                os.chown(self.path("home"), OTHER_USER, OTHER_USER)
                os.chmod(self.path("home"), 0o775)
                self.as_alice(f"""
import os
os.umask(0o002)
with open('home/take.raw', 'wb') as f:
    f.write({recording!r})
os.mkdir('home/real')
open('home/real/out.wav', 'wb').close()  # her earlier, empty output
os.symlink('real', 'home/link')
os.symlink('real/out.wav', 'home/out.wav')
""")
                cases = [(["home/take.raw", "home/out.wav"], "home/out.wav", "home/real/out.wav"),
                         (["home/take.raw", "home/link/on.wav"], "home/link/on.wav", "home/real/on.wav"),
                         (["--each", "--output-dir", "home/link", "home/take.raw"], "home/link",
                          "home/real/take.wav")]
                for arguments, shown, written in cases:
                    run = self.as_alice_run(*arguments)
                    if works:
                        self.assertEqual(run.status, 0, run)
                        self.assertHolds(written, expected_wave(recording))
                    else:
                        end = b"\n" if arguments[0] == "--each" else b""
                        self.assertRun(run, 1, b"", f"Error: {shown} {SHARED_LINK}".encode() + end)
                        self.assertEqual(self.get(written) if os.path.exists(self.path(written)) else b"", b"")
                # Her backup hard link of a private recording is no stranger's doing there.
                self.as_alice("import os; os.chmod('home/take.raw', 0o600); os.link('home/take.raw', 'home/b.raw')")
                run = self.as_alice_run("home/b.raw", "home/b.wav")
                self.assertEqual(run.status, 0 if works else 1, run)

    def test_roots_own_link_in_a_group_folder(self):
        # The member renames root's own link onto the name of root's output or output folder:
        # root's link there is never followed toward OUTPUT.
        os.mkdir(self.path("shared"))
        os.chown(self.path("shared"), 0, OTHER_GROUP)
        os.chmod(self.path("shared"), 0o2775)
        os.mkdir(self.path("mine"), 0o700)
        os.symlink("../mine", self.path("shared/current"))
        os.symlink("../mine/take1.wav", self.path("shared/take1.wav"))
        for arguments, shown, end in ((["in/take1.raw", "shared/take1.wav"], "shared/take1.wav", b""),
                                      (["in/take1.raw", "shared/current/take1.wav"], "shared/current/take1.wav", b""),
                                      (["--each", "--output-dir", "shared/current", "in/take1.raw"], "shared/current",
                                       b"\n")):
            with self.subTest(arguments=arguments):
                self.assertRun(self.run_tool(*arguments), 1, b"", f"Error: {shown} {SHARED_LINK}".encode() + end)
                self.assertEqual(self.listing("mine"), [])


class DescriptorLinks(SafetyTestCase):
    def test_folder_with_a_file_system_mounted_over_it(self):
        # /proc/self/fd/5 holds the folder `under`; a tmpfs is mounted over `under` after it was
        # opened, so the link's text names the tmpfs while the kernel leads to the folder below.
        self.require_root("to mount a file system")
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        # A container may forbid new mount namespaces or private propagation, even to root.
        tried = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if tried.returncode != 0:
            reason = (tried.stderr.decode(errors="replace").strip().splitlines() or ["no message"])[-1]
            self.skipTest(f"no private mount namespace here (unshare --mount --propagation private): {reason}")
        data = random_bytes(4096, 33)
        self.put("in.raw", data)
        os.mkdir(self.path("under"))
        script = ('exec 5<under && mount -t tmpfs sm2wav-over under || exit 99\n'
                  '"$0" in.raw /proc/self/fd/5/out.wav 2>err.txt >report.txt; echo $? > status.txt\n'
                  'ls -A under > over.txt; umount under')
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script] + harness.COMMAND,
                              cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if done.returncode == 99:
            self.skipTest(f"no tmpfs could be mounted here: {done.stderr!r}")
        self.assertEqual((self.get("status.txt"), self.get("err.txt")),
                         (b"1\n", f"Error: /proc/self/fd/5/out.wav {MISLEADING}".encode()))
        self.assertEqual((self.get("over.txt"), os.listdir(self.path("under"))), (b"", []))


def main() -> None:
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    command = sys.argv[split + 1:]
    command[-1] = os.path.abspath(command[-1])
    harness.COMMAND[:] = command
    if command[-1].lower().endswith(".exe"):
        reason = "POSIX owners, links and mounts; the Windows build runs under Wine"
    elif len(command) > 1:
        reason = f"owners and system calls would reach the emulator ({os.path.basename(command[0])})"
    elif not sys.platform.startswith("linux"):
        reason = "written for Linux (setpriv, /proc, tmpfs)"
    else:
        reason = ""
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


if __name__ == "__main__":
    main()
