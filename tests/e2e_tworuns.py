#!/usr/bin/env python3
"""End-to-end tests of a run and something else at the same moment: a second
run, the mail client saving a list, a kill or a power cut at each file
operation."""
import fcntl
import functools
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from common import (
    BANNER, EXE, FAULTS, LINUX_EXE, NEWLIST, NOBODY, ROOTRUN, RUNNING, SANITIZED, SUCCESS, TEMP, WINDOWS,
    as_unprivileged, Base, client_save, closing, console, count_operations, creating, crlf, entries,
    environment, error, exe_for_others, fat_volume, Held, held_line, merged, posix_only, Reader, readable,
    trace_operations, updating, main
)


class TwoRuns(unittest.TestCase):
    """Two runs at once in one base directory: the second is refused and
    touches nothing, and no entry is ever lost."""

    MASTER = [b"#master"] + entries(b"w", 20000, step=4)
    PREVIOUS = [b"#mine"] + entries(b"w", 40000, step=2, start=1)

    def fresh(self):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        return base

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
                held = Held(self, base, "tlx.stat#1", command=command)  # the list is open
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
                                         env=environment(LEXIMAJ_FAULT="%d:hold" % n))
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
        # well, and with a leftover's words. Each layout is walked again
        # with a user who may only read holding a flock on every directory
        # and a read lock on every file there: no run may take them for
        # another's, and the runs still keep apart, though the base then
        # keeps none of them out (a run that cannot lock the master meets
        # the other in the account).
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
                    os.chown(base.p(name), NOBODY, NOBODY)
                os.chmod(base.p(b"tvign.tl0"), 0o444)
            return base, second

        def reader(base, second):
            """A user who may only read, holding every lock he can take in
            base and second: on their directories and on their files."""
            paths = []
            for b in dict.fromkeys([base, second]):
                readable(b)
                for top, dirs, files in os.walk(b.path):
                    paths += [top] + [os.path.join(top, n) for n in dirs + files]
            return Reader(self, [p for p in dict.fromkeys(paths) if not os.path.islink(p)])

        kinds = ["one base directory", "a leftover", "a leftover that is a second name of the list",
                 "an account from two base directories"]
        if os.geteuid() == 0 and not WINDOWS:
            kinds.append("a master the runs may not write")
        # the programs: this one; under Wine also the Linux one, a test
        # build, first or second
        # (command, environment, what it writes for a text, whether as root it
        # goes on past an account another run holds)
        programs = {"this": (None, {}, console, ROOTRUN)}
        pairs = [("this", "this")]
        if WINDOWS and LINUX_EXE:
            programs["linux"] = ([LINUX_EXE], {"LC_ALL": "C"}, lambda text: text, os.geteuid() == 0)
            pairs += [("this", "linux"), ("linux", "this")]
        walks = [(pair, kind, r) for pair in pairs for kind in kinds for r in (False, True)]
        for (one, two), kind, readers in walks:
            user = as_unprivileged if kind == "a master the runs may not write" else None
            # where no run can lock the master, they meet in the accounts alone
            nobase = readers or kind == "a master the runs may not write"
            command, env, _, goes1 = programs[one]
            command = [exe_for_others(self)] if user else command
            other, otherenv, show, goes2 = programs[two]
            other = [exe_for_others(self)] if user else other
            goes1, goes2 = goes1 and not user, goes2 and not user
            steps = points = trace_operations(self, lambda: layout(kind)[0], command, env)
            if WINDOWS:  # some steps: the base, the account under way, the end
                points = sorted(set(points[::max(1, len(points) // 6)] + ["tlx.look#1", points[-1]]),
                                key=points.index)
            # where a reader keeps the leftover's lock out, the account is held
            # from the new list on: the first step held at from then
            leftwindow = readers and "leftover" in kind
            underway = next(p for p in points if steps.index(p) >= steps.index("new.write#1")) \
                if leftwindow else "tlx.look#1"
            refused, let = [], False
            for point in points:
                with self.subTest(pair=(one, two), layout=kind, readers=readers, held=point):
                    base, second = layout(kind)
                    locks = reader(base, second) if readers else None
                    held = Held(self, base, point, command=command, env=env, preexec_fn=user)
                    try:
                        before = base.snapshot()
                        rc, out, err = second.run(other, env=otherenv, preexec_fn=user)
                        if rc == 1:
                            # from another base directory, a run with no lock on the
                            # account may begin on it before the list's mark stops it.
                            # A Windows run meets a list another has just placed, open
                            # through that run's lock handle, which may write: it
                            # cannot open it sharing reads alone, and says so, not
                            # that a run is at work (a known gap, nothing touched)
                            # Where a reader keeps the master's lock and the leftover's
                            # out, two Windows runs in one base directory meet in the
                            # account, where the first's open files refuse the second's
                            # opens and removals (the same gap)
                            gap = WINDOWS and two == "this" and err in (
                                {show(error(what, b"%s\\%s" % (a, n), "sharing"))
                                 for what, n in (("read", b"tvign.tlx"), ("remove", TEMP),
                                                 ("remove", NEWLIST))
                                 for a in (b"JEAN", b"PAUL")} if readers else
                                {show(error("read", b"JEAN\\tvign.tlx", "sharing"))})
                            # met in an account, not at the base: that account's
                            # error, past which a root run goes on, and names it
                            inaccount = second is not base or nobase
                            met = next((a for a in (b"JEAN", b"PAUL")
                                        if err.endswith(show(closing(a, goes_on=goes2)))), b"JEAN")
                            ends = closing(met, goes_on=goes2) if inaccount else b""
                            if not gap:
                                self.assertEqual(err, show(RUNNING + ends))
                            if second is not base:
                                said = (show(BANNER), show(BANNER + updating(b"JEAN")))
                            elif nobase:  # the accounts it came to, the first one's last
                                said = {show(BANNER + b"".join(updating(n) for n in order[:k]))
                                        for order in ([b"JEAN", b"PAUL"], [b"PAUL", b"JEAN"])
                                        for k in (1, 2)}  # (or, going on, both)
                            else:
                                said = (show(BANNER),)
                            self.assertIn(out, said)
                            # a Windows run that took the leftover in that window may
                            # have made the list before the first's handle refuses it
                            # the leftover's removal; the words are checked below
                            # (going on, it may have refreshed the account it did
                            # not meet the other in: that account is left out)
                            if not (WINDOWS and leftwindow and err == show(error(
                                    "remove", b"JEAN\\" + TEMP, "sharing"))):
                                other_account = b"PAUL" if met == b"JEAN" else b"JEAN"
                                kept = (lambda snap: {k: v for k, v in snap.items()
                                                      if os.sep.encode() + other_account not in k}) \
                                    if goes2 and nobase and second is base else (lambda snap: snap)
                                self.assertEqual(kept(base.snapshot()), kept(before))
                            # refused for one stretch of the first run's steps, where
                            # one lock covers them
                            self.assertFalse(let and not nobase, "a run refused after one let through again")
                            refused.append(point)
                        else:
                            self.assertEqual((rc, err), (0, b""))
                            # in one base directory, the rest of the run holds the base;
                            # from another, only the account: the base's other accounts are free
                            self.assertFalse(refused and second is base and not nobase,
                                             "a run let through after one refused")
                            let = bool(refused)
                    finally:
                        first = held.release()
                        if locks:
                            locks.release()
                    if first[0] != 0:
                        # held between making its new file and locking it, the
                        # first run lost the file to the second, which took it
                        # for a leftover: it says the other is at work
                        self.assertIn(first[2], [programs[one][2](RUNNING + closing(a, goes_on=goes1))
                                                 for a in (b"JEAN", b"PAUL")])
                        self.assertEqual((first[0], rc), (1, 0))
                        self.assertTrue(point.startswith("new.lock"), point)
                    else:
                        self.assertEqual(first[2], b"")
                    words = previous + ([b"left"] if kind == "a leftover" else [])
                    if rc == 0 and second is not base:  # the other master's words came in
                        words += other_master[1:]
                    if first[0] == 0 or (rc == 0 and second is base):  # its master's words came in
                        words += master[1:]
                    # the master's header, or the other's where its run came last
                    got = base.get(b"JEAN/tvign.tlx").split(b"\r\n")
                    self.assertIn(got[0], (master[0], other_master[0]))
                    self.assertEqual(crlf(got[1:-1]), crlf(merged([got[0]], words)[1:]))
                    self.assertIn(base.get(b"PAUL/tvign.tlx"), (crlf(merged(master, previous)),)
                                  if first[0] == 0 else (crlf(merged(master, previous)), crlf(previous)))
                    self.assertNotIn(TEMP, base.files(b"JEAN"))
            # at least once the account is under way; where a reader keeps the
            # leftover's lock out, from the new list on
            self.assertIn(underway, refused, (one, two, kind, readers))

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
                                         env=environment())]
                time.sleep(rng.uniform(0, took))
                runs.append(subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=environment()))
                ended = [(r.wait(timeout=120),) + r.communicate() for r in runs]
                for got in ended:
                    self.assertIn(got, [(0, ok_out, b""), (1, BANNER, RUNNING)])
                self.assertIn((0, ok_out, b""), ended)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
                # where both ran, the later found the work done
                self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(previous))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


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
        self.assertEqual(base.files(b"JEAN"), [NEWLIST])  # the copy is written
        clients = crlf([b"#client", b"mot"])
        base.put(b"JEAN/tvign.tlx", clients)
        self.assertEqual(held.release(), (1, console(BANNER + creating(b"JEAN")),
                                          console(error("create", b"JEAN\\tvign.tlx", "EEXIST")
                                                  + closing(b"JEAN"))))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), clients)
        self.assertEqual(base.files(b"JEAN"), [b"tvign.tlx"])

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_word_added_during_an_update_is_kept(self):
        # held once the new list is written, before the list is looked at
        # again by name
        n = "tlx.look#1"
        base = self.base()
        held = Held(self, base, n)
        self.assertEqual(base.files(b"JEAN"), [NEWLIST, b"tvign.tlx"])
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
        n = "tlx.look#1"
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

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_two_saves_around_the_swap_are_kept(self):
        # The client appends a word to the list once it is read, then
        # another, by name, to the new list that has taken the name by a
        # swap. What came out (his first save) is merged in a next round;
        # the list that has his second save stays the list.
        for how in ("append", "rename"):
            with self.subTest(how=how):
                base = self.base()
                run = subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=environment(LEXIMAJ_FAULT="bak.link#1:hold,tmp.open#1:hold"))
                self.addCleanup(lambda: run.poll() is None and run.kill())
                self.assertEqual(held_line(run), b"held")  # read, not yet swapped
                client_save(base, b"JEAN", b"first", how)
                run.stdin.write(b"\n")
                run.stdin.flush()
                self.assertEqual(held_line(run), b"held")  # swapped: what came out is looked at
                client_save(base, b"JEAN", b"second", how)
                out, err = run.communicate(b"", timeout=120)
                self.assertEqual((run.returncode, out, err),
                                 (0, BANNER + updating(b"JEAN") + SUCCESS, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                                 crlf(merged(self.MASTER, self.PREVIOUS + [b"first", b"second"])))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_word_appended_at_the_catch_up_s_move_is_kept(self):
        # The mail client, which had the list open, adds a word there once
        # the new list has its name: the catch-up merges it and gives the
        # name to a newer list, by a swap. Just before that swap the client
        # appends another word by name, to the list placed last: it comes
        # out, and is merged in turn.
        base = self.base()
        kept = open(base.p(b"JEAN/tvign.tlx"), "ab")  # the client's own open
        self.addCleanup(kept.close)
        run = subprocess.Popen(base.command(), cwd=base.path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(LEXIMAJ_FAULT="tlx.stat#2:hold,tlx.swap#2:hold"))
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.assertEqual(held_line(run), b"held")  # the look at the previous list, after the move
        kept.write(b"early\r\n")
        kept.flush()
        run.stdin.write(b"\n")
        run.stdin.flush()
        self.assertEqual(held_line(run), b"held")  # the catch-up's move
        with open(base.p(b"JEAN/tvign.tlx"), "ab") as f:
            f.write(b"late\r\n")
        out, err = run.communicate(b"", timeout=120)
        self.assertEqual((run.returncode, out, err), (0, BANNER + updating(b"JEAN") + SUCCESS, b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                         crlf(merged(self.MASTER, self.PREVIOUS + [b"early", b"late"])))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_list_rewritten_in_place_where_the_backup_is_a_copy_is_seen(self):
        # a volume without swaps or links (stand-ins for its answers): the
        # backup is a copy, and the look before the move alone can tell the
        # list the client rewrote in place, the same size, a later time
        env = {"LEXIMAJ_NOLINKS": "1", "LEXIMAJ_FAT": "1"}
        base = self.base()
        path = base.p(b"JEAN/tvign.tlx")
        before = os.stat(path)
        # (Windows: the move itself makes the backup, the file that held the
        # name then, and its words are merged; those the rewrite dropped
        # may come back)
        held = Held(self, base, "tlx.move#1" if WINDOWS else "bak.link#1", env=env)
        rewritten = [b"#p", b"x", b"y"]
        with open(path, "r+b") as f:
            f.write(crlf(rewritten))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 2_000_000_000))
        self.assertEqual(os.stat(path).st_size, before.st_size)
        self.assertEqual(held.release(), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        want = crlf(merged(self.MASTER, rewritten + (self.PREVIOUS[1:] if WINDOWS else [])))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)
        backups = (crlf(rewritten), crlf(self.PREVIOUS))
        if WINDOWS:  # the catch-up's move made it anew: the list placed before
            backups += (crlf(merged(self.MASTER, self.PREVIOUS)),)
        self.assertIn(base.get(b"JEAN/tvign.bak"), backups)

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
                                env=environment(LC_ALL="C", ASAN_OPTIONS="detect_leaks=0"))
        added = []
        while proc.poll() is None:
            word = b"z%05d" % len(added)
            with open(base.p(b"JEAN/tvign.tlx"), "ab") as f:
                f.write(word + b"\r\n")
            added.append(word)
            time.sleep(0.02)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out, err),
                         (1, BANNER + updating(b"JEAN"), error("read", b"JEAN\\tvign.tlx", "changing")
                          + closing(b"JEAN")))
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
        # it comes to the account, and meets the first run's mark on the list
        self.assertEqual(other.run(), (1, console(BANNER + updating(b"JEAN")),
                                       console(RUNNING + closing(b"JEAN"))))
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
        point = [p for p in trace_operations(self, self.base) if p.split("#")[0].endswith(".stat")][-1]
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
        env = environment(LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")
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
                         (1, BANNER, error("read", b"JEAN\\tvign.tlx", "EIO") + closing(b"JEAN")))
        self.assertEqual(base.snapshot(), before)

    def test_lost_and_found_is_no_account(self):
        base = self.base()
        base.account(b"lost+found")
        rc, out, err = base.run()
        self.assertEqual((rc, out, err), (0, console(BANNER + updating(b"JEAN") + SUCCESS), b""))
        self.assertEqual(base.files(b"lost+found"), [])


class ClientWalk(unittest.TestCase):
    """The mail client saves the list, by append or by rename, at each file
    operation of an update in turn: its word always ends in the list, with
    every entry of the merge. Where names are not swapped (FAT; the Windows
    program's walk is in tests/held.py), a save between the last look at the
    list and the move is replaced by the new list: the one window left."""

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
        both = ("append", "rename")
        cases = [  # volume, a leftover, its words, the saves that may be lost: {point: ways}
            ("swap", None, [], {}),
            ("swap", crlf([b"#p", b"left"]) + b"cut sh", [b"left"], {}),
            # The list is looked at just before the move: a save by rename at
            # the move itself is replaced. One by append goes to the previous
            # list, whose backup is a second name of it: the catch-up takes it.
            ("no swap", None, [], {"tlx.move#1": ("rename",)}),
            # The same beside a leftover, whose words the new list has taken
            # by the time it replaces the list.
            ("no swap", crlf([b"#p", b"left"]) + b"cut sh", [b"left"], {"tlx.move#1": ("rename",)}),
        ]
        for volume, leftover, more, window in cases:
            # LEXIMAJ_FAT stands in for the volume's type: no swap of names
            env = {"LEXIMAJ_FAT": "1"} if volume == "no swap" else {}
            points = trace_operations(self, lambda: self.base(leftover), env=env)
            self.assertIn("tlx.swap#1" if volume == "swap" else "tlx.move#1", points)
            self.assertEqual(set(window) - set(points), set())
            lost = []
            for point in points:
                for how in both:
                    with self.subTest(volume=volume, leftover=bool(more), point=point, how=how):
                        base = self.base(leftover)
                        held = Held(self, base, point, env=env)
                        read = client_save(base, b"JEAN", b"zebre", how)
                        rc, out, err = held.release()
                        self.assertIsNotNone(read)
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
                        saved = read.split(b"\r\n")[:-1]
                        if how in window.get(point, ()) and \
                                base.get(b"JEAN/tvign.tlx") == crlf(merged(self.MASTER, saved + more)):
                            lost.append((point, how))
                            continue
                        self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                                         crlf(merged(self.MASTER, saved + [b"zebre"] + more)))
            # the table is exact: a save it admits that is kept calls for a narrower one
            self.assertEqual(sorted(lost), sorted((p, h) for p, ways in window.items() for h in ways))

    @posix_only
    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_two_saves_in_one_run_are_kept(self):
        # A first save lands once the list is merged, before any move; a
        # second follows at each later operation. Both words end in the
        # list, in more rounds; where names do not swap, a second save by
        # rename at a move itself may be replaced. Both words hold a NUL
        # byte: an entry is whatever bytes the client saved, the save that
        # comes out of a swap (the second at the swap itself) included.
        first, second = b"ve\0rt", b"ze\0bre"
        for volume, leftover, more in [("swap", None, []), ("no swap", None, []),
                                       ("swap", crlf([b"#p", b"left"]) + b"cut", [b"left"]),
                                       ("no swap", crlf([b"#p", b"left"]) + b"cut", [b"left"])]:
            env = {"LEXIMAJ_FAT": "1"} if volume == "no swap" else {}
            for how1 in ("append", "rename"):
                # the run's operations once the first save is made
                base = self.base(leftover)
                tracefile = base.path + b".trace"
                self.addCleanup(lambda t=tracefile: os.path.exists(t) and os.unlink(t))
                held = Held(self, base, "tlx.look#1",
                            env=dict(env, LEXIMAJ_FAULTTRACE=os.fsdecode(tracefile)))
                self.assertIsNotNone(client_save(base, b"JEAN", first, how1))
                self.assertEqual(held.release()[0], 0)
                with open(tracefile) as f:
                    points = f.read().split()
                later = points[points.index("tlx.look#1") + 1:]
                self.assertGreater(len([p for p in later if p.startswith("tlx.look")]), 0)
                for point in later:
                    for how2 in ("append", "rename"):
                        with self.subTest(volume=volume, leftover=bool(more), first=how1,
                                          point=point, second=how2):
                            base = self.base(leftover)
                            held = Held(self, base, "tlx.look#1:hold,%s" % point, env=env)
                            read1 = client_save(base, b"JEAN", first, how1)
                            self.assertTrue(held.next())
                            read2 = client_save(base, b"JEAN", second, how2)
                            rc, out, err = held.release()
                            self.assertIsNotNone(read1)
                            self.assertIsNotNone(read2)
                            self.assertEqual((rc, err), (0, b""))
                            self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
                            saved = read1.split(b"\r\n")[:-1]
                            got = base.get(b"JEAN/tvign.tlx")
                            if volume == "no swap" and how2 == "rename" and \
                                    point.startswith("tlx.move") and \
                                    got == crlf(merged(self.MASTER, saved + [first] + more)):
                                continue  # the window a move leaves where names do not swap
                            self.assertEqual(got, crlf(merged(self.MASTER,
                                                              saved + [first, second] + more)))


def no_leases():
    """Why the temporary directories' volume grants no file lease, or None.
    The run's last look at a list that left the name waits on one: without,
    it looks plainly, as it should, and an append may straddle the look."""
    where = tempfile.mkdtemp(prefix="lexi-maj-lease-")
    try:
        with open(os.path.join(where, "f"), "wb"):
            pass
        fd = os.open(os.path.join(where, "f"), os.O_RDONLY)  # no open may write it
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        except OSError as e:
            return "SKIPPED: no file leases here (%s)" % e.strerror
        finally:
            os.close(fd)
    finally:
        shutil.rmtree(where, True)
    return None


NOLEASES = None if WINDOWS else no_leases()


@posix_only
@unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
class StraddledSaves(unittest.TestCase):
    """A save by append that the mail client opens by the list's name
    before the run's move, and writes after it, goes to the file that left
    the name. The run looks at that file for the last time once no one
    holds it open to write, waiting a while for that (it sleeps then): what
    the client wrote till then ends in the list. One who keeps it open past
    the wait writes to the backup alone. Where the client adds to each list
    that leaves the name, round after round, the rounds run out, and what
    the last holds is kept for the next run."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]
    VOLUMES = [("swap", {}), ("no swap", {"LEXIMAJ_FAT": "1"})]

    def setUp(self):
        if NOLEASES:
            self.skipTest(NOLEASES)

    def held_before_the_move(self, env):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        return base, Held(self, base, "tlx.swap#1", env=env)  # the first move comes next

    def waits(self, proc):
        """Whether proc sleeps (the run waiting for a writer) before it ends."""
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with open("/proc/%d/wchan" % proc.pid) as f:
                    if "nanosleep" in f.read():
                        return True
            except OSError:
                pass
            time.sleep(0.0005)
        return False

    def go_on(self, held):
        held.proc.stdin.write(b"\n")
        held.proc.stdin.flush()

    def test_an_append_open_across_the_move(self):
        word = b"zebre"
        for volume, env in self.VOLUMES:
            for written in ("while the run waits", "after the run"):
                with self.subTest(volume=volume, written=written):
                    base, held = self.held_before_the_move(env)
                    client = open(base.p(b"JEAN", b"tvign.tlx"), "ab")
                    self.go_on(held)
                    if written == "while the run waits":
                        self.assertTrue(self.waits(held.proc))
                        client.write(word + b"\r\n")
                        client.close()
                    rc, out, err = held.release()
                    if written == "after the run":
                        client.write(word + b"\r\n")
                        client.close()
                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
                    got = base.get(b"JEAN/tvign.tlx")
                    if written == "after the run":  # the window: the backup has it
                        self.assertEqual(got, crlf(merged(self.MASTER, self.PREVIOUS)))
                        self.assertEqual(base.get(b"JEAN/tvign.bak"),
                                         crlf(self.PREVIOUS + [word]))
                    else:
                        self.assertEqual(got, crlf(merged(self.MASTER, self.PREVIOUS + [word])))

    def test_an_append_open_across_the_merge_of_what_came_out(self):
        # The client's first word comes in after the swap: what came out is
        # a leftover, which the next round merges while the client, still
        # holding it open, writes a second word there. The round waits for
        # him, then sees the leftover changed since it was read, and
        # another round takes it whole.
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        held = Held(self, base, "tlx.swap#1:hold,tmp.open#1")  # the swap, then the look at what came out
        client = open(base.p(b"JEAN", b"tvign.tlx"), "ab")
        self.assertTrue(held.next())
        client.write(b"vert\r\n")
        client.flush()
        self.go_on(held)
        self.assertTrue(self.waits(held.proc))
        client.write(b"zebre\r\n")
        client.close()
        self.assertEqual(held.release()[::2], (0, b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                         crlf(merged(self.MASTER, self.PREVIOUS + [b"vert", b"zebre"])))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_an_append_and_a_rename_in_place_of_a_list_that_took_a_leftover(self):
        # The new list holds a leftover's words. Once it has the name, the
        # client writes through a handle he opened before the swap, then
        # puts a list of his in its place: what the list that was holds now
        # and what the new list held are both merged, in more rounds.
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
        base.put(b"JEAN/" + TEMP, crlf([b"#p", b"left"]))
        held = Held(self, base, "tlx.swap#1:hold,new.stat#1")  # the swap, then the new list looked at
        client = open(base.p(b"JEAN", b"tvign.tlx"), "ab")
        self.assertTrue(held.next())
        client.write(b"vert\r\n")
        client.close()
        self.assertIsNotNone(client_save(base, b"JEAN", b"zebre", "rename"))
        self.assertEqual(held.release()[::2], (0, b""))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(
            self.MASTER, self.PREVIOUS + [b"left", b"vert", b"zebre"])))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_a_list_read_before_the_swap_put_in_place_of_one_that_took_a_leftover(self):
        # The client reads the list before the swap and, once the new list
        # has the name, puts in its place his list with a word added: the
        # leftover's words, which the new list alone held, are merged again.
        # A FAT volume has no swap, and its driver here reads nothing back
        # through the handle that wrote a file (zeros), the new list's own.
        fat = fat_volume(self)
        for volume, where, move in [("swap", None, "tlx.swap#1")] + (
                [("FAT", fat, "tlx.move#1")] if fat else []):
            with self.subTest(volume=volume):
                base = Base(self, master=crlf(self.MASTER), where=where)
                base.account(b"JEAN", crlf(self.PREVIOUS), b"older")
                base.put(b"JEAN/" + TEMP, crlf([b"#p", b"left"]))
                held = Held(self, base, move + ":hold,new.stat#1")
                read = base.get(b"JEAN/tvign.tlx")
                self.assertTrue(held.next())
                base.put(b"JEAN/tvign.new", read + b"zebre\r\n")
                os.replace(base.p(b"JEAN", b"tvign.new"), base.p(b"JEAN", b"tvign.tlx"))
                self.assertEqual(held.release()[::2], (0, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(
                    self.MASTER, self.PREVIOUS + [b"left", b"zebre"])))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])

    def test_appends_across_every_move_till_the_rounds_run_out(self):
        for volume, env in self.VOLUMES:
            with self.subTest(volume=volume):
                base, held = self.held_before_the_move(env)
                path, words = base.p(b"JEAN", b"tvign.tlx"), []
                client = open(path, "ab")
                self.go_on(held)
                # each time the run waits for it, the client opens the list
                # that has the name now (the run moves nothing while it
                # waits), then writes to the one that left it, and waits
                # for the run to move another list in
                while self.waits(held.proc):
                    words.append(b"z%02d" % len(words))
                    was, client = client, open(path, "ab")
                    was.write(words[-1] + b"\r\n")
                    was.close()
                    while held.proc.poll() is None and \
                            os.stat(path).st_ino == os.fstat(client.fileno()).st_ino:
                        time.sleep(0.0005)
                rc, out, err = held.release()
                words.append(b"z%02d" % len(words))
                client.write(words[-1] + b"\r\n")
                client.close()
                self.assertGreater(len(words), 3)
                self.assertNotEqual(rc, 0)
                self.assertEqual(err, error("read", b"JEAN\\tvign.tlx", "changing")
                                 + closing(b"JEAN"))
                self.assertEqual(base.files(b"JEAN"), [TEMP, b"tvign.bak", b"tvign.tlx"])
                self.assertEqual(base.run()[::2], (0, b""))
                self.assertEqual(base.get(b"JEAN/tvign.tlx"),
                                 crlf(merged(self.MASTER, self.PREVIOUS + words)))
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


@posix_only
class Soak(unittest.TestCase):
    """The mail client saves in a loop, a new word each time, by append or
    by rename, into two accounts of 2,000 words, while the program runs
    again and again; then one last run, with no client. Each run ends well
    or finds a list that kept changing through every round; every file is
    the program's or the client's, and every word saved by append is in
    the list (where the volume grants the file leases the run waits on). Saves by rename are counted, not failed: where names do not
    swap, one at the move itself is replaced by the new list (the window
    the walks show); where they swap, one in the operation between the look
    and the swap comes out of it, and the client, reading in the next
    round's moments a list without it, may rename that list onto the new
    one after the run's last look. Bounded in time, it prints what it
    counted."""

    RUNS, SECONDS = 200, 60

    def soak(self, how, env):
        base = Base(self, master=crlf([b"#m"] + entries(b"m", 2000, 2)))
        accounts = (b"JEAN", b"PAUL")
        for account in accounts:
            base.account(account, crlf([b"#p"] + entries(b"m", 2000, 2, 1)))
        saved, refused, stop = [], [0], []

        def client():
            n = 0
            while not stop:
                account = accounts[n % 2]
                word = b"zz%07d" % n  # after every entry, each after the last
                if client_save(base, account, word, how) is None:
                    refused[0] += 1
                else:
                    saved.append((account, word))
                n += 1
                time.sleep(0.0002)  # a client quicker than any merge keeps every run from its end
        import threading
        thread = threading.Thread(target=client)
        thread.start()
        statuses, began = [], time.monotonic()
        try:
            while len(statuses) < self.RUNS and time.monotonic() - began < self.SECONDS:
                rc, out, err = base.run(env=env)
                statuses.append(rc)
                if rc:  # only lists that kept changing through every round
                    changing = {a: error("read", a + b"\\tvign.tlx", "changing") for a in accounts}
                    failed = sorted((a for a in accounts if changing[a] in err),
                                    key=lambda a: err.index(changing[a]))
                    self.assertEqual(err, b"".join(changing[a] for a in failed) + closing(*failed))
        finally:
            stop.append(True)
            thread.join()
        self.assertEqual(base.run(env=env)[::2], (0, b""))
        lost = [(a, w) for a, w in saved if w + b"\r\n" not in base.get(a + b"/tvign.tlx")]
        for account in accounts:
            self.assertEqual(sorted(os.listdir(base.p(account))), [b"tvign.bak", b"tvign.tlx"])
        print("\n  soak, by %s%s: %d runs (%d failed, the list changing), %d saves, %d refused, %d lost"
              % (how, ", no swap" if env else "", len(statuses), sum(1 for r in statuses if r),
                 len(saved), refused[0], len(lost)), file=sys.stderr)
        self.assertEqual({a for a, _ in saved}, set(accounts))  # the client was at work in both
        return lost

    def test_saves_in_a_loop(self):
        volumes = [("swap", {})] + ([("no swap", {"LEXIMAJ_FAT": "1"})] if FAULTS else [])
        for (volume, env), how in [(v, h) for v in volumes for h in ("append", "rename")]:
            with self.subTest(volume=volume, how=how):
                lost = self.soak(how, env)
                if how == "append" and not NOLEASES:
                    self.assertEqual(lost, [])


class PowerCut(unittest.TestCase):
    """A power cut after any file operation of a run: each state the cut can
    leave, built as real files, is run on, and no word of the lists or of the
    master is lost. Names given since the directory was last flushed may be
    lost, newest first; a file written but not yet flushed may be there
    empty, cut short at any page, or its size kept with a page or all of
    its data zero, a page lost, or a page of stale blocks (old sorted lines
    of a removed list); on FAT a move that replaces is made by removing the
    target first, and a cut between the two leaves neither, unless the move
    renames the target first (the backup Windows makes). No entry comes
    into the list that no file of the account held."""

    MASTER = [b"#m", b"b", b"d"] + entries(b"m", 700)
    PREVIOUS = [b"#p", b"a", b"c"] + entries(b"p", 700)
    PAGE = 4096
    STALE = b"".join(l + b"\r\n" for l in entries(b"stale", 500))[:PAGE]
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

    def held(self, files):
        """Every entry the account's files and the master hold: all the
        list may take. A leftover's last line without line end is no entry."""
        got = set(self.MASTER)
        for name, data in files.items():
            lines = data.split(b"\r\n")
            got |= set(lines[:-1] if name == TEMP else lines)
        return got

    def torn(self, data):
        """What a cut can leave of data, written and not yet flushed."""
        page, pages = self.PAGE, range(0, len(data), self.PAGE)
        yield "empty", b""
        yield "cut in half", data[:len(data) // 2]
        yield "all zero", bytes(len(data))
        for at in pages:
            n = len(data[at:at + page])
            if at:
                yield "cut at %d" % at, data[:at]
            yield "zeros at %d" % at, data[:at] + bytes(n) + data[at + n:]
            yield "page at %d lost" % at, data[:at] + data[at + n:]
            yield "stale page at %d" % at, data[:at] + self.STALE[:n] + data[at + n:]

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
        # each point's step: "sync", "create", "copy.create", "flush"...
        steps = [p.split("#")[0].split(".", 1)[1] for p in points]
        for i in range(len(before)):
            if i and steps[i - 1] == "sync":
                synced = i
            if i and steps[i - 1].endswith("create"):
                new = set(before[i]) - set(before[i - 1])
                made = new.pop() if new else None
            if i and steps[i - 1].endswith("flush"):
                made = None
            for k in range(synced, i + 1):
                state = before[k]
                yield points[i - 1] if i else "start", state
                if made in state and state[made]:
                    for how, data in self.torn(state[made]):
                        yield "%s, unflushed: %s" % (points[i - 1], how), {**state, made: data}
            if fat and i and steps[i - 1] == "move":
                gone = set(before[i - 1]) - set(before[i])
                changed = {n for n in before[i] if before[i - 1].get(n) != before[i][n]}
                # a name the move replaces (one it makes has no entry to lose)
                for target in (changed - gone) & set(before[i - 1]):
                    cut = dict(before[i - 1])
                    old = cut.pop(target)
                    # a move that first renames the target to a name of its
                    # own (Windows: the backup's) removes nothing: cut
                    # between its two renames, the target is under that name
                    kept = sorted(n for n in set(before[i]) - set(before[i - 1])
                                  if before[i][n] == old)
                    if kept:
                        cut[kept[0]] = old
                    yield "%s, half done" % points[i - 1], cut

    def check_mended(self, state, env, want, held):
        """The run on the files a cut left ends well, its list holding every
        word of want and no entry but those held."""
        base = self.base_with(state, env)
        rc, out, err = base.run()
        self.assertEqual((rc, err), (0, b""))
        got = set(base.get(b"JEAN/tvign.tlx").split(b"\r\n")[:-1])
        self.assertEqual(want - got, set())
        self.assertEqual(got - held, set())

    def base_with(self, files, env):
        base = Base(self, master=crlf(self.MASTER))
        base.account(b"JEAN")
        for name, data in files.items():
            base.put(b"JEAN/" + name, data)
        base.run = functools.partial(base.run, env=env)
        return base

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    @unittest.skipIf(SANITIZED or WINDOWS, "a walk over a walk: the Linux build without sanitizers runs it")
    def test_a_second_cut_while_the_first_is_mended(self):
        # Two cuts in a row: each state a first cut leaves is run on and cut
        # again after each of that run's operations; the run after the
        # second cut loses no word and adds none.
        for (volume, env, fat), (layout, files) in [
                (v, l) for v in (("ext4", {}, False), ("fat", {"LEXIMAJ_FAT": "1"}, True))
                for l in self.LAYOUTS.items()]:
            want, held = self.words(files), self.held(files)
            firsts, seconds = set(), set()
            for _, first in self.cuts(files, env, fat):
                key = frozenset(first.items())
                if key in firsts:
                    continue
                firsts.add(key)
                for after, state in self.cuts(first, env, fat):
                    key = frozenset(state.items())
                    if key in seconds:
                        continue
                    seconds.add(key)
                    with self.subTest(volume=volume, layout=layout, first=sorted(first), after=after,
                                      names=sorted(state)):
                        self.check_mended(state, env, want, held)

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_no_word_lost_at_a_cut_after_any_operation(self):
        # Windows moves by replacing; the Linux program too on FAT, where it
        # swaps no names (LEXIMAJ_FAT stands in for the volume's type)
        volumes = [("fat", {}, True)] if WINDOWS else [("ext4", {}, False),
                                                       ("fat", {"LEXIMAJ_FAT": "1"}, True)]
        for volume, env, fat in volumes:
            for layout, files in self.LAYOUTS.items():
                want, held = self.words(files), self.held(files)
                seen = set()
                for after, state in self.cuts(files, env, fat):
                    key = frozenset(state.items())
                    if key in seen:  # the same files, after another operation
                        continue
                    seen.add(key)
                    with self.subTest(volume=volume, layout=layout, after=after,
                                      names=sorted(state)):
                        self.check_mended(state, env, want, held)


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
                                        env=environment())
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


if __name__ == "__main__":
    main()
