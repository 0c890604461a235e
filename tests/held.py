#!/usr/bin/env python3
"""Files another program holds open, as an indexer or a virus scanner does
for a moment: the Windows test build under Wine, with tests/holder.c.

    held.py --exe PATH --runner CMD --windows --faults --holder HOLDER.EXE

Each case stops the run at a chosen file operation (LEXIMAJ_FAULT=N:hold),
has the holder open one of the account's files (read access, sharing read
and write, with or without delete), then lets the run go on. Held for a
second, the run waits and succeeds. Held for good, it stops within a few
seconds with a message naming the file, status 1, and loses nothing; once
the file is let go, the next run ends the work.
"""
import argparse
import os
import subprocess
import sys
import time
import unittest

_ap = argparse.ArgumentParser()
_ap.add_argument("--holder", required=True)
_args, _rest = _ap.parse_known_args()
HOLDER = os.path.abspath(_args.holder)
CLIENT = os.path.join(os.path.dirname(HOLDER), "client.exe")  # tests/client.c, built beside it
sys.argv[1:] = _rest  # --exe, --runner, ... for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (  # noqa: E402
    BANNER, FAULTS, RUNNER, SUCCESS, TEMP, WINDOWS, Base, console, count_operations, crlf, entries,
    environment, error, fat_volume, Held, held_line, main, merged, trace_operations, updating, winpath
)

FOREVER = -1
QUICK = 10  # seconds a run may take to give up on a file held for good


@unittest.skipUnless(WINDOWS and FAULTS, "the Windows test build (LEXIMAJ_FAULTS=ON)")
class HeldFiles(unittest.TestCase):
    maxDiff = None
    MASTER = [b"#master"] + entries(b"w", 2000, step=4)
    PREVIOUS = [b"#mine"] + entries(b"w", 4000, step=2, start=1)
    WANT = crlf(merged(MASTER, PREVIOUS))

    def fresh(self, leftover=False):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older\r\n")
        if leftover:  # what a run stopped dead leaves
            base.put(b"JEAN/" + TEMP, crlf(self.MASTER[:5]))
        return base

    def start(self, base, **env):
        return subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(**env))

    def held_run(self, base, point, name, sharing, ms):
        """The run held at operation point while the holder takes
        JEAN/name; returns the run's status, output, errors and seconds
        from being let go, and the holder, still running if ms is FOREVER."""
        run = self.start(base, LEXIMAJ_FAULT="%d:hold" % point)
        self.addCleanup(run.communicate, b"", 120)
        self.assertEqual(held_line(run), b"held")
        holder = subprocess.Popen(RUNNER + [HOLDER, winpath(base.p(b"JEAN", name)), "r", sharing, str(ms)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment())
        self.addCleanup(holder.communicate, b"", 60)  # let go whatever happens
        self.assertEqual(held_line(holder, stream=holder.stdout), b"holding")
        started = time.monotonic()
        out, err = run.communicate(b"", timeout=120)  # the end of its input: it goes on
        took = time.monotonic() - started
        return run.returncode, out, err, took, holder

    def let_go(self, holder):
        holder.communicate(b"", timeout=60)
        self.assertEqual(holder.returncode, 0)

    def check_cases(self, name, point, named, leftover=False):
        """Held a second, then for good, with and without delete sharing.
        named: the files the message of a failed run may name."""
        for sharing in ("rw", "rwd"):
            for ms in (1000, FOREVER):
                with self.subTest(sharing=sharing, held="for good" if ms == FOREVER else "1 s"):
                    base = self.fresh(leftover)
                    status, out, err, took, holder = self.held_run(base, point, name, sharing, ms)
                    try:
                        if ms != FOREVER or status == 0:
                            self.assertEqual((status, out, err), (0, console(
                                BANNER + updating(b"JEAN") + SUCCESS), b""))
                            self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.WANT)
                            self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
                            self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
                            if ms == FOREVER:  # a hold that may not stand in its way
                                self.assertIn("d", sharing)
                            continue
                        # held for good: it gives up soon, says on which file
                        # and that another program has it, and every entry is
                        # still there
                        self.assertEqual((status, out), (1, console(BANNER + updating(b"JEAN"))))
                        self.assertIn(err, [console(error(what, b"JEAN\\" + n, why)) for n in named
                                            for what in ("read", "create", "write", "remove")
                                            for why in ("sharing", "EACCES")])
                        self.assertLess(took, QUICK)
                        lst = base.get(b"JEAN/tvign.tlx")
                        self.assertIn(lst, (crlf(self.PREVIOUS), self.WANT))
                        # (a list that stays where it is may be left without a
                        # backup: the move makes it, and the older one went)
                        bak = os.path.exists(base.p(b"JEAN", b"tvign.bak")) and base.get(b"JEAN/tvign.bak")
                        self.assertIn(crlf(self.PREVIOUS), (lst, bak))
                    finally:
                        self.let_go(holder)
                    # the file let go, the next run ends the work
                    self.assertEqual(base.run()[:2], (0, console(
                        BANNER + updating(b"JEAN") + SUCCESS)))
                    self.assertEqual(base.get(b"JEAN/tvign.tlx"), self.WANT)
                    self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
                    self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    # The files there before the run are taken before its first operation.
    def test_the_list(self):
        self.check_cases(b"tvign.tlx", 1, [b"tvign.tlx"])

    def test_the_backup(self):
        self.check_cases(b"tvign.bak", 1, [b"tvign.bak"])

    def test_a_leftover_temporary_file(self):
        # removed while held with delete sharing, its name stays until let
        # go, and the new list cannot be made under it
        self.check_cases(TEMP, 1, [TEMP, b"tvign.tlx"], leftover=True)

    def test_the_new_list_before_it_takes_the_name(self):
        # the last operation at which the new list is there under its
        # temporary name: written, flushed and closed
        total = count_operations(self, self.fresh)
        for point in range(total, 0, -1):
            base = self.fresh()
            run = self.start(base, LEXIMAJ_FAULT="%d:hold" % point)
            self.addCleanup(run.communicate, b"", 120)
            self.assertEqual(held_line(run), b"held")
            there = TEMP in base.files(b"JEAN")
            run.communicate(b"", timeout=120)
            if there:
                break
        self.assertTrue(there)
        # the message names the list: the temporary file is the program's own
        self.check_cases(TEMP, point, [b"tvign.tlx"])


@unittest.skipUnless(WINDOWS and FAULTS, "the Windows test build (LEXIMAJ_FAULTS=ON)")
class ClientSaves(unittest.TestCase):
    """The mail client, a Windows program under the same Wine, saves the list
    at each file operation of an update in turn, by append or by a new file
    moved onto the list. A save the system lets through ends in the list,
    with every entry of the merge; one it refuses leaves the list and its
    backup whole. Windows swaps no names: the backup is the file that held
    the list's name when the new list took it, whose words the run then
    merges. So is it where the system cannot tell where a file lies (no
    GetFinalPathNameByHandleW before Vista), and where the volume has no
    second names (FAT)."""
    maxDiff = None
    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]

    LEFT = crlf([b"#p", b"left"]) + b"cut sh"  # what a run stopped dead leaves

    def fresh(self, where=None, left=False, fat=False):
        base = Base(self, master=crlf(self.MASTER), where=where)
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older\r\n")
        if left:
            base.put(b"JEAN/" + TEMP, self.LEFT)
        if fat:
            # fusefat gives a file the time of its rename: a list saved long
            # ago looks changed after the move in every run, not only where
            # the move falls in a later 2-second slot of FAT's clock, so
            # every run makes the same operations
            os.utime(base.p(b"JEAN", b"tvign.tlx"), (1262304000, 1262304000))
        return base

    def test_a_save_at_every_operation(self):
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        drive = os.path.join(prefix, "drive_c")
        old = {"LEXIMAJ_NOFINALPATH": "1"}  # the system's answers on Windows XP
        both = ("append", "rename")
        # and the answer where a file took the name between the system's two
        # moves: the first made, the second refused
        half = dict(old, LEXIMAJ_REPLACEHALF="1")
        cases = [("Z:", None, {}, both, False), ("C:", drive, old, both, False),
                 ("C:", drive, half, both, False), ("C:", drive, old, both, True),
                 ("C:", drive, half, both, True)]
        fat = fat_volume(self)
        if fat:
            # fusefat refuses any write that grows a file it did not just
            # make (EPERM), and a refused append there may leave the file's
            # bytes zero: only saves by rename are walked on it
            cases.append(("FAT", fat, old, ("rename",), False))
        else:
            print("SKIPPED: the walk on a FAT volume needs root, fusefat and mkfs.vfat")
        lost = {}
        for volume, where, env, ways, left in cases:
            more = [b"left"] if left else []
            points = trace_operations(self, lambda: self.fresh(where, left, volume == "FAT"),
                                      env=env)
            self.assertTrue([p for p in points if p.startswith("tlx.move")])
            case = (volume, tuple(env), left)
            lost[case] = []
            for point in points:
                for how in ways:
                    with self.subTest(volume=volume, env=tuple(env), left=left, point=point,
                                      how=how):
                        base = self.fresh(where, left, volume == "FAT")
                        held = Held(self, base, point, env=env)
                        there = os.path.exists(base.p(b"JEAN", b"tvign.tlx"))
                        if there or how == "append":
                            read = base.get(b"JEAN/tvign.tlx") if there else crlf(self.PREVIOUS)
                            client = subprocess.run(
                                RUNNER + [CLIENT, winpath(base.p(b"JEAN", b"tvign.tlx")), "zebre", how],
                                capture_output=True, env=environment(), timeout=60)
                            said = client.stdout.split()
                        else:
                            # between the system's two moves, the list's name free: the
                            # client writes the list it holds, read before, by rename
                            read = crlf(self.PREVIOUS)
                            base.put(b"JEAN/tvign.new", read + b"zebre\r\n")
                            os.replace(base.p(b"JEAN", b"tvign.new"), base.p(b"JEAN", b"tvign.tlx"))
                            client, said = None, [b"saved"]
                        rc, out, err = held.release()
                        self.assertIn(said[:1], ([b"saved"], [b"refused"]), client)
                        self.assertIn(rc, (0, 1), err)
                        lst, bak = base.get(b"JEAN/tvign.tlx"), base.get(b"JEAN/tvign.bak")
                        whole = crlf(merged(self.MASTER, self.PREVIOUS + more))
                        if said[0] == b"refused":
                            self.assertEqual((rc, err), (0, b""))
                            self.assertEqual(lst, whole)
                            self.assertEqual(bak, crlf(self.PREVIOUS))
                            continue
                        saved = read.split(b"\r\n")[:-1] + [b"zebre"]
                        if b"zebre" not in lst.split(b"\r\n"):
                            lost[case].append((point, how))
                            continue
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(lst, crlf(merged(self.MASTER, saved + more)))
                        self.assertEqual(sorted(n.lower() for n in base.files(b"JEAN")),
                                         [b"tvign.bak", b"tvign.tlx"])
        # no save is lost: the move's own window is inside one call
        self.assertEqual(lost, {case: [] for case in lost})

    def save(self, base, word, how):
        """The client saves word, by append or by rename: what it read, or
        None where the system refused. Where the list's name is free (between
        the system's two moves) it writes by rename the list it read before."""
        path = base.p(b"JEAN", b"tvign.tlx")
        if not os.path.exists(path) and how == "rename":
            read = crlf(self.PREVIOUS)
            base.put(b"JEAN/tvign.new", read + word + b"\r\n")
            os.replace(base.p(b"JEAN", b"tvign.new"), path)
            return read
        read = base.get(b"JEAN/tvign.tlx") if os.path.exists(path) else b""
        client = subprocess.run(RUNNER + [CLIENT, winpath(path), word.decode(), how],
                                capture_output=True, env=environment(), timeout=60)
        return read if client.stdout.split()[:1] == [b"saved"] else None

    def test_two_saves_in_one_run(self):
        # A first save by append once the list is let go, before any move; a
        # second follows at each later operation, by append and by rename.
        # Both words end in the list, in more rounds, but where the system's
        # move is cut between its renames by a save by rename beside a
        # leftover: the backup, holding the first word, stays unmerged, and
        # the next round's move replaces it (the window left there).
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        drive = os.path.join(prefix, "drive_c")
        old = {"LEXIMAJ_NOFINALPATH": "1"}
        half = dict(old, LEXIMAJ_REPLACEHALF="1")
        first, second = b"vert", b"zebre"
        cases = [(old, False, set()), (half, False, set()),
                 (half, True, {("tlx.move.second#1", "rename")})]
        for env, left, window in cases:
            more = [b"left"] if left else []
            points = trace_operations(self, lambda: self.fresh(drive, left), env=env)
            later = points[points.index("bak.find#1") + 1:]
            self.assertTrue([p for p in later if p.startswith("tlx.move")])
            lost = set()
            for point in later:
                for how in ("append", "rename"):
                    with self.subTest(env=tuple(env), left=left, point=point, second=how):
                        base = self.fresh(drive, left)
                        held = Held(self, base, "bak.find#1:hold,%s" % point, env=env)
                        self.assertIsNotNone(self.save(base, first, "append"))
                        self.assertTrue(held.next())
                        read = self.save(base, second, how)
                        rc, out, err = held.release()
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(sorted(n.lower() for n in base.files(b"JEAN")),
                                         [b"tvign.bak", b"tvign.tlx"])
                        got = base.get(b"JEAN/tvign.tlx").split(b"\r\n")[:-1]
                        words = set(self.PREVIOUS[1:] + self.MASTER[1:] + more + [first])
                        if read is not None:
                            words.add(second)
                        if first not in got and second in got:
                            lost.add((point, how))
                            words.discard(first)
                        self.assertEqual(words - set(got), set())
            # the table is exact: a save it admits that is kept calls for a narrower one
            self.assertEqual((tuple(env), left, lost), (tuple(env), left, window))


if __name__ == "__main__":
    main()
