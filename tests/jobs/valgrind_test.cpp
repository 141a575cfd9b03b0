// One whole job with zul, zuld and every task under valgrind's memcheck (it follows each exec);
// zul and zuld are their dynamically linked twins, which memcheck can follow into malloc:
// ordered and unordered output, a flush, the mode query and the finalize barrier. Any error
// memcheck finds in any of the processes, a definite leak included, fails the case; each
// process writes its own log, and every log must end with no errors.
#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// This valgrind does not know pidfd_open (434 on x86_64, the same on i386) and says so in its
// own "--pid--" lines, no memory error: the programs then wait for a child's end by ticks.
std::string without_pidfd_notice(const std::string& log) {
  std::string kept;
  bool in_notice = false;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    at = end;
    if (line.find("WARNING: unhandled") != std::string::npos && line.find("syscall: 434") != std::string::npos) {
      in_notice = true;
      continue;
    }
    if (in_notice && line.rfind("--", 0) == 0 && line.find("WARNING") == std::string::npos) continue;
    in_notice = false;
    kept += line;
  }
  return kept;
}

TEST(Valgrind, WholeJobHasNoMemoryErrors) {
  if (std::string(VALGRIND).empty()) GTEST_SKIP() << "valgrind is not installed";
  if (kSanitized) GTEST_SKIP() << "a sanitizer build does not run under valgrind";
  const std::string dir = scratch_dir();
  ZulOptions o;
  // The local daemon is a forked child of zul that never execs: it is checked too, in a log
  // of its own.
  o.front = {VALGRIND, "--quiet", "--trace-children=yes", "--error-exitcode=1", "--leak-check=full",
             "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
             "--suppressions=" + std::string(ZUL_SOURCE_DIR) + "/tests/jobs/valgrind.supp",
             "--log-file=" + dir + "/memcheck.%p"};
  o.program = MEMCHECK_ZUL_BIN;
  o.args = {"-procs", "2", JOB_TASK, "modes"};
  o.timeout = Millis(180000);
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(count_of(r.out, "unordered " + std::to_string(t) + "\n"), 1) << r.out;

  int logs = 0;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (std::string(e->d_name).rfind("memcheck.", 0) != 0) continue;
    ++logs;
    std::ifstream f(dir + "/" + e->d_name);
    const std::string log = without_pidfd_notice(
        std::string{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()});
    // With --quiet a log holds only what memcheck found.
    EXPECT_EQ(log, "") << e->d_name << ":\n" << log;
  }
  closedir(d);
  EXPECT_EQ(logs, 4) << "zul, zuld and two tasks";
}

}  // namespace
}  // namespace zul::test
