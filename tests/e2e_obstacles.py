#!/usr/bin/env python3
"""End-to-end tests of whatever stands in a run's way, and of names and
circumstances meant to mislead or to break it."""
import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

from common import (
    BANNER, EXE, FAULTS, NEWLIST, ROOTRUN, RUNNER, SANITIZED, SUCCESS, TEMP, WINDOWS, as_unprivileged,
    Base, closing, console, creating, crlf, environment, error, exe_for_others, posix_only, updating, main
)


class Obstacles(unittest.TestCase):
    """Whatever stands in the way: a clear message naming the file, status 1,
    nothing lost, and the next run finishes once the way is clear."""

    MASTER = crlf([b"#m", b"b"])
    PREVIOUS = crlf([b"a", b"c"])

    def base(self):
        base = Base(self, master=self.MASTER)
        base.account(b"JEAN", self.PREVIOUS)
        return base

    def test_in_the_way(self):
        cases = [  # what is made a directory, the message
            (b"tvign.tl0", error("read", b"tvign.tl0", ("notfile", "EACCES"))),
            (b"JEAN/" + TEMP, error("remove", b"JEAN\\" + TEMP, ("notfile", "EACCES")) + closing(b"JEAN")),
            (b"JEAN/tvign.bak", error("remove", b"JEAN\\tvign.bak", ("EISDIR", "EACCES"))
             + closing(b"JEAN")),
        ]
        for what, message in cases:
            with self.subTest(what=what):
                base = self.base()
                if what == b"tvign.tl0":
                    os.unlink(base.p(what))
                os.mkdir(base.p(what))
                rc, out, err = base.run()
                self.assertEqual((rc, err), (1, console(message)))
                self.assertNotIn(console(SUCCESS), out)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.PREVIOUS)
                os.rmdir(base.p(what))
                if what == b"tvign.tl0":
                    base.put(what, self.MASTER)
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b", b"c"]))
                self.assertEqual(base.get(b"JEAN/tvign.bak"), self.PREVIOUS)

    @posix_only
    def test_what_the_user_may_not_read_or_write(self):
        cases = [  # (path, mode), the account has a list, the message
            ((b"tvign.tl0", 0o000), True, error("read", b"tvign.tl0", "EACCES")),
            ((b"JEAN", 0o555), True, error("create", b"JEAN\\tvign.tlx", "EACCES")),
            ((b"JEAN", 0o555), False, error("create", b"JEAN\\tvign.tlx", "EACCES")),
            ((b"JEAN/tvign.tlx", 0o000), True, error("read", b"JEAN\\tvign.tlx", "EACCES")),
            # a directory that may not be searched cannot tell whether it
            # has a list: one taken for missing would be replaced
            ((b"JEAN", 0o000), True, error("read", b"JEAN\\tvign.tlx", "EACCES")),
            ((b"JEAN", 0o000), False, error("read", b"JEAN\\tvign.tlx", "EACCES")),
        ]
        exe = exe_for_others(self)
        for (path, mode), has_list, message in cases:
            with self.subTest(path=path, has_list=has_list):
                base = self.base()
                if not has_list:
                    os.unlink(base.p(b"JEAN/tvign.tlx"))
                os.chmod(base.path, 0o755)
                os.chmod(base.p(path), mode)
                self.addCleanup(os.chmod, base.p(path), 0o755)
                rc, out, err = base.run([exe], preexec_fn=as_unprivileged)
                self.assertEqual((rc, err), (1, message))
                os.chmod(base.p(path), 0o755)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"] if has_list else [])
                if has_list:
                    self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.PREVIOUS)

    @posix_only
    def test_a_base_directory_that_cannot_be_listed(self):
        # Every account or none: a listing that fails, at once or after
        # giving every entry, is an error, and no account is touched.
        strace = ["strace", "-f", "-qq", "-e", "trace=getdents64"]
        env = {"ASAN_OPTIONS": "detect_leaks=0"}  # no leak check under ptrace
        for how in ("unreadable", "entries", "end"):  # what fails: the open, or which read
            with self.subTest(how=how):
                base = self.base()
                base.put(b"JEAN/tvign.bak", b"older")
                base.account(b"PAUL", self.PREVIOUS, b"older")  # no other directory is read
                command, user = [EXE], None
                if how == "unreadable":
                    os.chmod(base.path, 0o311)
                    self.addCleanup(os.chmod, base.path, 0o755)
                    command, user = [exe_for_others(self)], as_unprivileged
                elif shutil.which("strace"):
                    log = base.path + b".strace"
                    self.addCleanup(os.unlink, log)
                    self.assertEqual(base.run(strace + ["-y", "-o", log, EXE], env=env)[0], 0)
                    with open(log, "rb") as f:
                        reads = re.findall(rb"getdents64\(\d+<([^>]*)>.* = (-?\d+)", f.read())
                    # the listing: the base directory's last reads, which find its end
                    ours = [i for i, (path, _) in enumerate(reads) if path == base.path]
                    n = ours[-1] if how == "end" else max(i for i in ours if int(reads[i][1]) > 0)
                    command = strace + ["-o", "/dev/null", "-e",
                                        "inject=getdents64:error=EIO:when=%d" % (n + 1), EXE]
                else:
                    self.skipTest("SKIPPED: needs strace (apt-get install strace)")
                before = base.snapshot()
                got = base.run(command, preexec_fn=user, env=env)
                self.assertEqual(got, (1, BANNER, error("read", b".", "EACCES" if user else "EIO")))
                os.chmod(base.path, 0o755)
                self.assertEqual(base.snapshot(), before)

    def test_the_version_2_marker_looked_for_in_a_listing_that_fails(self):
        # T2.exe is not there under its own spelling: the base directory is
        # read for another, and that read fails (the system's answer made so
        # by strace, or by the test build's stand-in for the lookup). Whether
        # it is there cannot be told: the run stops, and touches nothing.
        for how in ("strace", "stand-in"):
            with self.subTest(how=how):
                if how == "strace" and (WINDOWS or not shutil.which("strace")):
                    self.skipTest("SKIPPED: needs strace and the Linux program")
                if how == "stand-in" and not FAULTS:
                    self.skipTest("SKIPPED: needs a test build (LEXIMAJ_FAULTS=ON)")
                base = self.base()
                base.put(b"JEAN/tvign.bak", b"older")
                before = base.snapshot()
                if how == "strace":
                    got = base.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getdents64",
                                    "-e", "inject=getdents64:error=EIO:when=1", EXE],
                                   env={"ASAN_OPTIONS": "detect_leaks=0"})
                else:  # the marker's is the second lookup
                    got = base.run(env={"LEXIMAJ_FAULT": "exe.find#1:fail"})
                self.assertEqual(got, (1, console(BANNER), console(error("read", b".", "EIO"))))
                self.assertEqual(base.snapshot(), before)


class Hostile(unittest.TestCase):
    """Names and circumstances meant to mislead or to break the program."""

    MASTER = [b"#m", b"b"]
    PREVIOUS = [b"a", b"c"]
    NEW = crlf([b"#m", b"a", b"b", b"c"])

    def base(self, has_list=True):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS) if has_list else None)
        return base

    def test_names_are_shown_as_they_cannot_steer_the_console(self):
        cases = [  # the name on disk, as a file or a pipe shows it
            (b"Alice\x1b[2K\rOK", b"Alice?[2K?OK"),
            (b"\x1b]0;titre\x07", b"?]0;titre?"),
            (b"x\nErreur : Impossible de lire le fichier tvign.tl0\n",
             b"x?Erreur : Impossible de lire le fichier tvign.tl0?"),
            (b"del\x7f\x01", b"del??"),
            (b"\xff\xfe latin-1", b"\xff\xfe latin-1"),  # bytes, not controls
        ]
        if WINDOWS:  # names Wine can give a Windows program, in code page 437
            cases = [("a\u009bb".encode(), b"a?b"), ("c\u0085d".encode(), b"c?d"),
                     (b"del\x7f", b"del?"), ("\u00c9l\u00e8ve".encode(), b"\x90l\x8ave")]
        base = Base(self, master=b"a\r\n")
        for name, _ in cases:
            base.account(name)
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        for name, shown in cases:
            self.assertIn(console(creating(shown)), out)
            self.assertEqual(base.files(name), [b"tvign.tlx"])  # under its real name

    def test_one_directory_under_two_names(self):
        base = self.base()
        base.put(b"JEAN/tvign.bak", b"older")
        os.symlink(b"JEAN", base.p(b"LIEN"))
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(re.findall(rb"Mise \x85 jour", out)), 1, out)
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.NEW)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))

    @posix_only
    @unittest.skipIf(SANITIZED, "AddressSanitizer reserves more address space than the limit")
    def test_a_line_longer_than_the_memory_to_be_had(self):
        line = b"y" * (60 << 20) + b"\r\n"
        cases = [(b"JEAN/tvign.tlx", b"JEAN\\tvign.tlx"), (b"tvign.tl0", b"tvign.tl0")]

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (150000 << 10,) * 2)
        for where, shown in cases:
            with self.subTest(where=where):
                base = self.base()
                base.put(where, b"a\r\n" + line + b"z\r\n")
                before = base.get(b"JEAN/tvign.tlx")
                rc, out, err = base.run(preexec_fn=limit)
                self.assertEqual((rc, out, err),
                                 (1, BANNER + updating(b"JEAN"), error("read", shown, "ENOMEM")
                                  + (closing(b"JEAN") if where != b"tvign.tl0" else b"")))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), before)

    @posix_only
    @unittest.skipUnless(os.geteuid() == 0, "mounting a read-only volume needs root")
    def test_a_read_only_volume(self):
        # Every account that needs a write fails; one up to date (PAUL)
        # writes nothing, and succeeds. A root run names them all at its end.
        for has_list in (True, False):
            with self.subTest(has_list=has_list):
                base = self.base(has_list)
                base.account(b"PAUL", crlf(self.MASTER))
                base.account(b"ZOE")
                before = base.snapshot()
                volume = tempfile.mkdtemp(prefix="lexi-maj-ro-")
                self.addCleanup(shutil.rmtree, volume, True)
                if subprocess.run(["mount", "--bind", base.path, volume],
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    self.skipTest("SKIPPED: cannot mount here")
                self.addCleanup(subprocess.run, ["umount", "-l", volume])
                subprocess.run(["mount", "-o", "remount,bind,ro", volume], check=True)
                rc, out, err = self.run_in(volume)
                said = {b"JEAN": updating(b"JEAN") if has_list else creating(b"JEAN"),
                        b"PAUL": updating(b"PAUL"), b"ZOE": creating(b"ZOE")}
                order = sorted((n for n in said if said[n] in out), key=lambda n: out.index(said[n]))
                failed = [n for n in order if n != b"PAUL"]
                if not ROOTRUN:  # stopped at the first
                    order = order[:order.index(failed[0]) + 1]
                    failed = failed[:1]
                self.assertEqual((rc, out, err),
                                 (1, BANNER + b"".join(said[n] for n in order),
                                  b"".join(error("create", n + b"\\tvign.tlx", "EROFS") for n in failed)
                                  + closing(*failed)))
                self.assertEqual(set(order), set(said) if ROOTRUN else set(order))
                self.assertEqual(base.snapshot(), before)

    def run_in(self, path):
        r = subprocess.run(RUNNER + [EXE], cwd=path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120, env=environment(LC_ALL="C"))
        return r.returncode, r.stdout, r.stderr

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_the_directory_not_made_last(self):
        new, previous, master = self.NEW, crlf(self.PREVIOUS), crlf(self.MASTER)
        cases = [  # has a list, the fsync that fails, how, status, the list afterwards
            (True, 2, "EIO", 1, previous),  # the directory after the backup's link
            (True, 3, "EIO", 1, new),       # the directory after the rename
            (False, 2, "EIO", 1, master),
            (True, 2, "EINVAL", 0, new),    # the file system cannot sync a directory
            (True, 3, "EOPNOTSUPP", 0, new),
        ]
        for has_list, n, how, status, after in cases:
            with self.subTest(has_list=has_list, fsync=n, error=how):
                base = self.base(has_list)
                rc, out, err = base.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                         "-e", "inject=fsync:error=%s:when=%d" % (how, n), EXE],
                                        env={"ASAN_OPTIONS": "detect_leaks=0"})  # none under ptrace
                self.assertEqual((rc, err),
                                 (status, error("write", b"JEAN\\tvign.tlx", how) + closing(b"JEAN")
                                  if status else b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), after)
                self.assertNotIn(TEMP, base.files(b"JEAN"))

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_file_error_says_what_the_system_said(self):
        # The system's answer, injected into one call on one file: the
        # error names the file as ever, and the next line gives the system's
        # reason; the list stays as it was, and the next run merges it.
        cases = [  # the call, the file it is made on, the error, the message
            ("pread64", b"JEAN/tvign.tlx", "EIO", ("read", b"JEAN\\tvign.tlx")),  # read at offsets
            ("read", b"tvign.tl0", "EIO", ("read", b"tvign.tl0")),
            ("fchmod", b"JEAN/" + NEWLIST, "EIO", ("create", b"JEAN\\tvign.tlx")),
            ("write", b"JEAN/" + NEWLIST, "ENOSPC", ("write", b"JEAN\\tvign.tlx")),
            ("fsync", b"JEAN/" + NEWLIST, "EIO", ("write", b"JEAN\\tvign.tlx")),
        ]
        for call, path, how, (what, shown) in cases:
            with self.subTest(call=call, path=path):
                base = self.base()
                rc, out, err = base.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", base.p(path),
                                         "-e", "trace=" + call, "-e",
                                         "inject=%s:error=%s:when=1" % (call, how), EXE],
                                        env={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assertEqual((rc, out, err), (1, BANNER + updating(b"JEAN"), error(what, shown, how)
                                                  + (closing(b"JEAN") if shown != b"tvign.tl0" else b"")))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(self.PREVIOUS))
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.NEW)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


if __name__ == "__main__":
    main()
