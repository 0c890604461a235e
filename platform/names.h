// Paths as the Windows calls take them; pure text, tested on every platform.
#pragma once

#include <string>
#include <string_view>

// path (UTF-8, as the program builds it) as an absolute "\\?\" path, which
// Windows takes past 260 characters and without changing its names (a
// trailing dot or space stays): "\\?\C:\..." on a drive,
// "\\?\UNC\server\share\..." on a share. A relative path is taken from
// cwd, the current directory as the system gives it; "." and ".." are
// resolved, since the system does not do it on such paths. A path already in that form, or a
// device ("\\.\"), stays as it is; so does a relative one where cwd is "".
std::string longpath(std::string_view cwd, std::string_view path);
