#!/usr/bin/env python3
"""The fault walk: a test build of the program is stopped dead, or sees an
error, at each of its file operations in turn, during a run that updates
three accounts, creates a fourth and finds a fifth up to date. After every
such run each account's complete previous list must still exist under
"tvign.tlx" or "tvign.bak", the account found up to date must be as it
was, and the next normal run must end with status 0 and lose no entry.

    faultwalk.py --exe PATH [--runner CMD --windows]   (a build with LEXIMAJ_FAULTS=ON)

--runner puts a command in front of the program (wine); --windows expects
what the Windows build writes.
"""
import functools
import os
import subprocess
import unittest

from common import EXE, RUNNER, WINDOWS, Base, crlf, environment, main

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
LISTS = {account: (previous and tuple(previous), older) for account, (previous, older) in LISTS.items()}
assert merged(tuple(LUC[0])) == crlf(LUC[0])


class FaultWalk(unittest.TestCase):
    def fresh(self):
        base = Base(self, master=crlf(MASTER))
        for account, (previous, older) in LISTS.items():
            base.account(account, previous and crlf(previous), older)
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
        known = {None: "absent", crlf(MASTER): "master"}
        if previous is not None:
            known.update({crlf(previous): "previous", merged(previous): "new"})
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
            if previous is None:
                self.assertIn(lst, ("absent", "master"), account)
                continue
            self.assertIn(lst, ("previous", "new"), account)
            self.assertIn("previous", (lst, bak), account)

    def check_next_run(self, base):
        status, _, err = self.run_program(base)
        self.assertEqual((status, err), (0, b""))
        for account, (previous, _) in LISTS.items():
            want = merged(previous) if previous else crlf(MASTER)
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
                                                  rb" {10}\S[^\n]*\n"
                                                  rb"|Erreur : Ce programme doit .*"
                                                  rb"|Erreur : LEXI-MAJ est d\S+ en cours .*)$", out)
                            self.assertNotIn(b"succ", out)
                    else:
                        self.assertEqual(status, KILLED)
                    self.check_nothing_lost(base)
                    self.check_next_run(base)


if __name__ == "__main__":
    main()
