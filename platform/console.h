// The console: what the run says, and how it ends.
//
// Purpose: texts reach the user in what his terminal, log or window
// shows, names in them can never steer it, and a window opened just for
// the program stays until he has read it (Windows).
//
// Calling sequence: argtext() for each argument; say() for every text;
// at the end, saidall() for each stream, then leave() with the status.
//
// Error handling: a text that cannot be written never stops the run; the
// first failure of each stream is kept, and saidall() tells it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class stream { out, err };

// Writes text, code page 437 bytes, to a console stream, its one "%s" (if
// any) replaced by arg. arg is a name or a path: data, never interpreted,
// shown as printable() makes it, in the encoding the stream shows; where
// that encoding makes other characters controls (C1 in Latin-1), those
// too as "?".
void say(stream to, std::string_view text, std::string_view arg = {});

// name as a console may show it without being steered by it: each control
// byte (0x00-0x1F, 0x7F) as "?"; for a UTF-8 name, also each byte that is
// not part of a valid UTF-8 character, and each C1 control (U+0080-U+009F)
// and each bidirectional control (U+061C, U+200E-U+200F, U+202A-U+202E,
// U+2066-U+2069, which would turn the rest of a line around) as one "?".
// Anything else as it is.
std::string printable(std::string_view name, bool utf8);

// Whether every text said on stream s so far reached it whole. Where one
// did not (a full disk, a pipe nobody reads any more), *why gets the
// system's words for the first failure.
bool saidall(stream s, std::string *why);

// A command-line argument as the program holds names: its bytes on POSIX,
// UTF-8 on Windows (whose C runtime gives the ANSI code page).
std::string argtext(const char *arg);

// The run's end: returns status, once whoever started the program has had
// the time to read its last message (Windows: a console window opened just
// for the program, by a double click, waits for a key).
int leave(int status);

// ---- what each platform's say() calls ----
// Notes that a write to s failed with the system's error code: the first
// one is what saidall() tells.
void lostwrite(stream s, std::int64_t code);
