#!/usr/bin/env python3
"""End-to-end tests: the built program run in fresh base directories.

    endtoend.py --exe PATH [--runner CMD] [--windows] [unittest options]

--runner puts a command in front of the program (wine, say); --windows
expects what a Windows build writes (CR LF on redirected consoles) and
leaves out the cases a Windows file system cannot express.
"""
import argparse
import errno
import fcntl
import functools
import grp
import os
import pty
import pwd
import random
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

_ap = argparse.ArgumentParser()
_ap.add_argument("--exe", required=True)
_ap.add_argument("--runner", default="")
_ap.add_argument("--windows", action="store_true")
_ap.add_argument("--faults", action="store_true", help="the program is a LEXIMAJ_FAULTS build")
_ap.add_argument("--linux-exe", help="with --windows: the Linux program, run beside the Windows one")
_args, _rest = _ap.parse_known_args()
EXE = os.path.abspath(_args.exe)
RUNNER = shlex.split(_args.runner)
WINDOWS = _args.windows
FAULTS = _args.faults
LINUX_EXE = _args.linux_exe and os.path.abspath(_args.linux_exe)
with open(EXE, "rb") as _f:
    SANITIZED = b"__asan_init" in _f.read()  # takes terabytes of address space

BANNER = (b"LEXI-MAJ : Programme de mise \x85 jour des fichiers annexes TVIGN.TLX \n"
          b"           du correcteur orthographique de Tivok! 1.xx (version fran\x87aise) \n"
          b"                      lexi-maj version 1.0, logiciel libre\n\n")
NOTBASE = (b"Erreur : Ce programme doit \x88tre ex\x82cut\x82 depuis le r\x82pertoire de base de Tivok\n"
           b"          (celui contenant le fichier 'tivoker.exe').\n\n")
VERSION2 = (b"Attention : Le fichier TVIGN.TL0 n'est utile que pour la version 1 de Tivok."
            + b" " * 12 + b"Vous n'avez donc pas besoin d'ex\x82cuter ce programme ici.\n\n")
NOACCOUNT = (b"Erreur : Aucun repertoire trouv\x82." + b" " * 7
             + b"Ce programme ne peut etre utlise que si un compte existe deja.\n"
             + b" " * 7 + b"Param\x82trez un compte avant de relancer LEXI-MAJ\n\n")
SUCCESS = b"\n\nOp\x82ration termin\x82e avec succ\x8as.\n\n"
RUNNING = b"Erreur : LEXI-MAJ est d\x82j\x85 en cours d'ex\x82cution dans ce r\x82pertoire\n"
TEMP = b"lexi-maj.tmp"
CONTACT = b"lexi-maj maintainers <maintainers@users.noreply.c-seed-65816579.example>"
USAGE = (b"Utilisation : lexi-maj [--help | --version]\n\n"
         b"Lanc\x82 dans le r\x82pertoire de base de Tivok 1.x, celui qui contient\n"
         b"TIVOKER.EXE et TVIGN.TL0, lexi-maj ajoute les mots de cette liste commune\n"
         b"\x85 la liste TVIGN.TLX de chaque compte. La liste pr\x82c\x82dente d'un compte\n"
         b"est gard\x82e sous le nom TVIGN.BAK.\n\n"
         b"  -h, --help, /?  affiche cette aide\n"
         b"  --version       affiche la version\n"
         b"Tout autre argument est refus\x82, sans rien toucher.\n\n"
         + (b"Mode d'emploi : LISEZMOI.TXT, livr\x82 avec LEXI-MAJ.EXE.\n" if WINDOWS
            else b"Mode d'emploi : man lexi-maj\n")
         + b"Signalez les erreurs \x85\n  " + CONTACT + b"\n")
VERSION = b"lexi-maj 1.0\n"


def badarg(arg):
    return (b"Erreur : Argument '" + arg + b"' inconnu. Aide : "
            + (b"LEXI-MAJ /?" if WINDOWS else b"lexi-maj --help") + b"\n")


def lost(stream, reason):
    """What the program says once a stream could not be written, with the
    system's reason (a pattern on Windows, whose words vary)."""
    where = b"standard" if stream == "out" else b"d'erreur"
    return (b"Erreur : Impossible d'\x82crire tous les messages sur la sortie " + where + b"\n"
            + b" " * 10 + reason + b"\n")


def creating(name):
    return b"Cr\x82ation du fichier TVIGN.TLX pour l'utilisateur '" + name + b"'\n"


def updating(name):
    return b"Mise \x85 jour du fichier TVIGN.TLX pour l'utilisateur '" + name + b"'\n"


# The program's own reasons for a file's error.
OWN = {
    "link": b"Chemin refus\x82 : un lien y m\x8ane hors des droits du propri\x82taire du compte",
    "shared": b"R\x82pertoire refus\x82 : il est \x85 root, et d'autres peuvent y \x82crire",
    "notfile": b"Ce n'est pas un fichier ordinaire",
    "changing": b"Le fichier a chang\x82 pendant la mise \x85 jour",
}
# The system's words for an error, as Wine gives them in English for the
# Windows error that stands for each of these.
WINWORDS = {
    "EACCES": b"Access denied.",
    "ENOENT": b"File not found.",
    "EIO": b"I/O device error.",  # the test build's fault point
    "EEXIST": b"File already exists.",
    "ELOOP": b"The filename cannot be resolved.",  # a Unix link loop, as Wine tells it
    "sharing": b"Sharing violation.",  # a file another program holds (Windows alone)
}


def reason(why):
    """The line after a file's error: the system's words for an errno
    name (Linux in the C locale; Wine in English), or the program's own;
    a pair where the two programs have reasons of their own (Linux, then
    Windows)."""
    if isinstance(why, tuple):
        why = why[1] if WINDOWS else why[0]
    if why in OWN:
        words = OWN[why]
    elif WINDOWS:
        words = WINWORDS[why]
    else:
        words = os.strerror(getattr(errno, why)).encode()
    return b" " * 10 + words + b"\n"


def error(what, path, why):
    texts = {"read": b"lire le fichier ", "create": b"cr\x82er le fichier ",
             "write": b"d'\x82crire le fichier ", "remove": b"supprimer le fichier "}
    sep = b"" if what == "write" else b"de "
    return b"Erreur : Impossible " + sep + texts[what] + path + b"\n" + reason(why)


def console(text):
    """What the program writes for text to a redirected stream."""
    return text.replace(b"\n", b"\r\n") if WINDOWS else text


def crlf(lines):
    return b"".join(l + b"\r\n" for l in lines)


def entries(prefix, n, step=1, start=0):
    return [b"%s%07d" % (prefix, i) for i in range(start, n * step + start, step)]


def merged(master, previous):
    """The merge of two sorted lists of lines without repeats (no newline)."""
    head = [master[0]] if master and master[0].startswith(b"#") else []
    body = lambda l: l[1:] if l and l[0].startswith(b"#") else l
    return head + sorted(set(body(master)) | set(body(previous)), key=lambda l: l + b"\n")


class Base:
    """A base directory in a fresh temporary directory."""

    def __init__(self, test, dll=True, master=None):
        self.path = os.fsencode(tempfile.mkdtemp(prefix="lexi-maj-"))
        test.addCleanup(shutil.rmtree, self.path, True)
        if dll:
            self.put(b"ssce4132.dll", b"")
        if master is not None:
            self.put(b"tvign.tl0", master)

    def p(self, *names):
        return os.path.join(self.path, *names)

    def put(self, name, data):
        os.makedirs(os.path.dirname(self.p(name)), exist_ok=True)
        with open(self.p(name), "wb") as f:
            f.write(data)

    def get(self, name):
        with open(self.p(name), "rb") as f:
            return f.read()

    def account(self, name, lst=None, bak=None):
        os.makedirs(self.p(name), exist_ok=True)
        if lst is not None:
            self.put(os.path.join(name, b"tvign.tlx"), lst)
        if bak is not None:
            self.put(os.path.join(name, b"tvign.bak"), bak)

    def files(self, name=b""):
        return sorted(os.listdir(self.p(name)))

    def snapshot(self):
        """Every file and directory under the base, with what each file holds."""
        got = {}
        for top, dirs, files in os.walk(self.path):
            for n in dirs + files:
                path = os.path.join(top, n)
                got[path] = self.get(path) if os.path.isfile(path) else None
        return got

    def command(self):
        return RUNNER + [EXE]

    def run(self, command=None, **kw):
        # Wine reads file names in the locale's character set
        env = dict(os.environ, LC_ALL="C.UTF-8" if WINDOWS else "C", WINEDEBUG="-all")
        env.update(kw.pop("env", {}))
        r = subprocess.run(command or self.command(), cwd=self.path, env=env, stdin=subprocess.DEVNULL,
                           stdout=kw.pop("stdout", subprocess.PIPE),
                           stderr=kw.pop("stderr", subprocess.PIPE),
                           timeout=kw.pop("timeout", 120), **kw)
        return r.returncode, r.stdout, r.stderr


def posix_only(f):
    return unittest.skipIf(WINDOWS, "not expressible on a Windows file system")(f)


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
        self.assertEqual(out, BANNER + creating(b"JEAN") + error("remove", b"JEAN\\" + TEMP, "notfile"))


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
            (["--dry-run", "-n"], 1, b"", badarg(b"--dry-run")),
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


class Creation(unittest.TestCase):
    def test_copies_the_master_in_text_mode(self):
        long = b"L" * 100
        cases = [  # master as stored, the account's new list
            (b"", b""),
            (b"#h\r\na\r\nb\r\n", b"#h\r\na\r\nb\r\n"),
            (b"#h\na\n\nb\n", b"#h\r\na\r\n\r\nb\r\n"),         # bare LF, empty line kept
            (b"a\r\nb\x1a\r\nc\r\n", b"a\r\nb"),                 # 0x1A ends the content
            (long + b"\r\n" + b"x" * 100000 + b"\n", long + b"\r\n" + b"x" * 100000 + b"\r\n"),
            (b"a\x00b\r\n\x00\r\n", b"a\x00b\r\n\x00\r\n"),     # NUL bytes kept
            (b"a\r\nlast", b"a\r\nlast"),                        # left without newline
            (b"a\rb\r\r\n", b"ab\r\n"),                          # every CR dropped
        ]
        for master, want in cases:
            with self.subTest(master=master[:40]):
                base = Base(self, master=master)
                base.account(b"JEAN")
                base.account(b"PAUL")
                rc, out, err = base.run()
                self.assertEqual((rc, err), (0, b""))
                for name in (b"JEAN", b"PAUL"):
                    self.assertEqual(base.get(name + b"/tvign.tlx"), want)
                    self.assertEqual(base.files(name), [b"tvign.tlx"])

    def test_a_leftover_temporary_file_is_replaced(self):
        base = Base(self, master=b"a\r\n")
        base.account(b"JEAN")
        base.put(b"JEAN/" + TEMP, b"half a list")
        base.put(b"JEAN/tvign.tmp", b"another program's file")
        base.account(b"PAUL/tvign.tmp")  # another program's directory
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx", b"tvign.tmp"])
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), b"a\r\n")
        self.assertEqual(base.get(b"JEAN/tvign.tmp"), b"another program's file")
        self.assertEqual(base.files(b"PAUL"), [b"tvign.tlx", b"tvign.tmp"])

    def test_odd_account_names(self):
        names = [b"%s%n%x", b"with space", b"N" * (64 if WINDOWS else 255),
                 "Élève".encode()]
        if not WINDOWS:
            names += [b"a\\b", b"\xff\xfe latin-1"]
        base = Base(self, master=b"a\r\n")
        for name in names:
            base.account(name)
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        for name in names:
            want = creating(name) if not WINDOWS else creating(name.decode().encode("cp437"))
            self.assertIn(console(want), out)
            self.assertEqual(base.files(name), [b"tvign.tlx"], name)
        self.assertEqual(sorted(base.files()), sorted(names + [b"ssce4132.dll", b"tvign.tl0"]))

    @posix_only
    def test_a_new_list_has_what_the_users_mask_lets_others_have(self):
        for mask, mode in ((0o022, 0o644), (0o027, 0o640), (0o077, 0o600), (0, 0o666)):
            with self.subTest(mask=oct(mask)):
                base = Base(self, master=b"a\r\n")
                base.account(b"JEAN")
                self.assertEqual(base.run(preexec_fn=lambda: os.umask(mask))[0], 0)
                self.assertEqual(os.stat(base.p(b"JEAN/tvign.tlx")).st_mode & 0o7777, mode)

    @posix_only
    def test_full_disk(self):
        master = b"".join(b"%07d\r\n" % i for i in range(200000))  # 1.8 MB
        base = Base(self, master=master)
        base.account(b"JEAN")

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        rc, out, err = base.run(preexec_fn=limit)
        self.assertEqual((rc, out, err), (1, BANNER + creating(b"JEAN"),
                                          error("write", b"JEAN\\tvign.tlx", "EFBIG")))
        self.assertEqual(base.files(b"JEAN"), [])


class Update(unittest.TestCase):
    MASTER = [b"#master 2", b"arbre", b"maison", b"z\x82bre"]

    def base(self, previous, bak=None, master=None):
        base = Base(self, master=crlf(master or self.MASTER))
        base.account(b"JEAN", crlf(previous), bak)
        return base

    def test_own_entries_kept_in_order(self):
        previous = [b"#master 1", b"Zoe", b"arbre", b"chat", b"maison", b"\x82t\x82"]
        base = self.base(previous)
        self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([
            b"#master 2", b"Zoe", b"arbre", b"chat", b"maison", b"z\x82bre", b"\x82t\x82"]))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(previous))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_a_rerun_leaves_the_list_and_its_backup_as_they_are(self):
        previous = crlf([b"#master 2", b"arbre", b"chat"])
        base = self.base([b"#master 2", b"arbre", b"chat"], bak=b"an older backup")
        self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        first = base.get(b"JEAN/tvign.tlx")
        self.assertEqual(first, crlf(merged(self.MASTER, [b"chat"])))  # maison came back
        self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)
        stat = lambda name: (lambda st: (st.st_ino, st.st_mtime_ns))(os.stat(base.p(b"JEAN", name)))
        before = {name: stat(name) for name in (b"tvign.tlx", b"tvign.bak")}
        time.sleep(0.01)  # a file written again would show a later time
        for _ in range(2):
            self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
            self.assertEqual(base.get(b"JEAN/tvign.tlx"), first)
            self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)  # the last change's
            self.assertEqual({name: stat(name) for name in before}, before)
            self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_a_list_that_differs_by_a_byte_is_written_again(self):
        # each holds the merge's entries, in another form than the merge writes
        new = crlf(merged(self.MASTER, [b"chat"]))
        cases = [
            new.replace(b"\r\n", b"\n"),  # bare LFs
            new[:-2],  # no newline at the end
            new + b"\x1a",
            new + b"\x1a" + new,  # bytes after the end of the content
            new.replace(b"arbre\r\n", b"arbre\r\r\n"),
            new.replace(b"arbre\r\n", b"arbre\r\n\r\n"),  # an empty line
            new.replace(b"#master 2", b"#master 1"),  # another header
            new.replace(b"#master 2\r\n", b""),  # none
        ]
        for previous in cases:
            with self.subTest(previous=previous):
                base = Base(self, master=crlf(self.MASTER))
                base.account(b"JEAN", previous, b"older")
                self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), new)
                self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_one_account_updated_one_created(self):
        base = self.base([b"#old", b"mine"])
        base.account(b"PAUL")
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(sorted(out.splitlines(keepends=True)),
                         sorted((console(BANNER + updating(b"JEAN") + creating(b"PAUL") + SUCCESS))
                                .splitlines(keepends=True)))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, [b"mine"])))
        self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf(self.MASTER))
        self.assertEqual(base.files(b"PAUL"), [b"tvign.tlx"])

    def test_upper_case_list_is_updated_in_place(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        base.put(b"JEAN/TVIGN.TLX", crlf([b"mine"]))
        base.put(b"JEAN/TVIGN.BAK", b"old")
        self.assertEqual(base.run()[0], 0)
        names = base.files(b"JEAN")
        self.assertEqual(sorted(n.lower() for n in names), [b"tvign.bak", b"tvign.tlx"])
        lst = [n for n in names if n.lower() == b"tvign.tlx"][0]
        bak = [n for n in names if n.lower() == b"tvign.bak"][0]
        self.assertEqual(base.get(b"JEAN/" + lst), crlf(merged(self.MASTER, [b"mine"])))
        self.assertEqual(base.get(b"JEAN/" + bak), crlf([b"mine"]))

    def test_of_two_case_variants_the_exact_spelling_is_the_list(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf([b"mine"]))
        base.put(b"JEAN/TVIGN.TLX", crlf([b"other"]))  # first in byte order
        self.assertEqual(base.run()[0], 0)
        self.assertEqual(base.files(b"JEAN"), [b"TVIGN.TLX", b"tvign.bak", b"tvign.tlx"])
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, [b"mine"])))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf([b"mine"]))
        self.assertEqual(base.get(b"JEAN/TVIGN.TLX"), crlf([b"other"]))

    @posix_only
    def test_permission_bits_are_kept(self):
        base = self.base([b"mine"])
        os.chmod(base.p(b"JEAN/tvign.tlx"), 0o640)
        self.assertEqual(base.run()[0], 0)
        self.assertEqual(os.stat(base.p(b"JEAN/tvign.tlx")).st_mode & 0o777, 0o640)

    def test_list_form_mends(self):
        long = b"#" + b"H" * 120
        cases = [  # master, previous as stored, the new list
            (long + b"\r\nb\r\n", b"#old\r\na\r\nc", long + b"\r\na\r\nb\r\nc\r\n"),
            (b"", b"#old\r\n", b"#old\r\n"),  # no header in the master: the list keeps its own
            (b"abeille\r\nmaison\r\n", b"#LID 24941\r\nchat\r\n",
             b"#LID 24941\r\nabeille\r\nchat\r\nmaison\r\n"),
            (b"a\r\n", b"", b"a\r\n"),
            (b"a\r\n", b"y" * 79 + b"\r\nz\r\n", b"a\r\n" + b"y" * 79 + b"\r\nz\r\n"),
            # the master's header first, whatever ranks before it
            (b"#LID 24941\r\n!promo\r\nmot\r\n", b"!promo\r\n", b"#LID 24941\r\n!promo\r\nmot\r\n"),
            (b"#Liste commune\r\nbonjour\r\n", b" espace\r\n!exclam\r\n\"guillemet\r\nabc\r\n",
             b"#Liste commune\r\n espace\r\n!exclam\r\n\"guillemet\r\nabc\r\nbonjour\r\n"),
        ]
        for master, previous, want in cases:
            with self.subTest(master=master[:20], previous=previous[:20]):
                base = Base(self, master=master)
                base.account(b"JEAN", previous)
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                if want == previous:  # nothing to write
                    self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                else:
                    self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)

    def protect(self, base, name):
        """Makes a file read-only, as its platform's user would."""
        if WINDOWS:
            subprocess.run(RUNNER + ["cmd", "/c", "attrib", "+r", name.decode().replace("/", "\\")],
                           cwd=base.path, check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, LC_ALL="C.UTF-8", WINEDEBUG="-all"))
        else:
            os.chmod(base.p(name), 0o444)

    def writable(self, base, name):
        return os.stat(base.p(name)).st_mode & 0o222 != 0  # Wine keeps "R" so

    def test_a_read_only_list(self):
        previous = crlf([b"#old", b"mine"])
        base = self.base([b"#old", b"mine"], bak=b"older")
        self.protect(base, b"JEAN/tvign.tlx")
        self.protect(base, b"JEAN/tvign.bak")  # as an older run could leave it
        self.assertFalse(self.writable(base, b"JEAN/tvign.tlx"))
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        new = crlf(merged(self.MASTER, [b"mine"]))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), new)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)
        self.assertFalse(self.writable(base, b"JEAN/tvign.tlx"))  # still protected
        base.put(b"tvign.tl0", crlf(self.MASTER + [b"\x82t\x82"]))  # a new word to bring
        self.assertEqual(base.run()[:2], (0, console(BANNER + updating(b"JEAN") + SUCCESS)))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), new)
        self.assertFalse(self.writable(base, b"JEAN/tvign.tlx"))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("fusefat") and shutil.which("mkfs.vfat"),
                         "SKIPPED: a FAT volume needs root, fusefat and mkfs.vfat (dosfstools)")
    def test_a_fat_volume(self):
        base = Base(self, dll=False)
        image = base.path + b".img"
        self.addCleanup(os.unlink, image)
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
        if subprocess.run(["fusefat", "-o", "rw+", image, base.path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("SKIPPED: fusefat cannot mount here")
        self.addCleanup(subprocess.run, ["umount", "-l", base.path])
        base.put(b"ssce4132.dll", b"")
        base.put(b"tvign.tl0", crlf(self.MASTER))
        base.account(b"JEAN", crlf([b"mine"]), b"older")
        # no hard links here: the backup is a copy, on disk before the list
        # is replaced (as the Linux program's calls show)
        log = base.path + b".strace"
        traced = ["strace", "-f", "-qq", "-y", "-o", log, "-e",
                  "trace=fsync,fdatasync,rename,renameat,renameat2", EXE]
        if WINDOWS or not shutil.which("strace"):
            traced = None
        else:
            self.addCleanup(os.unlink, log)
        rc, out, err = base.run(traced, env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((rc, err), (0, b""))
        if traced:
            with open(log, "rb") as f:
                calls = f.read().splitlines()
            flushed = [i for i, c in enumerate(calls)
                       if re.search(rb"(?i)\bf(data)?sync\(\d+<[^>]*/JEAN/tvign\.bak>\) += 0", c)]
            moved = [i for i, c in enumerate(calls) if re.search(rb"(?i)rename.*tvign\.tlx", c)]
            self.assertTrue(flushed and moved and flushed[0] < moved[0], b"\n".join(calls))
        new = crlf(merged(self.MASTER, [b"mine"]))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), new)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf([b"mine"]))
        base.put(b"tvign.tl0", crlf(self.MASTER + [b"\x82t\x82"]))  # a new word to bring
        self.assertEqual(base.run()[0], 0)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), new)
        self.assertEqual(sorted(n.lower() for n in base.files(b"JEAN")), [b"tvign.bak", b"tvign.tlx"])

    def test_a_directory_in_place_of_the_backup(self):
        previous = crlf([b"mine"])
        base = self.base([b"mine"])
        os.mkdir(base.p(b"JEAN/tvign.bak"))
        rc, out, err = base.run()
        self.assertEqual((rc, out, err), (1, console(BANNER + updating(b"JEAN")),
                                          console(error("remove", b"JEAN\\tvign.bak",
                                                        ("EISDIR", "EACCES")))))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), previous)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
        os.rmdir(base.p(b"JEAN/tvign.bak"))  # the user clears the way
        self.assertEqual(base.run()[0], 0)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), previous)

    def test_an_unreadable_list(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        os.mkdir(base.p(b"JEAN/tvign.tlx"))
        rc, out, err = base.run()
        self.assertEqual((rc, out, err), (1, console(BANNER + updating(b"JEAN")),
                                          console(error("read", b"JEAN\\tvign.tlx",
                                                        ("notfile", "EACCES")))))

    @posix_only
    def test_full_disk(self):
        previous = crlf([b"#h"] + entries(b"p", 100000))
        base = self.base([], bak=b"older")
        base.put(b"JEAN/tvign.tlx", previous)
        base.put(b"tvign.tl0", crlf([b"#h"] + entries(b"m", 100000)))

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(previous) + 1000,) * 2)
        rc, out, err = base.run(preexec_fn=limit)
        self.assertEqual((rc, out, err), (1, BANNER + updating(b"JEAN"),
                                          error("write", b"JEAN\\tvign.tlx", "EFBIG")))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), previous)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), b"older")
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


def as_unprivileged():
    """For a child: drop root, which may read and write anything."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)


def exe_for_others(test, program=EXE):
    """A copy of the program that an unprivileged user may run: the build
    may lie where only its owner can reach it (a checkout under /root)."""
    place = tempfile.mkdtemp(prefix="lexi-maj-exe-")
    test.addCleanup(shutil.rmtree, place, True)
    os.chmod(place, 0o755)
    exe = shutil.copy(program, place)
    os.chmod(exe, 0o755)
    return exe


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
            (b"JEAN/" + TEMP, error("remove", b"JEAN\\" + TEMP, ("notfile", "EACCES"))),
            (b"JEAN/tvign.bak", error("remove", b"JEAN\\tvign.bak", ("EISDIR", "EACCES"))),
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
                    got = base.run(env={"LEXIMAJ_FAULT": "lookup#2:fail"})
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
                                 (1, BANNER + updating(b"JEAN"), error("read", shown, "ENOMEM")))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), before)

    @posix_only
    @unittest.skipUnless(os.geteuid() == 0, "mounting a read-only volume needs root")
    def test_a_read_only_volume(self):
        for has_list in (True, False):
            with self.subTest(has_list=has_list):
                base = self.base(has_list)
                before = {n: base.get(b"JEAN/" + n) for n in base.files(b"JEAN")}
                volume = tempfile.mkdtemp(prefix="lexi-maj-ro-")
                self.addCleanup(shutil.rmtree, volume, True)
                if subprocess.run(["mount", "--bind", base.path, volume],
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    self.skipTest("SKIPPED: cannot mount here")
                self.addCleanup(subprocess.run, ["umount", "-l", volume])
                subprocess.run(["mount", "-o", "remount,bind,ro", volume], check=True)
                rc, out, err = self.run_in(volume)
                said = updating(b"JEAN") if has_list else creating(b"JEAN")
                self.assertEqual((rc, out, err),
                                 (1, BANNER + said, error("create", b"JEAN\\tvign.tlx", "EROFS")))
                self.assertEqual({n: base.get(b"JEAN/" + n) for n in base.files(b"JEAN")}, before)

    def run_in(self, path):
        r = subprocess.run(RUNNER + [EXE], cwd=path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120, env=dict(os.environ, LC_ALL="C"))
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
                                 (status, error("write", b"JEAN\\tvign.tlx", how) if status else b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), after)
                self.assertNotIn(TEMP, base.files(b"JEAN"))

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_file_error_says_what_the_system_said(self):
        # The system's answer, injected into one call on one file: the
        # error names the file as ever, and the next line gives the system's
        # reason; the list stays as it was, and the next run merges it.
        cases = [  # the call, the file it is made on, the error, the message
            ("read", b"JEAN/tvign.tlx", "EIO", ("read", b"JEAN\\tvign.tlx")),
            ("read", b"tvign.tl0", "EIO", ("read", b"tvign.tl0")),
            ("fchmod", b"JEAN/" + TEMP, "EIO", ("create", b"JEAN\\tvign.tlx")),
            ("write", b"JEAN/" + TEMP, "ENOSPC", ("write", b"JEAN\\tvign.tlx")),
            ("fsync", b"JEAN/" + TEMP, "EIO", ("write", b"JEAN\\tvign.tlx")),
        ]
        for call, path, how, (what, shown) in cases:
            with self.subTest(call=call, path=path):
                base = self.base()
                rc, out, err = base.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", base.p(path),
                                         "-e", "trace=" + call, "-e",
                                         "inject=%s:error=%s:when=1" % (call, how), EXE],
                                        env={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assertEqual((rc, out, err), (1, BANNER + updating(b"JEAN"), error(what, shown, how)))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(self.PREVIOUS))
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.NEW)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


class TwoRuns(unittest.TestCase):
    """Two runs at once in one base directory: the second is refused and
    touches nothing, and no entry is ever lost."""

    MASTER = [b"#master"] + entries(b"w", 20000, step=4)
    PREVIOUS = [b"#mine"] + entries(b"w", 40000, step=2, start=1)

    def fresh(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        return base

    def env(self, **kw):
        return dict(os.environ, LC_ALL="C.UTF-8" if WINDOWS else "C", WINEDEBUG="-all", **kw)

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_the_locks_are_taken_without_proc(self):
        # Without /proc (the test build's stand-in for the system's answer,
        # or an empty file system mounted over it), the master's and the
        # list's lock bytes are still held while the run works.
        namespace = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /proc && exec "$0"', EXE]
        for how, command in (("stand-in", ["env", "LEXIMAJ_NOPROC=1", EXE]), ("namespace", namespace)):
            with self.subTest(how=how):
                if how == "namespace" and SANITIZED:
                    self.skipTest("the sanitizers' runtime reads /proc itself: the other builds run it")
                if how == "namespace" and (os.geteuid() != 0 or subprocess.run(
                        namespace[:-1] + ["true"], stderr=subprocess.DEVNULL).returncode != 0):
                    self.skipTest("SKIPPED: a mount namespace needs root, and a machine that allows it")
                base = Base(self, master=crlf([b"#m", b"b"]))
                base.account(b"JEAN", crlf([b"a"]))
                held = Held(self, base, "stampof#1", command=command)  # the list is open
                for name in (b"tvign.tl0", b"JEAN/tvign.tlx"):
                    with open(base.p(name), "rb+") as f:
                        with self.assertRaises(OSError, msg=name):
                            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0xFFFFFFFE)
                self.assertEqual(held.release()[::2], (0, b""))

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_second_run_while_the_first_is_held_at_each_step(self):
        want = crlf(merged(self.MASTER, self.PREVIOUS))
        countfile = os.path.join(tempfile.mkdtemp(prefix="lexi-maj-count-"), "count")
        self.addCleanup(shutil.rmtree, os.path.dirname(countfile), True)
        self.assertEqual(self.fresh().run(env={"LEXIMAJ_FAULTCOUNT": countfile})[0], 0)
        with open(countfile) as f:
            total = int(f.read())
        points = range(1, total + 1) if not WINDOWS else (3, 4, 6, total - 3, total)
        refused = []
        for n in points:
            with self.subTest(held=n):
                base = self.fresh()
                first = subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=self.env(LEXIMAJ_FAULT="%d:hold" % n))
                try:
                    self.assertEqual(held_line(first), b"held")
                    before = base.snapshot()
                    rc, out, err = base.run()
                    # before the first run holds the base directory the second
                    # does the work; from then on it is refused and touches nothing
                    if rc == 1:
                        self.assertEqual((out, err), (console(BANNER), console(RUNNING)))
                        self.assertEqual(base.snapshot(), before)
                        refused.append(n)
                    else:
                        self.assertEqual((rc, err), (0, b""))
                        self.assertFalse(refused, "a run let through after one refused")
                finally:
                    _, err = first.communicate(b"", timeout=120)  # lets it go on
                self.assertEqual((first.returncode, err), (0, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                # the later run finds the work done and leaves the backup
                self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
        self.assertIn(total, refused)  # at least once the account is under way

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_second_run_at_each_step_of_the_first_in_each_layout(self):
        # A run is refused only while the other holds the base directory or
        # the account, and then says so and touches nothing; every list ends
        # as the previous one merged with the master of every run that ended
        # well, and with a leftover's words.
        master, previous = [b"#m", b"b", b"d"], [b"#p", b"a", b"c"]
        other_master = [b"#o", b"e"]
        left = crlf([b"#p", b"left"]) + b"cu"

        def layout(kind):
            base = Base(self, master=crlf(master))
            for account in (b"JEAN", b"PAUL"):
                base.account(account, crlf(previous))
            second = base
            if kind == "a leftover":
                base.put(b"JEAN/" + TEMP, left)
            elif kind == "a leftover that is a second name of the list":
                os.link(base.p(b"JEAN/tvign.tlx"), base.p(b"JEAN", TEMP))
            elif kind == "an account from two base directories":
                second = Base(self, master=crlf(other_master))
                os.symlink(base.p(b"JEAN"), second.p(b"JEAN"))
            elif kind == "a master the runs may not write":
                os.chmod(base.path, 0o755)
                for name in (b"", b"JEAN", b"JEAN/tvign.tlx", b"PAUL", b"PAUL/tvign.tlx"):
                    os.chown(base.p(name), RootRun.USER, RootRun.USER)
                os.chmod(base.p(b"tvign.tl0"), 0o444)
            return base, second

        kinds = ["one base directory", "a leftover", "a leftover that is a second name of the list",
                 "an account from two base directories"]
        if os.geteuid() == 0 and not WINDOWS:
            kinds.append("a master the runs may not write")
        # the programs: this one; under Wine also the Linux one, a test
        # build, first or second
        programs = {"this": (None, {}, console)}
        pairs = [("this", "this")]
        if WINDOWS and LINUX_EXE:
            programs["linux"] = ([LINUX_EXE], {"LC_ALL": "C"}, lambda text: text)
            pairs += [("this", "linux"), ("linux", "this")]
        for (one, two), kind in [(pair, kind) for pair in pairs for kind in kinds]:
            user = as_unprivileged if kind == "a master the runs may not write" else None
            command, env, _ = programs[one]
            command = [exe_for_others(self)] if user else command
            other, otherenv, show = programs[two]
            other = [exe_for_others(self)] if user else other
            points = trace_operations(self, lambda: layout(kind)[0], command, env)
            if WINDOWS:  # some steps: the base, the account under way, the end
                points = sorted(set(points[::max(1, len(points) // 6)] + ["stampof#2", points[-1]]),
                                key=points.index)
            refused, let = [], False
            for point in points:
                with self.subTest(pair=(one, two), layout=kind, held=point):
                    base, second = layout(kind)
                    held = Held(self, base, point, command=command, env=env, preexec_fn=user)
                    try:
                        before = base.snapshot()
                        rc, out, err = second.run(other, env=otherenv, preexec_fn=user)
                        if rc == 1:
                            # from another base directory, a run with no lock on the
                            # account may begin on it before the list's mark stops it
                            self.assertEqual(err, show(RUNNING))
                            self.assertIn(out, (show(BANNER), show(BANNER + updating(b"JEAN")))
                                          if second is not base else (show(BANNER),))
                            self.assertEqual(base.snapshot(), before)
                            # refused for one stretch of the first run's steps
                            self.assertFalse(let, "a run refused after one let through again")
                            refused.append(point)
                        else:
                            self.assertEqual((rc, err), (0, b""))
                            # in one base directory, the rest of the run holds the base;
                            # from another, only the account: the base's other accounts are free
                            self.assertFalse(refused and second is base, "a run let through after one refused")
                            let = bool(refused)
                    finally:
                        first = held.release()
                    if first[0] != 0:
                        # held between making its new file and locking it, the
                        # first run lost the file to the second, which took it
                        # for a leftover: it says the other is at work
                        self.assertEqual((first[0], first[2], rc), (1, programs[one][2](RUNNING), 0))
                        self.assertTrue(point.startswith("holdnew"), point)
                    else:
                        self.assertEqual(first[2], b"")
                    words = previous + ([b"left"] if kind == "a leftover" else [])
                    if rc == 0 and second is not base:  # the other master's words came in
                        words += other_master[1:]
                    if first[0] == 0:  # its master's words came in
                        words += master[1:]
                    # the master's header, or the other's where its run came last
                    got = base.get(b"JEAN/tvign.tlx").split(b"\r\n")
                    self.assertIn(got[0], (master[0], other_master[0]))
                    self.assertEqual(crlf(got[1:-1]), crlf(merged([got[0]], words)[1:]))
                    self.assertIn(base.get(b"PAUL/tvign.tlx"), (crlf(merged(master, previous)),)
                                  if first[0] == 0 else (crlf(merged(master, previous)), crlf(previous)))
                    self.assertNotIn(TEMP, base.files(b"JEAN"))
            # at least once the account is under way
            self.assertIn("stampof#2", refused, (one, two, kind))

    @unittest.skipIf(WINDOWS, "the held runs above stand for it under Wine")
    def test_pairs_of_runs_on_large_lists(self):
        master = [b"#master"] + entries(b"w", 150000, step=4)
        previous = [b"#mine"] + entries(b"w", 300000, step=2, start=1)
        want = crlf(merged(master, previous))
        base = Base(self, master=crlf(master))
        base.account(b"JEAN", crlf(previous))
        start = time.monotonic()
        self.assertEqual(base.run()[0], 0)
        took = time.monotonic() - start
        rng = random.Random(10)  # the same pairs every time
        ok_out = BANNER + updating(b"JEAN") + SUCCESS
        for i in range(6 if SANITIZED else 20):
            with self.subTest(pair=i):
                base.put(b"JEAN/tvign.tlx", crlf(previous))
                os.unlink(base.p(b"JEAN/tvign.bak"))
                runs = [subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=self.env())]
                time.sleep(rng.uniform(0, took))
                runs.append(subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=self.env()))
                ended = [(r.wait(timeout=120),) + r.communicate() for r in runs]
                for got in ended:
                    self.assertIn(got, [(0, ok_out, b""), (1, BANNER, RUNNING)])
                self.assertIn((0, ok_out, b""), ended)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                # where both ran, the later found the work done
                self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(previous))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


def count_operations(test, make):
    """The file operations of a run on a base directory that make() gives,
    as the test build counts them."""
    base = make()
    countfile = base.path + b".count"
    test.addCleanup(lambda: os.path.exists(countfile) and os.unlink(countfile))
    test.assertEqual(base.run(env={"LEXIMAJ_FAULTCOUNT": os.fsdecode(countfile)})[0], 0)
    with open(countfile) as f:
        return int(f.read())


def held_line(proc, timeout=120, stream=None):
    """The first line a held run writes on its standard error (or stream);
    a run that never says it is held fails the test, rather than hang the
    suite."""
    stream = stream or proc.stderr
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        proc.kill()
        raise AssertionError("the program never said where it stands")
    return stream.readline().strip()


class Held:
    """A run of the test build stopped at its n-th file operation, until
    release() lets it go on."""

    def __init__(self, test, base, n, command=None, cwd=None, env=None, **popen):
        """n: the n-th file operation of all, or "call#k", the k-th call of one."""
        more = dict(env or {}, LEXIMAJ_FAULT="%s:hold" % n)
        env = dict(os.environ, LC_ALL="C.UTF-8" if WINDOWS else "C", WINEDEBUG="-all")
        env.update(more)
        self.proc = subprocess.Popen(command or base.command(), cwd=cwd or base.path,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, **popen)
        test.addCleanup(lambda: self.proc.poll() is None and self.proc.kill())
        test.assertEqual(held_line(self.proc), b"held")

    def release(self):
        out, err = self.proc.communicate(b"", timeout=120)
        return self.proc.returncode, out, err


class Meddling(unittest.TestCase):
    """Another program at work in an account during a run: the mail client
    making or changing the list, another run. Nothing is ever lost."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]

    def base(self, has_list=True):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS) if has_list else None)
        return base

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_creation_never_replaces_a_list_made_meanwhile(self):
        # held at the move that gives the new list its name, the next to last step
        n = count_operations(self, lambda: self.base(has_list=False)) - 1
        base = self.base(has_list=False)
        held = Held(self, base, n)
        self.assertEqual(base.files(b"JEAN"), [TEMP])  # the copy is written
        clients = crlf([b"#client", b"mot"])
        base.put(b"JEAN/tvign.tlx", clients)
        self.assertEqual(held.release(), (1, console(BANNER + creating(b"JEAN")),
                                          console(error("create", b"JEAN\\tvign.tlx", "EEXIST"))))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), clients)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_word_added_during_an_update_is_kept(self):
        # held once the new list is written, before the list is looked at
        # again by name
        n = "stampof#2"
        base = self.base()
        held = Held(self, base, n)
        self.assertEqual(base.files(b"JEAN"), [TEMP, b"tvign.tlx"])
        with open(base.p(b"JEAN/tvign.tlx"), "ab") as f:
            f.write(b"zebre\r\n")
        self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                         crlf(merged(self.MASTER, self.PREVIOUS + [b"zebre"])))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS + [b"zebre"]))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_word_added_once_the_backup_is_made_is_kept(self):
        # held at the move that gives the new list the list's name: the
        # last operation at which the new list, the backup and the list,
        # still as it was read, are all there
        for n in range(count_operations(self, self.base), 0, -1):
            base = self.base()
            held = Held(self, base, n)
            there = (set(base.files(b"JEAN")) >= {TEMP, b"tvign.bak", b"tvign.tlx"}
                     and base.get(b"JEAN/tvign.tlx") == crlf(self.PREVIOUS))
            if there:
                break
            held.release()
        self.assertTrue(there)
        with open(base.p(b"JEAN/tvign.tlx"), "ab") as f:
            f.write(b"late\r\n")
        rc, out, err = held.release()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS + [b"late"])))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_list_rewritten_in_place_with_its_time_set_back_is_seen(self):
        # held as above; the list gets other words, the same size and the
        # same time of last change
        n = "stampof#2"
        base = self.base()
        path = base.p(b"JEAN/tvign.tlx")
        before = os.stat(path)
        # the system stamps changes by a coarse clock: the rewrite comes well
        # after the list was made, so that its change time is another
        while time.time_ns() < before.st_ctime_ns + 50_000_000:
            time.sleep(0.01)
        held = Held(self, base, n)
        rewritten = [b"#p", b"x", b"y"]
        with open(path, "r+b") as f:
            f.write(crlf(rewritten))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, rewritten)))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(rewritten))

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_word_added_during_a_rerun_is_merged(self):
        done = crlf(merged(self.MASTER, self.PREVIOUS))

        def rerun():
            base = Base(self, master=crlf(self.MASTER))
            base.account(b"JEAN", done)
            return base
        # held once the list is read and found to hold the merge, before it
        # is looked at again: the run's last file operation
        n = count_operations(self, rerun)
        base = rerun()
        held = Held(self, base, n)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
        # the user takes a word out, one the master brings back, and adds one
        theirs = crlf([b"#m", b"a", b"c", b"d", b"e"])
        with open(base.p(b"JEAN/tvign.tlx"), "wb") as f:
            f.write(theirs)
        self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b", b"c", b"d", b"e"]))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), theirs)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_list_that_keeps_changing_is_left_as_it_is(self):
        base = self.base()
        base.put(b"JEAN/tvign.bak", b"older")
        # every flush slowed down, while the list grows all the time
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                 "-e", "inject=fsync:delay_enter=150000", EXE], cwd=base.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0"))
        added = []
        while proc.poll() is None:
            word = b"z%05d" % len(added)
            with open(base.p(b"JEAN/tvign.tlx"), "ab") as f:
                f.write(word + b"\r\n")
            added.append(word)
            time.sleep(0.02)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out, err),
                         (1, BANNER + updating(b"JEAN"), error("read", b"JEAN\\tvign.tlx", "changing")))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(self.PREVIOUS + added))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), b"older")
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_an_account_reached_from_two_base_directories(self):
        # held with its new list written aside, before the move
        n = count_operations(self, self.base) - 1
        first = self.base()
        other = Base(self, master=crlf([b"#autre", b"e"]))
        os.symlink(first.p(b"JEAN"), other.p(b"JEAN"))
        held = Held(self, first, n)
        before = {name: first.get(b"JEAN/" + name) for name in first.files(b"JEAN")}
        self.assertEqual(other.run(), (1, console(BANNER), console(RUNNING)))
        self.assertEqual({name: first.get(b"JEAN/" + name) for name in first.files(b"JEAN")}, before)
        self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(first.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))
        self.assertEqual(first.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_the_previous_list_written_once_the_new_one_is_placed(self):
        # held at the last look at the previous list, once the new list has
        # its name: the mail client, which had the previous list open, writes
        # it again there, now the backup
        def same_size(path, before):
            with open(path, "r+b") as f:
                f.write(crlf([b"#p", b"x", b"y"]))
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))
            return [b"x", b"y"]

        def grown(path, before):
            with open(path, "ab") as f:
                f.write(b"late\r\n")
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            return [b"late"]
        point = [p for p in trace_operations(self, self.base) if p.startswith("stampof")][-1]
        for name, write in (("the same size, a later time", same_size),
                            ("grown, its time set back", grown)):
            with self.subTest(case=name):
                base = self.base()
                path = base.p(b"JEAN/tvign.tlx")
                before = os.stat(path)
                held = Held(self, base, point)
                self.assertEqual(os.stat(base.p(b"JEAN/tvign.bak")).st_ino, before.st_ino)
                words = write(base.p(b"JEAN/tvign.bak"), before)
                self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
                got = set(base.get(b"JEAN/tvign.tlx").split(b"\r\n"))
                self.assertEqual(set(words) - got, set())

    @posix_only
    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_list_looked_for_in_a_directory_that_cannot_be_read(self):
        # the list spelled otherwise, and the account's listing failing:
        # whether there is a list cannot be told, and none is made
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        base.put(b"JEAN/TVIGN.TLX", crlf(self.PREVIOUS))
        # (strace's ptrace keeps the leak checker from running)
        env = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")
        traced = subprocess.run(["strace", "-qq", "-e", "trace=openat,getdents64", EXE], cwd=base.path,
                                capture_output=True, env=env)
        calls = [l for l in traced.stderr.decode().splitlines() if l.startswith(("openat(", "getdents64("))]
        account = next(i for i, l in enumerate(calls) if '"JEAN"' in l)
        listings = [i for i, l in enumerate(calls) if l.startswith("getdents64(")]
        when = 1 + next(k for k, i in enumerate(listings) if i > account)
        before = base.snapshot()
        r = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getdents64",
                            "-e", "inject=getdents64:error=EIO:when=%d" % when, EXE], cwd=base.path,
                           capture_output=True, env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, BANNER, error("read", b"JEAN\\tvign.tlx", "EIO")))
        self.assertEqual(base.snapshot(), before)

    def test_lost_and_found_is_no_account(self):
        base = self.base()
        base.account(b"lost+found")
        rc, out, err = base.run()
        self.assertEqual((rc, out, err), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.files(b"lost+found"), [])


class Leftovers(unittest.TestCase):
    """What a run finds beside the list, left by a run that ended before its
    time, by a power cut or by a user: every word of it ends in the list."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]

    def test_a_temporary_file_is_merged_never_simply_removed(self):
        cases = [  # name, setup(account path), the list's words wanted
            ("a list cut short", lambda d: put(d, TEMP, crlf([b"#p", b"a", b"left"]) + b"hal"),
             self.PREVIOUS + [b"left"]),
            ("a second name of the list", lambda d: os.link(os.path.join(d, b"tvign.tlx"),
                                                            os.path.join(d, TEMP)),
             self.PREVIOUS),
            ("a second name of the backup", lambda d: (put(d, b"tvign.bak", crlf([b"#p", b"old"])),
                                                       os.link(os.path.join(d, b"tvign.bak"),
                                                               os.path.join(d, TEMP))),
             self.PREVIOUS + [b"old"]),
            ("an empty file", lambda d: put(d, TEMP, b""), self.PREVIOUS),
        ]
        for name, setup, words in cases:
            with self.subTest(case=name):
                base = Base(self, master=crlf(self.MASTER))
                base.account(b"JEAN", crlf(self.PREVIOUS))
                base.account(b"PAUL", crlf(self.PREVIOUS))
                setup(base.p(b"JEAN"))
                self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + updating(b"PAUL")
                                                         + SUCCESS), b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, words)))
                # Windows swaps no names: the list a leftover brought words
                # to is replaced by the new one, and kept under no name
                kept = not WINDOWS or set(words) <= set(self.PREVIOUS)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"] if kept
                                 else [b"tvign.tlx"])
                # the accounts after it are refreshed as well
                self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))
                # and the next run finds the list as it left it
                before = base.snapshot()
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.snapshot(), before)

    def test_a_missing_list_beside_a_backup(self):
        old = [b"#p", b"a", b"mine"]
        new = crlf(merged(self.MASTER, old))
        cases = [  # name, files in the account, the new list wanted
            ("the list removed", {b"tvign.bak": crlf(old)}, new),
            # a move that replaces by removing first, cut by a power cut
            ("a move cut half done", {b"tvign.bak": crlf(old), TEMP: new}, new),
            ("a move cut half done, the master changed since",
             {b"tvign.bak": crlf(old), TEMP: crlf(merged([b"#m", b"gone"], old))},
             crlf(merged(self.MASTER, old + [b"gone"]))),
        ]
        for name, files, want in cases:
            with self.subTest(case=name):
                base = Base(self, master=crlf(self.MASTER))
                base.account(b"JEAN")
                for n, data in files.items():
                    base.put(b"JEAN/" + n, data)
                self.assertEqual(base.run(), (0, console(BANNER + creating(b"JEAN") + SUCCESS), b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(old))  # as it was
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_a_backup_that_cannot_be_read_makes_no_list(self):
        base = Base(self, master=crlf(self.MASTER))
        os.makedirs(base.p(b"JEAN", b"tvign.bak"))
        self.assertEqual(base.run(), (1, console(BANNER + creating(b"JEAN")),
                                      console(error("read", b"JEAN\\tvign.bak", ("notfile", "EACCES")))))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak"])


def put(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def trace_operations(test, make, command=None, env=None):
    """The file operations of a run on a base directory that make() gives,
    each as "call#k", in the order the test build makes them."""
    base = make()
    tracefile = base.path + b".trace"
    test.addCleanup(lambda: os.path.exists(tracefile) and os.unlink(tracefile))
    env = dict(env or {}, LEXIMAJ_FAULTTRACE=os.fsdecode(tracefile))
    test.assertEqual(base.run(command, env=env)[0], 0)
    with open(tracefile) as f:
        return f.read().split()


def client_save(base, account, word, how):
    """The mail client adds word to the account's list as it saves it: by
    appending it, or by writing the whole list anew and renaming it onto the
    list. What the list held when the client read it, or None where the
    save was refused."""
    path = base.p(account, b"tvign.tlx")
    try:
        with open(path, "rb") as f:
            read = f.read()
        if how == "append":
            with open(path, "ab") as f:
                f.write(word + b"\r\n")
        else:
            new = base.p(account, b"tvign.new")
            with open(new, "wb") as f:
                f.write(read + word + b"\r\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(new, path)
    except OSError:
        return None
    return read


class ClientWalk(unittest.TestCase):
    """The mail client saves the list, by append or by rename, at each file
    operation of an update in turn: its word always ends in the list, with
    every entry of the merge."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]

    def base(self, leftover=None):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        if leftover is not None:
            base.put(b"JEAN/" + TEMP, leftover)
        return base

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_save_at_every_operation_is_kept(self):
        cases = [  # a leftover's words come in too
            ("no leftover", None, []),
            ("a leftover", crlf([b"#p", b"left"]) + b"cut sh", [b"left"]),
        ]
        for name, leftover, more in cases:
            points = trace_operations(self, lambda: self.base(leftover))
            self.assertIn("swapnames#1", points)
            for point in points:
                for how in ("append", "rename"):
                    with self.subTest(case=name, point=point, how=how):
                        base = self.base(leftover)
                        held = Held(self, base, point)
                        read = client_save(base, b"JEAN", b"zebre", how)
                        rc, out, err = held.release()
                        self.assertIsNotNone(read)
                        self.assertEqual((rc, err), (0, b""))
                        saved = read.split(b"\r\n")[:-1] + [b"zebre"]
                        self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                                         crlf(merged(self.MASTER, saved + more)))
                        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


class PowerCut(unittest.TestCase):
    """A power cut after any file operation of a run: each state the cut can
    leave, built as real files, is run on, and no word of the lists or of the
    master is lost. Names given since the directory was last flushed may be
    lost, newest first; a file written but not yet flushed may be there
    empty or cut short; on FAT a move that replaces is made by removing the
    target first, and a cut between the two leaves neither."""

    MASTER = [b"#m", b"b", b"d"] + entries(b"m", 300)
    PREVIOUS = [b"#p", b"a", b"c"] + entries(b"p", 300)
    LAYOUTS = {  # files of the account before the run
        "an update": {b"tvign.tlx": crlf(PREVIOUS), b"tvign.bak": b"older"},
        "a leftover": {b"tvign.tlx": crlf(PREVIOUS), TEMP: crlf([b"#p", b"left"]) + b"cut"},
        "a list removed": {b"tvign.bak": crlf(PREVIOUS)},
    }

    def words(self, files):
        """The words no cut may lose: the master's, and the account's lists'."""
        got = set(self.MASTER[1:])
        for name, data in files.items():
            if data != b"older":
                got |= {l for l in data.split(b"\r\n")[:-1] if not l.startswith(b"#")}
        return got

    def state(self, files, env, point=None):
        """The account's files once the test build is stopped dead at point."""
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        for name, data in files.items():
            base.put(b"JEAN/" + name, data)
        if point:
            env = dict(env, LEXIMAJ_FAULT=point)
        base.run(env=env)
        return {n: base.get(b"JEAN/" + n) for n in base.files(b"JEAN")}

    def cuts(self, files, env, fat):
        """Every state a cut can leave, as (what it follows, the files)."""
        points = trace_operations(self, lambda: self.base_with(files, env))
        before = [self.state(files, env, p) for p in points] + [self.state(files, env)]
        made = None  # the file being written, not yet flushed: (name, its point)
        synced = 0   # names before this state are on disk
        for i in range(len(before)):
            if i and points[i - 1].startswith("syncdir"):
                synced = i
            if i and points[i - 1].startswith("createnew"):
                new = set(before[i]) - set(before[i - 1])
                made = new.pop() if new else None
            if i and points[i - 1].startswith("commit"):
                made = None
            for k in range(synced, i + 1):
                state = before[k]
                yield points[i - 1] if i else "start", state
                if made in state and state[made]:
                    yield "%s, unflushed" % points[i - 1], {**state, made: b""}
                    half = state[made][:len(state[made]) // 2]
                    yield "%s, unflushed" % points[i - 1], {**state, made: half}
            if fat and i and points[i - 1].startswith("replacefile"):
                gone = set(before[i - 1]) - set(before[i])
                changed = {n for n in before[i] if before[i - 1].get(n) != before[i][n]}
                for target in changed - gone:
                    cut = dict(before[i - 1])
                    del cut[target]
                    yield "%s, half done" % points[i - 1], cut

    def base_with(self, files, env):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        for name, data in files.items():
            base.put(b"JEAN/" + name, data)
        base.run = functools.partial(base.run, env=env)
        return base

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_no_word_lost_at_a_cut_after_any_operation(self):
        # Windows moves by replacing; the Linux program too on FAT, where it
        # swaps no names (LEXIMAJ_FAT stands in for the volume's type)
        volumes = [("fat", {}, True)] if WINDOWS else [("ext4", {}, False),
                                                       ("fat", {"LEXIMAJ_FAT": "1"}, True)]
        for volume, env, fat in volumes:
            for layout, files in self.LAYOUTS.items():
                want = self.words(files)
                seen = set()
                for after, state in self.cuts(files, env, fat):
                    key = frozenset(state.items())
                    if key in seen:  # the same files, after another operation
                        continue
                    seen.add(key)
                    with self.subTest(volume=volume, layout=layout, after=after,
                                      names=sorted(state)):
                        base = self.base_with(state, env)
                        rc, out, err = base.run()
                        self.assertEqual((rc, err), (0, b""))
                        got = set(base.get(b"JEAN/tvign.tlx").split(b"\r\n")[:-1])
                        self.assertEqual(want - got, set())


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
                                 stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"),
                                 preexec_fn=user)
        self.addCleanup(lambda: linux.poll() is None and linux.kill())
        size = len(crlf(merged(self.MASTER, self.PREVIOUS)))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # till its new list is written whole, or placed
            names = base.files(b"JEAN")
            if placed and names == [b"tvign.bak", b"tvign.tlx"]:
                break
            if not placed and TEMP in names and os.path.getsize(base.p(b"JEAN", TEMP)) == size:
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
        n = count_operations(self, self.base) if placed else "replacefile#1"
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

    def check_refused(self, got, windows):
        """A run refused for the other's: it may have begun on the account,
        whose lock tells, but it says nothing more."""
        show = console if windows else (lambda text: text)
        rc, out, err = got
        self.assertEqual((rc, err), (1, show(RUNNING)))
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
                    os.chown(base.p(name), RootRun.USER, RootRun.USER)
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
                    self.check_refused(self.windows_first(base, other), windows=False)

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
                    self.check_refused(self.windows_first(base, other, placed=True), windows=False)

    def test_a_temporary_file_taken_for_a_leftover_before_its_lock(self):
        # An account with no list yet, reached from two base directories.
        # The Linux program is stopped between making its temporary file and
        # locking it; the Windows program takes that file for a leftover,
        # removes it, and is held while it writes its own copy. The Linux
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
                               cwd=base.path, capture_output=True, env=dict(os.environ, LC_ALL="C"))
        calls = [l for l in trace.stderr.decode().splitlines() if l.startswith(("openat(", "fcntl("))]
        made = next(l for l in calls if '"lexi-maj.tmp", O_RDWR|O_CREAT' in l).rsplit("= ", 1)[1]
        fcntls = [l for l in calls if l.startswith("fcntl(")]
        when = 1 + fcntls.index(next(l for l in fcntls if l.startswith("fcntl(%s, F_OFD_SETLK" % made)))
        base, other = fresh()
        linux = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                                  "-e", "inject=fcntl:delay_enter=15000000:when=%d" % when, LINUX_EXE],
                                 cwd=base.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"))
        self.addCleanup(lambda: linux.poll() is None and linux.kill())
        deadline = time.monotonic() + 60
        while TEMP not in base.files(b"JEAN") and time.monotonic() < deadline:
            self.assertIsNone(linux.poll())
            time.sleep(0.01)
        held = Held(self, other, n)
        out, err = linux.communicate(timeout=120)
        during = base.files(b"JEAN")
        ended = held.release()
        self.assertEqual((linux.returncode, err), (1, RUNNING))
        self.assertEqual(during, [TEMP])  # no list while the copy is written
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
        held = Held(self, base, "holdnew#1")
        self.assertEqual(base.files(b"JEAN"), [TEMP])
        got = other.run([LINUX_EXE], env={"LC_ALL": "C"})
        ended = held.release()
        self.assertEqual(got, (0, BANNER + creating(b"JEAN") + SUCCESS, b""))
        self.assertEqual(ended, (1, console(BANNER + creating(b"JEAN")), console(RUNNING)))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), master)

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
        other = Base(self, master=crlf(self.MASTER + [b"zzz"]))  # a word the Linux run would add
        os.symlink(base.p(b"JEAN"), other.p(b"JEAN"))
        held = Held(self, base, n)
        before = self.files(base)
        got = other.run([LINUX_EXE], env={"LC_ALL": "C"})
        after = self.files(base)
        ended = held.release()
        self.check_refused(got, windows=False)
        self.assertEqual(after, before)
        self.assertEqual(ended, (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(self.files(base), {b"tvign.tlx": done})


class Watcher:
    """Another user trying to open each of paths, over and over, until
    opened() tells which he could."""

    def __init__(self, test, user, paths):
        stop, self.stop = os.pipe()
        self.report, report = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the other user, until the pipe closes
            try:
                os.close(self.stop)
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
                opened = set()
                while not select.select([stop], [], [], 0.001)[0]:
                    for path in paths:
                        try:
                            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                            opened.add(path)
                        except OSError:
                            pass
                os.write(report, b"\0".join(sorted(opened)))
            finally:
                os._exit(0)
        os.close(stop)
        os.close(report)
        test.addCleanup(self.opened)

    def opened(self):
        if self.pid:
            os.close(self.stop)
            with os.fdopen(self.report, "rb") as f:
                self.seen = [p for p in f.read().split(b"\0") if p]
            os.waitpid(self.pid, 0)
            self.pid = 0
        return self.seen


@posix_only
@unittest.skipUnless(os.geteuid() == 0, "SKIPPED: runs as root over users' accounts need root")
class RootRun(unittest.TestCase):
    """An administrator's run over accounts that users own: each account is
    worked on with its owner's rights, and its lists stay his."""

    USER = 65534  # nobody

    def base(self):
        base = Base(self, master=crlf([b"#m", b"b"]))
        os.chmod(base.path, 0o755)
        base.account(b"JEAN", crlf([b"a"]))
        base.account(b"PAUL")
        for name in (b"JEAN", b"JEAN/tvign.tlx", b"PAUL"):
            os.chown(base.p(name), self.USER, self.USER)
        return base

    SECRET = b"root's own secret line\r\n"

    def secret(self, mode=0o700, group=0o644):
        """A file of root's that no user may read: its path."""
        place = Base(self, dll=False)
        os.chmod(place.path, mode)
        place.put(b"secret", self.SECRET)
        os.chmod(place.p(b"secret"), group)
        return place.p(b"secret")

    def assert_kept(self, base, account=b"JEAN"):
        """No file of the account holds a line of the secret (a link to it
        holds nothing)."""
        for top, dirs, files in os.walk(base.p(account)):
            for n in files:
                path = os.path.join(top, n)
                if not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(self.SECRET.strip(), f.read(), path)

    def test_a_user_s_rights_are_his_own(self):
        # The account's owner has no passwd entry, or one whose group is
        # not the directory's; the directory keeps root's group. The run
        # gets his own groups (nogroup, lacking an entry), never root's.
        secret = self.secret(mode=0o750, group=0o640)  # root's group may read it
        try:
            nogroup = grp.getgrnam("nogroup").gr_gid
        except KeyError:
            nogroup = 65534
        unnamed = next(u for u in range(2001, 60000) if u not in {p.pw_uid for p in pwd.getpwall()})
        cases = [  # the account's owner, his group, a link to the secret as the list
            (unnamed, nogroup, True),
            (unnamed, nogroup, False),
            (pwd.getpwnam("daemon").pw_uid, pwd.getpwnam("daemon").pw_gid, True),
        ]
        for uid, gid, linked in cases:
            with self.subTest(uid=uid, linked=linked):
                base = self.base()
                os.chown(base.p(b"JEAN"), uid, 0)
                os.unlink(base.p(b"JEAN/tvign.tlx"))
                if linked:
                    os.symlink(secret, base.p(b"JEAN/tvign.tlx"))
                    os.lchown(base.p(b"JEAN/tvign.tlx"), uid, 0)
                rc, out, err = base.run()
                self.assert_kept(base)
                if linked:
                    self.assertEqual((rc, err), (1, error("read", b"JEAN\\tvign.tlx", "EACCES")))
                    continue
                self.assertEqual((rc, err), (0, b""))
                st = os.stat(base.p(b"JEAN/tvign.tlx"))
                self.assertEqual((st.st_uid, st.st_gid), (uid, gid))

    def test_root_s_directory_that_others_may_write_is_refused(self):
        # A user that may write in a directory of root's, through a group or
        # as anyone, puts there a link to root's secret as the list: the
        # run, which would keep root's rights there, touches nothing.
        secret = self.secret()
        cases = [  # the directory, its mode, the message
            (b"JEAN", 0o2775, error("read", b"JEAN\\tvign.tlx", "shared")),
            (b"JEAN", 0o1777, error("read", b"JEAN\\tvign.tlx", "shared")),
            (b"", 0o775, error("read", b"tvign.tl0", "shared")),
            (b"", 0o757, error("read", b"tvign.tl0", "shared")),
        ]
        for name, mode, message in cases:
            with self.subTest(directory=name, mode=oct(mode)):
                base = self.base()
                os.chown(base.p(b"JEAN"), 0, self.USER)  # root's, the user's group
                os.chmod(base.p(name), mode)
                os.unlink(base.p(b"JEAN/tvign.tlx"))
                os.symlink(secret, base.p(b"JEAN/tvign.tlx"))
                os.lchown(base.p(b"JEAN/tvign.tlx"), self.USER, self.USER)
                before = base.snapshot()
                rc, out, err = base.run()
                self.assertEqual((rc, err), (1, message))
                self.assert_kept(base)
                self.assertEqual(base.snapshot(), before)

    def test_an_account_s_path_is_walked_with_the_rights_of_who_may_change_it(self):
        # Root makes the account a link into a user's directory; what the
        # user puts on the way (a link to root's directory, a loop, a link
        # of another user's) leads nowhere he could not go himself.
        secret = self.secret()
        other = pwd.getpwnam("daemon").pw_uid  # a second user
        cases = [  # the account's way, from the user's directory; whether it works
            ("his own directory", True),
            ("his own link to his directory", True),
            ("a link to root's directory", False),
            ("a link to root's sticky directory", False),
            ("40 links", True),
            ("a loop", None),  # leads to no directory: no account
            ("41 links", None),
            ("another user's link", False),
        ]
        for way, works in cases:
            with self.subTest(way=way):
                base = self.base()
                os.chown(base.p(b"JEAN"), 0, 0)
                shutil.rmtree(base.p(b"JEAN"))
                home = Base(self, dll=False)  # the user's own directory
                os.chown(home.path, self.USER, self.USER)
                os.chmod(home.path, 0o755)
                home.account(b"acct")
                os.chown(home.p(b"acct"), self.USER, self.USER)
                roots = Base(self, dll=False)  # root's alone, with a list or open to all
                roots.put(b"tvign.tlx", crlf([b"#root", b"r"]))
                def link(to, name, uid=self.USER):
                    os.symlink(to, name)
                    os.lchown(name, uid, uid)
                acct = home.p(b"acct")
                os.symlink(acct, base.p(b"JEAN"))  # root's link
                if way == "his own link to his directory":
                    os.unlink(base.p(b"JEAN"))
                    link(acct, base.p(b"JEAN"))
                elif way in ("a link to root's directory", "a link to root's sticky directory"):
                    os.rename(acct, home.p(b"moved"))
                    if way.endswith("sticky directory"):
                        os.chmod(roots.path, 0o1777)
                        os.unlink(roots.p(b"tvign.tlx"))
                        link(secret, roots.p(b"tvign.tlx"))
                    link(roots.path, acct)
                elif way == "a loop":
                    os.rmdir(acct)
                    link(b"acct", acct)
                elif way.endswith(" links"):  # root's own chain to the user's directory
                    os.unlink(base.p(b"JEAN"))
                    n = int(way.split()[0])
                    for i in range(n - 1):
                        os.symlink(b"chain%d" % (i + 1), base.p(b".chain%d" % i))
                    os.symlink(acct, base.p(b".chain%d" % (n - 1)))
                    os.rename(base.p(b".chain0"), base.p(b"JEAN"))
                    for i in range(1, n):
                        os.rename(base.p(b".chain%d" % i), base.p(b"chain%d" % i))
                elif way == "another user's link":
                    os.rename(acct, home.p(b"moved"))
                    theirs = Base(self, dll=False)
                    os.chown(theirs.path, other, other)
                    os.chmod(theirs.path, 0o755)
                    link(theirs.path, acct, other)
                before = roots.snapshot()
                rc, out, err = base.run()
                self.assert_kept(base)
                self.assertEqual(roots.snapshot(), before)
                if works is None:
                    self.assertEqual((rc, err), (0, b""))
                    self.assertNotIn(b"JEAN", out)
                    continue
                if not works:
                    self.assertEqual((rc, err), (1, error("read", b"JEAN\\tvign.tlx", "link")))
                    continue
                self.assertEqual((rc, err), (0, b""))
                st = os.stat(home.p(b"acct/tvign.tlx"))
                self.assertEqual((st.st_uid, st.st_gid), (self.USER, self.USER))

    def test_lists_stay_their_owners_and_never_set_id(self):
        cases = [  # the account's owner, its list's mode, the new list's mode
            (self.USER, 0o4755, 0o755),  # a list is no program
            (0, 0o6755, 0o755),     # root's own account: root may set any bit
            (0, 0o2644, 0o644),
        ]
        for owner, mode, want in cases:
            with self.subTest(owner=owner, mode=oct(mode)):
                base = self.base()
                for name in (b"JEAN", b"JEAN/tvign.tlx"):
                    os.chown(base.p(name), owner, owner)
                os.chmod(base.p(b"JEAN/tvign.tlx"), mode)
                rc, out, err = base.run()
                self.assertEqual((rc, err), (0, b""))
                for name, by in ((b"JEAN/tvign.tlx", owner), (b"JEAN/tvign.bak", owner),
                                 (b"PAUL/tvign.tlx", self.USER)):
                    st = os.stat(base.p(name))
                    self.assertEqual((st.st_uid, st.st_gid), (by, by), name)
                self.assertEqual(os.stat(base.p(b"JEAN/tvign.tlx")).st_mode & 0o7777, want)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))

    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_new_file_is_open_to_nobody_else_meanwhile(self):
        # The owner's 0600 list: while each new file is slowly given its
        # owner, and the backup is a copy (as on a volume without links),
        # another user tries to open them all the time.
        base = self.base()
        os.chmod(base.p(b"JEAN/tvign.tlx"), 0o600)
        base.put(b"JEAN/notes", b"")  # one he may open: the watch works
        for name, mode in ((b"JEAN", 0o755), (b"JEAN/notes", 0o644)):
            os.chmod(base.p(name), mode)
        watcher = Watcher(self, self.USER - 1, [base.p(b"JEAN", n) for n in (TEMP, b"tvign.bak", b"notes")])
        rc, out, err = base.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchown,link",
                                 "-e", "inject=fchown:delay_enter=300000",
                                 "-e", "inject=link:error=EXDEV", EXE],
                                preexec_fn=lambda: os.umask(0o022),
                                env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(watcher.opened(), [base.p(b"JEAN/notes")])
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf([b"a"]))
        for name in (b"JEAN/tvign.tlx", b"JEAN/tvign.bak"):
            st = os.stat(base.p(name))
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (self.USER, 0o600), name)

    @unittest.skipUnless(shutil.which("strace"), "SKIPPED: needs strace (apt-get install strace)")
    def test_a_new_list_is_root_s_alone_until_it_has_its_owner(self):
        # In an account of root's, a user's 0640 list: the run keeps root's
        # rights there, and the new list, made by root, is open to nobody
        # but root until it is the user's; only then does it take the
        # list's permissions, which would otherwise let the user's group read
        # a file of root's meanwhile.
        base = self.base()
        os.chown(base.p(b"JEAN"), 0, 0)
        os.chmod(base.p(b"JEAN/tvign.tlx"), 0o640)
        log = base.path + b".strace"
        self.addCleanup(os.unlink, log)
        rc, out, err = base.run(["strace", "-f", "-qq", "-y", "-o", log, "-e",
                                 "trace=openat,fchown,fchmod", EXE], env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((rc, err), (0, b""))
        with open(log, "rb") as f:
            calls = [l for l in f.read().splitlines() if TEMP in l and b"/JEAN" in l]
        made = [i for i, l in enumerate(calls) if b"O_CREAT" in l]
        self.assertEqual(len(made), 1, calls)
        steps = calls[made[0]:made[0] + 3]
        self.assertRegex(steps[0], rb"O_EXCL.*, 0600\) = \d+<", steps)
        self.assertRegex(steps[1], rb"^\d+ +fchown\(\d+<[^>]*>, %d, %d\) = 0" % (self.USER, self.USER), steps)
        self.assertRegex(steps[2], rb"^\d+ +fchmod\(\d+<[^>]*>, 0640\) = 0", steps)
        st = os.stat(base.p(b"JEAN/tvign.tlx"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (self.USER, self.USER, 0o640))

    def test_nothing_copied_that_the_owner_may_not_read(self):
        secret = Base(self, dll=False)
        secret.put(b"secret", b"root:x:0:\r\n")
        os.chmod(secret.p(b"secret"), 0o600)
        cases = [  # what is made unreadable to the owner, the message
            (b"JEAN/tvign.tlx", error("read", b"JEAN\\tvign.tlx", "EACCES")),
            (b"tvign.tl0", error("read", b"tvign.tl0", "EACCES")),
        ]
        for what, message in cases:
            with self.subTest(what=what):
                base = self.base()
                if what == b"tvign.tl0":
                    os.chmod(base.p(what), 0o600)
                else:
                    os.unlink(base.p(what))
                    os.symlink(secret.p(b"secret"), base.p(what))
                rc, out, err = base.run()
                self.assertEqual((rc, err), (1, message))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                self.assertEqual(base.files(b"PAUL"), [])

    def test_the_master_is_read_with_the_base_directory_owner_s_rights(self):
        # The base directory is a user's: the master he puts there, a link
        # to a file only root may read or a pipe, is opened with his
        # rights, before any account, root's own too.
        secret = Base(self, dll=False)
        os.chmod(secret.path, 0o755)  # the file's own mode alone keeps him out
        secret.put(b"secret", b"root:x:0:\r\n")
        os.chmod(secret.p(b"secret"), 0o600)
        cases = [  # the master, the accounts
            ("link", (b"JEAN", b"PAUL")),
            ("link", (b"JEAN",)),  # root's account alone: no user's account to refuse it
            ("pipe", (b"JEAN", b"PAUL")),
        ]
        for master, accounts in cases:
            with self.subTest(master=master, accounts=accounts):
                base = self.base()
                os.chown(base.path, self.USER, self.USER)
                for name in (b"JEAN", b"JEAN/tvign.tlx"):  # root's, with a list
                    os.chown(base.p(name), 0, 0)
                if b"PAUL" not in accounts:
                    os.rmdir(base.p(b"PAUL"))
                os.unlink(base.p(b"tvign.tl0"))
                if master == "link":
                    os.symlink(secret.p(b"secret"), base.p(b"tvign.tl0"))
                    os.lchown(base.p(b"tvign.tl0"), self.USER, self.USER)  # the user made it
                else:
                    os.mkfifo(base.p(b"tvign.tl0"))
                    os.chown(base.p(b"tvign.tl0"), self.USER, self.USER)
                before = base.snapshot()
                rc, out, err = base.run(timeout=30)  # a pipe is never waited on
                self.assertEqual((rc, err),
                                 (1, error("read", b"tvign.tl0", "EACCES" if master == "link" else "notfile")))
                self.assertEqual(base.snapshot(), before)
                self.assertEqual(secret.get(b"secret"), b"root:x:0:\r\n")

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_program_of_root_s_as_the_master_is_never_opened_for_writing(self):
        # The base directory's owner makes the master a link to a program
        # of root's: while the run works, the program can still be started
        # (a file open for writing could not: "Text file busy").
        place = Base(self, dll=False)
        os.chmod(place.path, 0o755)
        program = shutil.copy(EXE, place.p(b"program"))
        os.chmod(program, 0o755)
        base = self.base()
        os.chown(base.path, self.USER, self.USER)
        os.unlink(base.p(b"tvign.tl0"))
        os.symlink(program, base.p(b"tvign.tl0"))
        os.lchown(base.p(b"tvign.tl0"), self.USER, self.USER)
        held = Held(self, base, "lookup#4")  # the first account's list: the master is locked
        try:
            started = subprocess.run([program, "--version"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, timeout=60)
        except OSError as e:
            started = e
        held.release()
        self.assertEqual(getattr(started, "stdout", started), VERSION)

    def test_without_proc_the_system_still_judges_the_master(self):
        # The master's access list denies the accounts' owner what its mode
        # lets others have, or grants what the mode does not. Without /proc
        # (an empty file system mounted over it, or the test build's stand-in
        # for the system's answer) the system still decides, never the mode
        # bits: a master denied goes into no account, one granted into each.
        import struct

        def acl(path, mode, user_perm):
            os.chmod(path, mode)
            entries = [(0x01, 6, 0xFFFFFFFF), (0x02, user_perm, self.USER), (0x04, 4, 0xFFFFFFFF),
                       (0x10, 4, 0xFFFFFFFF), (0x20, mode & 0o7, 0xFFFFFFFF)]
            os.setxattr(path, "system.posix_acl_access", struct.pack("<I", 2) + b"".join(
                struct.pack("<HHI", *e) for e in entries))
        namespace = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /proc && exec "$0"', EXE]
        probe = subprocess.run(namespace[:-1] + ["true"], stderr=subprocess.DEVNULL)
        cases = [  # without /proc how, the master's mode, what its access list gives the owner
            ("namespace", 0o644, 0), ("namespace", 0o640, 4), ("stand-in", 0o644, 0),
            ("stand-in", 0o640, 4)]
        for how, mode, perm in cases:
            with self.subTest(how=how, mode=oct(mode), perm=perm):
                if how == "namespace" and SANITIZED:
                    self.skipTest("the sanitizers' runtime reads /proc itself: the other builds run it")
                if how == "namespace" and probe.returncode != 0:
                    self.skipTest("SKIPPED: this machine refuses a mount namespace")
                if how == "stand-in" and not FAULTS:
                    self.skipTest("SKIPPED: needs a test build (LEXIMAJ_FAULTS=ON)")
                base = self.base()
                try:
                    acl(base.p(b"tvign.tl0"), mode, perm)
                except OSError as e:
                    self.skipTest("SKIPPED: no access lists here (%s)" % e)
                before = base.snapshot()
                if how == "namespace":
                    rc, out, err = base.run(namespace)
                else:
                    rc, out, err = base.run(env={"LEXIMAJ_NOPROC": "1"})
                if perm == 0:
                    self.assertEqual((rc, err), (1, error("read", b"tvign.tl0", "EACCES")))
                    self.assertEqual(base.snapshot(), before)
                    continue
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
                self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf([b"#m", b"b"]))
                self.assertEqual(os.stat(base.p(b"PAUL/tvign.tlx")).st_uid, self.USER)

    def as_user(self, act):
        """act() done by the unprivileged user, in a child."""
        pid = os.fork()
        if pid == 0:
            try:
                as_unprivileged()
                act()
                os._exit(0)
            except BaseException:
                os._exit(1)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_an_account_swapped_for_a_link_during_the_run(self):
        # The owner of the base directory moves root's account away during
        # the run and puts in its place a link to a directory of root's
        # elsewhere. The run is held at each of its file operations in
        # turn for the swap: wherever it comes, before the account is
        # reached, once it is open or while its new list is written, the
        # run writes nothing through the link, and nothing outside the
        # account. A walk of every point needs no knowledge of where the
        # account is opened, and takes a second.
        master, previous = crlf([b"#m", b"b"]), crlf([b"a"])
        want = crlf([b"#m", b"a", b"b"])

        def make():
            base = Base(self, master=master)
            os.chmod(base.path, 0o755)
            os.chown(base.path, self.USER, self.USER)
            base.account(b"JEAN", previous)  # root's: the test makes it
            os.chmod(base.p(b"JEAN"), 0o755)
            return base
        total = count_operations(self, make)
        for n, has_list in ((n, has_list) for has_list in (False, True) for n in range(1, total + 1)):
            with self.subTest(held=n, roots_list=has_list):
                base = make()
                roots = Base(self, dll=False)  # root's directory, with a list of root's or not
                os.chmod(roots.path, 0o755)
                roots.put(b"notes", b"root's\r\n")
                if has_list:
                    roots.put(b"tvign.tlx", crlf([b"#root", b"r"]))
                before = roots.snapshot()
                held = Held(self, base, n)
                # what it said so far: past updating(JEAN) it is at work in the account
                said = os.read(held.proc.stdout.fileno(), 1 << 16)

                def swap():
                    os.rename(base.p(b"JEAN"), base.p(b".JEAN-moved"))
                    os.symlink(roots.path, base.p(b"JEAN"))
                self.as_user(swap)
                rc, out, err = held.release()
                self.assertEqual(roots.snapshot(), before, (rc, said + out, err))
                self.assertEqual(base.files(), [b".JEAN-moved", b"JEAN", b"ssce4132.dll", b"tvign.tl0"])
                self.assertEqual(base.get(b"tvign.tl0"), master)
                moved = base.get(b".JEAN-moved/tvign.tlx")
                self.assertIn(moved, (previous, want))
                if rc == 0 and updating(b"JEAN") in said:
                    self.assertEqual(moved, want)
                if rc != 0:  # a run that stops says why
                    self.assertNotEqual(err, b"")


# Under Wine a killed program can leave the Wine server stuck, and the runs
# after it hang: the fault walk covers the same steps in the Linux build.
@unittest.skipIf(WINDOWS, "Wine does not survive its programs being killed")
class Interruption(unittest.TestCase):
    """The program killed at many moments of a large update loses nothing."""

    def test_killed_at_any_moment(self):
        master = [b"#master"] + entries(b"w", 150000, step=4)
        previous = [b"#mine"] + entries(b"w", 300000, step=2, start=1)  # 300,000 entries
        want = crlf(merged(master, previous))
        template = Base(self, master=crlf(master))
        template.account(b"JEAN", crlf(previous), b"older")
        start = time.monotonic()
        self.assertEqual(template.run()[0], 0)
        took = time.monotonic() - start
        self.assertEqual(template.get(b"JEAN/tvign.tlx"), want)

        points = 16
        for k in range(points):
            with self.subTest(kill=k):
                base = Base(self, dll=False)
                shutil.rmtree(base.path)
                template.put(b"JEAN/tvign.tlx", crlf(previous))
                template.put(b"JEAN/tvign.bak", b"older")
                shutil.copytree(template.path, base.path)
                proc = subprocess.Popen(base.command(), cwd=base.path, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, WINEDEBUG="-all"))
                time.sleep(took * k / points)
                proc.kill()
                proc.wait()
                names = set(base.files(b"JEAN")) - {TEMP}
                lists = {base.get(b"JEAN/" + n) for n in names}
                self.assertIn(base.get(b"JEAN/tvign.tlx"), (crlf(previous), want))
                self.assertIn(crlf(previous), lists)
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


def run_on_tty(test, base, lang, command=None):
    """Runs the program with a terminal as its stdout and stderr."""
    master, slave = pty.openpty()
    env = dict(os.environ, LC_ALL=lang, LANG=lang, WINEDEBUG="-all")
    proc = subprocess.Popen(command or base.command(), cwd=base.path, env=env, stdin=slave,
                            stdout=slave, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    test.assertEqual(proc.wait(timeout=120), 0)
    return out.replace(b"\r\n", b"\n")


@unittest.skipIf(WINDOWS, "Windows files and pipes get code page 437")
class Locale(unittest.TestCase):
    """Every stream, a terminal, a file or a pipe, gets the texts in the
    locale's character set, and names as its own: a log reads as the
    terminal showed it. The C locale keeps the code page 437 bytes."""

    def latin1(self, source="fr_FR", charset="ISO-8859-1"):
        """The environment of a Latin-1 locale (or another) made for the
        test, or None."""
        if not shutil.which("localedef"):
            return None
        where = tempfile.mkdtemp(prefix="lexi-maj-locale-")
        self.addCleanup(shutil.rmtree, where, True)
        name = "%s.%s" % (source, charset)
        made = subprocess.run(["localedef", "-i", source, "-f", charset, os.path.join(where, name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if made.returncode != 0:
            return None
        return {"LOCPATH": where, "LC_ALL": name}

    def test_a_log_in_the_locale_s_character_set(self):
        # the last one: CSI, a control in Latin-1, a letter in KOI8-R
        names = ["H\u00e9l\u00e8ne".encode(), "\u0141ukasz".encode(), b"\xe9l\xe8ve latin-1",
                 b"tab\there", b"csi\x9b2J"]
        utf8 = names[:2] + [b"?l?ve latin-1", b"tab?here", b"csi?2J"]  # not UTF-8: a "?" a byte
        raw = names[:3] + [b"tab?here", names[4]]
        latin1 = [names[0], b"\xc5?ukasz", names[2], b"tab?here", b"csi?2J"]  # U+0081, U+009B
        cases = [  # environment, the texts' character set (None: code page 437), names shown
            ({"LC_ALL": "C"}, None, raw),
            ({"LC_ALL": "POSIX"}, None, raw),
            ({"LC_ALL": "C.UTF-8"}, "utf-8", utf8),
            ({"LC_ALL": "", "LC_CTYPE": "", "LANG": "C.UTF-8"}, "utf-8", utf8),
            (self.latin1(), "latin-1", latin1),
            (self.latin1("ru_RU", "KOI8-R"), "koi8-r", raw),
        ]
        for env, charset, shown in cases:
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
            {"LANG": "fr_FR.UTF-8", "LOCPATH": none},  # not generated: the C locale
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

    def runs(self, base):
        """How each example starts the program in base: command, directory,
        environment (that of a bare cron, with no locale, and the unit's)."""
        bare = {k: v for k, v in os.environ.items()  # the sanitizers' options stay
                if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        bare.update(PATH=os.path.dirname(EXE) + ":/usr/bin:/bin", HOME="/", SHELL="/bin/sh")
        [cron] = self.example("lexi-maj.cron")
        command = cron.split(None, 6)[6]  # after the times and the user
        self.assertIn("/srv/tivok", command)
        self.assertEqual(os.path.basename(EXE), "lexi-maj")  # as the line names it
        unit = dict(l.split("=", 1) for l in self.example("lexi-maj.service") if "=" in l)
        self.assertEqual((unit["Type"], unit["ExecStart"]), ("oneshot", "/usr/bin/lexi-maj"))
        key, value = unit["Environment"].split("=", 1)
        return [(["/bin/sh", "-c", command.replace("/srv/tivok", os.fsdecode(base.path))],
                 None, bare),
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
                self.assertEqual(said, ((BANNER + error("read", b"tvign.tl0", "ENOENT")).decode("cp437")
                                        .encode(), b""))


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
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                base = Base(self, master=b"a\r\n")
                base.account(name)
                self.assertEqual(run_on_tty(self, base, "C.UTF-8"),
                                 (BANNER + creating(b"@") + SUCCESS).decode("cp437").encode()
                                 .replace(b"@", shown))
                self.assertEqual(base.files(name), [b"tvign.tlx"])


# What the system answers about who can see the console, as the test
# build takes it from stand-ins: the Windows version (its major number),
# the session, the window station's flags (1: visible), whether the
# console's window is visible, and the startup information (flags, 1:
# show it as asked; how: 0 hidden, 1 normal); "none": the call failed.
# Windows 10 or 11 with a console window on the user's desktop:
SHOWN = {"LEXIMAJ_WINVER": "10", "LEXIMAJ_SESSION": "1", "LEXIMAJ_STATION": "1",
         "LEXIMAJ_WINDOW": "1", "LEXIMAJ_STARTFLAGS": "1", "LEXIMAJ_SHOWWINDOW": "1"}
XP = {"LEXIMAJ_WINVER": "5", "LEXIMAJ_SESSION": "0"}  # the first user to log on
TERMINAL = {"LEXIMAJ_WINDOW": "0"}  # a tab of a terminal: a pseudoconsole's hidden window
HIDDEN = {"LEXIMAJ_WINDOW": "0", "LEXIMAJ_SHOWWINDOW": "0"}  # started hidden
SIGHTS = [  # stand-ins over SHOWN, decision
    ({}, "wait"),
    (XP, "wait"),
    (dict(XP, LEXIMAJ_STATION="0"), "go"),  # a service on XP: its station is not visible
    (dict(XP, LEXIMAJ_SESSION="none"), "wait"),  # XP's session is not needed
    ({"LEXIMAJ_WINVER": "6", "LEXIMAJ_SESSION": "0"}, "go"),  # services' session, Vista on
    ({"LEXIMAJ_SESSION": "0"}, "go"),
    ({"LEXIMAJ_SESSION": "none"}, "go"),  # in doubt
    ({"LEXIMAJ_STATION": "0"}, "go"),  # nobody's window station
    ({"LEXIMAJ_STATION": "none"}, "go"),
    ({"LEXIMAJ_WINVER": "none"}, "go"),
    (TERMINAL, "wait"),
    (dict(TERMINAL, LEXIMAJ_STARTFLAGS="0", LEXIMAJ_SHOWWINDOW="0"), "wait"),  # asks nothing
    (HIDDEN, "go"),
    ({"LEXIMAJ_SHOWWINDOW": "0"}, "wait"),  # asked hidden, shown all the same
    ({"LEXIMAJ_WINDOW": "none"}, "go"),  # no window at all
]


@unittest.skipUnless(WINDOWS, "a Windows console")
class WindowsConsole(unittest.TestCase):
    def test_console_shows_the_texts_whatever_its_code_page(self):
        # Wine gives a program run from a terminal a console of its own,
        # which it draws on the terminal in the terminal's encoding. The
        # console is set to code page 1252, where code page 437 bytes
        # written as they are would show wrong letters.
        base = Base(self, master=b"a\r\n")
        base.account("Élève".encode())
        exe = "Z:" + EXE.replace("/", "\\")
        command = RUNNER + ["cmd", "/c", "chcp 1252 >nul & " + exe]
        shown = run_on_tty(self, base, "C.UTF-8", command)
        shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r", b"").decode()
        lines = [l.rstrip() for l in shown.split("\n")]
        want = (BANNER + creating("Élève".encode("cp437")) + SUCCESS).decode("cp437")
        self.assertEqual(lines, [l.rstrip() for l in want.split("\n")])

    def decide(self, how, standins, redirect=""):
        """Runs the test build on a terminal, started as how says, with those
        stand-ins and its input or output redirected to a file; what it
        decided, and how its wait ended where keys stood in for a person's."""
        base = Base(self, master=b"a\r\n")
        base.account(b"JEAN")
        report = base.path + b".decision"
        other = base.path + b".file"
        for path in (report, other):
            self.addCleanup(lambda p=path: os.path.exists(p) and os.unlink(p))
        env = dict(standins, LEXIMAJ_DECISION=os.fsdecode(report))
        command = ["env"] + ["%s=%s" % kv for kv in env.items()]
        if redirect:
            open(other, "wb").close()
            command += ["sh", "-c", 'exec "$@" %s"$LEXIMAJ_FILE"' % redirect, "sh"]
            command.insert(1, "LEXIMAJ_FILE=" + os.fsdecode(other))
        exe = ["cmd", "/c", "Z:" + EXE.replace("/", "\\")] if how == "cmd" else [EXE]
        command += RUNNER + exe
        if how == "pipes":
            self.assertEqual(base.run(command)[0], 0)
            shown = b""
        else:
            shown = run_on_tty(self, base, "C.UTF-8", command)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])  # the run went through
        if redirect == ">":
            self.assertEqual(base.get(other), console(BANNER + creating(b"JEAN") + SUCCESS))
        with open(report) as f:
            return f.read(), shown

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_waits_for_a_key_only_in_a_console_of_its_own_that_a_person_sees(self):
        # The test build reports its decision instead of waiting. Under Wine
        # a program run from a terminal has a console of its own, drawn on
        # the terminal; cmd started there shares its console.
        cases = [("terminal", dict(SHOWN, **standins), "", decision)
                 for standins, decision in SIGHTS]
        cases += [  # how it is started, stand-ins, redirection, decision
            # Wine's own answers: Windows 7, session 1, and the window it
            # keeps hidden while it draws the console on the terminal
            ("terminal", {}, "", "wait"),
            ("terminal", SHOWN, "<", "go"),  # input from a file
            ("terminal", SHOWN, ">", "go"),  # output to a file
            ("cmd", SHOWN, "", "go"),  # a console shared with cmd
            ("pipes", SHOWN, "", "go"),  # no console: a program reads its output
        ]
        for how, standins, redirect, decision in cases:
            with self.subTest(how=how, standins=standins, redirect=redirect):
                self.assertEqual(self.decide(how, standins, redirect)[0], decision + "\n")

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_key_of_its_own_ends_the_wait_or_ten_minutes(self):
        # Keys stand in for a person's, each pressed and let go; the clock
        # may stand in too, saying how long the wait has lasted (in ms).
        alone = "16,160,161,17,162,163,18,164,165,91,92,93,20,144,145"  # Shift ... Scroll Lock
        cases = [  # keys, milliseconds gone, how the wait ended
            (alone + ",65", None, "key 65"),  # A
            ("13", None, "key 13"),  # Enter
            ("16,17,18", "599000", "time"),  # Shift, Ctrl, Alt: a second left, then none
            ("65", "599999", "key 65"),
            ("65", "600000", "time"),
        ]
        for keys, gone, ended in cases:
            with self.subTest(keys=keys, gone=gone):
                standins = dict(SHOWN, LEXIMAJ_KEYS=keys)
                if gone:
                    standins["LEXIMAJ_ELAPSED"] = gone
                said, shown = self.decide("terminal", standins)
                self.assertEqual(said, "wait\n%s\n" % ended)
                self.assertIn("Appuyez sur une touche pour fermer cette fenêtre.".encode(), shown)


@unittest.skipUnless(WINDOWS, "the Windows program")
class WindowsFiles(unittest.TestCase):
    """What LEXI-MAJ.EXE does about Windows' own ways with names, links and
    consoles."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"a", b"c"]

    def test_names_windows_would_change_and_paths_past_260_characters(self):
        # The system drops a trailing dot or space from a name in a path,
        # unless the path is given as \\?\...; the same paths take names
        # past 260 characters (Wine does not cut them, Windows does).
        base = Base(self, dll=False)
        while len(base.path) < 220:  # a deep base directory, removed with the first
            base.path = os.path.join(base.path, "répertoire-ééé".encode())
        os.makedirs(base.path)
        base.put(b"ssce4132.dll", b"")
        base.put(b"tvign.tl0", crlf(self.MASTER))
        names = [b"JEAN.", b"PAUL ", b"L" + b"x" * 100]
        for name in names:
            base.account(name, crlf(self.PREVIOUS))
        base.account(b"NEW" + b"y" * 100)
        self.assertGreater(len(os.fsdecode(base.p(names[2], b"tvign.tlx"))), 260)  # UTF-16 units
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""), out)
        for name in names:
            self.assertIn(console(updating(name)), out)
            self.assertEqual(base.files(name), [b"tvign.bak", b"tvign.tlx"])
            self.assertEqual(base.get(name + b"/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))
            self.assertEqual(base.get(name + b"/tvign.bak"), crlf(self.PREVIOUS))
        self.assertEqual(base.get(b"NEW" + b"y" * 100 + b"/tvign.tlx"), crlf(self.MASTER))

    def test_a_list_linked_from_elsewhere_is_backed_up_as_a_copy(self):
        # A hard link made through the link would give the account a second
        # name of a file that is not its own.
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        elsewhere = base.path + b".elsewhere"
        self.addCleanup(os.unlink, elsewhere)
        with open(elsewhere, "wb") as f:
            f.write(crlf(self.PREVIOUS))
        os.symlink(elsewhere, base.p(b"JEAN/tvign.tlx"))
        self.assertEqual(base.run(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
        self.assertNotEqual(os.stat(base.p(b"JEAN/tvign.bak")).st_ino, os.stat(elsewhere).st_ino)
        self.assertEqual(os.stat(elsewhere).st_nlink, 1)
        self.assertFalse(os.path.islink(base.p(b"JEAN/tvign.tlx")))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))

    def test_a_list_the_system_cannot_look_at_is_not_taken_for_missing(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        os.symlink(b"tvign.tlx", base.p(b"JEAN/tvign.tlx"))  # a loop: neither there nor missing
        self.assertEqual(base.run(), (1, console(BANNER), console(error("read", b"JEAN\\tvign.tlx", "ELOOP"))))
        self.assertEqual(os.readlink(base.p(b"JEAN/tvign.tlx")), b"tvign.tlx")

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_failing_step_never_turns_an_update_into_a_creation(self):
        # Whatever step fails, the existence test of the list among them,
        # the account keeps its list or gets the merge.
        def make():
            base = Base(self, master=crlf(self.MASTER))
            base.account(b"JEAN", crlf(self.PREVIOUS))
            return base
        for n in range(1, count_operations(self, make) + 1):
            with self.subTest(failing=n):
                base = make()
                rc, out, err = base.run(env={"LEXIMAJ_FAULT": "%d:fail" % n})
                self.assertIn(rc, [0, 1])
                self.assertNotIn(console(creating(b"JEAN")), out)
                self.assertIn(base.get(b"JEAN/tvign.tlx"),
                              [crlf(self.PREVIOUS), crlf(merged(self.MASTER, self.PREVIOUS))])

    LAUNCHER = r"""
        #include <windows.h>
        /* Starts the command after its own name as a program started from one
           with no console does: no console, no standard handles; with
           LAUNCHER_OUT set, its output and errors go to that file, with
           LAUNCHER_IN, its input comes from that one; with LAUNCHER_HIDE, it
           asks for its windows hidden. */
        int main(void) {
          wchar_t *cmd = GetCommandLineW(), path[512];
          int quoted = *cmd == L'"';
          for (cmd += quoted; *cmd && (quoted ? *cmd != L'"' : *cmd != L' '); ++cmd) {}
          if (*cmd == L'"') ++cmd;
          while (*cmd == L' ') ++cmd;
          STARTUPINFOW si = {sizeof si};
          si.dwFlags = STARTF_USESTDHANDLES;
          SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
          BOOL inherit = FALSE;
          if (GetEnvironmentVariableW(L"LAUNCHER_OUT", path, 512) > 0) {
            si.hStdOutput = si.hStdError = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                                       CREATE_ALWAYS, 0, NULL);
            inherit = TRUE;
          }
          if (GetEnvironmentVariableW(L"LAUNCHER_IN", path, 512) > 0) {
            si.hStdInput = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0,
                                       NULL);
            inherit = TRUE;
          }
          if (GetEnvironmentVariableW(L"LAUNCHER_HIDE", path, 512) > 0) {
            si.dwFlags |= STARTF_USESHOWWINDOW;
            si.wShowWindow = SW_HIDE;
          }
          PROCESS_INFORMATION pi;
          if (!CreateProcessW(NULL, cmd, NULL, NULL, inherit, DETACHED_PROCESS, NULL, NULL, &si, &pi))
            return 100;
          WaitForSingleObject(pi.hProcess, INFINITE);
          DWORD status = 100;
          GetExitCodeProcess(pi.hProcess, &status);
          return (int)status;
        }
        """

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    @unittest.skipUnless(shutil.which("x86_64-w64-mingw32-gcc"),
                         "SKIPPED: needs x86_64-w64-mingw32-gcc (g++-mingw-w64-x86-64)")
    def test_started_with_no_console_it_opens_one(self):
        # Started by a program that has no console, with nowhere to write,
        # it shows its run in a console of its own, which waits for a key
        # where a person sees it and can answer. With its output sent to a
        # file, it writes there and does not wait; with its input from a
        # file, nothing would read the key. Where the startup information
        # is not stood in for, the launcher's own is read.
        work = tempfile.mkdtemp(prefix="lexi-maj-launcher-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "launcher.c"), "w") as f:
            f.write(self.LAUNCHER)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-o", os.path.join(work, "launcher.exe"),
                        os.path.join(work, "launcher.c")], check=True)
        exe = "Z:" + EXE.replace("/", "\\")
        log, keys = os.path.join(work, "log.txt"), os.path.join(work, "keys.txt")
        with open(keys, "wb"):
            pass
        asked = {k: v for k, v in SHOWN.items() if k not in ("LEXIMAJ_STARTFLAGS", "LEXIMAJ_SHOWWINDOW")}
        cases = [  # stand-ins, output to, input from, launcher asks hidden, decision
            (SHOWN, None, None, False, "wait"),
            (dict(SHOWN, **XP), None, None, False, "wait"),
            (dict(SHOWN, LEXIMAJ_WINVER="6", LEXIMAJ_SESSION="0"), None, None, False, "go"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, False, "wait"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, True, "go"),
            (SHOWN, log, None, False, "go"),
            (SHOWN, None, keys, False, "go"),
        ]
        for standins, out, into, hide, decision in cases:
            with self.subTest(standins=standins, out=out, into=into, hide=hide):
                base = Base(self, master=b"a\r\n")
                base.account(b"JEAN")
                report = os.path.join(work, "decision")
                env = dict(standins, LEXIMAJ_DECISION=report)
                for name, path in (("LAUNCHER_OUT", out), ("LAUNCHER_IN", into)):
                    if path:
                        env[name] = "Z:" + path.replace("/", "\\")
                if hide:
                    env["LAUNCHER_HIDE"] = "1"
                rc, _, _ = base.run(RUNNER + [os.path.join(work, "launcher.exe"), exe], env=env)
                # Wine's console of its own, with no display, takes no text
                # (ERROR_INVALID_HANDLE): the program, which checks its
                # writes, ends with status 1 there, its work done all the same
                service = (standins.get("LEXIMAJ_SESSION") == "0"
                           and int(standins.get("LEXIMAJ_WINVER", "6")) >= 6)
                made = not out and not service
                self.assertIn(rc, (0, 1) if made else (0,))
                with open(report) as f:
                    self.assertEqual(f.read(), decision + "\n")
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                if out:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), console(BANNER + creating(b"JEAN") + SUCCESS))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + _rest, verbosity=1)
