// Why an operation failed, on Windows: GetLastError.
#include "failures.h"
#include "win32.h"

std::int64_t syserror() { return GetLastError(); }
void setsyserror(std::int64_t code) { SetLastError(static_cast<DWORD>(code)); }
std::int64_t ioerror() { return ERROR_IO_DEVICE; }
bool notfound(std::int64_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

failure nomemory() { return {cause::system, ERROR_NOT_ENOUGH_MEMORY}; }

// In the user's language (language 0: the system's choice for him).
std::string syswords(std::int64_t code) {
  wchar_t *words = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&words), 0, nullptr);
  std::wstring w(words != nullptr ? words : L"", n);
  LocalFree(words);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  return w.empty() ? std::to_string(code) : narrow(w);  // a code the system has no words for
}
