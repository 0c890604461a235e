#!/usr/bin/env python3
"""End-to-end tests of a run as a whole: the refusals before any work, the
arguments, messages that cannot be written, the texts in each locale and
on a terminal, the demo and the nightly examples."""
import errno
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from common import (
    BANNER, EXE, FAULTS, NOACCOUNT, NOTBASE, RUNNER, SUCCESS, TEMP, USAGE, VERSION, VERSION2, WINDOWS,
    badarg, Base, Held, closing, console, creating, crlf, error, lost, posix_only, run_on_tty, updating, main
)


class ProgramRun(unittest.TestCase):
    def check(self, base, status, out, err=b""):
        got = base.run()
        self.assertEqual(got, (status, console(out), console(err)))

    def test_refusals(self):
        cases = [  # files in the base directory, status, stdout after the banner, stderr
            ([], 1, b"", NOTBASE),
            ([b"T2.exe"], 1, b"", NOTBASE),
            ([b"ssce4132.dll", b"T2.exe"], 1, b"", VERSION2),
            ([b"SSCE4132.DLL", b"t2.EXE"], 1, b"", VERSION2),
            ([b"Ssce4132.Dll"], 1, NOACCOUNT, b""),
            ([b"ssce4132.dll", b"tvign.tl0", b"a.txt"], 1, NOACCOUNT, b""),
        ]
        for files, status, out, err in cases:
            with self.subTest(files=files):
                base = Base(self, dll=False)
                for f in files:
                    base.put(f, b"x\r\n")
                base.account(b"JEAN")
                if out == NOACCOUNT:
                    os.rmdir(base.p(b"JEAN"))
                before = base.files()
                self.check(base, status, BANNER + out, err)
                self.assertEqual(base.files(), before)
                if os.path.isdir(base.p(b"JEAN")):
                    self.assertEqual(base.files(b"JEAN"), [])

    def test_accounts_are_the_visible_directories(self):
        base = Base(self, master=b"#h\r\na\r\n")
        for name in (b"JEAN", b"COMPTE.OLD", b".cache"):
            base.account(name)
        base.put(b"notes.txt", b"")
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        progress = out[len(console(BANNER)):-len(console(SUCCESS))]
        self.assertEqual(out[:len(console(BANNER))], console(BANNER))
        self.assertEqual(out[-len(console(SUCCESS)):], console(SUCCESS))
        # the file system's order: any order of the two lines
        self.assertEqual(sorted(progress.splitlines(keepends=True)),
                         sorted([console(creating(b"JEAN")), console(creating(b"COMPTE.OLD"))]))
        for name in (b"JEAN", b"COMPTE.OLD"):
            self.assertEqual(base.files(name), [b"tvign.tlx"])
            self.assertEqual(base.get(name + b"/tvign.tlx"), b"#h\r\na\r\n")
        self.assertEqual(base.files(b".cache"), [])

    def test_directories_wine_or_samba_mark_hidden(self):
        def samba(version, valid, attrib):  # the binary form, after its empty text
            return (b"\0\0" + version.to_bytes(2, "little") * 2 + b"\0\0"
                    + valid.to_bytes(4, "little") + attrib.to_bytes(4, "little") + bytes(40))
        cases = [  # user.DOSATTRIB, hidden, Samba's form (not Wine's)
            (b"0x2", True, False), (b"0x4", True, False), (b"0x22", True, False),
            (b"0x6\0", True, False), (b"0x20", False, False), (b"0x10\0", False, False),
            (b"zzz", False, False), (b"0x", False, False),
            (samba(4, 1, 0x12), True, True), (samba(5, 1, 0x14), True, True),
            (samba(4, 0, 0x12), False, True),  # the attribute not marked valid
            (samba(4, 1, 0x30), False, True), (samba(9, 1, 0x2), False, True),
        ]
        base = Base(self, master=b"a\r\n")
        base.account(b"JEAN")
        names = []
        for i, (value, hidden, sambaonly) in enumerate(cases):
            if WINDOWS and sambaonly:
                continue
            name = b"H%02d" % i
            base.account(name)
            try:
                os.setxattr(base.p(name), "user.DOSATTRIB", value)
            except OSError:
                self.skipTest("SKIPPED: this file system keeps no user extended attributes")
            names.append((name, value, hidden))
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        for name, value, hidden in names:
            self.assertEqual(base.files(name), [] if hidden else [b"tvign.tlx"], value)
            self.assertEqual(console(creating(name)) in out, not hidden, value)

    def test_missing_master_is_met_at_the_first_account(self):
        base = Base(self)
        base.account(b"JEAN")
        self.check(base, 1, BANNER, error("read", b"tvign.tl0", "ENOENT"))
        self.assertEqual(base.files(b"JEAN"), [])

    def test_master_found_whatever_its_case(self):
        base = Base(self)
        base.put(b"TVIGN.TL0", b"a\r\n")
        base.account(b"JEAN")
        self.check(base, 0, BANNER + creating(b"JEAN") + SUCCESS)
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), b"a\r\n")

    @posix_only
    def test_progress_comes_before_a_following_error(self):
        base = Base(self, master=b"a\r\n")
        base.account(b"JEAN")
        os.mkdir(base.p(b"JEAN", TEMP))  # in the way of the new list
        rc, out, _ = base.run(stderr=subprocess.STDOUT)
        self.assertEqual(rc, 1)
        self.assertEqual(out, BANNER + creating(b"JEAN") + error("remove", b"JEAN\\" + TEMP, "notfile")
                         + closing(b"JEAN"))


class TrialRun(unittest.TestCase):
    """-n (--dry-run): each account's line and what its refresh would do,
    read as a run reads; nothing written, no name made or moved, no mode,
    owner or time changed; the counts those the run then makes."""

    MASTER = [b"#m", b"b", b"d", b"f"]

    @staticmethod
    def said(text, n=None):
        words = {"created": b"Serait cr\x82\x82e \x85 partir de la liste commune",
                 "fromback": b"Serait cr\x82\x82e \x85 partir de la liste commune et de TVIGN.BAK",
                 "gains": b"Gagnerait %d entr\x82e%s" % (n or 0, b"s" if n != 1 else b""),
                 "settled": b"D\x82j\x85 \x85 jour : elle contient toutes les entr\x82es, rien ne changerait",
                 "left": b"LEXI-MAJ.TMP, laiss\x82 par une interruption, y apporterait %d entr\x82e%s"
                         % (n or 0, b"s" if n != 1 else b""),
                 "atwork": b"Un autre lancement de LEXI-MAJ y travaille : il serait refus\x82"}
        return b" " * 10 + words[text] + b"\n"

    DONE = b"\n\nEssai termin\x82 : aucun fichier n'a \x82t\x82 modifi\x82.\n\n"

    def base(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"ANNE", crlf([b"#p", b"a", b"c"]), b"older")  # gains a, b, d, f: 3
        base.account(b"BRUNO", crlf(self.MASTER))                 # up to date
        base.account(b"CLAIRE", None, crlf([b"#z", b"z"]))         # a first list, from the backup
        base.account(b"DENIS", crlf([b"#p", b"a"]))                # a leftover's words too
        base.put(b"DENIS/" + TEMP, crlf([b"#p", b"b", b"left"]) + b"cut")
        base.account(b"EMMA")                                      # a copy of the master
        return base

    WANT = {b"ANNE": [("gains", 3)], b"BRUNO": [("settled", None)], b"CLAIRE": [("fromback", None)],
            b"DENIS": [("gains", 4), ("left", 1)], b"EMMA": [("created", None)]}

    def state(self, base):
        """Every name under the base, with its bytes, mode, owner, size and
        times of change and of status change."""
        got = {}
        for top, dirs, files in os.walk(base.path):
            for n in dirs + files:
                path = os.path.join(top, n)
                st = os.lstat(path)
                got[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns,
                             st.st_ctime_ns, base.get(path) if n in files else None)
        return got

    def entries(self, base, account):
        data = base.get(account + b"/tvign.tlx")
        return [l for l in data.split(b"\r\n")[:-1] if l and not l.startswith(b"#")]

    def test_a_trial_says_what_a_run_does_and_touches_nothing(self):
        base = self.base()
        before = self.state(base)
        rc, out, err = base.run(base.command() + ["-n"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.state(base), before)
        out = out.replace(b"\r\n", b"\n") if WINDOWS else out
        self.assertTrue(out.startswith(BANNER) and out.endswith(self.DONE), out)
        # each account's line, then what would become of it
        order = sorted(self.WANT, key=lambda n: out.index(b"'%s'\n" % n))
        line = {n: (creating(n) if n in (b"CLAIRE", b"EMMA") else updating(n)) for n in self.WANT}
        self.assertEqual(out, BANNER + b"".join(line[n] + b"".join(self.said(t, k) for t, k in self.WANT[n])
                                                for n in order) + self.DONE)
        # the run then makes those very changes
        had = {n: self.entries(base, n) if os.path.exists(base.p(n, b"tvign.tlx")) else []
               for n in self.WANT}
        self.assertEqual(base.run()[0], 0)
        for n, told in self.WANT.items():
            for text, k in told:
                if text == "gains":
                    self.assertEqual(len(self.entries(base, n)) - len(had[n]), k, n)
                if text == "settled":
                    self.assertEqual(self.entries(base, n), had[n], n)
        self.assertEqual(base.files(b"DENIS"), [b"tvign.bak", b"tvign.tlx"])
        self.assertIn(b"left", self.entries(base, b"DENIS"))
        # an account run again is up to date
        rc, out, err = base.run(base.command() + ["--dry-run"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.replace(b"\r\n", b"\n").count(self.said("settled")), len(self.WANT))

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_trial_makes_no_call_that_writes(self):
        base = self.base()
        log = base.path + b".strace"
        self.addCleanup(os.unlink, log)
        rc, out, err = base.run(["strace", "-f", "-qq", "-o", log, "-e",
                                 "trace=%file,%desc,fsync,fdatasync,sync_file_range", EXE, "-n"],
                                env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((rc, err), (0, b""))
        with open(log, "rb") as f:
            calls = [l.split(b" ", 1)[1].lstrip() for l in f.read().splitlines()]
        calls = [c for c in calls if not c.startswith((b"+++", b"---", b"<..."))]
        self.assertTrue(any(c.startswith(b"read(") for c in calls))
        for c in calls:
            name = c.split(b"(", 1)[0]
            self.assertNotIn(name, {b"rename", b"renameat", b"renameat2", b"link", b"linkat", b"unlink",
                                    b"unlinkat", b"chmod", b"fchmod", b"fchmodat", b"chown", b"fchown",
                                    b"lchown", b"fchownat", b"utimensat", b"futimesat", b"utimes",
                                    b"fsync", b"fdatasync", b"mkdir", b"mkdirat", b"rmdir", b"truncate",
                                    b"ftruncate", b"flock", b"symlink", b"symlinkat", b"mknod"}, c)
            if name in (b"open", b"openat", b"openat2", b"creat"):
                self.assertNotRegex(c, rb"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", c)
            if name in (b"write", b"pwrite64", b"writev", b"pwritev", b"pwritev2"):
                self.assertRegex(c, rb"^\w+\([12],", c)
            if name == b"fcntl":
                self.assertNotRegex(c, rb"F_OFD_SETLK|F_SETLK|F_SETLKW|F_OFD_SETLKW", c)

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    @unittest.skipIf(WINDOWS, "a list open, even sharing all, cannot be replaced there while it is read")
    def test_a_run_started_during_a_trial_does_its_work(self):
        base = self.base()
        held = Held(self, base, "tlx.read#1", command=base.command() + ["-n"])
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(held.release()[::2], (0, b""))
        self.assertEqual(self.entries(base, b"EMMA"), self.MASTER[1:])

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_trial_says_where_a_run_is_at_work(self):
        # A run held with its new list written: in this base directory,
        # which it holds, every account would be refused; from another
        # base directory that leads to ANNE's account, ANNE's alone.
        for where in ("here", "elsewhere"):
            with self.subTest(run=where):
                base = self.base()
                other = base
                if where == "elsewhere":
                    other = Base(self, master=crlf(self.MASTER))
                    os.symlink(base.p(b"ANNE"), other.p(b"ANNE"))
                held = Held(self, other, "new.flush#1")
                rc, out, err = base.run(base.command() + ["-n"])
                self.assertEqual(held.release()[::2], (0, b""))
                self.assertEqual((rc, err), (1, b""))
                atwork = [n for n in self.WANT if updating(n) + self.said("atwork") in out
                          or creating(n) + self.said("atwork") in out]
                self.assertEqual(sorted(atwork), sorted(self.WANT) if where == "here" else [b"ANNE"])
                self.assertTrue(out.endswith(self.DONE))


class Help(unittest.TestCase):
    """--help, -h, /? and --version: their text on standard output and
    status 0; any other argument refused, with status 1. Either way, in a
    base directory or out of one, its files stay as they are: not written,
    not read, not even listed."""

    def reads_show(self, base):
        """Whether a read changes a file's access time here (relatime,
        once the time is set before the change time; not noatime)."""
        base.put(b"probe", b"x")
        st = os.stat(base.p(b"probe"))
        os.utime(base.p(b"probe"), ns=(st.st_mtime_ns - 10**9, st.st_mtime_ns))
        before = os.stat(base.p(b"probe")).st_atime_ns
        base.get(b"probe")
        changed = os.stat(base.p(b"probe")).st_atime_ns != before
        os.unlink(base.p(b"probe"))
        return changed

    def test_arguments_touch_no_file(self):
        accented = "--forc\u00e9".encode()  # as a UTF-8 terminal types it
        cases = [  # arguments, status, standard output, standard error
            (["--help"], 0, USAGE, b""), (["-h"], 0, USAGE, b""), (["/?"], 0, USAGE, b""),
            (["--version"], 0, VERSION, b""),
            (["-h", "--version"], 0, USAGE, b""),  # the first asked for
            # anything else, wherever it comes, before any other text: an
            # option taken for another would do the work
            (["-q", "-n"], 1, b"", badarg(b"-q")), (["-n", "-v"], 1, b"", badarg(b"-v")),
            (["--dry-run", "--force"], 1, b"", badarg(b"--force")),
            (["--aide", "--version"], 1, b"", badarg(b"--aide")),
            (["--version", "--aide"], 1, b"", badarg(b"--aide")),
            (["--help", ""], 1, b"", badarg(b"")),
            (["-H"], 1, b"", badarg(b"-H")), (["help"], 1, b"", badarg(b"help")),
            (["/h"], 1, b"", badarg(b"/h")), (["--"], 1, b"", badarg(b"--")),
            # shown as data: no control byte reaches the console, no %s is
            # filled in; Windows names it in the code page its texts get
            ([b"--x\x1b[2J%s%n"], 1, b"", badarg(b"--x?[2J%s%n")),
            ([accented], 1, b"", badarg(b"--forc\x82" if WINDOWS else accented)),
        ]
        for inside in (True, False):
            base = Base(self, dll=inside, master=crlf([b"#m", b"b"]))
            base.account(b"JEAN", crlf([b"a"]), bak=b"older")
            base.account(b"PAUL")
            atimes = self.reads_show(base)
            names = [b"", b"tvign.tl0", b"JEAN", b"JEAN/tvign.tlx", b"JEAN/tvign.bak", b"PAUL"]
            listed = [base.files(), base.files(b"JEAN"), base.files(b"PAUL")]
            for name in names:  # before the change time: a read or a listing would show
                st = os.stat(base.p(name))
                os.utime(base.p(name), ns=(st.st_mtime_ns - 10**9, st.st_mtime_ns))

            # Debian's "wine" (the 32-bit programs' runner) reads the current
            # directory before any program runs, a mere "hello" too: there the
            # base directory itself is judged by its listing alone.
            loader_reads = RUNNER and os.path.basename(RUNNER[-1]) == "wine"

            def state():
                return [(st.st_ino, st.st_size, st.st_mtime_ns,
                         atimes and not (loader_reads and name == b"") and st.st_atime_ns)
                        for name, st in ((n, os.lstat(base.p(n))) for n in names)]
            before = state()
            for args, status, out, err in cases:
                with self.subTest(inside=inside, args=args):
                    self.assertEqual(base.run(base.command() + args),
                                     (status, console(out), console(err)))
                    self.assertEqual(state(), before)
            self.assertEqual([base.files(), base.files(b"JEAN"), base.files(b"PAUL")], listed)
            if not inside:
                continue
            # the check above sees a run: one without arguments reads the lists
            rc, out, err = base.run()
            self.assertEqual((rc, err), (0, b""))
            self.assertEqual(sorted(out.splitlines(keepends=True)),
                             sorted(console(BANNER + updating(b"JEAN") + creating(b"PAUL") + SUCCESS)
                                    .splitlines(keepends=True)))
            if atimes:
                master = before[names.index(b"tvign.tl0")]
                self.assertNotEqual(os.lstat(base.p(b"tvign.tl0")).st_atime_ns, master[3])


    def test_the_help_names_what_makes_a_base_directory(self):
        # a directory holding just the files the usage names, and an
        # account, is one the program works in
        base = Base(self, dll=False)
        usage = base.run(base.command() + ["--help"])[1]
        said = re.search(rb"celui qui contient\s+(\S+) et (\S+),", usage)
        self.assertIsNotNone(said, usage)
        for name in said.groups():
            base.put(name, crlf([b"#m", b"b"]))
        base.account(b"JEAN")
        self.assertEqual(base.run(), (0, console(BANNER + creating(b"JEAN") + SUCCESS), b""))


class LostMessages(unittest.TestCase):
    """A message that cannot be written (a full disk, a pipe nobody reads
    any more) never stops the work: every account is refreshed, then the
    error stream says what was lost, where it still can, and the status is
    1, for the texts asked for too."""

    def base(self):
        base = Base(self, master=crlf([b"#m", b"b"]))
        base.account(b"JEAN", crlf([b"a"]))
        base.account(b"PAUL")
        return base

    def done(self, base):
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf([b"a"]))
        self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf([b"#m", b"b"]))

    def check_lost(self, got, code):
        """Status 1, and the standard output said lost for the system's
        reason code (Windows words it its own way: any words)."""
        rc, _, err = got
        self.assertEqual(rc, 1, err)
        if WINDOWS:
            want = re.escape(console(lost("out", b"@"))).replace(b"@", b"[^\r\n]+")
            self.assertRegex(err, b"^" + want + b"$")
        else:
            self.assertEqual(err, lost("out", os.strerror(code).encode()))

    @unittest.skipUnless(os.path.exists("/dev/full"), "SKIPPED: no /dev/full")
    def test_a_full_disk(self):
        with open("/dev/full", "wb") as full:
            for args in ([], ["--help"], ["--version"]):
                with self.subTest(args=args):
                    base = self.base()
                    self.check_lost(base.run(base.command() + args, stdout=full), errno.ENOSPC)
                    if not args:
                        self.done(base)
            # the error stream: a stream never written is not lost; one
            # that was keeps the status 1, as nowhere is left to say why
            base = self.base()
            rc, out, err = base.run(stderr=full)
            self.assertEqual((rc, err), (0, None))
            self.assertTrue(out.endswith(console(SUCCESS)), out)
            self.done(base)
            base = self.base()
            os.rename(base.p(b"ssce4132.dll"), base.p(b"other.dll"))
            self.assertEqual(base.run(stderr=full), (1, console(BANNER), None))

    def test_a_pipe_nobody_reads(self):
        base = self.base()
        r, w = os.pipe()
        os.close(r)
        try:
            got = base.run(stdout=w)
        finally:
            os.close(w)
        self.check_lost(got, errno.EPIPE)
        self.done(base)


@unittest.skipIf(WINDOWS, "Windows files and pipes get code page 437")
class Locale(unittest.TestCase):
    """Every stream, a terminal, a file or a pipe, gets the texts in the
    locale's character set, and names as its own: a log reads as the
    terminal showed it. The C locale keeps the code page 437 bytes; so does
    a locale that is not there, unless its name says UTF-8 (fr_FR.UTF-8
    passed on by ssh to a system that lacks it), which is a UTF-8 terminal,
    the system's reasons then in English."""

    def made(self, source="fr_FR", charset="ISO-8859-1"):
        """A directory for LOCPATH holding that locale, made for the test,
        or None."""
        if not shutil.which("localedef"):
            return None
        where = tempfile.mkdtemp(prefix="lexi-maj-locale-")
        self.addCleanup(shutil.rmtree, where, True)
        name = "%s.%s" % (source, charset)
        made = subprocess.run(["localedef", "-i", source, "-f", charset, os.path.join(where, name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return where if made.returncode == 0 else None

    def latin1(self, source="fr_FR", charset="ISO-8859-1"):
        """The environment of a Latin-1 locale (or another) made for the
        test, or None."""
        where = self.made(source, charset)
        return where and {"LOCPATH": where, "LC_ALL": "%s.%s" % (source, charset)}

    def test_a_log_in_the_locale_s_character_set(self):
        # the last one: CSI, a control in Latin-1, a letter in KOI8-R
        names = ["H\u00e9l\u00e8ne".encode(), "\u0141ukasz".encode(), b"\xe9l\xe8ve latin-1",
                 b"tab\there", b"csi\x9b2J"]
        utf8 = names[:2] + [b"?l?ve latin-1", b"tab?here", b"csi?2J"]  # not UTF-8: a "?" a byte
        raw = names[:3] + [b"tab?here", names[4]]
        latin1 = [names[0], b"\xc5?ukasz", names[2], b"tab?here", b"csi?2J"]  # U+0081, U+009B
        none = tempfile.mkdtemp(prefix="lexi-maj-locale-")  # no locale at all
        self.addCleanup(shutil.rmtree, none, True)
        fr = self.made("fr_FR", "UTF-8")

        def named(**given):  # locale variables as a session sets them, no such locale there
            return dict({"LC_ALL": "", "LC_CTYPE": "", "LANG": "", "LOCPATH": none}, **given)
        cases = [  # environment, the texts' character set (None: code page 437), names shown,
            # whether the system's words may be the locale's own (else English)
            ({"LC_ALL": "C"}, None, raw, False),
            ({"LC_ALL": "POSIX"}, None, raw, False),
            ({"LC_ALL": "C.UTF-8"}, "utf-8", utf8, False),
            ({"LC_ALL": "", "LC_CTYPE": "", "LANG": "C.UTF-8"}, "utf-8", utf8, False),
            (named(LANG="fr_FR.UTF-8"), "utf-8", utf8, False),
            (named(LC_ALL="fr_FR.utf8", LANG="C"), "utf-8", utf8, False),
            (named(LC_CTYPE="de_DE.Utf8", LANG="fr_FR.ISO-8859-1"), "utf-8", utf8, False),
            (named(LC_ALL="xx_XX", LANG="fr_FR.UTF-8"), None, raw, False),  # the first set decides
            (named(LANG="fr_FR.ISO-8859-1"), None, raw, False),
            (named(LANG="fr_FR"), None, raw, False),
            (named(LC_CTYPE="C", LANG="fr_FR.UTF-8"), None, raw, False),
            # the messages' locale there, the texts' not: English all the
            # same, as the system would give its French in another set
            (fr and named(LC_CTYPE="xx_XX.UTF-8", LC_MESSAGES="fr_FR.UTF-8", LOCPATH=fr), "utf-8",
             utf8, False),
            (self.latin1(), "latin-1", latin1, True),
            (self.latin1("ru_RU", "KOI8-R"), "koi8-r", raw, True),
        ]
        for env, charset, shown, translated in cases:
            with self.subTest(env=env):
                if env is None:
                    self.skipTest("SKIPPED: no such locale (localedef, locales' sources)")

                def text(t):  # a letter the set lacks: "?"
                    return t.decode("cp437").encode(charset, "replace") if charset else t
                base = Base(self, master=b"a\r\n")
                for name in names:
                    base.account(name)
                rc, out, err = base.run(env=env)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(out.startswith(text(BANNER)), out)
                self.assertTrue(out.endswith(text(SUCCESS)), out)
                for name in shown:
                    self.assertIn(text(creating(b"@")).replace(b"@", name), out)
                # the errors' stream too
                outside = Base(self, dll=False)
                self.assertEqual(outside.run(env=env), (1, text(BANNER), text(NOTBASE)))
                os.unlink(base.p(b"tvign.tl0"))
                rc, out, err = base.run(env=env)
                self.assertEqual((rc, out), (1, text(BANNER)))
                said = text(error("read", b"tvign.tl0", "ENOENT"))  # the reason in English
                if translated:
                    self.assertEqual(err.splitlines()[0], said.splitlines()[0])
                else:
                    self.assertEqual(err, said)


TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@unittest.skipIf(WINDOWS, "the demo runs the Linux program")
class Demo(unittest.TestCase):
    """The README's "Try it", samples/demo, shows the program's French as
    it is meant, whatever the locale, one that is not generated too."""

    def locales(self):
        """A directory of no locales, and one with fr_FR.UTF-8 (None where it
        cannot be made)."""
        where = tempfile.mkdtemp(prefix="lexi-maj-locale-")
        self.addCleanup(shutil.rmtree, where, True)
        os.mkdir(os.path.join(where, "none"))
        os.mkdir(os.path.join(where, "fr"))
        made = shutil.which("localedef") and subprocess.run(
            ["localedef", "-i", "fr_FR", "-f", "UTF-8", os.path.join(where, "fr", "fr_FR.UTF-8")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        return os.path.join(where, "none"), made and os.path.join(where, "fr")

    def test_the_demo_shows_correct_french(self):
        none, fr = self.locales()
        cases = [  # the environment's locale variables, as a session sets them
            {"LANG": "C.UTF-8"},
            {"LANG": "fr_FR.UTF-8", "LOCPATH": none},  # not generated: UTF-8 by its name
            {"LANG": "fr_FR.UTF-8", "LOCPATH": fr},
            {"LC_ALL": "C"},
        ]
        shown = ["Programme de mise \u00e0 jour", "(version fran\u00e7aise)",
                 "Mise \u00e0 jour du fichier TVIGN.TLX pour l'utilisateur 'JEAN'",
                 "Cr\u00e9ation du fichier TVIGN.TLX pour l'utilisateur 'PAUL'",
                 "Op\u00e9ration termin\u00e9e avec succ\u00e8s.", "    grand-m\u00e8re",
                 "    pi\u00e8ce"]
        for env in cases:
            with self.subTest(env=env):
                if env.get("LOCPATH") is False:
                    self.skipTest("SKIPPED: fr_FR.UTF-8 cannot be made (localedef, locales)")
                full = {k: v for k, v in os.environ.items()
                        if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE", "LOCPATH")}
                r = subprocess.run(["bash", os.path.join(TOP, "samples", "demo"), EXE],
                                   env=dict(full, **env), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode("utf-8")  # a UTF-8 terminal's: no stray byte
                for line in shown:
                    self.assertIn(line, text)
                self.assertNotRegex(text, "[\u2500-\u257f\ufffd]")  # box drawing: 437 twice


@unittest.skipIf(WINDOWS, "cron and systemd run the Linux program")
class Nightly(unittest.TestCase):
    """The nightly runs the package shows, run as cron and systemd would
    start them: silent when all went well, the messages in UTF-8 and the
    status 1 when not."""

    def example(self, name):
        with open(os.path.join(TOP, "doc", "examples", name), encoding="utf-8") as f:
            return [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]

    def cron(self):
        """The cron example's variables, as cron sets them for its line and
        its mail, and its one line."""
        lines = self.example("lexi-maj.cron")
        assigned = [l for l in lines if re.match(r"[A-Za-z_]+ *=", l)]
        [line] = [l for l in lines if l not in assigned]
        return {k.strip(): v.strip() for k, v in (l.split("=", 1) for l in assigned)}, line

    def runs(self, base):
        """How each example starts the program in base: command, directory,
        environment (that of a bare cron, with no locale, and the unit's)."""
        bare = {k: v for k, v in os.environ.items()  # the sanitizers' options stay
                if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        bare.update(PATH=os.path.dirname(EXE) + ":/usr/bin:/bin", HOME="/", SHELL="/bin/sh")
        assigned, cron = self.cron()
        command = cron.split(None, 6)[6]  # after the times and the user
        self.assertIn("/srv/tivok", command)
        self.assertEqual(os.path.basename(EXE), "lexi-maj")  # as the line names it
        unit = dict(l.split("=", 1) for l in self.example("lexi-maj.service") if "=" in l)
        self.assertEqual((unit["Type"], unit["ExecStart"]), ("oneshot", "/usr/bin/lexi-maj"))
        key, value = unit["Environment"].split("=", 1)
        return [(["/bin/sh", "-c", command.replace("/srv/tivok", os.fsdecode(base.path))],
                 None, dict(bare, **assigned)),
                ([EXE], unit["WorkingDirectory"].replace("/srv/tivok", os.fsdecode(base.path)),
                 dict(bare, **{key: value}))]

    def test_the_examples_run_silent_unless_something_went_wrong(self):
        for i in range(2):
            with self.subTest(example=("cron", "systemd")[i]):
                base = Base(self, master=crlf([b"#m", b"b"]))
                base.account(b"JEAN", crlf([b"a"]))
                command, where, env = self.runs(base)[i]
                r = subprocess.run(command, cwd=where, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                if i == 0:  # cron mails whatever the line prints
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                else:  # systemd keeps it in the journal
                    self.assertEqual(r.returncode, 0)
                    self.assertTrue(r.stdout.endswith(SUCCESS.decode("cp437").encode()))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
                os.unlink(base.p(b"tvign.tl0"))
                r = subprocess.run(command, cwd=where, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 1)
                said = (r.stdout, r.stderr) if i == 0 else (r.stdout + r.stderr, b"")
                # in the character set cron's mail declares (its own locale's,
                # US-ASCII, where CONTENT_TYPE says none)
                charset = "utf-8" if i else re.fullmatch(r"text/plain; charset=([\w-]+)",
                                                         env["CONTENT_TYPE"]).group(1)
                self.assertEqual(said, ((BANNER + error("read", b"tvign.tl0", "ENOENT")).decode("cp437")
                                        .encode(charset), b""))

    def test_the_manual_pages_show_the_shipped_files(self):
        # each example file, whole, as one block of each manual page
        def blocks(page):  # the text of each .nf block, as man shows it
            with open(os.path.join(TOP, "doc", page), encoding="utf-8") as f:
                roff = f.read()
            shown = []
            for block in re.findall(r"^\.nf\n(.*?)^\.fi$", roff, re.S | re.M):
                for escape, char in ((r"\-", "-"), (r"\(aq", "'"), (r"\&", ""), (r"\e", "\\")):
                    block = block.replace(escape, char)
                shown.append(block)
            return shown
        for page in ("lexi-maj.1", "lexi-maj.fr.1"):
            for name in ("lexi-maj.cron", "lexi-maj.service", "lexi-maj.timer"):
                with self.subTest(page=page, example=name):
                    with open(os.path.join(TOP, "doc", "examples", name), encoding="utf-8") as f:
                        self.assertIn(f.read(), blocks(page))


@unittest.skipIf(WINDOWS, "the Windows console is tested apart")
class Terminal(unittest.TestCase):
    def test_utf8_terminal_shows_the_texts_in_utf8(self):
        base = Base(self, master=b"a\r\n")
        base.account("Élève".encode())
        want = BANNER + creating("Élève".encode("cp437")) + SUCCESS
        self.assertEqual(run_on_tty(self, base, "C.UTF-8"), want.decode("cp437").encode())
        shutil.rmtree(base.p("Élève".encode()))
        base.account(b"JEAN")
        self.assertEqual(run_on_tty(self, base, "C"), BANNER + creating(b"JEAN") + SUCCESS)

    def test_utf8_terminal_shows_no_stray_bytes(self):
        cases = [  # the name on disk, as a UTF-8 terminal shows it
            (b"\xff\xfe latin-1", b"?? latin-1"),
            (b"a\xc2\x9b31mb", b"a?31mb"),  # a C1 control: the 8-bit CSI
            (b"c\x1b[2Jd", b"c?[2Jd"),
            ("e\u202ef\u2066g".encode(), b"e?f?g"),  # bidirectional controls: the line turned round
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                base = Base(self, master=b"a\r\n")
                base.account(name)
                self.assertEqual(run_on_tty(self, base, "C.UTF-8"),
                                 (BANNER + creating(b"@") + SUCCESS).decode("cp437").encode()
                                 .replace(b"@", shown))
                self.assertEqual(base.files(name), [b"tvign.tlx"])


if __name__ == "__main__":
    main()
