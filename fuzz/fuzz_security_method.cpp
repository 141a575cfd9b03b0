// The security method file: arbitrary contents read by the method reader, with the two
// security libraries both present (the target itself stands in for them) or one missing.
//
// Byte 0 picks whether the libraries exist; the rest is the file. Besides the sanitizers' own
// checks, the result must be one of the reader's results, and a method can only be found in a
// file that names it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "security/method.h"
#include "zul/security.h"

namespace {

bool names(const uint8_t* data, size_t size, const char* keyword) {
  const size_t n = strlen(keyword);
  for (size_t i = 0; i + n <= size; ++i) {
    size_t j = 0;
    while (j < n && (data[i + j] & ~0x20u) == static_cast<uint8_t>(keyword[j])) ++j;
    if (j == n) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 20000) return 0;
  const int fd = memfd_create("method", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const char* present = "/proc/self/exe";
  const char* missing = "/nonexistent/zul-fuzz-library.so";
  const char* cu_lib = (data[0] & 1) != 0 ? present : missing;

  const int r = zul::read_security_method(path.c_str(), present, cu_lib);
  close(fd);
  switch (r) {
    case ZUL_SEC_METH_HVSEC:
      if (cu_lib == missing || !names(data + 1, size - 1, "HVSEC")) abort();
      break;
    case ZUL_SEC_METH_NO_LIBRARY:
      if (cu_lib == present || !names(data + 1, size - 1, "HVSEC")) abort();
      break;
    case ZUL_SEC_METH_COMPAT:
      if (!names(data + 1, size - 1, "COMPAT")) abort();
      break;
    case ZUL_SEC_METH_INVALID:
    case ZUL_SEC_METH_TWICE:
      break;
    default:
      // The file opened and reads; no other result is possible.
      abort();
  }
  return 0;
}
