// The refresh of one account directory: its list created from the master
// list, or updated by a merge with it.
#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "failures.h"
#include "paths.h"

constexpr std::string_view mastername = "tvign.tl0";

// Reports an error on a file, which ends the run: false, for the caller to
// return. text names the file as what; the line after it says why: by
// default why the file operation just done failed.
bool fail(std::string_view text, std::string_view what, failure why = lastfailure());
// Reports that another run is at work where this one would be: false.
bool busy();

// How an account's refresh ended, its error reported where there was one:
// done; an error met in the account (its files, its path, its owner's
// rights, another run at work there); or one that is no account's alone,
// the master failing to be read.
enum class refreshed { done, account, run };

// Refreshes the account directory named dir from the master list, open as
// master, found as name in the base directory base, which the run holds.
refreshed refreshaccount(std::string_view dir, const account &base, file &master,
                         std::string_view name);
// The same, as a trial: says what the refresh would do, reading only.
refreshed tryaccount(std::string_view dir, const account &base, file &master,
                     std::string_view name);
