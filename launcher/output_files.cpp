/*
 * Checks the file name patterns of --output and --error and expands one into a task's path;
 * expansion reports no errors, so a bad pattern has to be refused by the check beforehand.
 */
#include "output_files.h"

namespace zul::launcher {

bool check_output_pattern(const char* option, const std::string& pattern, std::string& error) {
  if (pattern.empty()) {
    error = std::string("zul: ") + option + " needs a file name pattern, not an empty one";
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    const char c = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == 't' || c == 'n' || c == 'j' || c == '%') {
      // Steps over the second character too, so "%%t" is a literal percent and a plain t, not a
      // %t.
      ++i;
      continue;
    }
    error = std::string("zul: ") + option + " " + pattern + ": " +
            (c == '\0' ? std::string("a lone % at its end") : "%" + std::string(1, c) + " is unknown") +
            "; %t (task), %n (node index), %j (job id) and %% may be used";
    return false;
  }
  return true;
}

std::string output_file_name(const std::string& pattern, int task, int node, const std::string& job_id,
                             const std::string& workdir) {
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the end is copied as it is, which keeps the read of the next character in range.
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      name += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 't': name += std::to_string(task); break;
      case 'n': name += std::to_string(node); break;
      case 'j': name += job_id; break;
      default: name += pattern[i]; break;  // "%%"
    }
  }
  if (name[0] == '/') return name;
  // With workdir "/tmp", "out.%t" for task 3 gives "/tmp/out.3"; with "/" it gives "/out.3",
  // without a doubled slash.
  return workdir + (workdir == "/" ? "" : "/") + name;
}

}  // namespace zul::launcher
