#include "operation.h"

static failure last;                   // the last operation's, as it returned
static cause refusal = cause::system;  // the running one's own, where it refused

operation::operation(const char *call, bool point) : fault(point && faultpoint(call)) {
  refusal = cause::system;
  setsyserror(fault ? ioerror() : 0);
}

operation::~operation() { last = {refusal, refusal == cause::system ? syserror() : 0}; }

bool refuse(cause why) {
  refusal = why;
  return false;
}

failure lastfailure() { return last; }
