#!/usr/bin/env python3
"""End-to-end tests of the Windows program alone: its console, whether it
waits for a key before its window closes, and Windows' own ways with
names, links and consoles."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from common import (
    BANNER, EXE, FAULTS, RUNNER, SUCCESS, WINDOWS, Base, console, count_operations, creating, crlf,
    error, merged, run_on_tty, updating, winpath, main
)


# What the system answers about who can see the console, as the test
# build takes it from stand-ins: the Windows version (its major number),
# the session, the window station's flags (1: visible), whether the
# console's window is visible, and the startup information (flags, 1:
# show it as asked, 0x100: standard handles given; how: 0 hidden, 1
# normal, 7 minimized); "none": the call failed.
# Windows 10 or 11 with a console window on the user's desktop:
SHOWN = {"LEXIMAJ_WINVER": "10", "LEXIMAJ_SESSION": "1", "LEXIMAJ_STATION": "1",
         "LEXIMAJ_WINDOW": "1", "LEXIMAJ_STARTFLAGS": "1", "LEXIMAJ_SHOWWINDOW": "1"}
XP = {"LEXIMAJ_WINVER": "5", "LEXIMAJ_SESSION": "0"}  # the first user to log on
# a tab of a terminal: a pseudoconsole's hidden window, shown as Explorer asked
TERMINAL = {"LEXIMAJ_WINDOW": "0"}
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
    (dict(TERMINAL, LEXIMAJ_SHOWWINDOW="7"), "wait"),  # a shortcut that runs minimized
    (dict(TERMINAL, LEXIMAJ_STARTFLAGS="0x101"), "wait"),  # its handles given too
    # a hidden window whose starter asked nothing: automation, nobody to answer
    (dict(TERMINAL, LEXIMAJ_STARTFLAGS="0", LEXIMAJ_SHOWWINDOW="0"), "go"),
    (dict(TERMINAL, LEXIMAJ_STARTFLAGS="0"), "go"),  # a show value without its flag
    (dict(TERMINAL, LEXIMAJ_STARTFLAGS="0x100"), "go"),  # handles given, no show asked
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
        exe = winpath(EXE)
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
        exe = ["cmd", "/c", winpath(EXE)] if how == "cmd" else [EXE]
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
            # Wine's own answers: Windows 7, session 1, the window it keeps
            # hidden while it draws the console on the terminal, and no way
            # to show it asked for, as a program started from a shell asks
            # none: the terminal, which stays, shows the run
            ("terminal", {}, "", "go"),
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
        #include <stdlib.h>
        /* Starts the command after its own name as a program started from one
           with no console does: no console, no standard handles; with
           LAUNCHER_OUT set, its output and errors go to that file, with
           LAUNCHER_IN, its input comes from that one; with LAUNCHER_SHOW, it
           asks for its windows shown so (0 hidden, 1 normal). */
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
          if (GetEnvironmentVariableW(L"LAUNCHER_SHOW", path, 512) > 0) {
            si.dwFlags |= STARTF_USESHOWWINDOW;
            si.wShowWindow = (WORD)_wtoi(path);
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
        # is not stood in for, what the launcher asks is read: a hidden
        # window waits only where a visible one was asked for.
        work = tempfile.mkdtemp(prefix="lexi-maj-launcher-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "launcher.c"), "w") as f:
            f.write(self.LAUNCHER)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-o", os.path.join(work, "launcher.exe"),
                        os.path.join(work, "launcher.c")], check=True)
        exe = winpath(EXE)
        log, keys = os.path.join(work, "log.txt"), os.path.join(work, "keys.txt")
        with open(keys, "wb"):
            pass
        asked = {k: v for k, v in SHOWN.items() if k not in ("LEXIMAJ_STARTFLAGS", "LEXIMAJ_SHOWWINDOW")}
        cases = [  # stand-ins, output to, input from, launcher asks shown so, decision
            (SHOWN, None, None, None, "wait"),
            (dict(SHOWN, **XP), None, None, None, "wait"),
            (dict(SHOWN, LEXIMAJ_WINVER="6", LEXIMAJ_SESSION="0"), None, None, None, "go"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, "1", "wait"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, "7", "wait"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, "0", "go"),
            (dict(asked, LEXIMAJ_WINDOW="0"), None, None, None, "go"),  # asks nothing
            (SHOWN, log, None, None, "go"),
            (SHOWN, None, keys, None, "go"),
        ]
        for standins, out, into, show, decision in cases:
            with self.subTest(standins=standins, out=out, into=into, show=show):
                base = Base(self, master=b"a\r\n")
                base.account(b"JEAN")
                report = os.path.join(work, "decision")
                env = dict(standins, LEXIMAJ_DECISION=report)
                for name, path in (("LAUNCHER_OUT", out), ("LAUNCHER_IN", into)):
                    if path:
                        env[name] = winpath(path)
                if show is not None:
                    env["LAUNCHER_SHOW"] = show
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
    main()
