// Why an operation failed, the same on every platform.
#include "failures.h"

#include <string>

static failure last;                   // the last operation's, as it returned
static cause refusal = cause::system;  // the running one's own, where it refused
static int depth = 0;                  // operations running, one inside another

filekind::filekind(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string_view ext = name.substr(dot + 1);
  std::size_t n = 0;
  for (; n < ext.size() && n + 1 < sizeof text; ++n)
    text[n] = ext[n] >= 'A' && ext[n] <= 'Z' ? static_cast<char>(ext[n] - 'A' + 'a') : ext[n];
  text[n] = '\0';
}

#ifdef LEXIMAJ_FAULTS
static bool faulted(filekind on, std::string_view step) {
  std::string point(on.view());
  return faultpoint((point += '.') += step);
}
#else
static bool faulted(filekind, std::string_view) { return false; }
#endif

operation::operation(std::string_view step, filekind on) : on(on), counts(depth++ == 0) {
  fault = counts && faulted(on, step);
  if (counts) refusal = cause::system;
  setsyserror(fault ? ioerror() : 0);
}

operation::operation() : counts(depth++ == 0) {
  if (counts) refusal = cause::system;
  setsyserror(0);
}

operation::~operation() {
  --depth;
  if (counts) last = {refusal, refusal == cause::system ? syserror() : 0};
}

bool operation::step(std::string_view what) {
  if (!counts) return false;
  bool f = faulted(on, what);
  if (f) setsyserror(ioerror());
  return f;
}

bool refuse(cause why) {
  refusal = why;
  return false;
}

failure lastfailure() { return last; }
