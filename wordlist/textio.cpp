#include "textio.h"

#include <algorithm>
#include <cstring>

textin::textin(readfn source, std::size_t block)
    : source(std::move(source)), buf(std::max<std::size_t>(block, 16) + 1) {}

// Drops the carriage returns of p[0..n) in place; returns the new length.
static std::size_t dropcr(char *p, std::size_t n) {
  char *w = static_cast<char *>(std::memchr(p, '\r', n));
  if (!w) return n;
  for (const char *r = w, *e = p + n; r < e; ++r) {
    *w = *r;
    w += *r != '\r';
  }
  return static_cast<std::size_t>(w - p);
}

// Brings more content into the buffer, keeping [pos, end).
static void fill(textin &in) {
  if (in.pos > 0) {
    std::memmove(in.buf.data(), in.buf.data() + in.pos, in.end - in.pos);
    in.end -= in.pos;
    in.scan -= in.pos;
    in.pos = 0;
  }
  std::size_t room = in.buf.size() - 1;  // the spare byte stays free
  if (in.end == room) {                  // one line fills the buffer
    in.buf.resize(in.buf.size() * 2);
    room = in.buf.size() - 1;
  }
  std::ptrdiff_t n = in.source(in.buf.data() + in.end, room - in.end);
  if (n <= 0) {
    in.failed = n < 0;
    in.eof = true;
    return;
  }
  char *p = in.buf.data() + in.end;
  auto len = static_cast<std::size_t>(n);
  if (char *stop = static_cast<char *>(std::memchr(p, 0x1A, len))) {
    len = static_cast<std::size_t>(stop - p);
    in.eof = true;
  }
  in.end += dropcr(p, len);
}

bool rawread(textin &in, std::string_view &line) {
  for (;;) {
    char *p = in.buf.data();
    if (in.scan < in.end) {
      if (auto *nl = static_cast<char *>(std::memchr(p + in.scan, '\n', in.end - in.scan))) {
        auto next = static_cast<std::size_t>(nl + 1 - p);
        line = {p + in.pos, next - in.pos};
        in.pos = in.scan = next;
        return true;
      }
      in.scan = in.end;
    }
    if (in.eof) {
      if (in.pos == in.end) return false;
      std::size_t n = in.end - in.pos;
      if (in.endline) p[in.end] = '\n', ++n;  // the spare byte
      line = {p + in.pos, n};
      in.pos = in.scan = in.end;
      return true;
    }
    fill(in);
  }
}

bool rawblock(textin &in, std::string_view &chunk) {
  while (in.pos == in.end) {
    if (in.eof) return false;
    fill(in);
  }
  chunk = {in.buf.data() + in.pos, in.end - in.pos};
  in.pos = in.scan = in.end;
  return true;
}

int readline(textin &in, std::string_view &line) {
  while (rawread(in, line))
    if (line[0] != '\n') return 0;
  return 1;
}

textout::textout(writefn sink, std::size_t block)
    : sink(std::move(sink)), buf(std::max<std::size_t>(block, 16)) {}

static void drain(textout &out) {
  if (out.used && !out.failed && !out.sink(out.buf.data(), out.used)) out.failed = true;
  out.used = 0;
}

static void append(textout &out, const char *p, std::size_t n) {
  if (out.used + n > out.buf.size()) {
    drain(out);
    if (n > out.buf.size()) {
      if (!out.failed && !out.sink(p, n)) out.failed = true;
      return;
    }
  }
  std::memcpy(out.buf.data() + out.used, p, n);
  out.used += n;
}

void put(textout &out, std::string_view bytes) {
  while (!bytes.empty()) {
    const char *nl = static_cast<const char *>(std::memchr(bytes.data(), '\n', bytes.size()));
    std::size_t n = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
    if (nl && out.used + n + 2 <= out.buf.size()) {  // the usual short line
      char *w = out.buf.data() + out.used;
      std::memcpy(w, bytes.data(), n);
      w[n] = '\r';
      w[n + 1] = '\n';
      out.used += n + 2;
    } else {
      append(out, bytes.data(), n);
      if (nl) append(out, "\r\n", 2);
    }
    bytes.remove_prefix(nl ? n + 1 : n);
  }
}

bool flush(textout &out) {
  drain(out);
  return !out.failed;
}
