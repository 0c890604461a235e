// Moves: how a file takes a name in an account directory, and what a power
// cut leaves after each step.
//
// Purpose: a new list takes the list's name only once it is complete and
// on disk, so that a cut at any moment leaves, under some name of the
// account, the previous list whole or the new one whole.
//
// An update's names, and the one rule they keep: a file's words leave the
// account only by being in a list on disk first. A new list is written and
// flushed under lexi-maj.new, which a run removes unread wherever it finds
// one no run holds: it may be torn. Flushed, it takes lexi-maj.tmp, by a
// swap with a leftover there (whose words it holds; what the swap puts
// under lexi-maj.new then goes), else by placenew(). The backup is made,
// the list is looked at, then lexi-maj.tmp is swapped with tvign.tlx: what
// comes out is the list as it was read, which goes, or a list the mail
// client saved since the look, a leftover for the next round. So a file
// under lexi-maj.tmp is always whole, and any run merges it. A list the
// client put in place of a new one that held a leftover's words is merged
// with it again. Where names do not swap, the moves replace instead. On
// Windows the move itself makes the backup (replacekeeping): what held the
// list's name at that moment goes to tvign.bak, words the client added to
// it up to then included, and the run merges into the list whatever it
// holds that the list as read lacked (a round more), so that nothing
// leaves the name unmerged, whether the system can tell where a file lies
// (links) or not (before Vista, FAT). Where the system makes that move as
// two, a file the client saved between them keeps the name: the backup,
// which holds the list that was, becomes a leftover.
// Why the move, and not a link made before it: a link is the list itself
// only where the volume has them and the system can tell that the list
// lies in the account (which needs Vista's GetFinalPathNameByHandleW),
// and a copy misses what is written after it; the move's backup is
// whatever held the name, on every version and volume, and its file keeps
// its identity (the new list's is its own: ReplaceFileW carries over
// attributes, access lists and object ID, not the file index). A list
// reached through a link, or with another spelling beside it (Wine), is
// moved as before: a copy first, then the look and the move.
// Linux on FAT has no such move: the backup is a copy or a link made
// before, the list looked at just before its move, and a new list made
// beside a leftover takes the list's name from lexi-maj.new, the leftover
// going after: a replace cut half done on FAT would otherwise leave
// neither.
//
// An append opened by the list's name before the move writes to the file
// that had the name: the run's last look at that file is taken once no
// one holds it open to write (files.h, quietlook), and what it holds is
// merged; where the rounds run out first, it is kept as a leftover.
//
// The windows left: a save by rename at the very move, on Linux where
// names do not swap; an append through a file the client keeps open past
// the run's last wait, which goes to the backup alone; a whole list read
// before a round's swap and renamed onto the list after the run's last
// look, which, where the list it replaces held a leftover's words (a save
// of the client's that came out of a swap), loses them.
//
// Calling sequence: the new file flushed (commit, files.h); keepas() for a
// second name of the list (the backup), except where movekeeps(); then
// swapnames(), or where it is unable, replacekeeping(), and where that is
// unable, keepas() and replacefile(), or placenew(); then syncdir(), so
// that the names last as the files do (the move has no write-through).
//
// What a power cut leaves:
// - keepas: a hard link is the file under both names or under the first
//   alone; a copy (a volume without links) is flushed before it returns,
//   and a cut before leaves it cut short under the second name, beside
//   the whole file.
// - swapnames: both names, each file under one of them, as before or as
//   after; never half done (where it could be, FAT, it is unable).
// - replacekeeping: the list and the new file under their names, as
//   before; or the list under the backup's name and the new file under
//   its own, the list's name free (as a missing list, which is made from
//   the backup, the new file being a leftover or removed unread with one
//   beside it); or the new file under the list's name and the list under
//   the backup's. On FAT each of its two renames is as placenew's: the
//   backup's name is free, the one there having gone first.
// - replacefile, placenew: the file under its old name or the new one; on
//   FAT a move is two directory entries written one after the other, and
//   a cut between them can leave the file under both names.
// - any of these before syncdir: the names as they were before, or after.
//
// Error handling: false or exchange::failed, handover::failed,
// placement::failed; then
// lastfailure() says why. The names are those of one account (paths.h).
#pragma once

#include <string_view>

struct account;
struct file;

enum class exchange { done, unable, failed };
// Swaps the files named x and y in one step, each name staying taken
// throughout. unable where the system cannot, or where a power cut could
// leave the swap half done (FAT): the caller moves instead.
exchange swapnames(const account &a, std::string_view x, std::string_view y);

// Makes to a second name of from's content: a hard link where the volume
// has them, else a copy flushed to disk. Fails where to exists.
bool keepas(const account &a, std::string_view from, std::string_view to);

// Moves from onto to in one step, replacing it even where it is read-only.
bool replacefile(const account &a, std::string_view from, std::string_view to);

// Whether replacekeeping() can be had here: the backup is then made by
// the move, and not before it.
bool movekeeps();

enum class handover { done, vacated, unable, failed };
// Moves from onto to, the file that held to at that moment taking the
// name back, replacing one there. *lock, from's lock, is let go at the
// call (from must have no handle open); done: from has the name, and
// *lock holds the lock byte of the file that has it now (the lock of a
// run at work on the list, none where it could not be had). vacated: to's
// file went to back, and another took to's name before from could: from
// keeps its own. unable, *lock kept: the system has no such move (Linux),
// or to leads to a file elsewhere (a link), which is not the account's to
// move; the caller keeps the backup itself and replaces.
handover replacekeeping(const account &a, std::string_view from, std::string_view to,
                        std::string_view back, file *lock);

enum class placement { placed, exists, failed };
// Moves from to the name to, which must not exist: exists when it does,
// whatever made it meanwhile.
placement placenew(const account &a, std::string_view from, std::string_view to);

// Makes the names given in a so far last, where the system needs it
// asked; true also where the file system cannot be asked.
bool syncdir(const account &a);
