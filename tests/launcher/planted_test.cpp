// Whole jobs around files that are not what they seem: a trace file that is another user's
// link, or on a full device; a default host file another user left in a shared working
// directory; a core the kernel reports as dumped that never reached the core-file directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "other_user.h"
#include "zul_run.h"

namespace zul::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A directory anyone may write in, as /tmp is.
std::string shared_dir() {
  const std::string dir = scratch_dir();
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  return dir;
}

ZulOptions job(std::vector<std::string> args, std::string& mark) {
  ZulOptions o;
  o.args = std::move(args);
  mark = job_mark();
  mark_job(o, mark);
  return o;
}

const char* const kLines[] = {"task 0 line 0 of 2\n", "task 0 line 1 of 2\n",
                              "task 1 line 0 of 2\n", "task 1 line 1 of 2\n"};

TEST(Trace, NewFileIsTheUsersAlone) {
  const std::string trace = scratch_dir() + "/trace";
  std::string mark;
  const ZulResult r = run_zul(job({"--trace", trace, "-procs", "2", JOB_TASK, "lines", "2"}, mark));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(mode_of(trace), 0600u);
  EXPECT_EQ(count_of(read_file(trace), " SSM_PID "), 2);
  EXPECT_TRUE(nothing_left(mark));
}

// A link by the trace file's name that another user made in a shared directory would have the
// user's job overwrite whatever it names: zul does not start. A link of root's (/dev/stderr)
// is followed.
TEST(Trace, LinksAreFollowedOnlyWhenNobodyElseCouldHavePlantedThem) {
  std::string mark;
  {
    const ZulResult r =
        run_zul(job({"--trace", "/dev/stderr", "-procs", "1", JOB_TASK, "lines", "2"}, mark));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(r.err, " SSM_PID "), 1) << r.err;
  }
  {
    // The user's own link to an earlier trace: followed, and what it leads to starts afresh.
    const std::string dir = scratch_dir();
    std::ofstream(dir + "/old") << "an earlier trace\n";
    ASSERT_EQ(symlink((dir + "/old").c_str(), (dir + "/trace").c_str()), 0);
    const ZulResult r =
        run_zul(job({"--trace", dir + "/trace", "-procs", "1", JOB_TASK, "lines", "2"}, mark));
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string trace = read_file(dir + "/old");
    EXPECT_EQ(count_of(trace, " SSM_PID "), 1) << trace;
    EXPECT_EQ(count_of(trace, "an earlier trace"), 0) << trace;
  }
  std::string why;
  const std::optional<OtherUser> other = other_user(&why);
  if (!other) GTEST_SKIP() << why;
  const std::string victim = scratch_dir() + "/victim";
  {
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  }
  const std::string trace = shared_dir() + "/trace";
  ASSERT_TRUE(plant_as(&*other, [&] { return symlink(victim.c_str(), trace.c_str()); }));
  const ZulResult r = run_zul(job({"--trace", trace, "-procs", "1", JOB_TASK, "lines", "2"}, mark));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: the trace file " + trace +
                                " is a symbolic link made by user zultest"),
            1)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(mode_of(victim), 0600u);
  EXPECT_TRUE(nothing_left(mark));
}

// A trace that cannot be written is said once; the job runs on with all its output, and zul's
// status says the trace is incomplete.
TEST(Trace, WriteErrorIsSaidOnceAndFailsTheRun) {
  std::string mark;
  const ZulResult r = run_zul(job({"--trace", "/dev/full", "-procs", "2", JOB_TASK, "lines", "2"}, mark));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: cannot write the trace file /dev/full: No space left on device"), 1)
      << r.err;
  for (const char* line : kLines) EXPECT_EQ(count_of(r.out, line), 1) << line << r.out;
  EXPECT_TRUE(nothing_left(mark));
}

// ./host.list left by another user in a shared working directory would send the job's remote
// shells to their hosts: zul refuses it and says how to go on.
TEST(DefaultHostFile, AnotherUsersIsRefused) {
  std::string why;
  const std::optional<OtherUser> other = other_user(&why);
  if (!other) GTEST_SKIP() << why;
  const std::string dir = shared_dir();
  ASSERT_TRUE(plant_as(&*other, [&] {
    std::ofstream(dir + "/host.list") << "their-host\n";
    return 0;
  }));
  std::string mark;
  ZulOptions o = job({"-procs", "2", JOB_TASK, "lines", "2"}, mark);
  o.cwd = dir;
  const ZulResult refused = run_zul(o);
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_EQ(count_of(refused.err, "zul: ./host.list is not taken as the host file by default: "
                                  "it belongs to user zultest"),
            1)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  o.env.emplace_back("MP_HOSTFILE", "NULL");
  const ZulResult local = run_zul(o);
  EXPECT_EQ(local.code, 0) << local.err;
  for (const char* line : kLines) EXPECT_EQ(count_of(local.out, line), 1) << line;
  EXPECT_TRUE(nothing_left(mark));
}

// The kernel reports a core as dumped also when the dump was cut short (here by the core size
// limit; a full file system does the same, or leaves an empty file). Where the core-file
// directory shows it, "core dumped" is said only for a whole core; the rest of the line stays.
TEST(CoreDumped, SaidOnlyForAWholeCoreInTheDirectory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers handle the task's fault and its core themselves";
#endif
  {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string text;
    std::getline(pattern, text);
    if (text.empty() || text[0] == '|' || text.find('/') != std::string::npos)
      GTEST_SKIP() << "cores do not land in the directory a process dies in: " << text;
  }
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "core files are limited here";
  struct Case {
    const char* limit;  // for the shell's ulimit -c
    bool dumped;
  };
  for (const Case& c : {Case{"unlimited", true}, Case{"16", false}}) {
    SCOPED_TRACE(c.limit);
    std::string mark;
    ZulOptions o = job({"-c", std::string("ulimit -c ") + c.limit + " && exec " + ZUL_BIN +
                                  " -procs 2 " + JOB_TASK + " segv 1"},
                       mark);
    o.program = "/bin/sh";
    o.cwd = scratch_dir();
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.err;
    const std::string dir = o.cwd + "/coredir.1";
    EXPECT_FALSE(entries_of(dir).empty()) << "the kernel wrote no core at all";
    EXPECT_EQ(count_of(r.err, std::string("ended by signal 11 (") + strsignal(SIGSEGV) +
                                  (c.dumped ? "), core dumped;" : ");") +
                                  " its core-file directory is " + dir + "\n"),
              1)
        << r.err;
    EXPECT_TRUE(nothing_left(mark));
  }
}

// A link by the core-file directory's name that another user planted is not entered by the
// task, nor named as where its core went.
TEST(CoreDumped, AnotherUsersDirectoryIsNotNamed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer takes over the delivery of a raised SIGSEGV";
#endif
  std::string why;
  const std::optional<OtherUser> other = other_user(&why);
  if (!other) GTEST_SKIP() << why;
  const std::string dir = shared_dir();
  ASSERT_TRUE(plant_as(&*other, [&] {
    return mkdir((dir + "/theirs").c_str(), 0777) |
           symlink((dir + "/theirs").c_str(), (dir + "/coredir.1").c_str());
  }));
  std::string mark;
  ZulOptions o = job({"-procs", "2", JOB_TASK, "segv", "1"}, mark);
  o.cwd = dir;
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 128 + SIGSEGV) << r.err;
  EXPECT_EQ(count_of(r.err, "ended by signal 11"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "core-file directory is"), 0) << r.err;
  EXPECT_TRUE(entries_of(dir + "/theirs").empty());
  EXPECT_TRUE(nothing_left(mark));
}

}  // namespace
}  // namespace zul::test
