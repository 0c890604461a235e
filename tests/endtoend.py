#!/usr/bin/env python3
"""End-to-end tests: the built program run in fresh base directories.

    endtoend.py --exe PATH [--runner CMD] [--windows] [--faults] [--linux-exe PATH]
                [unittest options]

--runner puts a command in front of the program (wine, say); --windows
expects what a Windows build writes (CR LF on redirected consoles) and
leaves out the cases a Windows file system cannot express.

This runs the tests of every module below, by theme; each also runs alone,
with the same options. The helpers they share are in common.py.
"""
import importlib
import unittest

from common import main

MODULES = [
    "e2e_run",  # a run as a whole: refusals, arguments, messages, locales, terminals, examples
    "e2e_lists",  # lists created and updated, leftovers of a run stopped earlier
    "e2e_obstacles",  # whatever stands in the way, hostile names and circumstances
    "e2e_tworuns",  # another run, the mail client, a kill or a power cut meanwhile
    "e2e_twobuilds",  # the Windows and the Linux programs at once
    "e2e_root",  # an administrator's run over users' accounts
    "e2e_windows",  # the Windows program's console and files
    "e2e_locks",  # the locks that keep runs apart, over the steps of a run
]


def classes():
    """The test classes of the modules, by name."""
    found = {}
    for name in MODULES:
        for key, value in vars(importlib.import_module(name)).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == name:
                assert key not in found, key
                found[key] = value
    return found


# Here under their own names, a class or a test named on the command line
# (Meddling, Update.test_full_disk) is found as before.
globals().update(classes())

if __name__ == "__main__":
    main()
