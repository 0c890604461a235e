#!/usr/bin/env python3
"""End-to-end tests of the locks that keep runs apart (the table in
platform/locks.h): a run held at a step, and each lock tried from another
process there, as a run of either program would meet it."""
import fcntl
import os
import struct
import unittest

from common import (
    BANNER, FAULTS, NEWLIST, NOBODY, RUNNING, TEMP, WINDOWS, as_unprivileged, Base, crlf,
    exe_for_others, Held, posix_only, Reader, readable, updating, main
)

LOCKBYTE = 0xFFFFFFFE
# struct flock on x86-64: l_type, l_whence, l_start, l_len, l_pid (0 for
# an open file description's lock), with the padding the compiler puts in
FLOCK = "=hh4xqqi4x"
TYPES = {fcntl.F_UNLCK: "none", fcntl.F_RDLCK: "read", fcntl.F_WRLCK: "write"}


def bytelock(fd):
    """The lock another open has on the lock byte of the file open as fd:
    "read", "write" or "none", as a write lock asked for there is told."""
    asked = struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, LOCKBYTE, 1, 0)
    return TYPES[struct.unpack(FLOCK, fcntl.fcntl(fd, fcntl.F_OFD_GETLK, asked))[0]]


def dirlock(path):
    """Whether another open holds a flock on the directory: "held" or
    "none" (the lock, where it could be had, is let go at once)."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return "held"
    finally:
        os.close(fd)  # a lock had here goes with it
    return "none"


# The accounts' names as the spans give them: A, the account refreshed
# first, B the next; which of the fixture's accounts each is, the run says.
ACCOUNTS = (b"JEAN", b"PAUL")
END = "the run's end"
# A file as the test opened it before the run, whatever its names since.
FOUND = "found "
# The files the run made in an account directory (the new list, and a
# backup where it is a copy): the lock that any of them has.
MADE = "made in "

MASTER, PREVIOUS = crlf([b"#m", b"b"]), crlf([b"#p", b"a"])
LEFT = crlf([b"#p", b"left"])


def update(test):
    """Two accounts whose lists the master adds a word to."""
    base = Base(test, master=MASTER)
    for name in ACCOUNTS:
        base.account(name, PREVIOUS)
    return base


def leftover(test):
    """A list, and a leftover with a word the list lacks."""
    base = Base(test, master=MASTER)
    base.account(b"JEAN", PREVIOUS)
    base.put(b"JEAN/" + TEMP, LEFT)
    return base


def creation(test):
    """No list, and a leftover."""
    base = Base(test, master=MASTER)
    base.account(b"JEAN")
    base.put(b"JEAN/" + TEMP, LEFT)
    return base


def settled(test):
    """A list that holds the master's words already: no new list."""
    base = Base(test, master=MASTER)
    base.account(b"JEAN", crlf([b"#m", b"a", b"b"]))
    return base


def unwritable(test):
    """A base directory and an account of an ordinary user, whose master
    and list are root's, which he may read and not write."""
    base = Base(test, master=MASTER)
    base.account(b"JEAN", PREVIOUS)
    os.chmod(base.path, 0o755)
    for name in (b"", b"JEAN"):
        os.chown(base.p(name), NOBODY, NOBODY)
    for name in (b"tvign.tl0", b"JEAN/tvign.tlx"):
        os.chmod(base.p(name), 0o644)
    return base


FIXTURES = {"update": update, "leftover": leftover, "creation": creation, "settled": settled,
            "unwritable": unwritable}
UNPRIVILEGED = {"unwritable"}  # run by an ordinary user, the test being root

# Where each lock of the table stands in a run: the row, the fixture, what
# is tried (a directory's flock: "" the base directory, an account's name
# and "/"; else the lock byte of a file: by its name then, FOUND or MADE;
# A and B stand for the accounts in the order they come), and what
# the Linux program and the Windows one (under Wine) hold there: a state,
# then the spans of steps it lasts, each from the first step the run is
# held at with it to the first step held at without it; none before,
# between and after. States: "held" for a directory's flock, "write" or
# "read" for a lock byte. None: not a case for that program.
SPANS = [
    # no run locks a directory: anyone who may read it could hold that lock
    ("base", "update", "", "none", "none"),
    ("base", "unwritable", "", "none", None),
    ("master", "update", "tvign.tl0", ("write", "tlx.find#1", END), ("write", "tlx.find#1", END)),
    ("master", "unwritable", "tvign.tl0", "none", None),  # the run may not write it
    ("account", "update", "A/", "none", "none"),
    ("account", "update", "B/", "none", "none"),
    ("account", "unwritable", "JEAN/", "none", None),
    # let go once a new list has the name, whose lock marks the list then
    ("list mark", "update", FOUND + "A/tvign.tlx",
     ("write", "tlx.stat#1", "tlx.stat#2"), ("write", "tlx.stat#1", "tmp.place#1")),
    ("list mark", "update", FOUND + "B/tvign.tlx",
     ("write", "tlx.stat#3", "tlx.stat#4"), ("write", "tlx.stat#2", "tmp.place#2")),
    # the list read first for the leftover's words alone: no mark then
    ("list mark", "leftover", FOUND + "JEAN/tvign.tlx",
     ("write", "tlx.stat#1", "tlx.stat#2"), ("write", "tlx.stat#1", "tmp.swap#1")),
    # no new list: nothing lets it go before the account's end
    ("list mark", "settled", FOUND + "JEAN/tvign.tlx", ("write", "tlx.stat#1", END),
     ("write", "tlx.stat#1", END)),
    ("list mark", "unwritable", FOUND + "JEAN/tvign.tlx", "none", None),  # nor that
    # the Linux program's taken as the file is made, before others may open it
    ("new list", "update", MADE + "A/", ("write", "new.lock#1", "tlx.find#2"),
     ("write", "new.write#1", "tlx.find#2")),
    ("new list", "update", MADE + "B/", ("write", "new.lock#2", END),
     ("write", "new.write#2", END)),
    ("new list", "leftover", MADE + "JEAN/", ("write", "new.lock#1", END),
     ("write", "new.write#1", END)),
    ("new list", "creation", MADE + "JEAN/", ("write", "new.lock#1", END),
     ("write", "tl0.read#1", END)),
    ("new list", "settled", MADE + "JEAN/", "none", "none"),
    ("new list", "unwritable", MADE + "JEAN/", ("write", "new.lock#1", END), None),
    # on an update, let go once its words are read, before the new list takes
    # its name (Linux: as it is looked at once more, read alone; Windows,
    # where the new list keeps its own: taken again to be removed once the
    # list is on disk)
    ("leftover", "leftover", FOUND + "JEAN/lexi-maj.tmp", ("write", "new.take#1", "tmp.stat#3"),
     ("write", "new.take#1", "tmp.swap#1", "tmp.drop#1", "dir.sync#2")),
    # on a creation, to its removal, once the list is on disk
    ("leftover", "creation", FOUND + "JEAN/lexi-maj.tmp", ("write", "new.take#1", "dir.sync#2"),
     ("write", "new.take#1", "dir.sync#2")),
]


def expected(span, steps, step):
    """What span says stands at step, steps being the run's."""
    if isinstance(span, str):
        return span
    state, bounds = span[0], [len(steps) if b == END else steps.index(b) for b in span[1:]]
    at = steps.index(step)
    return state if any(a <= at < b for a, b in zip(bounds[::2], bounds[1::2])) else "none"


def trace(test, make, command, user):
    """The steps of a run, as in common.trace_operations, run as user."""
    base = make(test)
    tracefile = base.path + b".trace"
    test.addCleanup(lambda: os.path.exists(tracefile) and os.unlink(tracefile))
    rc = base.run(command, env={"LEXIMAJ_FAULTTRACE": os.fsdecode(tracefile)}, preexec_fn=user)[0]
    test.assertEqual(rc, 0)
    with open(tracefile) as f:
        return f.read().split()

@unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
class Locks(unittest.TestCase):
    """Each lock of the table held from the step that takes it to the step
    where it goes, and none where the table says none, as a run of either
    program, in another process, meets it."""

    def openfound(self, base):
        """Every file of the base directory before the run, opened to be
        tried whatever its names since: by their names then."""
        found = {}
        for top, _, files in os.walk(base.path):
            for name in files:
                path = os.path.join(top, name)
                fd = os.open(path, os.O_RDONLY)
                self.addCleanup(os.close, fd)
                found[os.path.relpath(path, base.path)] = fd
        return found

    def meets(self, base, found, tried, names):
        """What another process meets at tried, the accounts A and B being
        names."""
        kind = next((k for k in (FOUND, MADE) if tried.startswith(k)), "")
        head, slash, rest = tried[len(kind):].partition("/")
        if head in ("A", "B"):
            head = os.fsdecode(names["AB".index(head)])
        name = os.fsencode(head + slash + rest)
        if kind == FOUND:
            return bytelock(found[name])
        path = base.p(name)
        if kind != MADE:
            return dirlock(path) if not rest and (slash or not head) else self.lockof(path)
        before = {os.fstat(fd)[1:3] for fd in found.values()}  # device and inode
        states = {self.lockof(os.path.join(path, n)) for n in os.listdir(path)
                  if os.stat(os.path.join(path, n))[1:3] not in before}
        return next((s for s in ("write", "read") if s in states), "none")

    @staticmethod
    def lockof(path):
        """The lock another open has on the lock byte of the file at path."""
        fd = os.open(path, os.O_RDONLY)
        try:
            return bytelock(fd)
        finally:
            os.close(fd)

    def test_each_lock_held_over_the_steps_the_table_says(self):
        # At every step of the run, for each program.
        column = 4 if WINDOWS else 3
        spans = [s for s in SPANS if s[column] is not None]
        if os.geteuid() != 0:
            spans = [s for s in spans if s[1] not in UNPRIVILEGED]  # an ordinary user's files
        for fixture in dict.fromkeys(s[1] for s in spans):
            make = FIXTURES[fixture]
            user = as_unprivileged if fixture in UNPRIVILEGED else None
            command = [exe_for_others(self)] if user else None
            mine = [s for s in spans if s[1] == fixture]
            steps = trace(self, make, command, user)
            for point in steps:
                base = make(self)
                accounts = [n for n in ACCOUNTS if os.path.isdir(base.p(n))]
                found = self.openfound(base)
                held = Held(self, base, point, command=command, preexec_fn=user)
                try:
                    # what is met, for each order the accounts may come in
                    seen = {tuple(order): [self.meets(base, found, s[2], order) for s in mine]
                            for order in (accounts, accounts[::-1])}
                finally:
                    rc, out, err = held.release()
                self.assertEqual((rc, err), (0, b""), (fixture, point))
                order = sorted(accounts, key=lambda n: out.index(b"'%s'" % n))  # as it says them
                for span, got in zip(mine, seen[tuple(order)]):
                    with self.subTest(row=span[0], fixture=fixture, tried=span[2], step=point,
                                      program="Windows" if WINDOWS else "Linux"):
                        self.assertEqual(got, expected(span[column], steps, point))

    def test_a_leftover_let_go_once_read_keeps_its_name(self):
        # On an update, the leftover's words read, its lock goes: its name
        # stays until the new list, which has them, takes it.
        base = leftover(self)
        found = self.openfound(base)
        held = Held(self, base, "tmp.swap#1")
        try:
            self.assertEqual(bytelock(found[os.path.join(b"JEAN", TEMP)]), "none")
            self.assertTrue(os.path.samestat(os.fstat(found[os.path.join(b"JEAN", TEMP)]),
                                             os.stat(base.p(b"JEAN", TEMP))))
        finally:
            self.assertEqual(held.release()[::2], (0, b""))
        self.assertIn(b"left\r\n", base.get(b"JEAN/tvign.tlx"))

    @posix_only
    def test_a_list_the_run_may_not_write_still_meets_another_runs_mark(self):
        # The run takes no mark on a list it may only read, but a mark that
        # another run has there, a write lock, stops it before it writes a
        # byte. A read lock is no run's: anyone who may read the list can
        # take one, and the run does its work.
        if os.geteuid() != 0:
            self.skipTest("SKIPPED: needs root, to give the list to another user")
        command = [exe_for_others(self)]
        for kind, mode in (("read", os.O_RDONLY), ("write", os.O_RDWR)):
            with self.subTest(mark=kind):
                base = unwritable(self)
                fd = os.open(base.p(b"JEAN/tvign.tlx"), mode)
                try:
                    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack(
                        FLOCK, fcntl.F_RDLCK if kind == "read" else fcntl.F_WRLCK, os.SEEK_SET,
                        LOCKBYTE, 1, 0))
                    before = base.snapshot()
                    rc, out, err = base.run(command, preexec_fn=as_unprivileged)
                    if kind == "write":
                        self.assertEqual((rc, out, err), (1, BANNER + updating(b"JEAN"), RUNNING))
                        self.assertEqual(base.snapshot(), before)
                    else:
                        self.assertEqual((rc, err), (0, b""))
                finally:
                    os.close(fd)
                # the mark gone, the same run does the work, or finds it done
                self.assertEqual(base.run(command, preexec_fn=as_unprivileged)[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))


class Readers(unittest.TestCase):
    """A user who may only read the base directory, the master, an account
    and its files cannot stop a run: a lock he can take there is no run's."""

    def test_a_root_run_does_its_work_while_a_reader_holds_every_lock(self):
        if os.geteuid() != 0:
            self.skipTest("SKIPPED: needs root, to be a user other than the files' owner")
        stale = crlf([b"#p", b"torn"])  # a new list a killed run left: unread
        cases = [  # the account's files, what the list ends as
            ("an update", {b"tvign.tlx": PREVIOUS}, crlf([b"#m", b"a", b"b"])),
            ("a leftover", {b"tvign.tlx": PREVIOUS, TEMP: LEFT}, crlf([b"#m", b"a", b"b", b"left"])),
            ("a creation beside a leftover", {TEMP: LEFT}, crlf([b"#m", b"b", b"left"])),
            ("a killed run's new list", {b"tvign.tlx": PREVIOUS, NEWLIST: stale},
             crlf([b"#m", b"a", b"b"])),
            ("a list up to date", {b"tvign.tlx": crlf([b"#m", b"a", b"b"])}, crlf([b"#m", b"a", b"b"])),
        ]
        for layout, files, want in cases:
            # the base directory, the master, the account and each of its files
            paths = [b"", b"tvign.tl0", b"JEAN"] + [b"JEAN/" + n for n in sorted(files)]
            # all at once, and each alone: each layer is one a run meets
            for held in [paths] + [[p] for p in paths]:
                with self.subTest(layout=layout, held=held if len(held) == 1 else "all"):
                    base = Base(self, master=MASTER)
                    base.account(b"JEAN")
                    for name, data in files.items():
                        base.put(b"JEAN/" + name, data)
                    readable(base)
                    reader = Reader(self, [base.p(p) if p else base.path for p in held])
                    try:
                        rc, out, err = base.run()
                    finally:
                        reader.release()
                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                    self.assertNotIn(TEMP, base.files(b"JEAN"))
                    self.assertNotIn(NEWLIST, base.files(b"JEAN"))

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_reader_who_opens_the_new_list_as_soon_as_he_may(self):
        # Held once its new list is made and may be read by others (it has
        # the list's mode), before the step that locks it: a reader opens it
        # and takes what lock he can. The run still does its work.
        if os.geteuid() != 0:
            self.skipTest("SKIPPED: needs root, to be a user other than the files' owner")
        for layout, make in (("an update", update), ("a creation", creation)):
            with self.subTest(layout=layout):
                base = make(self)
                readable(base)
                held = Held(self, base, "new.lock#1")
                self.assertIn(NEWLIST, base.files(b"JEAN"))
                self.assertEqual(os.stat(base.p(b"JEAN", NEWLIST)).st_mode & 0o444, 0o444)
                reader = Reader(self, [base.p(b"JEAN", NEWLIST)], tries=True)
                try:
                    rc, out, err = held.release()
                finally:
                    reader.release()
                self.assertEqual((rc, err), (0, b""))
                self.assertNotIn(NEWLIST, base.files(b"JEAN"))

if __name__ == "__main__":
    main()
