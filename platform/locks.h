// Locks: how runs keep apart.
//
// Purpose: two runs may meet in one base directory, or in one account
// reached from two base directories (a link); each may be of the Linux
// program or of the Windows one (under Wine, on the same files). Every
// lock is tried, never waited for: a run that meets another's says so and
// stops. The lock byte is one byte far past any file's end.
//
// clang-format off
// lock      | on                | Linux program          | Windows program        | taken by, until
// ----------+-------------------+------------------------+------------------------+------------------
// base      | base directory    | flock, exclusive       | none                   | lockbase, the
//           |                   |                        |                        | run's end
// master    | tvign.tl0's byte  | OFD write lock through | LockFileEx through a   | lockbase, the
//           |                   | a writable reopen (*); | duplicate of the read  | run's end
//           |                   | none where the run may | handle (Wine: a read   |
//           |                   | not write the master   | lock)                  |
// account   | account directory | flock, exclusive       | none                   | lockaccount, the
//           |                   |                        |                        | account's end
// list mark | tvign.tlx's byte  | OFD write lock through | LockFileEx through the | marklist, the
//           |                   | a writable reopen (*); | read handle (Wine: a   | account's end, or
//           |                   | where the run may not  | read lock)             | the list coming
//           |                   | write it, it asks for  |                        | out of a swap as a
//           |                   | another's, takes none  |                        | leftover (Linux);
//           |                   |                        |                        | doneread, or where
//           |                   |                        |                        | no new list is
//           |                   |                        |                        | made the account's
//           |                   |                        |                        | end (Windows)
// new list  | its byte, under   | OFD write lock through | LockFileEx through a   | holdnew, past the
//           | lexi-maj.new, then| the file's own open,   | handle of its own;     | moves, until the
//           | lexi-maj.tmp      | kept by a duplicate    | none where no second   | creation or the
//           |                   | descriptor             | handle can be had (**) | update's round
//           |                   |                        |                        | ends: none between
//           |                   |                        |                        | rounds
// leftover  | lexi-maj.tmp's    | OFD read lock; asks    | LockFileEx through the | openleftover, until
//           | byte              | for any other there    | opener's handle        | dropleftover, or
//           |                   |                        |                        | the handle closes
//           |                   |                        |                        | once its words are
//           |                   |                        |                        | read (an update);
//           |                   |                        |                        | removetemp, to the
//           |                   |                        |                        | removal
// clang-format on
//
// What each keeps apart:
// - base: two Linux runs in one base directory.
// - master: a Linux and a Windows run, or two Windows runs, in one base
//   directory; two Linux runs as well, where they may write the master.
// - account: two Linux runs from two base directories, at one account.
// - list mark: runs of either program from two base directories, met
//   before either has written a byte.
// - new list: any two runs at one account: a live run's file is no
//   leftover, and once it is the list, a run is at work on it.
// - leftover: a run taking a file for a leftover, and the run that has just
//   made it: the maker's holdnew then fails, and it says another is at work.
// (*) The reopen goes through /proc, or where it is missing by the file's
// name through the directory's handle, while the name leads to the file;
// with the rights the run has in the directory (a root run: its owner's).
// (**) The update's move on Windows (replacekeeping, moves.h) opens the
// new list sharing nothing: the lock is let go just before it, and taken
// again by replacekeeping through a handle of its own to the file then
// under tvign.tlx, with the same access, until the round ends. Between
// the two, one call, a run from another base directory may take the new
// list under lexi-maj.tmp for a leftover: it is whole, so merging it costs
// no word, and the move waits for that run's handle, or fails and says so.
// Layers that back each other up, on purpose: two Linux runs in one base
// meet at the base flock and, where they may write the master, at its byte
// too; two runs at one account from two bases meet at the account flock
// (Linux pairs), the list mark and the new list's byte, so that runs that
// may write neither file still meet.
//
// Calling sequence: lockbase() once the master is open; for each account,
// lockaccount(), openleftover() before the list is opened, marklist() on
// the list open, holdnew() on each new file just made; removetemp() for a
// temporary file found where a new one is to be made.
//
// Error handling: false, removal::held or leftover::held where another run
// has the lock; where the file system keeps no locks, the run goes on
// unlocked. A failure to open or remove is said by lastfailure().
#pragma once

#include <cstdint>
#include <string_view>

#include "files.h"

struct account;

// The byte that runs lock, in the master list and in a run's temporary
// file, far past their ends: readers and writers never reach it. The
// Windows program's lock there is one the Linux program meets under Wine.
constexpr std::uint64_t lockbyte = 0xFFFFFFFE;

// Takes the base directory, whose master list is open as master (found
// as name), for this run (the table's "base" and "master"), with the
// rights the run has in it: false when another run has it, the Linux
// program or the Windows one.
bool lockbase(const file &master, std::string_view name, account *base);
// Takes the account for as long as it lasts (the table's "account"): false
// when a run from another base directory works there. base: the base
// directory, which lockbase() has taken: an account that is it is taken.
bool lockaccount(account *a, const account &base);
// Marks the list open as f (found as name) as being merged by this run
// (the table's "list mark"): false when a run of either program has it
// marked, which then works in the account from another base directory.
bool marklist(file &f, std::string_view name, account *a);
// Gives f, just made as name, a handle *lock of its own (the table's "new
// list") that holds the file's lock byte for as long as it lasts, past the
// file's commit and its move: a run that meets the file knows it for a
// live run's, not a leftover. False where a run of either program met the
// file before the lock and took it for a leftover: it has it, or has
// removed it, and works in the account.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock);

// A temporary file found at the start of an account's refresh: left by a
// run that ended before its time, or a list a swap brought out. It may
// hold words that are in no list yet.
enum class leftover { none, found, held, failed };
// Opens it for reading, as *f, under a lock of the opener's own (the
// table's "leftover") that a run which has just made the file meets
// (holdnew): held where a live run, of either program, has it. A name
// that leads to no regular file of its own (a link) holds no list: it is
// removed, and none. failed: it is there and can be neither opened nor
// removed.
leftover openleftover(const account &a, std::string_view name, file *f);
// Removes name, where it still leads to the file open as *f, under that
// open's lock; *f is closed.
removal dropleftover(const account &a, std::string_view name, file *f);
// Deletes a temporary file left by a run that ended before its time, as
// the two above do: held when a live run still has it.
removal removetemp(const account &a, std::string_view name);
