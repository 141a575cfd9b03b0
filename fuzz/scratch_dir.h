// Shared by the fuzz targets that make files: a directory of their own under TMPDIR (or
// /tmp), made once at start; the target removes what it put there at exit.
#pragma once

#include <stdlib.h>

#include <string>

namespace zul_fuzz {

inline std::string make_scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  return dir;
}

}  // namespace zul_fuzz
