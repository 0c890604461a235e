// Locks: how runs keep apart.
//
// Purpose: two runs may meet in one base directory, or in one account
// reached from two base directories (a link); each may be of the Linux
// program or of the Windows one (under Wine, on the same files). Every
// lock is tried, never waited for: a run that meets another's says so and
// stops. The lock byte is one byte far past any file's end.
//
// Only runs take these locks. Each is an exclusive lock on a lock byte,
// through an open that may write the file (Wine makes a record write lock
// of LockFileEx through a handle that may write, a read lock through one
// that may only read). A run meets another's as a write lock: a read lock
// there, which anyone who may read the file can take, keeps the run's own
// out and counts for nothing else; the run goes on without that lock. No
// directory is locked: a directory opens to be read only, and any reader
// could hold its flock. So a user who may only read the base directory,
// the master, an account or its files cannot stop a run; one who may write
// them could spoil the files anyway.
//
// clang-format off
// lock      | on                | Linux program          | Windows program        | taken by, until;
//           |                   |                        |                        | who can take it
// ----------+-------------------+------------------------+------------------------+------------------
// master    | tvign.tl0's byte  | OFD write lock through | LockFileEx through a   | lockbase, the
//           |                   | a writable reopen (*)  | duplicate of the       | run's end; who may
//           |                   |                        | master's handle, opened| write the master
//           |                   |                        | to read and write      |
// list mark | tvign.tlx's byte  | OFD write lock through | LockFileEx through the | marklist, until a
//           |                   | a writable reopen (*)  | list's handle, opened  | new list has the
//           |                   |                        | to read and write      | name (its lock
//           |                   |                        |                        | marks it), or the
//           |                   |                        |                        | account's end
//           |                   |                        |                        | (Linux);
//           |                   |                        |                        | doneread, or where
//           |                   |                        |                        | no new list is
//           |                   |                        |                        | made the account's
//           |                   |                        |                        | end (Windows); who
//           |                   |                        |                        | may write the list
// new list  | its byte, under   | OFD write lock through | LockFileEx through a   | createnew (Linux),
//           | lexi-maj.new, then| the file's own open,   | handle of its own that | holdnew, past the
//           | lexi-maj.tmp      | taken as it is made,   | may write (its read-   | moves, until the
//           |                   | while only its maker   | only attribute, where  | creation or the
//           |                   | may open it; kept by a | the list has one, let  | update's round
//           |                   | duplicate descriptor   | go for that open)      | ends: none between
//           |                   |                        |                        | rounds; its maker
// leftover  | lexi-maj.tmp's    | OFD write lock through | LockFileEx through the | openleftover, until
//           | byte              | a writable reopen (*), | opener's handle, opened| dropleftover, or
//           |                   | the open it is read by | to read and write      | the handle closes
//           |                   |                        |                        | once its words are
//           |                   |                        |                        | read (an update);
//           |                   |                        |                        | removetemp, to the
//           |                   |                        |                        | removal; who may
//           |                   |                        |                        | write the leftover
// clang-format on
//
// Where the run may not open the file for writing, it takes no lock there,
// and asks whether a run holds one: the Linux program with a read lock
// asked for (F_OFD_GETLK), which only a write lock keeps out; the Windows
// program with a shared lock tried, and let go.
//
// The Windows program's handles that may write share what its reads
// share: the list's, reads alone (an open by another that refuses to
// share writes, the mail client's included, is refused while the list is
// read, as an open to write was already); the master's, reads and writes,
// which every run's open of the master shares, so that a second run meets
// the lock and not the handle. Where readers keep the master's lock out,
// two Windows runs in one base directory meet in the account, and there
// the second may meet the first's open files before any lock: it says the
// file could not be read or removed (a sharing violation), and stops.
//
// What each keeps apart:
// - master: two runs of either program in one base directory, where they
//   may write the master. Runs that may not write it meet in the accounts,
//   as do runs whose master lock a reader keeps out: the base then lets
//   the second run through, to the account the first works in.
// - list mark: runs of either program at one account, met before either
//   has written a byte.
// - new list: any two runs at one account: a live run's file is no
//   leftover, and once it is the list, a run is at work on it. No reader
//   can keep the Linux program's out: it is locked before others may open
//   the file. The Windows program's is taken once the file is made, and a
//   reader who opened it between keeps it out: that run goes on unlocked.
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
// Layers that back each other up, on purpose: two runs in one base meet at
// the master's byte where they may write the master, and in the account
// as well; two runs at one account from two bases meet at the list mark
// and the new list's byte, so that runs that may write neither the master
// nor the list still meet. Where a reader keeps out the leftover's lock,
// two runs may both read the leftover until one makes its new list; each
// removes it only once its words are in the list on disk.
// Not in the table, as it keeps no run out: the read lease the Linux
// program holds for a last look at a list that left the name (files.h,
// quietlook), for an instant, which an open to write waits for. Opens to
// read, a run's included, never do.
//
// Calling sequence: lockbase() once the master is open; for each account,
// openleftover() before the list is opened, marklist() on the list open,
// holdnew() on each new file just made; removetemp() for a temporary file
// found where a new one is to be made.
//
// Error handling: false, removal::held or leftover::held where another run
// has the lock; where the file system keeps no locks, or readers keep the
// run's lock out, the run goes on unlocked. A failure to open or remove is
// said by lastfailure().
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
// as name), for this run (the table's "master"), with the rights the run
// has in it: false when another run has it, the Linux program or the
// Windows one. The Windows program opens the master anew, to read and
// write where it may.
bool lockbase(file &master, std::string_view name, account *base);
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

// Whether another run, of either program, holds the lock byte of the file
// open as f: asked, never taken (a trial run). Windows cannot ask without
// taking: false there.
bool atwork(const file &f);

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
