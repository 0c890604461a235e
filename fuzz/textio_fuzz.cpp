// The reader and the writer on arbitrary bytes: the lines cover the content
// as text mode lets it through, in stored form; the entries are its
// non-empty lines; the copy and the lines written give back that content.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "merge.h"
#include "testing.h"

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const std::size_t block = 16 + data[0] % 64, piece = 1 + data[1] % 200;
  const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

  std::string stored;  // what text mode lets through, each newline as CR LF
  for (char c : input) {
    if (c == 0x1A) break;
    if (c == '\n') stored += '\r';
    if (c != '\r') stored += c;
  }
  std::string whole = stored;  // and a last line given its newline
  if (!whole.empty() && whole.back() != '\n') whole += "\r\n";

  std::string lines, entries;  // every line read; the non-empty ones
  {
    textin in(from(input, piece), block);
    for (std::string_view line = in.nextline(); !line.empty(); line = in.nextline()) {
      check(line.size() >= 2 && line.find('\n') == line.size() - 1 && line.ends_with("\r\n"));
      lines += line;
      if (line.size() > 2) entries += line;
    }
    check(!in.failed());
  }
  check(lines == whole);

  std::string written;  // the lines written as they are read
  {
    textin in(from(input, piece), block);
    textout out(into(written), block);
    {
      linewriter w(out);
      for (std::string_view line = in.nextline(); !line.empty(); line = in.nextline()) w.put(line);
    }
    check(flush(out));
  }
  check(written == whole);

  {  // a cursor from the first line on goes through the entries
    textin in(from(input, piece), block);
    cursor at = in.cursorat(in.nextline());
    std::string walked = at.line.size() > 2 ? std::string(at.line) : "";
    if (!at.line.empty())
      while (at.next()) walked += at.line;
    check(walked == entries);
  }

  std::string copied;
  textin in(from(input, piece), block);
  textout out(into(copied), block);
  copytext(in, out);
  check(flush(out));
  check(copied == stored);
  return 0;
}
