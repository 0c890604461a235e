// The refresh of one account directory: its list created from the master
// list, or updated by a merge with it.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

constexpr std::string_view mastername = "tvign.tl0";

// Refreshes the account directory named dir from the master list, open as
// master. False after an error, which has been reported and ends the run.
bool refreshaccount(std::string_view dir, file &master);
