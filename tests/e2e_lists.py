#!/usr/bin/env python3
"""End-to-end tests of the lists themselves: an account's list created from
the master, updated with its backup kept, whatever its form or the file
system's, and what a run stopped earlier left beside it."""
import os
import re
import resource
import shutil
import signal
import subprocess
import time
import unittest

from common import (
    BANNER, EXE, FAULTS, RUNNER, SUCCESS, TEMP, WINDOWS, Base, closing, console, creating, crlf, entries,
    environment, error, fat_volume, merged, posix_only, put, trace_operations, updating, main
)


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
                                          error("write", b"JEAN\\tvign.tlx", "EFBIG") + closing(b"JEAN")))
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
                           env=environment())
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
        fat = fat_volume(self)
        if not fat:
            self.skipTest("SKIPPED: fusefat cannot mount here")
        base = Base(self, master=crlf(self.MASTER), where=fat)
        base.account(b"JEAN", crlf([b"mine"]), b"older")
        # a list last saved long ago: this driver gives a file the time of
        # its rename, so the list, hidden by a rename while the run holds it
        # open, looks changed after the move, and the run reads its own new
        # list back to merge it again (through the handle that wrote it,
        # this driver gives zeros)
        os.utime(base.p(b"JEAN/tvign.tlx"), (1262304000, 1262304000))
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
                                                        ("EISDIR", "EACCES")) + closing(b"JEAN"))))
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
                                                        ("notfile", "EACCES")) + closing(b"JEAN"))))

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
                                          error("write", b"JEAN\\tvign.tlx", "EFBIG") + closing(b"JEAN")))
        self.assertEqual(base.get(b"JEAN/tvign.tlx"), previous)
        self.assertEqual(base.get(b"JEAN/tvign.bak"), b"older")
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])


class Leftovers(unittest.TestCase):
    """What a run finds beside the list, left by a run that ended before its
    time, by a power cut or by a user: every word of it ends in the list."""

    MASTER = [b"#m", b"b", b"d"]
    PREVIOUS = [b"#p", b"a", b"c"]

    @posix_only
    def test_a_leftover_is_read_as_a_stream(self):
        # A leftover of 3 GB, sparse, without a line end: it is read in
        # pieces and its last line, never complete, is left out unheld.
        # Peak memory as without it, within 1 MiB.
        def peak(leftover):
            base = Base(self, master=crlf(self.MASTER))
            base.account(b"JEAN", crlf(self.PREVIOUS))
            if leftover:
                with open(base.p(b"JEAN", TEMP), "wb") as f:
                    f.write(b"words\r\nno end")
                    f.truncate(3 << 30)
            proc = subprocess.Popen(base.command(), cwd=base.path, env=environment(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            _, status, usage = os.wait4(proc.pid, 0)
            self.assertEqual((os.waitstatus_to_exitcode(status), proc.stderr.read()), (0, b""))
            proc.stderr.close()
            want = self.PREVIOUS + ([b"words"] if leftover else [])
            self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, want)))
            self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
            return usage.ru_maxrss  # KiB
        without = peak(False)
        self.assertLess(peak(True) - without, 1024)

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
                # the list as it was is the backup, on every system
                self.assertEqual(base.files(b"JEAN"), [b"tvign.bak", b"tvign.tlx"])
                self.assertEqual(base.get(b"JEAN/tvign.bak"), crlf(self.PREVIOUS))
                # the accounts after it are refreshed as well
                self.assertEqual(base.get(b"PAUL/tvign.tlx"), crlf(merged(self.MASTER, self.PREVIOUS)))
                # and the next run finds the list as it left it
                before = base.snapshot()
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.snapshot(), before)

    def test_a_leftover_s_header_never_counts(self):
        # a master without header: the list keeps its own, or a first list
        # takes the backup's, never the leftover's
        left = crlf([b"#left", b"left"])
        cases = [  # the list, the backup, the list wanted
            (crlf([b"#LID 1", b"a"]), None, crlf([b"#LID 1", b"a", b"b", b"left"])),
            (None, crlf([b"#LID 2", b"a"]), crlf([b"#LID 2", b"a", b"b", b"left"])),
            (None, None, crlf([b"b", b"left"])),
        ]
        for lst, bak, want in cases:
            with self.subTest(list=lst, backup=bak):
                base = Base(self, master=crlf([b"b"]))
                base.account(b"JEAN", lst, bak)
                base.put(b"JEAN/" + TEMP, left)
                self.assertEqual(base.run()[0], 0)
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), want)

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

    @unittest.skipUnless(FAULTS, "needs a test build (LEXIMAJ_FAULTS=ON)")
    def test_a_leftover_merge_that_fails_loses_nothing(self):
        # A leftover that adds a word, with or without a list: where the
        # master cannot be read while it is merged with the leftover, or the
        # leftover's name cannot be freed for the new list, the run stops,
        # says why, and leaves the account as it was for the next run.
        left = crlf([b"#p", b"left"]) + b"cu"

        def make(has_list):
            base = Base(self, master=crlf(self.MASTER))
            base.account(b"JEAN", crlf(self.PREVIOUS) if has_list else None)
            base.put(b"JEAN/" + TEMP, left)
            return base

        def merge_read(has_list):
            # the master's first read after its last seek: its merge with the
            # leftover, which stands for the master from then on
            points = trace_operations(self, lambda: make(has_list))
            seek = max(i for i, p in enumerate(points) if p.startswith("tl0.seek#"))
            return next(p for p in points[seek:] if p.startswith("tl0.read#"))
        cases = [  # has a list, the failing point, what the run says, whether the list is made
            (True, merge_read(True), error("read", b"tvign.tl0", "EIO"), False),
            (False, merge_read(False), error("read", b"tvign.tl0", "EIO"), False),
            # the leftover goes last, once the list that has its words is on disk
            (False, "tmp.drop#1", error("remove", b"JEAN\\" + TEMP, "EIO") + closing(b"JEAN"), True),
        ]
        for has_list, point, message, made in cases:
            with self.subTest(has_list=has_list, point=point):
                base = make(has_list)
                before = base.snapshot()
                self.assertEqual(base.run(env={"LEXIMAJ_FAULT": point + ":fail"}),
                                 (1, console(BANNER + (updating if has_list else creating)(b"JEAN")),
                                  console(message)))
                if made:
                    before[base.p(b"JEAN/tvign.tlx")] = crlf(merged(self.MASTER, [b"left"]))
                self.assertEqual(base.snapshot(), before)
                self.assertEqual(base.run()[0], 0)
                words = (self.PREVIOUS if has_list else []) + [b"left"]
                self.assertEqual(base.get(b"JEAN/tvign.tlx"), crlf(merged(self.MASTER, words)))

    def test_a_backup_that_cannot_be_read_makes_no_list(self):
        base = Base(self, master=crlf(self.MASTER))
        os.makedirs(base.p(b"JEAN", b"tvign.bak"))
        self.assertEqual(base.run(), (1, console(BANNER + creating(b"JEAN")),
                                      console(error("read", b"JEAN\\tvign.bak", ("notfile", "EACCES"))
                                              + closing(b"JEAN"))))
        self.assertEqual(base.files(b"JEAN"), [b"tvign.bak"])


if __name__ == "__main__":
    main()
