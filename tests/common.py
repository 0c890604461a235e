"""What the test programs share: their command line, the texts the program
writes, base directories to run it in, and runs held at a file operation.

    --exe PATH        the program
    --runner CMD      a command put in front of it (wine, say)
    --windows         expect what a Windows build writes (CR LF on
                      redirected consoles), leave out what a Windows file
                      system cannot express
    --faults          the program is a LEXIMAJ_FAULTS build
    --linux-exe PATH  with --windows: the Linux program, run beside it

Any other argument is left for unittest (see main()).
"""
import argparse
import errno
import fcntl
import os
import pty
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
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


def main():
    """Runs the calling script's tests, with the arguments left over."""
    unittest.main(argv=[sys.argv[0]] + _rest, verbosity=1)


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
# A run of the Linux program as root works over users' accounts: it goes
# on past an account that fails, and names those it did not refresh at its
# end. (The Windows program never does; nor a run as an ordinary user.)
ROOTRUN = os.geteuid() == 0 and not WINDOWS


def closing(*names, goes_on=None):
    """What ends the error stream of a run that goes on past the accounts
    names, which it did not refresh: nothing where the run stops at the
    first (goes_on: whether it goes on, ROOTRUN unless told)."""
    if not (ROOTRUN if goes_on is None else goes_on) or not names:
        return b""
    return b"\nErreur : Comptes non mis \x85 jour : " + b", ".join(names) + b"\n\n"


TEMP = b"lexi-maj.tmp"  # a list on its way to the name, or one that came out of it
NEWLIST = b"lexi-maj.new"  # a new list while it is written
CONTACT = b"lexi-maj maintainers <maintainers@users.noreply.c-seed-65816579.example>"
USAGE = (b"Utilisation : lexi-maj [-n | --help | --version]\n\n"
         b"Lanc\x82 dans le r\x82pertoire de base de Tivok 1.x, celui qui contient\n"
         b"SSCE4132.DLL et TVIGN.TL0, lexi-maj ajoute les mots de cette liste commune\n"
         b"\x85 la liste TVIGN.TLX de chaque compte. La liste pr\x82c\x82dente d'un compte\n"
         b"est gard\x82e sous le nom TVIGN.BAK.\n\n"
         b"  -n, --dry-run   essai : dit ce que ferait la mise \x85 jour, sans rien \x82crire\n"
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


def environment(**more):
    """The environment of a run: this one's in the C locale (C.UTF-8 under
    Wine, which reads file names in the locale's character set), with
    Wine's own messages off; more over that."""
    env = dict(os.environ, LC_ALL="C.UTF-8" if WINDOWS else "C", WINEDEBUG="-all")
    env.update(more)
    return env


def winpath(path):
    """A file's name as a program under Wine sees it."""
    return "Z:" + os.fsdecode(path).replace("/", "\\")


class Base:
    """A base directory in a fresh temporary directory."""

    def __init__(self, test, dll=True, master=None, where=None):
        """where: the directory it is made in, the system's temporary one
        where none is given."""
        self.path = os.fsencode(tempfile.mkdtemp(prefix="lexi-maj-", dir=where))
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
        r = subprocess.run(command or self.command(), cwd=self.path,
                           env=environment(**kw.pop("env", {})), stdin=subprocess.DEVNULL,
                           stdout=kw.pop("stdout", subprocess.PIPE),
                           stderr=kw.pop("stderr", subprocess.PIPE),
                           timeout=kw.pop("timeout", 120), **kw)
        return r.returncode, r.stdout, r.stderr


def posix_only(f):
    return unittest.skipIf(WINDOWS, "not expressible on a Windows file system")(f)


NOBODY = 65534  # the user a child drops to, and the owner of users' files in the tests


def as_unprivileged():
    """For a child: drop root, which may read and write anything."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


READER = NOBODY - 1  # a user who may only read the base directories of the tests


def as_reader():
    """For a child: a user other than the files' owners, root and NOBODY."""
    os.setgroups([])
    os.setgid(READER)
    os.setuid(READER)


# A user who may only read, in a process of his own: he holds a flock on
# each directory given and a read lock on each file given, from its first
# byte to any end (the lock byte included; an open file description's lock
# and a process's), each through an open that may only read, until
# release(). Where tries, a lock he cannot have is left out.
class Reader:
    def __init__(self, test, paths, tries=False):
        ready, self.stop = os.pipe(), os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            code = 1
            try:
                # none of the test's other files: a run's standard input
                # kept open here would never end
                keep = sorted((ready[1], self.stop[0]))
                os.closerange(3, keep[0])
                os.closerange(keep[0] + 1, keep[1])
                os.closerange(keep[1] + 1, os.sysconf("SC_OPEN_MAX"))
                as_reader()
                for path in paths:
                    fd = os.open(path, os.O_RDONLY)
                    try:
                        if os.path.isdir(path):
                            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        else:
                            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack(
                                "=hh4xqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
                            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 0, 0)
                    except OSError:
                        if not tries:
                            raise
                os.write(ready[1], b"y")
                os.read(self.stop[0], 1)
                code = 0
            except BaseException as e:
                os.write(ready[1], repr(e).encode())
            finally:
                os._exit(code)
        os.close(ready[1])
        os.close(self.stop[0])
        test.addCleanup(self.release)
        said = os.read(ready[0], 1000)
        test.assertEqual(said, b"y", "the reader could not take his locks")
        os.close(ready[0])

    def release(self):
        if self.pid:
            os.close(self.stop[1])
            os.waitpid(self.pid, 0)
            self.pid = 0


def readable(base):
    """base made readable by anyone, every directory searchable: no right to
    write is given or taken."""
    for top, dirs, files in os.walk(base.path):
        os.chmod(top, os.stat(top).st_mode & 0o7777 | 0o555)
        for name in files:
            path = os.path.join(top, name)
            os.chmod(path, os.stat(path).st_mode & 0o7777 | 0o444)


def exe_for_others(test, program=EXE):
    """A copy of the program that an unprivileged user may run: the build
    may lie where only its owner can reach it (a checkout under /root)."""
    place = tempfile.mkdtemp(prefix="lexi-maj-exe-")
    test.addCleanup(shutil.rmtree, place, True)
    os.chmod(place, 0o755)
    exe = shutil.copy(program, place)
    os.chmod(exe, 0o755)
    return exe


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
        """n: the n-th file operation of all, or "kind.step#k", the k-th of one."""
        env = environment(**dict(env or {}, LEXIMAJ_FAULT="%s:hold" % n))
        self.proc = subprocess.Popen(command or base.command(), cwd=cwd or base.path,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, **popen)
        test.addCleanup(lambda: self.proc.poll() is None and self.proc.kill())
        test.assertEqual(held_line(self.proc), b"held")

    def next(self):
        """Lets the run go on to the next point it is to be held at: True
        once it is held there."""
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()
        return held_line(self.proc) == b"held"

    def release(self):
        out, err = self.proc.communicate(b"", timeout=120)
        return self.proc.returncode, out, err


def put(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def fat_volume(test):
    """A fresh FAT volume, mounted for the test's time: its directory, or
    None where this machine cannot make one."""
    if os.geteuid() != 0 or not (shutil.which("fusefat") and shutil.which("mkfs.vfat")):
        return None
    where = tempfile.mkdtemp(prefix="lexi-maj-fat-")
    test.addCleanup(shutil.rmtree, where, True)
    image, mount = os.path.join(where, "fat.img"), os.path.join(where, "mnt")
    os.mkdir(mount)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
    if subprocess.run(["fusefat", "-o", "rw+", image, mount], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    test.addCleanup(subprocess.run, ["umount", "-l", mount])
    return mount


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


def run_on_tty(test, base, lang, command=None):
    """Runs the program with a terminal as its stdout and stderr."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(command or base.command(), cwd=base.path,
                            env=environment(LC_ALL=lang, LANG=lang), stdin=slave,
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
