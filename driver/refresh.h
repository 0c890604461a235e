// The refresh of one account directory: its list created from the master
// list, or updated by a merge with it.
#pragma once

#include <string_view>

// Refreshes the account directory named dir. 0 when done; 1 after an error,
// which has been reported and ends the run.
int refreshaccount(std::string_view dir);
