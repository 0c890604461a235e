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
// under lexi-maj.tmp is always whole, and any run merges it. Where names
// do not swap, the moves replace instead, the list looked at just before
// its move, and a new list made beside a leftover takes the list's name
// from lexi-maj.new, the leftover going after: a replace cut half done on
// FAT would otherwise leave neither. A list the client put in place of a
// new one that held a leftover's words is merged with it again.
//
// The windows left: a save by rename at the very move, where names do not
// swap; a save that straddles the run's last look (an append opened
// before the move and written after it, or a whole list read before the
// move and renamed onto the list after the run's last look), whose words
// go to the backup alone, or, beside a leftover, lose the leftover's.
//
// Calling sequence: the new file flushed (commit, files.h); keepas() for a
// second name of the list (the backup); swapnames(), or where it is
// unable, replacefile() or placenew(); then syncdir(), so that the names
// last as the files do.
//
// What a power cut leaves:
// - keepas: a hard link is the file under both names or under the first
//   alone; a copy (a volume without links) is flushed before it returns,
//   and a cut before leaves it cut short under the second name, beside
//   the whole file.
// - swapnames: both names, each file under one of them, as before or as
//   after; never half done (where it could be, FAT, it is unable).
// - replacefile, placenew: the file under its old name or the new one; on
//   FAT a move is two directory entries written one after the other, and
//   a cut between them can leave the file under both names.
// - any of these before syncdir: the names as they were before, or after.
//
// Error handling: false or exchange::failed, placement::failed; then
// lastfailure() says why. The names are those of one account (paths.h).
#pragma once

#include <string_view>

struct account;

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

enum class placement { placed, exists, failed };
// Moves from to the name to, which must not exist: exists when it does,
// whatever made it meanwhile.
placement placenew(const account &a, std::string_view from, std::string_view to);

// Makes the names given in a so far last, where the system needs it
// asked; true also where the file system cannot be asked.
bool syncdir(const account &a);
