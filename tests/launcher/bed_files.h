// What the launcher's remote-shell tests read back: a file their stand-in remote shells wrote
// (a log, a pid), and this machine's name, which every stand-in node's daemon reports.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zul::test {

// The whole file, or "" when it is not there (yet).
inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string this_host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace zul::test
