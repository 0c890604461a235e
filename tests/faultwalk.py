#!/usr/bin/env python3
"""The fault walk: a test build of the program is stopped dead, or sees an
error, at each of its file operations in turn, during a run that updates
three accounts, creates a fourth, finds a fifth up to date and merges into
a sixth the leftover of a run cut short. After every such run each
account's complete previous list must still exist under "tvign.tlx" or
"tvign.bak", the leftover's complete words in the list or under its own
name, the account found up to date must be as it was, and the next normal
run must end with status 0 and lose no entry. A run that sees an error and
still ends with status 0 must leave every list with every word of its
previous list, of the master and of the leftover.

    faultwalk.py --exe PATH [--runner CMD --windows]   (a build with LEXIMAJ_FAULTS=ON)

--runner puts a command in front of the program (wine); --windows expects
what the Windows build writes.
"""
import functools
import os
import re
import subprocess
import unittest

from common import EXE, RUNNER, RUNNING, TEMP, WINDOWS, Base, closing, crlf, environment, main

KILLED = 99  # the test build's status when stopped dead

MASTER = [b"#master"] + [b"m%05d" % i for i in range(0, 4000, 2)]
LISTS = {  # account: (previous list, older backup)
    b"JEAN": ([b"#jean"] + [b"m%05d" % i for i in range(1, 3000, 3)], b"older backup"),
    b"MARC": ([b"m00002", b"marc"], None),
    b"PAUL": (None, None),
    # its first difference comes past the first block of the merge written
    b"MARIE": ([MASTER[0]] + [b"a%06d" % i for i in range(15000)] + MASTER[1:-1], None),
}


@functools.cache
def merged(previous):
    body = [l for l in previous if not l.startswith(b"#")]
    return crlf([MASTER[0]] + sorted(set(MASTER[1:]) | set(body), key=lambda l: l + b"\n"))


# an account whose list holds the merge already, and the backup of its last change
LUC = ([MASTER[0]] + sorted(MASTER[1:] + [b"luc"], key=lambda l: l + b"\n"), b"luc's backup")
LISTS[b"LUC"] = LUC
# an account with a leftover: words no list has, and a last line cut short
LEFT = [b"l%05d" % i for i in range(0, 600, 3)]
LEFTOVERS = {b"LEA": crlf([b"#lea"] + LEFT) + b"l_cut_"}
LISTS[b"LEA"] = ([b"#lea"] + [b"m%05d" % i for i in range(1, 3000, 5)], None)
# no list, but a backup and a leftover: the list is made from all three
ZOE = [b"#zoe"] + [b"z%05d" % i for i in range(0, 900, 7)]
LEFTOVERS[b"ZOE"] = crlf([b"#zoe"] + LEFT) + b"l_cut_"
LISTS[b"ZOE"] = (None, crlf(ZOE))
LISTS = {account: (previous and tuple(previous), older) for account, (previous, older) in LISTS.items()}
assert merged(tuple(LUC[0])) == crlf(LUC[0])


def wanted(account):
    """The account's list once the work is done: a first one takes in the
    backup's words."""
    previous, older = LISTS[account]
    if previous is None:
        previous = tuple(older.split(b"\r\n")[:-1]) if older else ()
    return merged(tuple(previous) + tuple(LEFT if account in LEFTOVERS else ()))


def lines(data):
    return set((data or b"").split(b"\r\n")[:-1])


class FaultWalk(unittest.TestCase):
    def fresh(self):
        base = Base(self, master=crlf(MASTER))
        for account, (previous, older) in LISTS.items():
            base.account(account, previous and crlf(previous), older)
        for account, left in LEFTOVERS.items():
            base.put(os.path.join(account, TEMP), left)
        return base.path

    def run_program(self, base, **env):
        r = subprocess.run(RUNNER + [EXE], cwd=base, env=environment(**env),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        if WINDOWS:  # its consoles end lines with CR LF
            return r.returncode, r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n")
        return r.returncode, r.stdout, r.stderr

    def read(self, base, account, name):
        try:
            with open(os.path.join(base, account, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def state(self, base, account, name, previous):
        """What a file holds, named: absent, previous, new, master or other."""
        data = self.read(base, account, name)
        known = {None: "absent", crlf(MASTER): "master", wanted(account): "new"}
        if previous is not None:
            known[crlf(previous)] = "previous"
        return known[data] if data in known else "other (%d bytes)" % len(data)

    def check_untouched(self, base):
        self.assertEqual(self.read(base, b"LUC", b"tvign.tlx"), crlf(LUC[0]))
        self.assertEqual(self.read(base, b"LUC", b"tvign.bak"), LUC[1])
        self.assertEqual(sorted(os.listdir(os.path.join(base, b"LUC"))), [b"tvign.bak", b"tvign.tlx"])

    def check_nothing_lost(self, base):
        self.check_untouched(base)
        for account, (previous, _) in LISTS.items():
            if account == b"LUC":
                continue
            lst = self.state(base, account, b"tvign.tlx", previous)
            bak = self.state(base, account, b"tvign.bak", previous)
            if previous is None:  # made from the master, and a backup that stays
                self.assertIn(lst, ("absent", "new"), account)
                self.assertEqual(self.read(base, account, b"tvign.bak"), LISTS[account][1], account)
            else:
                self.assertIn(lst, ("previous", "new"), account)
            if previous is not None:
                self.assertIn("previous", (lst, bak), account)
            if account in LEFTOVERS:  # in the list, or still under the temporary name
                got = lines(self.read(base, account, b"tvign.tlx")) | lines(self.read(base, account, TEMP))
                self.assertEqual(set(LEFT) - got, set(), account)

    def check_complete(self, base):
        """After a run that ended well: every list has every word it had,
        the master's and the leftover's."""
        for account, (previous, _) in LISTS.items():
            want = {l for l in lines(wanted(account)) if not l.startswith(b"#")}
            if account in LEFTOVERS:
                want |= set(LEFT)
            self.assertEqual(want - lines(self.read(base, account, b"tvign.tlx")), set(), account)

    def check_next_run(self, base):
        status, _, err = self.run_program(base)
        self.assertEqual((status, err), (0, b""))
        for account, (previous, _) in LISTS.items():
            want = wanted(account)
            self.assertTrue(self.read(base, account, b"tvign.tlx") == want, account)
            names = sorted(os.listdir(os.path.join(base, account)))
            self.assertEqual(names, [b"tvign.tlx"] if previous is None and
                             self.read(base, account, b"tvign.bak") is None
                             else [b"tvign.bak", b"tvign.tlx"], account)
        self.check_untouched(base)

    def test_every_file_operation(self):
        base = self.fresh()
        countfile = os.path.join(base, b"count")
        self.assertEqual(self.run_program(base, LEXIMAJ_FAULTCOUNT=countfile)[0], 0)
        with open(countfile) as f:
            total = int(f.read())
        self.assertGreater(total, 20)
        for n in range(1, total + 1):
            for mode in ("", ":fail"):
                with self.subTest(operation=n, mode=mode or ":kill"):
                    base = self.fresh()
                    status, out, err = self.run_program(base, LEXIMAJ_FAULT="%d%s" % (n, mode))
                    if mode:
                        self.assertIn(status, (0, 1))
                        if status == 1:
                            # said what went wrong, and where; a base directory
                            # that cannot be told one is refused as none; a
                            # new file's lock refused is another run's
                            self.assertRegex(err, rb"(?s)^(Erreur : Impossible [^\n]* fichier \S+\n"
                                                  rb" {10}\S[^\n]*\n(\nErreur : Comptes non mis "
                                                  rb"\x85 jour : \S+\n\n)?"
                                                  rb"|Erreur : Ce programme doit .*"
                                                  rb"|Erreur : LEXI-MAJ est d\S+ en cours .*)$", out)
                            self.assertNotIn(b"succ", out)
                            # an account's file: a root run goes on, and names it at the end;
                            # the master's or the base directory's: the run ends there
                            named = re.match(rb"Erreur : Impossible [^\n]* fichier ([^\\\n]+)\\", err)
                            if named:
                                self.assertTrue(err.endswith(closing(named.group(1))), err)
                            elif not err.startswith(RUNNING):
                                self.assertNotIn(b"Comptes non mis", err)
                        else:
                            self.check_complete(base)
                    else:
                        self.assertEqual(status, KILLED)
                    self.check_nothing_lost(base)
                    self.check_next_run(base)


if __name__ == "__main__":
    main()
