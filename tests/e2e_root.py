#!/usr/bin/env python3
"""End-to-end tests of an administrator's run over accounts that users own."""
import grp
import os
import pwd
import select
import shutil
import subprocess
import unittest

from common import (
    EXE, FAULTS, NEWLIST, NOBODY, SANITIZED, TEMP, VERSION, as_unprivileged, Base, closing,
    count_operations, crlf, error, exe_for_others, Held, posix_only, trace_operations, updating, main
)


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

    USER = NOBODY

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

    @staticmethod
    def order(base, names):
        """The accounts names in the order the run meets them: the base
        directory's, as the system lists it."""
        listed = [os.fsencode(n) for n in os.listdir(base.path)]
        return sorted(names, key=listed.index)

    def assert_kept(self, base, account=b"JEAN"):
        """No file of the account holds a line of the secret (a link to it
        holds nothing)."""
        for top, dirs, files in os.walk(base.p(account)):
            for n in files:
                path = os.path.join(top, n)
                if not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(self.SECRET.strip(), f.read(), path)

    def test_one_user_s_account_stops_no_other_s(self):
        # Three accounts of three users, BRUNO's list one he may not read:
        # a root run refreshes the others and names his at its end; a run
        # of the user's own, over the same accounts his, stops at BRUNO's.
        users = {b"ANNE": self.USER, b"BRUNO": self.USER - 1, b"CLAIRE": self.USER - 2}
        refused = error("read", b"BRUNO\\tvign.tlx", "EACCES")
        closing = b"\nErreur : Comptes non mis \x85 jour : BRUNO\n\n"
        for who in ("root", "user"):
            with self.subTest(run=who):
                base = Base(self, master=crlf([b"#m", b"b"]))
                os.chmod(base.path, 0o755)
                for name, uid in users.items():
                    base.account(name, crlf([b"a"]))
                    for n in (name, name + b"/tvign.tlx"):
                        os.chown(base.p(n), uid if who == "root" else self.USER, self.USER)
                os.chmod(base.p(b"BRUNO/tvign.tlx"), 0)
                command = [exe_for_others(self)] if who == "user" else None
                rc, out, err = base.run(command, preexec_fn=as_unprivileged if who == "user" else None)
                said = [n for n in self.order(base, users) if b"'%s'" % n in out]  # in the order met
                self.assertEqual(rc, 1)
                self.assertIn(b"BRUNO", said)
                if who == "root":
                    self.assertEqual(sorted(said), sorted(users))
                    self.assertEqual(err, refused + closing)
                    done = [n for n in users if n != b"BRUNO"]
                else:
                    self.assertEqual(said[-1], b"BRUNO")  # the last it looked at
                    self.assertEqual(err, refused)
                    done = said[:-1]
                for name in users:
                    want = crlf([b"#m", b"a", b"b"]) if name in done else crlf([b"a"])
                    self.assertEqual(base.get(name + b"/tvign.tlx"), want, name)

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON), which may be told the machine's memory")
    @unittest.skipIf(SANITIZED, "AddressSanitizer's shadow takes more address space than any bound")
    def test_a_list_of_one_endless_line_fails_its_account_alone(self):
        # A root run keeps to a quarter of the machine's memory (here said
        # to be 1 GiB): BRUNO's list of one line of 2 GiB fails his account
        # with the memory error; ANNE's is refreshed.
        base = Base(self, master=crlf([b"#m", b"b"]))
        os.chmod(base.path, 0o755)
        for name, uid in ((b"ANNE", self.USER), (b"BRUNO", self.USER - 1)):
            base.account(name, crlf([b"a"]))
            for n in (name, name + b"/tvign.tlx"):
                os.chown(base.p(n), uid, uid)
        with open(base.p(b"BRUNO/tvign.tlx"), "ab") as f:
            f.truncate(2 << 30)
        rc, out, err = base.run(env={"LEXIMAJ_MEMORY": str(1 << 30)})
        self.assertEqual((rc, err), (1, error("read", b"BRUNO\\tvign.tlx", "ENOMEM")
                                     + b"\nErreur : Comptes non mis \x85 jour : BRUNO\n\n"))
        self.assertEqual(base.get(b"ANNE/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
        self.assertEqual(os.path.getsize(base.p(b"BRUNO/tvign.tlx")), 2 << 30)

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
                    self.assertEqual((rc, err), (1, error("read", b"JEAN\\tvign.tlx", "EACCES")
                                                 + closing(b"JEAN")))
                    continue
                self.assertEqual((rc, err), (0, b""))
                st = os.stat(base.p(b"JEAN/tvign.tlx"))
                self.assertEqual((st.st_uid, st.st_gid), (uid, gid))

    def test_root_s_directory_that_others_may_write_is_refused(self):
        # A user that may write in a directory of root's, through a group or
        # as anyone, puts there a link to root's secret as the list: the
        # run, which would keep root's rights there, touches nothing.
        secret = self.secret()
        cases = [  # the directory, its mode, the message (an account's: the run goes on)
            (b"JEAN", 0o2775, error("read", b"JEAN\\tvign.tlx", "shared") + closing(b"JEAN")),
            (b"JEAN", 0o1777, error("read", b"JEAN\\tvign.tlx", "shared") + closing(b"JEAN")),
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
                if name:  # PAUL's account, after or before, is refreshed
                    before[base.p(b"PAUL/tvign.tlx")] = crlf([b"#m", b"b"])
                self.assertEqual(base.snapshot(), before)

    def test_a_base_directory_a_group_shares_as_the_manual_pages_show_it(self):
        # Owned by an ordinary account, the group's to write in (setgid): a
        # nightly run as root works there, the master read with that
        # account's rights, each account with its owner's.
        try:
            users = grp.getgrnam("users").gr_gid
        except KeyError:
            users = 100
        admin, other = pwd.getpwnam("daemon").pw_uid, pwd.getpwnam("bin").pw_uid
        base = self.base()  # JEAN and PAUL the user's
        os.chown(base.path, admin, users)
        os.chmod(base.path, 0o2775)
        os.chown(base.p(b"tvign.tl0"), admin, users)
        base.account(b"ROSE", crlf([b"c"]))
        for name in (b"ROSE", b"ROSE/tvign.tlx"):
            os.chown(base.p(name), other, users)
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        for name, owner, words in [(b"JEAN", self.USER, [b"#m", b"a", b"b"]),
                                   (b"PAUL", self.USER, [b"#m", b"b"]),
                                   (b"ROSE", other, [b"#m", b"b", b"c"])]:
            self.assertEqual(base.get(name + b"/tvign.tlx"), crlf(words))
            self.assertEqual(os.stat(base.p(name + b"/tvign.tlx")).st_uid, owner)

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
                    self.assertEqual((rc, err), (1, error("read", b"JEAN\\tvign.tlx", "link")
                                                 + closing(b"JEAN")))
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
            calls = [l for l in f.read().splitlines() if NEWLIST in l and b"/JEAN" in l]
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
        cases = [  # what is made unreadable to the owner, the accounts that fail, each's message
            (b"JEAN/tvign.tlx", [b"JEAN"], lambda n: error("read", n + b"\\tvign.tlx", "EACCES")),
            # the master the owner may not read: every account of his
            (b"tvign.tl0", [b"JEAN", b"PAUL"], lambda n: error("read", b"tvign.tl0", "EACCES")),
        ]
        for what, failing, message in cases:
            with self.subTest(what=what):
                base = self.base()
                if what == b"tvign.tl0":
                    os.chmod(base.p(what), 0o600)
                else:
                    os.unlink(base.p(what))
                    os.symlink(secret.p(b"secret"), base.p(what))
                rc, out, err = base.run()
                failed = self.order(base, failing)
                self.assertEqual((rc, err), (1, b"".join(message(n) for n in failed) + closing(*failed)))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])
                self.assertEqual(base.files(b"PAUL"), [] if b"PAUL" in failing else [b"tvign.tlx"])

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
        held = Held(self, base, "tlx.find#1")  # the first account's list: the master is locked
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
                if perm == 0:  # each account of his refused it
                    self.assertEqual((rc, err), (1, error("read", b"tvign.tl0", "EACCES") * 2
                                                 + closing(*self.order(base, [b"JEAN", b"PAUL"]))))
                    self.assertEqual(base.snapshot(), before)
                    continue
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
                self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf([b"#m", b"b"]))
                self.assertEqual(os.stat(base.p(b"PAUL/tvign.tlx")).st_uid, self.USER)

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_without_proc_a_master_swapped_during_the_run_is_told(self):
        # Without /proc the master is judged for each account's owner by its
        # name. Held at each file operation in turn, the run meets the master
        # moved away where its owner may no longer read it, and a file
        # anyone may read put under its name: that file is not the master
        # the run has open, and an account judged after the swap gets
        # nothing. Before the master is opened, the new file is the master.
        impostor = crlf([b"#i", b"impostor"])
        namespace = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /proc && exec "$0"', EXE]
        ways = [("stand-in", None, {"LEXIMAJ_NOPROC": "1"})]
        if not SANITIZED and subprocess.run(namespace[:-1] + ["true"],
                                            stderr=subprocess.DEVNULL).returncode == 0:
            ways.append(("namespace", namespace, {}))
        points = trace_operations(self, self.base, env={"LEXIMAJ_NOPROC": "1"})
        opened = points.index("tl0.open#1")
        paul = points.index("tlx.find#2")  # PAUL's first, once the master is judged for him
        for how, command, env in ways:
            for i, point in enumerate(points):
                with self.subTest(how=how, held=point):
                    base = self.base()
                    held = Held(self, base, point, command=command, env=env)
                    os.rename(base.p(b"tvign.tl0"), base.p(b"tvign.old"))
                    os.chmod(base.p(b"tvign.old"), 0o600)
                    base.put(b"tvign.tl0", impostor)
                    os.chmod(base.p(b"tvign.tl0"), 0o644)
                    rc, out, err = held.release()
                    if i <= opened:  # the file found under the name when it is opened
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(base.get(b"PAUL/tvign.tlx"), impostor)
                        continue
                    self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf([b"#m", b"a", b"b"]))
                    if i < paul:
                        self.assertEqual((rc, err), (1, error("read", b"tvign.tl0", "changing")
                                                     + closing(b"PAUL")))
                        self.assertEqual(base.files(b"PAUL"), [])
                    else:  # judged before the swap, when he could read it
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf([b"#m", b"b"]))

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


if __name__ == "__main__":
    main()
