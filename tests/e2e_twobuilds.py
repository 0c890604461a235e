#!/usr/bin/env python3
"""End-to-end tests of the Windows program under Wine and the Linux one at
work on the same base directory."""
import os
import shutil
import subprocess
import time
import unittest

from common import (
    BANNER, FAULTS, LINUX_EXE, NEWLIST, NOBODY, RUNNING, SUCCESS, TEMP, WINDOWS, as_unprivileged, Base,
    closing, console, count_operations, creating, crlf, entries, environment, exe_for_others, Held, merged,
    updating, main
)


@unittest.skipUnless(WINDOWS and LINUX_EXE and FAULTS,
                     "needs the Windows test build and the Linux program (--faults --linux-exe)")
@unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
class TwoBuilds(unittest.TestCase):
    """The Linux program and LEXI-MAJ.EXE under Wine at once in one base
    directory, as a Linux user whose mail client lives in Wine may start
    them: the second is refused, whichever it is, and touches nothing."""

    MASTER = [b"#m"] + entries(b"w", 2000, step=2)
    PREVIOUS = [b"#p"] + entries(b"w", 2000, step=3, start=1)

    def base(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS))
        return base

    def check_done(self, base):
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def files(self, base):
        return {name: base.get(b"JEAN/" + name) for name in base.files(b"JEAN")}

    def linux_first(self, base, other, user=None, placed=False):
        """The Linux program at work in base, its new list's flush slowed
        down (placed: the account directory's flush once the new list has
        the list's name), while the Windows program runs in other, which may
        reach the same account: what the Windows program gave. The Linux
        program, run as user where one is given, then ends the work."""
        exe = exe_for_others(self, LINUX_EXE) if user else LINUX_EXE
        # its flushes: the new list, the directory with the backup, the
        # directory with the new list
        when = 3 if placed else 1
        linux = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                  "-e", "inject=fsync:delay_enter=8000000:when=%d" % when, exe],
                                 cwd=base.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=environment(LC_ALL="C"),
                                 preexec_fn=user)
        self.addCleanup(lambda: linux.poll() is None and linux.kill())
        size = len(crlf(merged(self.MASTER, self.PREVIOUS)))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # till its new list is written whole, or placed
            names = base.files(b"JEAN")
            if placed and names == [b"tvign.bak", b"tvign.tlx"]:
                break
            if not placed and NEWLIST in names and os.path.getsize(base.p(b"JEAN", NEWLIST)) == size:
                break
            self.assertIsNone(linux.poll())
            time.sleep(0.01)
        before = self.files(base)
        got = other.run()
        after = self.files(base)
        out, err = linux.communicate(timeout=120)
        self.assertEqual(sorted(after), sorted(before), got)
        self.assertEqual(after, before, got)
        self.assertEqual((linux.returncode, out, err), (0, BANNER + updating(b"JEAN") + SUCCESS, b""))
        self.check_done(base)
        return got

    def windows_first(self, base, other, user=None, placed=False):
        """The Windows program held in base with its new list written,
        before the move (placed: at its last step, the new list moved), while
        the Linux program runs in other (as user where one is given): what
        the Linux program gave. The Windows program then ends the work."""
        n = count_operations(self, self.base) if placed else "tlx.move#1"
        held = Held(self, base, n)
        before = self.files(base)
        self.assertEqual(TEMP in before, not placed)
        exe = exe_for_others(self, LINUX_EXE) if user else LINUX_EXE
        got = other.run([exe], env={"LC_ALL": "C"}, preexec_fn=user)
        after = self.files(base)
        ended = held.release()  # before any check: a killed Wine program may leave its server stuck
        self.assertEqual(sorted(after), sorted(before), got)
        self.assertEqual(after, before, got)
        self.assertEqual(ended, (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.check_done(base)
        return got

    def linux_refused_while_held(self, base, point):
        """The Windows program held at point in base's account JEAN, which
        the Linux program reaches from another base directory: it is refused
        and touches nothing, and the first run then ends well."""
        other = Base(self, master=crlf(self.MASTER + [b"zzz"]))  # a word the Linux run would add
        os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
        held = Held(self, base, point)
        before = self.files(base)
        got = other.run([LINUX_EXE], env={"LC_ALL": "C"})
        after = self.files(base)
        ended = held.release()
        self.check_refused(got, windows=False, ends=closing(b"JEAN", goes_on=os.geteuid() == 0))
        self.assertEqual(after, before)
        self.assertEqual(ended, (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))

    def check_refused(self, got, windows, ends=b""):
        """A run refused for the other's: it may have begun on the account,
        whose lock tells, but it says nothing more (but ends, where it goes
        on past the account)."""
        show = console if windows else (lambda text: text)
        rc, out, err = got
        self.assertEqual((rc, err), (1, show(RUNNING + ends)))
        self.assertIn(out, (show(BANNER), show(BANNER + updating(b"JEAN"))))

    def test_the_linux_program_first(self):
        base = self.base()
        self.assertEqual(self.linux_first(base, base), (1, console(BANNER), console(RUNNING)))

    def test_the_windows_program_first(self):
        base = self.base()
        self.assertEqual(self.windows_first(base, base), (1, BANNER, RUNNING))

    @unittest.skipUnless(os.geteuid() == 0, "SKIPPED: a run as another user needs root")
    def test_a_linux_run_that_may_not_write_the_master(self):
        # The base directory is a user's, and the master only root may
        # write: the Linux program, run as that user, cannot lock it as it
        # locks a master it may write. The two still keep apart.
        for first in ("linux", "windows"):
            with self.subTest(first=first):
                base = self.base()
                for name in (b"", b"JEAN", b"JEAN/tvign.tlx"):
                    os.chown(base.p(name), NOBODY, NOBODY)
                os.chmod(base.p(b"tvign.tl0"), 0o444)
                if first == "linux":
                    self.check_refused(self.linux_first(base, base, as_unprivileged), windows=True)
                else:
                    self.check_refused(self.windows_first(base, base, as_unprivileged), windows=False)

    def test_an_account_reached_from_two_base_directories(self):
        # each base directory has its own master, which the other run
        # never locks: they meet at the account
        for first in ("linux", "windows"):
            with self.subTest(first=first):
                base = self.base()
                other = Base(self, master=crlf(self.MASTER))
                os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
                if first == "linux":
                    self.check_refused(self.linux_first(base, other), windows=True)
                else:
                    self.check_refused(self.windows_first(base, other), windows=False,
                                       ends=closing(b"JEAN", goes_on=os.geteuid() == 0))

    def test_a_run_whose_new_list_has_just_been_placed_is_met(self):
        # Held once its new list has the list's name, at the directory's
        # flush that follows: that list's lock is still held and tells a run
        # from another base directory, whose master would add a word.
        for first in ("linux", "windows"):
            with self.subTest(first=first):
                base = self.base()
                other = Base(self, master=crlf(self.MASTER + [b"zzz"]))
                os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
                if first == "linux":
                    self.check_refused(self.linux_first(base, other, placed=True), windows=True)
                else:
                    self.check_refused(self.windows_first(base, other, placed=True), windows=False,
                                       ends=closing(b"JEAN", goes_on=os.geteuid() == 0))

    def test_a_temporary_file_taken_for_a_leftover_before_its_lock(self):
        # An account with no list yet, reached from two base directories.
        # The Linux program is stopped between making its new list and
        # locking it; the Windows program removes that file, unlocked, as one
        # a run left torn, and is held while it writes its own copy. The Linux
        # program, let go, finds its file gone: it says the other is at work,
        # never moving the other's half-written file onto the list.
        master = crlf([b"#m"] + entries(b"w", 200000))

        def fresh():
            base = Base(self, master=master)
            os.mkdir(base.p(b"JEAN"))
            other = Base(self, master=master)
            os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
            return base, other
        n = count_operations(self, lambda: fresh()[1]) - 3  # its last write
        # which of the Linux program's fcntl() calls locks its temporary file
        base, other = fresh()
        trace = subprocess.run(["strace", "-qq", "-e", "trace=openat,fcntl", LINUX_EXE],
                               cwd=base.path, capture_output=True, env=environment(LC_ALL="C"))
        calls = [l for l in trace.stderr.decode().splitlines() if l.startswith(("openat(", "fcntl("))]
        made = next(l for l in calls if '"lexi-maj.new", O_RDWR|O_CREAT' in l).rsplit("= ", 1)[1]
        fcntls = [l for l in calls if l.startswith("fcntl(")]
        when = 1 + fcntls.index(next(l for l in fcntls if l.startswith("fcntl(%s, F_OFD_SETLK" % made)))
        base, other = fresh()
        linux = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                                  "-e", "inject=fcntl:delay_enter=15000000:when=%d" % when, LINUX_EXE],
                                 cwd=base.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=environment(LC_ALL="C"))
        self.addCleanup(lambda: linux.poll() is None and linux.kill())
        deadline = time.monotonic() + 60
        while NEWLIST not in base.files(b"JEAN") and time.monotonic() < deadline:
            self.assertIsNone(linux.poll())
            time.sleep(0.01)
        held = Held(self, other, n)
        out, err = linux.communicate(timeout=120)
        during = base.files(b"JEAN")
        ended = held.release()
        self.assertEqual((linux.returncode, err),
                         (1, RUNNING + closing(b"JEAN", goes_on=os.geteuid() == 0)))
        # no list while the copy is written: the file found unlocked under
        # the new list's name went unread, and the copy is written there
        self.assertEqual(during, [NEWLIST])
        self.assertEqual(ended, (0, console(BANNER + creating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), master)

    def test_the_windows_program_met_between_making_its_file_and_locking_it(self):
        # An account with no list yet, reached from two base directories.
        # The Windows program is stopped between making its temporary file
        # and locking it; the Linux program takes that file for a leftover
        # and makes the list. The Windows program, let go, finds its file
        # gone: it says the other is at work and moves nothing.
        master = crlf(self.MASTER)
        base = Base(self, master=master)
        os.mkdir(base.p(b"JEAN"))
        other = Base(self, master=master)
        os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
        held = Held(self, base, "new.lock#1")
        self.assertEqual(base.files(b"JEAN"), [NEWLIST])
        got = other.run([LINUX_EXE], env={"LC_ALL": "C"})
        ended = held.release()
        self.assertEqual(got, (0, BANNER + creating(b"JEAN") + SUCCESS, b""))
        self.assertEqual(ended, (1, console(BANNER + creating(b"JEAN")), console(RUNNING)))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), master)

    def test_a_leftover_another_run_is_reading_is_left_to_it(self):
        # The Windows program held while it reads a leftover's words, in an
        # account that a run from another base directory reaches: the
        # leftover's lock tells that run another is at work, and it leaves
        # the leftover, whose words the first run then brings to the list.
        left = crlf([b"#p", b"left"]) + b"cu"
        base = self.base()
        base.put(b"JEAN/" + TEMP, left)
        self.linux_refused_while_held(base, "tmp.read#1")
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS + [b"left"])))
        self.assertNotIn(TEMP, base.files(b"JEAN"))

    def test_a_run_that_has_only_read_the_list_is_met(self):
        # The Windows program held once it has read a list that holds the
        # merge already, with nothing written, in an account that a run
        # from another base directory reaches: the list itself tells.
        done = crlf(merged(self.MASTER, self.PREVIOUS))

        def uptodate():
            base = self.base()
            base.put(b"JEAN/tvign.tlx", done)
            return base
        n = count_operations(self, uptodate)  # its last: the look after the merge
        base = uptodate()
        self.linux_refused_while_held(base, n)
        self.assertEqual(self.files(base), {b"tvign.tlx": done})


if __name__ == "__main__":
    main()
