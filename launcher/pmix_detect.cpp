#include "pmix_detect.h"

#include <stdlib.h>

#include <set>

#include "elf_needed.h"

namespace zul::launcher {

bool is_pmix_library(const std::string& name) {
  // Open MPI's libraries carry its ABI's number 40 (MPICH's are libmpi.so.12); its run-time
  // and the PMIx client library are named for themselves.
  if (name.starts_with("libmpi") && name.find(".so.40") != std::string::npos) return true;
  for (const char* prefix : {"libpmix.so", "libopen-pal.so", "libopen-rte.so"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool wants_pmix(const std::vector<std::vector<std::string>>& lines) {
  std::set<std::string> seen;
  for (const std::vector<std::string>& argv : lines) {
    if (argv.empty() || !seen.insert(argv[0]).second) continue;
    for (const std::string& name : link::needed_libraries(link::program_file(argv[0], getenv("PATH"))))
      if (is_pmix_library(name)) return true;
  }
  return false;
}

}  // namespace zul::launcher
