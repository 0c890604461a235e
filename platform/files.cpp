// What the platforms' files share.
#include "files.h"

file::file(file &&o) noexcept : h(o.h), locked(o.locked), kind(o.kind) {
  o.h = -1, o.locked = false;
}

file &file::operator=(file &&o) noexcept {
  if (this != &o) {
    closehandle(h, locked);
    h = o.h, locked = o.locked, kind = o.kind;
    o.h = -1, o.locked = false;
  }
  return *this;
}

file::~file() { closehandle(h, locked); }

leads whereleads(const account &a, std::string_view name, const file &f) {
  fileid mine, there;
  if (!idof(f, &mine)) return leads::unknown;
  if (!idof(a, name, &there)) return notfound(syserror()) ? leads::none : leads::unknown;
  return mine == there ? leads::mine : leads::other;
}

bool samefile(const file &x, const file &y) {
  fileid one, two;
  return idof(x, &one) && idof(y, &two) && one == two;
}

bool copybytes(file &in, file &out, operation &op) {
  char buf[1 << 16];
  for (;;) {
    std::ptrdiff_t got = op.step("copy.read") ? -1 : readsome(in, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 || op.step("copy.write") || !writeall(out, buf, static_cast<std::size_t>(got)))
      return false;
  }
}
