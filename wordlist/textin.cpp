#include "textin.h"

#include <algorithm>
#include <cstdint>
#include <new>

// Room for twice a read and the overread bytes (see fill()), then two
// spare bytes and the overread bytes again. The buffer is not zeroed as a
// whole: a short list touches only the pages it uses, which counts with
// thousands of accounts. The bytes past the content are cleared instead,
// with every read, so that none is looked at unset.
textin::textin(readfn source, std::size_t block)
    : source(std::move(source)),
      size(2 * std::max<std::size_t>(block, 16) + overread + 2 + overread) {
  buf = std::make_unique_for_overwrite<char[]>(size);
  std::memset(buf.get(), 0, 2 + overread);
}

// Puts the n bytes just read at buf[end] in stored form: the content ends
// at the first 0x1A, every CR goes, every newline becomes CR LF. Returns
// the new length. The bytes move to the far end of the free room first and
// are written back from buf[end] on, sixteen bytes at a time up to the next
// CR or newline. They are at most half the free room less the overread
// bytes, so the writing, at most twice as long, stays sixteen bytes behind
// the reading.
std::size_t textin::tostored(std::size_t n) {
  char *w = buf.get() + end;
  if (auto *sub = static_cast<const char *>(std::memchr(w, 0x1A, n))) {
    n = static_cast<std::size_t>(sub - w);
    eof = true;  // nothing past it is read, a held CR included
    heldcr = false;
  }
  char *start = w;
  char *e = buf.get() + (size - 2 - overread), *r = e - n;
  std::memmove(r, w, n);
  for (;;) {
    auto left = static_cast<std::size_t>(e - r);
    std::size_t k = findbreak(r);
    std::memcpy(w, r, 16);
    if (k >= left) {
      w += left;
      break;
    }
    w += k, r += k;
    if (k == 16) continue;
    if (*r == '\n') w[0] = '\r', w[1] = '\n', w += 2;
    ++r;
  }
  return static_cast<std::size_t>(w - start);
}

// Brings more content into the buffer, moving [pos, end) to its start.
void textin::fill() {
  if (pos > 0) {
    std::memmove(buf.get(), buf.get() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  std::size_t room = size - 2 - overread;
  if (room - end < room / 2) {  // a long line: more room, for reads worth making
    // A line longer than the memory to be had is a list that cannot be
    // read: it ends there, failed, and is never taken for complete. So is
    // one that would take a buffer past PTRDIFF_MAX, where the difference
    // of two pointers into it would not hold its offsets (2 GiB in a
    // 32-bit program).
    std::unique_ptr<char[]> more;
    if (size <= static_cast<std::size_t>(PTRDIFF_MAX) / 2)
      more.reset(new (std::nothrow) char[2 * size]);
    if (!more) {
      readerror = eof = true;
      return;
    }
    std::memcpy(more.get(), buf.get(), end);
    buf = std::move(more);
    size *= 2;
    room = size - 2 - overread;
  }
  std::memset(buf.get() + room, 0, 2 + overread);
  // A CR that ended the last read waits for what follows it. A read takes
  // half the free room less the overread bytes at most, for tostored().
  char *p = buf.get() + end;
  std::size_t held = heldcr ? 1 : 0;
  if (held) p[0] = '\r';
  std::ptrdiff_t n = source(p + held, (room - end - overread) / 2 - held);
  heldcr = false;
  if (n <= 0) {  // a CR held at the end is dropped like any
    readerror = n < 0;
    eof = true;
    return;
  }
  std::size_t len = held + static_cast<std::size_t>(n);
  heldcr = p[len - 1] == '\r';
  len -= heldcr;
  if (len && !storedform(p, len)) len = tostored(len);
  end += len;
  std::memset(buf.get() + end, 0, 2 + overread);
}

std::string_view textin::moreline() {
  std::size_t searched = end - pos;  // from pos: the caller found no newline there
  for (;;) {
    if (eof) {
      if (pos == end) return {};
      // The last line lacks its newline: it gets one, in the spare bytes,
      // so that it never runs into a line written after it.
      char *p = buf.get();
      p[end] = '\r', p[end + 1] = '\n';
      end += 2;
      std::string_view line{p + pos, end - pos};
      pos = end;
      return line;
    }
    fill();
    if (findnl(buf.get() + pos + searched, buf.get() + end)) return nextline();
    searched = end - pos;
  }
}

// The cursor on the line after from, when the buffer holds no newline past
// from: the next line read, after a refill.
[[gnu::noinline]] cursor textin::refill(const char *from) {
  pos = static_cast<std::size_t>(from - buf.get());
  std::string_view line = moreline();
  return cursorat(line);
}

std::string_view textin::nextbytes() {
  while (pos == end) {
    if (eof) return {};
    fill();
  }
  std::string_view bytes{buf.get() + pos, end - pos};
  pos = end;
  return bytes;
}
