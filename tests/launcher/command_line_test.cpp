// zul's command line as users type it, run through the real zul, zuld and libzul.so: each case
// is a command line, its environment and standard input, and the exit status, the exact bytes
// of standard output and what standard error must (and must not) say.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/parse.h"
#include "zul_run.h"

namespace zul::test {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int code;
  std::optional<std::string> out;  // exact, when given
  std::vector<std::string> err_has = {};
  std::vector<std::string> err_lacks = {};
  std::string input = {};
  std::string cwd = {};  // zul's working directory, when not the test's
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ZulResult run(const Case& c) {
  ZulOptions o;
  o.args = c.args;
  o.env = c.env;
  o.input = c.input;
  o.cwd = c.cwd;
  return run_zul(o);
}

void expect(const Case& c, const ZulResult& r) {
  EXPECT_EQ(r.code, c.code) << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, *c.out) << r.err;
  }
  for (const std::string& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << s << " in:\n" << r.err;
  for (const std::string& s : c.err_lacks) EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in:\n" << r.err;
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusOutputAndMessages) { expect(GetParam(), run(GetParam())); }

const std::string kRefused = "no task is started";
const std::string kStopped = "stops the settings parse";

// Bad settings end zul before a task starts: no output at all, status 1, the library's
// diagnostic and zul's line after it.
INSTANTIATE_TEST_SUITE_P(
    BadSettings, CommandLine,
    ::testing::Values(
        Case{"procs_word", {"-procs", "abc", "/bin/echo", "ran"}, {}, 1, "", {"0031-071", kRefused}},
        Case{"procs_suffix", {"-procs", "4x", "/bin/echo", "ran"}, {}, 1, "", {"0031-071", kRefused}},
        Case{"procs_fraction", {"-procs", "2.5", "/bin/echo", "ran"}, {}, 1, "", {"0031-071"}},
        Case{"procs_zero", {"-procs", "0", "/bin/echo", "ran"}, {}, 1, "", {"0031-071"}},
        Case{"procs_without_value", {"/bin/echo", "ran", "-procs"}, {}, 1, "", {"0031-082", kRefused}},
        Case{"stdoutmode_word", {"-stdoutmode", "sideways", "/bin/echo", "ran"}, {}, 1, "", {"0031-133"}},
        Case{"labelio_word", {"-labelio", "maybe", "/bin/echo", "ran"}, {}, 1, "", {"0031-135"}},
        Case{"env_nodes", {"/bin/echo", "ran"}, {{"MP_NODES", "abc"}}, 1, "", {"MP_NODES", kRefused}},
        Case{"env_procs", {"/bin/echo", "ran"}, {{"MP_PROCS", "-3"}}, 1, "", {kRefused}},
        Case{"stdoutmode_past_the_tasks", {"-procs", "2", "-stdoutmode", "2", "/bin/echo", "ran"}, {}, 1, "",
             {"-stdoutmode (MP_STDOUTMODE) 2 names no task of a job of 2 tasks (0 to 1)"}},
        Case{"stdinmode_past_the_tasks", {"-procs", "2", "-stdinmode", "7", "/bin/cat"}, {}, 1, "",
             {"-stdinmode (MP_STDINMODE) 7 names no task"}},
        Case{"env_stdoutmode_past_one_task", {"/bin/echo", "ran"}, {{"MP_STDOUTMODE", "1"}}, 1, "",
             {"names no task of a job of 1 task"}},
        Case{"unknown_option", {"-bogus", "1", "/bin/echo", "ran"}, {}, 1, "", {"unknown option -bogus"}},
        // Settings that end the parse early leave the rest unread: zul says so, not that the
        // program model (left at its initial value) needs a command file.
        Case{"devtype", {"-devtype", "eth", "/bin/echo", "ran"}, {}, 1, "", {"0031-308", kStopped}, {"MPMD"}},
        Case{"corefile_format", {"-corefile_format", "x", "/bin/echo", "ran"}, {}, 1, "", {"0031-019", kStopped},
             {"MPMD"}},
        Case{"env_corefile_format", {"/bin/echo", "ran"}, {{"MP_COREFILE_FORMAT", "x"}}, 1, "",
             {"0031-019", kStopped}, {"MPMD"}},
        Case{"clock_source", {"-clock_source", "sundial", "/bin/echo", "ran"}, {}, 1, "", {kStopped}},
        // A command file is read as a host file is: a regular file of bounded size.
        Case{"cmdfile_endless", {"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", "/dev/zero"}, {}, 1, "",
             {"the command file /dev/zero is not a regular file"}},
        Case{"cmdfile_directory", {"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", "/"}, {}, 1, "",
             {"the command file / is not a regular file"}},
        Case{"cmdfile_missing", {"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", "/nonexistent/cmds"}, {}, 1, "",
             {"cannot read the command file /nonexistent/cmds: No such file or directory"}},
        // Output file patterns are checked before any task starts; a file that cannot be opened
        // names its task, node and file, and that task does not start.
        Case{"output_empty", {"--output=", "/bin/echo", "ran"}, {}, 1, "",
             {"zul: --output needs a file name pattern, not an empty one"}},
        Case{"output_unknown_percent", {"--output", "o.%x", "/bin/echo", "ran"}, {}, 1, "",
             {"zul: --output o.%x: %x is unknown; %t (task), %n (node index), %j (job id) and %% may be used"}},
        Case{"error_lone_percent", {"--error", "e.%", "/bin/echo", "ran"}, {}, 1, "", {"zul: --error e.%: a lone % at"}},
        Case{"output_cannot_be_opened", {"-procs", "2", "--output", "/nonexistent/o.%t", "/bin/echo", "ran"}, {}, 1, "",
             {"task 0 on node ", ": cannot open its output file /nonexistent/o.0: No such file or directory",
              "cannot open its output file /nonexistent/o.1"}},
        // The daemon writes the files itself: never into its own link.
        Case{"output_to_the_daemons_link", {"--output", "/dev/stdout", "/bin/echo", "ran"}, {}, 1, "",
             {"task 0 on node ", "its output file /dev/stdout"}},
        Case{"output_to_nowhere", {"--output", "/dev/null", "--error", "/dev/null", "sh", "-c", "echo o; echo e >&2"}, {},
             0, ""},
        // Still accepted: a task number that is in the job.
        Case{"stdoutmode_last_task", {"-procs", "2", "-stdoutmode", "1", "/bin/echo", "ran"}, {}, 0, "ran\n"}),
    case_name);

// `--` ends zul's flags: what follows reaches every task's main as it was typed, past the
// library's own start-up scan too; without it, zul takes its flags from the whole line.
INSTANTIATE_TEST_SUITE_P(
    Fence, CommandLine,
    ::testing::Values(
        Case{"flags_after_the_program_without_fence", {"-procs", "1", "/bin/echo", "my", "-labelio", "yes", "args"},
             {}, 0, "0: my args\n"},
        Case{"fence_before_the_program", {"-procs", "2", "--", "/bin/echo", "my", "-procs", "3", "args"}, {}, 0,
             "my -procs 3 args\nmy -procs 3 args\n"},
        Case{"fence_after_the_program", {"-procs", "2", "/bin/echo", "--", "-labelio", "yes"}, {}, 0,
             "-labelio yes\n-labelio yes\n"},
        Case{"only_the_first_dashes_are_the_fence", {"--", "/bin/echo", "--", "x"}, {}, 0, "-- x\n"},
        Case{"program_that_looks_like_an_option", {"--", "-procs"}, {}, 127, "", {"cannot run '-procs'"}},
        // A program linked with the library: its own scan would take these flags.
        Case{"task_scan_leaves_fenced_flags", {"-procs", "2", "-stdoutmode", "0", "--", ARGS_TASK, "-labelio", "yes",
                                               "-infolevel", "3", "-procs", "9"},
             {}, 0, "args [-labelio] [yes] [-infolevel] [3] [-procs] [9]\n", {}, {"0031-800"}},
        Case{"task_scan_without_fence", {"-procs", "1", ARGS_TASK, "keep", "-labelio", "yes"}, {}, 0,
             "0: args [keep]\n"},
        // The user's own fence is honoured as the library honours it.
        Case{"users_own_fence", {"-procs", "1", ARGS_TASK, "XX", "-labelio", "yes"}, {{"MP_FENCE", "XX"}}, 0,
             "args [-labelio] [yes]\n"}),
    case_name);

// The tasks of another node get the fence through the environment their daemon is given.
TEST(CommandLine, FenceReachesTasksOnOtherNodes) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/host.list") << "alpha\nbeta\n";
  ZulOptions o;
  o.args = {"-procs", "2", "-hostfile", dir + "/host.list", "-stdoutmode", "1", "--", ARGS_TASK, "-labelio", "yes"};
  o.env = {{"ZUL_RSH", FAKE_RSH}};
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "args [-labelio] [yes]\n");
}

// A host file of expressions with slot counts, through the stand-in remote shell: each node is
// filled to its slots in order, and the tasks past every slot go round again, so a node's tasks
// need not be consecutive. Each task says its node and the node's tasks.
TEST(CommandLine, HostListsWithSlotsPlaceTheJob) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/hosts") << "# two of two slots, then one\nn[1-2]:2 extra words\nlogin\n";
  ZulOptions o;
  o.args = {"-procs", "7", "-hostfile", dir + "/hosts", JOB_TASK, "info"};
  o.env = {{"ZUL_RSH", FAKE_RSH}, {"FAKE_RSH_LOG", dir + "/rsh.log"}};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::pair<int, std::string> node_of[] = {{0, "0,1,5,6"}, {0, "0,1,5,6"}, {1, "2,3"}, {1, "2,3"},
                                                 {2, "4"},       {0, "0,1,5,6"}, {0, "0,1,5,6"}};
  for (int t = 0; t < 7; ++t) {
    const auto& [node, tasks] = node_of[t];
    EXPECT_EQ(count_of(r.out, "info " + std::to_string(t) + " " + std::to_string(node) + ";" + host + ";" + tasks + "\n"), 1)
        << t << ":\n" << r.out;
  }
  std::ifstream log(dir + "/rsh.log");
  std::vector<std::string> asked;
  for (std::string line; std::getline(log, line);) asked.push_back(line);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"login", "n1", "n2"}));

  // A malformed list stops zul before any daemon starts, naming the line.
  std::ofstream(dir + "/bad") << "a\nn[1-2]x:2\n";
  o.args = {"-procs", "2", "-hostfile", dir + "/bad", JOB_TASK, "info"};
  const ZulResult bad = run_zul(o);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("zul: the host file " + dir + "/bad, line 2: 'n[1-2]x': a name with brackets ends with a bracket"),
            std::string::npos) << bad.err;
}

const std::string kPwd = "pwd; echo \"$PWD\"";

// Where the tasks start: zul's own directory, or --chdir's (-wdir's), a relative one taken from
// zul's; their PWD says the same. A directory that cannot be entered starts no task.
INSTANTIATE_TEST_SUITE_P(
    WorkingDirectory, CommandLine,
    ::testing::Values(
        Case{"zuls_own", {"-procs", "2", "sh", "-c", kPwd}, {}, 0, "/usr\n/usr\n/usr\n/usr\n", {}, {}, {}, "/usr"},
        Case{"chdir", {"--chdir", "/usr/share", "sh", "-c", kPwd}, {}, 0, "/usr/share\n/usr/share\n", {}, {}, {}, "/"},
        Case{"chdir_equals", {"--chdir=/usr/share", "sh", "-c", kPwd}, {}, 0, "/usr/share\n/usr/share\n"},
        Case{"wdir_relative", {"-wdir", "share", "sh", "-c", kPwd}, {}, 0, "/usr/share\n/usr/share\n", {}, {}, {},
             "/usr"},
        Case{"relative_program_found_there", {"--chdir", "/usr/bin", "./echo", "hi"}, {}, 0, "hi\n"},
        Case{"chdir_missing", {"-procs", "2", "--chdir", "/nonexistent/d", "/bin/echo", "ran"}, {}, 1, "",
             {"cannot enter the working directory /nonexistent/d: No such file or directory; no task is started"}},
        Case{"chdir_not_a_directory", {"--chdir", "/etc/passwd", "/bin/echo", "ran"}, {}, 1, "",
             {"cannot enter the working directory /etc/passwd: Not a directory"}},
        Case{"chdir_empty", {"--chdir=", "/bin/echo", "ran"}, {}, 1, "", {"zul: --chdir needs a directory"}},
        Case{"wdir_without_value", {"-wdir"}, {}, 1, "", {"zul: -wdir needs a value"}}),
    case_name);

// --- per-task output files -------------------------------------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A FIFO, even one with a reader, is no output file: the daemon would wait on its reader.
TEST(OutputFiles, APipeIsRefused) {
  const std::string fifo = scratch_dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ZulOptions o;
  o.args = {"--output", fifo, "/bin/echo", "ran"};
  ZulResult r = run_zul(o);
  close(reader);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot use " + fifo + " as its output file: it is a pipe or a socket"), std::string::npos)
      << r.err;
}

// What zul leaves in its directory and says for a two-task job that writes "o<task>" on its
// output and "e<task>" on its error, for each way of naming the files. A file's bytes are the
// task's own, unlabelled; what has no file goes to zul as ever; a file several tasks share gets
// whole lines.
TEST(OutputFiles, EachTaskWritesTheFileItsPatternNames) {
  const std::string kTask = "echo o$MP_CHILD; echo e$MP_CHILD >&2";
  struct FileCase {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> files;  // name in the directory, bytes
    std::string out;
    std::vector<std::string> err_lines;  // sorted
  } cases[] = {
      {"output_per_task", {"--output", "o.%t"}, {{"o.0", "o0\n"}, {"o.1", "o1\n"}}, "", {"e0", "e1"}},
      {"error_per_task_and_node", {"--error=e.%t.%n"}, {{"e.0.0", "e0\n"}, {"e.1.0", "e1\n"}}, "o0\no1\n", {}},
      {"labels_stay_out_of_files", {"-labelio", "yes", "--output", "o.%t"}, {{"o.0", "o0\n"}, {"o.1", "o1\n"}}, "",
       {"0: e0", "1: e1"}},
      {"percent", {"--output", "100%%.%t"}, {{"100%.0", "o0\n"}, {"100%.1", "o1\n"}}, "", {"e0", "e1"}},
      {"into_chdir", {"--chdir", "sub", "--output", "o.%t", "--error", "/dev/null"},
       {{"sub/o.0", "o0\n"}, {"sub/o.1", "o1\n"}}, "", {}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_dir();
    std::filesystem::create_directory(dir + "/sub");
    ZulOptions o;
    o.cwd = dir;
    o.args = {"-procs", "2", "-stdoutmode", "ordered"};
    o.args.insert(o.args.end(), c.flags.begin(), c.flags.end());
    o.args.insert(o.args.end(), {"sh", "-c", kTask});
    ZulResult r = run_zul(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(sorted_lines(r.err), c.err_lines) << r.err;
    for (const auto& [file, bytes] : c.files) EXPECT_EQ(slurp(dir + "/" + file), bytes) << file;
  }
}

// A file is created as the task's own redirection makes it (0666 less the umask) and emptied of
// what it held; tasks that share one (here with both streams) put whole lines in it, never a
// line cut by another's; relayed texts are messages for the user, not bytes of the file.
TEST(OutputFiles, CreatedEmptiedSharedByWholeLinesWithoutRelayedTexts) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/all.log") << std::string(100000, 'x');
  ZulOptions o;
  o.front = {"/bin/sh", "-c", "umask 027 && exec \"$@\"", "sh"};
  o.cwd = dir;
  o.args = {"-procs", "3", "--output", "all.log", "--error", "all.log", "sh", "-c",
            "printf a$MP_CHILD; sleep 0.2; echo b$MP_CHILD; echo e$MP_CHILD >&2"};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sorted_lines(slurp(dir + "/all.log")),
            (std::vector<std::string>{"a0b0", "a1b1", "a2b2", "e0", "e1", "e2"}));
  o.args = {"-procs", "2", "--output", "r.%t", JOB_TASK, "relay"};
  r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  const unsigned char fake[] = {0x20, 0, 0, 0, 0x15, 0, 0, 0, 'x', 'y', '\n'};
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(slurp(dir + "/r." + std::to_string(t)),
              std::string(reinterpret_cast<const char*>(fake), sizeof fake) + "plain " + std::to_string(t) + "\n");
    EXPECT_EQ(count_of(r.err, "ERROR: relayed from " + std::to_string(t) + "\n"), 1) << r.err;
  }
  // A file it made (an emptied one keeps its mode, as with a shell's ">").
  struct stat st;
  ASSERT_EQ(stat((dir + "/r.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

const std::string kShowEnv = "echo \"$FOO|$BAR|${BAR+set}|$KEPT\"";

// --env adds a variable to every task's environment or replaces it there (the last of a name
// wins); zul's own environment still reaches the tasks. Names zul sets itself and names no
// shell could export are refused before any task starts.
INSTANTIATE_TEST_SUITE_P(
    Environment, CommandLine,
    ::testing::Values(
        Case{"adds_and_replaces", {"-procs", "2", "--env", "FOO=new", "--env", "BAR=", "sh", "-c", kShowEnv},
             {{"FOO", "old"}, {"KEPT", "k"}}, 0, "new||set|k\nnew||set|k\n"},
        Case{"last_wins_value_with_equals", {"--env", "FOO=1", "--env=FOO=a=b", "sh", "-c", kShowEnv}, {}, 0,
             "a=b|||\n"},
        Case{"without_it_all_travels", {"sh", "-c", kShowEnv}, {{"FOO", "f"}, {"BAR", ""}}, 0, "f||set|\n"},
        Case{"no_equals", {"--env", "FOO", "/bin/echo", "ran"}, {}, 1, "", {"zul: --env FOO: needs NAME=VALUE"}},
        Case{"empty_name", {"--env", "=v", "/bin/echo", "ran"}, {}, 1, "", {"zul: --env =v: needs NAME=VALUE"}},
        Case{"digit_first", {"--env", "1X=v", "/bin/echo", "ran"}, {}, 1, "", {"zul: --env 1X=v: needs NAME=VALUE"}},
        Case{"dash_in_name", {"--env", "A-B=v", "/bin/echo", "ran"}, {}, 1, "", {"needs NAME=VALUE"}},
        Case{"setting", {"--env", "MP_LABELIO=yes", "/bin/echo", "ran"}, {}, 1, "",
             {"MP_LABELIO is set for every task by zul itself; give the setting as a flag"}},
        Case{"pwd", {"--env", "PWD=/", "/bin/echo", "ran"}, {}, 1, "", {"PWD is set for every task by zul itself"}},
        Case{"without_value", {"--env"}, {}, 1, "", {"zul: --env needs a value"}},
        Case{"after_the_program_is_the_programs", {"/bin/echo", "ran", "--env", "X=1"}, {}, 0, "ran --env X=1\n"}),
    case_name);

const std::string kVersionOut = std::string("zul ") + ZUL_VERSION + "\nlibzul.so " + ZUL_VERSION + "\n";

// Spellings users bring from other launchers, in front of the program only.
INSTANTIATE_TEST_SUITE_P(
    Spellings, CommandLine,
    ::testing::Values(
        Case{"n", {"-n", "2", "/bin/echo", "hi"}, {}, 0, "hi\nhi\n"},
        Case{"np", {"-np", "3", "/bin/echo", "hi"}, {}, 0, "hi\nhi\nhi\n"},
        Case{"n_after_other_flags", {"-labelio", "no", "-n", "2", "/bin/echo", "hi"}, {}, 0, "hi\nhi\n"},
        Case{"n_after_the_program_is_the_programs", {"-np", "1", "/bin/echo", "-n", "2"}, {}, 0, "2"},
        Case{"version", {"--version"}, {}, 0, kVersionOut},
        Case{"v_alone", {"-v"}, {}, 0, kVersionOut},
        Case{"v_of_the_program", {"/bin/echo", "-v"}, {}, 0, "-v\n"}),
    case_name);

std::string binary_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  if (s.back() == '\n') s.back() = 'x';
  return s;
}

// Unlabelled output is what the tasks wrote, byte for byte; labels start every line.
INSTANTIATE_TEST_SUITE_P(
    ExactBytes, CommandLine,
    ::testing::Values(
        Case{"partial_last_line", {"-procs", "1", "/bin/cat"}, {}, 0, "abc", {}, {}, "abc"},
        Case{"binary_megabyte", {"-procs", "1", "/bin/cat"}, {}, 0, binary_bytes(1 << 20), {}, {},
             binary_bytes(1 << 20)},
        Case{"ordered_partial", {"-procs", "1", "-stdoutmode", "ordered", "/bin/cat"}, {}, 0, "a\nb", {}, {},
             "a\nb"},
        Case{"labelled_partial_line_is_ended", {"-procs", "1", "-labelio", "yes", "/bin/cat"}, {}, 0,
             "0: a\n0: bc\n", {}, {}, "a\nbc"}),
    case_name);

TEST(CommandLine, StandardErrorIsExactToo) {
  ZulOptions o;
  o.args = {"-procs", "1", "sh", "-c", "printf 'e\\000rr' >&2"};
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, std::string("e\0rr", 4));
}

// Tasks that fail on their own, together: each is named and the job's status is the highest,
// whatever order their ends reach zul in. Each task ignores SIGTERM before it says it is
// there, and none ends before all are there, so none is brought down by the job's end.
TEST(ExitStatus, TasksFailingTogetherGiveTheHighestStatus) {
  for (int round = 0; round < 3; ++round) {
    const std::string dir = scratch_dir();
    ZulOptions o;
    o.args = {"-procs", "4", "sh", "-c",
              "trap '' TERM; touch " + dir + "/$MP_CHILD; "
              "while [ $(ls " + dir + " | wc -l) -lt 4 ]; do sleep 0.01; done; exit $((200 + MP_CHILD))"};
    ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 203) << r.err;
    for (int t = 0; t < 4; ++t)
      EXPECT_EQ(count_of(r.err, "task " + std::to_string(t) + " (pid"), 1) << r.err;
  }
}

TEST(ExitStatus, TasksBroughtDownAreNotNamed) {
  ZulOptions o;
  o.args = {"-procs", "3", JOB_TASK, "fail", "1", "5"};
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_EQ(count_of(r.err, "exited with status"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "ended by signal"), 0) << r.err;
}

TEST(ExitStatus, StopAllIsNeverSuccess) {
  for (const auto& [code, status] : std::vector<std::pair<std::string, int>>{{"256", 1}, {"0", 1}, {"3", 3}, {"259", 3}}) {
    ZulOptions o;
    o.args = {"-procs", "2", JOB_TASK, "stopall", "0", code};
    ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, status) << code << ": " << r.err;
    EXPECT_EQ(count_of(r.err, "stopped the job with code " + code), 1) << r.err;
  }
}

// --- lines written in parts ------------------------------------------------------------------

// Shell text that waits until the file exists.
std::string wait_file(const std::string& path) { return "while [ ! -e " + path + " ]; do sleep 0.01; done; "; }

// Lets the job's tasks go on (makes the file they wait for) and waits for the job's end.
ZulResult go_and_finish(ZulJob& job, const std::string& file) {
  std::ofstream(file).close();
  ZulResult r;
  EXPECT_TRUE(job.finish(r));
  EXPECT_EQ(r.code, 0) << r.err;
  return r;
}

// A line written in parts shows while the task runs, well before its newline, and goes on
// from where it stopped: one label at its start.
TEST(PartialLines, ShowWhileTheTaskRuns) {
  for (const bool labels : {false, true}) {
    const std::string dir = scratch_dir();
    ZulOptions o;
    o.args = {"-procs", "1", "-labelio", labels ? "yes" : "no", "sh", "-c",
              "echo mark >&2; printf abc; " + wait_file(dir + "/go") + "echo def"};
    ZulJob job(o);
    ASSERT_TRUE(job.start());
    ASSERT_TRUE(job.wait_stderr("mark"));
    const auto marked = std::chrono::steady_clock::now();
    ASSERT_TRUE(job.wait_stdout(labels ? "0: abc" : "abc", 1, Millis(5000)));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - marked).count();
    EXPECT_LT(waited, 0.5) << "the unfinished line waited for " << waited << " s";
    EXPECT_EQ(go_and_finish(job, dir + "/go").out, labels ? "0: abcdef\n" : "abcdef\n");
  }
}

// Task 0's line is written in part and stays open while task 1 writes a whole line: without
// labels that line waits for the open one to end (the bytes stay exactly as written, and no
// line is split); with labels the open line is ended there and goes on under a new label.
TEST(PartialLines, AnotherTasksLineNeverSplitsAnOpenLine) {
  for (const bool labels : {false, true}) {
    const std::string dir = scratch_dir();
    ZulOptions o;
    o.args = {"-procs", "2", "-labelio", labels ? "yes" : "no", "sh", "-c",
              "if [ $MP_CHILD = 0 ]; then printf p0; " + wait_file(dir + "/done1") + "echo q0; else " +
                  wait_file(dir + "/go") + "echo line1; sleep 0.3; touch " + dir + "/done1; fi"};
    ZulJob job(o);
    ASSERT_TRUE(job.start());
    ASSERT_TRUE(job.wait_stdout(labels ? "0: p0" : "p0"));
    EXPECT_EQ(go_and_finish(job, dir + "/go").out, labels ? "0: p0\n1: line1\n0: q0\n" : "p0q0\nline1\n");
  }
}

// A task that flushes is never held behind another task's open line: were it held, task 0
// (which waits for it) and task 1 (which waits for its flush) would wait for each other.
TEST(PartialLines, AFlushIsNotHeldByAnOpenLine) {
  const std::string dir = scratch_dir();
  {
    std::ofstream(dir + "/t0.sh") << "printf p0; " << wait_file(dir + "/go") << "echo q0\n";
    std::ofstream(dir + "/t1.sh") << wait_file(dir + "/go1") << "exec " << JOB_TASK << " flushwait 1\n";
    std::ofstream(dir + "/cmds") << "sh " << dir << "/t0.sh\nsh " << dir << "/t1.sh\n";
  }
  ZulOptions o;
  o.args = {"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"};
  ZulJob job(o);
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.wait_stdout("p0"));
  std::ofstream(dir + "/go1").close();
  ASSERT_TRUE(job.wait_stderr("flushed 1", 1, Millis(5000)));
  EXPECT_EQ(go_and_finish(job, dir + "/go").out, "p0task 1 line 0 of 1\nq0\n");
}

// MPMD command files through the real zul: each row is a file, the job's size, and the status
// with the exact output (ordered, so in task order) or what standard error says.
TEST(CommandLine, CommandFiles) {
  // Each task asks its PMI socket for its application number, as MPI_APPNUM is found.
  const std::string appnum =
      "bash -c 'printf \"cmd=get_appnum\\n\" >&$PMI_FD; read -r -t 5 r <&$PMI_FD; echo \"$PMI_RANK $r\"'";
  struct FileCase {
    const char* name;
    std::string text;
    int procs;
    int code;
    std::string out;
    std::string err_has = {};
  };
  const FileCase cases[] = {
      {"quoted words reach the program unexpanded", "0-1 /bin/echo 'a  b' \"c\\\"d\" e\\ f $HOME * # note\n", 2,
       0, "a  b c\"d e f $HOME *\na  b c\"d e f $HOME *\n"},
      {"applications are numbered by line", "# two applications\n1,3 " + appnum + "\n\n* " + appnum + "\n", 4, 0,
       "0 cmd=appnum appnum=1 rc=0\n1 cmd=appnum appnum=0 rc=0\n2 cmd=appnum appnum=1 rc=0\n"
       "3 cmd=appnum appnum=0 rc=0\n"},
      {"one line per task numbers every line", appnum + "\n" + appnum + "\n", 2, 0,
       "0 cmd=appnum appnum=0 rc=0\n1 cmd=appnum appnum=1 rc=0\n"},
      {"overlapping ranges", "0-1 /bin/true\n1 /bin/true\n", 2, 1, "", "line 2: task 1 is named again"},
      {"tasks with no program", "0 /bin/true\n", 3, 1, "", "no line runs task(s) 1-2"},
      {"range past the job", "0-2 /bin/true\n", 2, 1, "", "line 1: '0-2' names tasks past the job's 2"},
      {"unterminated quote", "/bin/echo 'x\n", 1, 1, "", "line 1: a single quote is not closed"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = scratch_dir() + "/cmds";
    std::ofstream(file) << c.text;
    ZulOptions o;
    o.args = {"-procs", std::to_string(c.procs), "-stdoutmode", "ordered", "-pgmmodel", "mpmd", "-cmdfile", file};
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find("zul: the command file " + file + ": " + c.err_has), std::string::npos) << r.err;
    }
  }
}

// A zul without its installation around it: the version command it would run is missing.
TEST(Version, FailsWithoutTheVersionCommand) {
  const std::string dir = scratch_dir();
  std::filesystem::copy_file(ZUL_BIN, dir + "/zul");
  chmod((dir + "/zul").c_str(), 0755);
  for (const char* arg : {"--version", "-v"}) {
    ZulOptions o;
    o.program = dir + "/zul";
    o.args = {arg};
    ZulResult r = run_zul(o);
    EXPECT_NE(r.code, 0) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_NE(r.err.find("cannot run the version command " + dir + "/vorpms"), std::string::npos) << r.err;
  }
}

TEST(Help, ListsEveryOptionFlagAndVariable) {
  for (const char* spelling : {"--help", "-h"}) {
    ZulOptions o;
    o.args = {"-procs", "2", spelling, "/bin/echo", "xyzzy"};
    ZulResult r = run_zul(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("xyzzy"), std::string::npos);
    auto listed = [&](const std::string& word) {
      // Whole words: "-procs" must not count for "-procs_x".
      for (size_t at = r.out.find(word); at != std::string::npos; at = r.out.find(word, at + 1)) {
        const char before = at == 0 ? ' ' : r.out[at - 1];
        const char after = at + word.size() < r.out.size() ? r.out[at + word.size()] : ' ';
        if (!isalnum(static_cast<unsigned char>(before)) && before != '_' && before != '-' &&
            !isalnum(static_cast<unsigned char>(after)) && after != '_')
          return true;
      }
      return false;
    };
    for (const char* word : {"--help", "-h", "--version", "-v", "--trace", "--timeout", "--chdir", "-wdir", "--output", "--error", "--env", "--", "-n", "-np",
                             "./host.list", "ZUL_RSH", "MP_FENCE", "MP_NOARGLIST", "SLURM_JOB_NODELIST",
                             "ZUL_STARTUP_LIMIT", "MP_HOSTFILE", "MP_NODES", "MP_TASKS_PER_NODE"})
      EXPECT_TRUE(listed(word)) << word;
    for (const settings::FlagRow& f : settings::flag_table()) {
      EXPECT_TRUE(listed(f.name)) << f.name;
      if (f.alias != nullptr) {
        EXPECT_TRUE(listed(f.alias)) << f.alias;
      }
    }
    EXPECT_NE(r.out.find("no effect"), std::string::npos);
  }
}

// The manual page renders without a complaint from the formatter.
TEST(Help, ManualPageRenders) {
  if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
  const std::string log = scratch_dir() + "/groff.log";
  const std::string cmd = std::string("groff -man -ww -Tutf8 ") + ZUL_MAN_PAGE + " >/dev/null 2>" + log;
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream f(log);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "");
}

}  // namespace
}  // namespace zul::test
