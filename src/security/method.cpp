// The security method named by the method file: "HVSEC" (the cluster security method, served
// by the two security libraries) or "COMPAT".
#include "security/method.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "common/export.h"
#include "security/binding.h"
#include "zul/security.h"

namespace zul {
namespace {

struct FileCloser {
  FILE* f;
  ~FileCloser() { fclose(f); }
};

// Reads the next piece of a line into `buf`: characters up to and including a line feed, but
// never more than the buffer holds. Returns the count, 0 at the end of the file.
std::size_t read_piece(FILE* f, char (&buf)[kMethodLineRoom]) noexcept {
  std::size_t n = 0;
  while (n < sizeof buf) {
    const int c = getc(f);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

bool equals_ignoring_case(std::string_view text, std::string_view keyword) noexcept {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

bool exists(const char* path) noexcept {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

int read_security_method(const char* file, const char* sec_lib, const char* cu_lib) noexcept {
  FILE* f = fopen(file, "re");
  if (f == nullptr) return ZUL_SEC_METH_NO_FILE;
  const FileCloser closer{f};

  int result = ZUL_SEC_METH_INVALID;
  bool seen = false;
  char buf[kMethodLineRoom];
  for (;;) {
    const std::size_t n = read_piece(f, buf);
    if (n == 0) break;
    if (buf[0] == '#' || buf[0] == '!') continue;
    std::string_view line(buf, n);
    if (line.back() == '\n') line.remove_suffix(1);
    if (line.empty()) continue;  // a line feed alone

    if (equals_ignoring_case(line, "HVSEC")) {
      if (seen) return ZUL_SEC_METH_TWICE;
      seen = true;
      result = exists(sec_lib) && exists(cu_lib) ? ZUL_SEC_METH_HVSEC : ZUL_SEC_METH_NO_LIBRARY;
    } else if (equals_ignoring_case(line, "COMPAT")) {
      if (seen) return ZUL_SEC_METH_TWICE;
      seen = true;
      result = ZUL_SEC_METH_COMPAT;
    } else {
      // An invalid line ends the reading and cancels any method found before it.
      return ZUL_SEC_METH_INVALID;
    }
  }
  // A read error leaves the file unread, as unusable as one that cannot be opened.
  return ferror(f) ? ZUL_SEC_METH_NO_FILE : result;
}

}  // namespace zul

ZUL_EXPORT int pm_sec_meth(void) {
  return zul::read_security_method(zul::kSecurityMethodFile, zul::kSecLibrary, zul::kCuLibrary);
}
