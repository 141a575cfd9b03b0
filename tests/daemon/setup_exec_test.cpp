// The task child's last step, the exec, after every step before it: execvp's search along the
// task's PATH, a program without an interpreter line run by the shell, and the errno that
// says why nothing could be run. (The same rules through a whole job: task_exec_test.cpp.)
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup_child.h"

namespace zul::test {
namespace {

struct ExecCase {
  const char* name;
  const char* program;  // argv[0]; "@" is the scratch directory
  std::string path;     // the task's PATH, the same way
  int error;            // reported, or 0 for a program that ran
  const char* out;      // what it wrote
};

// Reads fd to its end, for at most ten seconds.
std::string read_all(int fd) {
  std::string all;
  for (int waited = 0; waited < 10000;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      waited += 100;
      continue;
    }
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

class ExecStep : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecStep, RunsWhatExecvpWouldOrSaysWhyNot) {
  const ExecCase c = GetParam();
  const ChildResult r = run_child([&c] {
    TempDir dir;
    const auto script = [&](const std::string& name, const std::string& text) {
      chmod(dir.write_file(name, text).c_str(), 0755);
    };
    script("bin/hello", "#!/bin/sh\necho hello \"$@\"\n");
    script("bin/plain", "echo plain \"$@\"\n");  // no interpreter line
    script("here/local", "#!/bin/sh\necho local\n");
    script("busy/hello", "#!/bin/sh\necho busy\n");
    mkdir(dir.make_parents("denied/hello").c_str(), 0755);  // a directory: EACCES
    dir.write_file("notdir", "");
    // Open for writing: the exec of busy/hello is refused (ETXTBSY).
    const int writer = open((dir / "busy/hello").c_str(), O_WRONLY | O_APPEND);
    if (writer < 0 || chdir((dir / "here").c_str()) != 0) return 2;

    std::string program = at_dir(c.program, dir.path());
    std::string path = at_dir(c.path, dir.path());
    std::string a = "a", b = "b";
    char* argv[] = {program.data(), a.data(), b.data(), nullptr};
    char* script_argv[] = {const_cast<char*>("/bin/sh"), nullptr, a.data(), b.data(), nullptr};
    char* envp[] = {nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 3;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::pair<int, int> moves[] = {{null, 0}, {out[1], 1}, {out[1], 2}};
    rlimit none{0, 0};
    TaskExec plan;
    plan.moves = moves;
    plan.nmoves = 3;
    plan.argv = argv;
    plan.envp = envp;
    plan.path = path.c_str();
    plan.script_argv = script_argv;
    plan.file_limit = &none;
    plan.parent = getpid();
    SetupChild child(plan, steps_through("exec", nullptr));
    close(out[1]);
    EXPECT_EQ(child.report(), c.error) << strerror(c.error);
    EXPECT_EQ(read_all(out[0]), c.out);
    const int status = child.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.error == 0 ? 0 : 127))
        << "status " << status;
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecStep,
    ::testing::Values(
        ExecCase{"name_with_a_slash_is_not_searched", "@/bin/hello", "/nowhere", 0, "hello a b\n"},
        ExecCase{"empty_entry_is_the_current_directory", "local", "/nowhere:", 0, "local\n"},
        ExecCase{"entry_not_a_directory_is_passed_over", "hello", "@/notdir:@/bin", 0, "hello a b\n"},
        ExecCase{"entry_too_long_is_passed_over", "hello", "/" + std::string(PATH_MAX, 'x') + ":@/bin", 0,
                 "hello a b\n"},
        ExecCase{"entry_too_long_overruns_nothing", "hello", "@/here:/" + std::string(2 * PATH_MAX, 'x'), ENOENT, ""},
        ExecCase{"denied_is_passed_over", "hello", "@/denied:@/bin", 0, "hello a b\n"},
        ExecCase{"denied_when_nothing_else_is_found", "hello", "@/denied:/nowhere", EACCES, ""},
        ExecCase{"found_but_not_runnable_is_the_answer", "hello", "@/busy:@/bin", ETXTBSY, ""},
        ExecCase{"nowhere", "hello", "/nowhere:@/here", ENOENT, ""},
        ExecCase{"empty_name", "", "@/bin", ENOENT, ""},
        ExecCase{"no_interpreter_line_runs_in_the_shell", "plain", "@/bin", 0, "plain a b\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
