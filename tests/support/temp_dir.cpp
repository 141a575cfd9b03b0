/*
 * Creates a uniquely named scratch directory, writes files below it and deletes the whole tree
 * with the object.
 */
#include "temp_dir.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

namespace zul::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zul-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern holds the real name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::make_parents(const std::string& relative) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  return full.string();
}

std::string TempDir::write_file(const std::string& relative, const std::string& content) const {
  const std::string path = make_parents(relative);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return {};
  const bool written = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first so that it runs even after a short write; buffered data may fail only here.
  return fclose(f) == 0 && written ? path : std::string();
}

}  // namespace zul::test
