// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end of the
// scope: the one scratch-directory class of the tests.
#pragma once

#include <string>

namespace zul::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  // path()/relative, after creating the directories on the way.
  std::string make_parents(const std::string& relative) const;
  // Writes a file path()/relative with exactly these bytes and returns its path; empty on
  // failure.
  std::string write_file(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace zul::test
