// Which daemon a job on this machine gets, and in what state. zul runs its own daemon code in a
// forked child when the zuld beside it is of its build, and executes any other zuld there; the
// job must not tell the two apart: same signal mask and dispositions, its own process group,
// none of zul's descriptors.
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

const std::string kZuld = std::string(ZUL_BIN_DIR) + "/zuld";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void executable(const std::string& path) { fs::permissions(path, fs::perms::owner_all, fs::perm_options::add); }

// What is put beside a copy of zul as its zuld, and which program the daemon then is.
enum class Beside { ThisBuild, Wrapper, OtherBuild };

struct Case {
  const char* name;
  Beside beside;
};

class WhichDaemon : public ::testing::TestWithParam<Case> {};

TEST_P(WhichDaemon, RunsTheJobAsTheZuldBesideZulSays) {
  const std::string dir = scratch_dir();
  fs::copy_file(ZUL_BIN, dir + "/zul");
  executable(dir + "/zul");
  std::string daemon_program;
  switch (GetParam().beside) {
    case Beside::ThisBuild:
      fs::copy_file(kZuld, dir + "/zuld");
      daemon_program = dir + "/zul";  // no exec: the daemon is zul's own child
      break;
    case Beside::Wrapper:
      std::ofstream(dir + "/zuld") << "#!/bin/sh\necho ran >>" << dir << "/wrapper.ran\nexec "
                                   << kZuld << "\n";
      daemon_program = kZuld;
      break;
    case Beside::OtherBuild: {
      // The same daemon with another build's stamp in its note.
      std::string image = slurp(kZuld);
      const size_t at = image.find("zuld-build ");
      ASSERT_NE(at, std::string::npos);
      image[at + 11] = image[at + 11] == 'x' ? 'y' : 'x';
      std::ofstream(dir + "/zuld", std::ios::binary) << image;
      daemon_program = dir + "/zuld";
      break;
    }
  }
  executable(dir + "/zuld");
  ZulOptions o;
  o.program = dir + "/zul";
  o.args = {"-procs", "2", "-labelio", "yes", "sh", "-c", "readlink /proc/$PPID/exe; cat /proc/$PPID/comm"};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* label : {"0: ", "1: "}) {
    EXPECT_NE(r.out.find(label + daemon_program + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(label) + "zuld\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(slurp(dir + "/wrapper.ran"), GetParam().beside == Beside::Wrapper ? "ran\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Beside, WhichDaemon,
                         ::testing::Values(Case{"this_build", Beside::ThisBuild},
                                           Case{"wrapper", Beside::Wrapper},
                                           Case{"other_build", Beside::OtherBuild}),
                         [](const auto& p) { return std::string(p.param.name); });

// The daemon, seen from its task: SIGHUP, SIGINT, SIGTERM and SIGCHLD blocked for its signalfd
// and nothing else (zul also blocks SIGUSR1), SIGPIPE ignored, a session and process group of its own, one
// signalfd (its own, not zul's too) and no trace file of zul's.
TEST(DaemonState, AForkedDaemonIsInTheStateOfAnExecutedOne) {
  for (const bool forked : {true, false}) {
    SCOPED_TRACE(forked ? "forked" : "executed");
    const std::string dir = scratch_dir();
    fs::copy_file(ZUL_BIN, dir + "/zul");
    executable(dir + "/zul");
    if (forked) fs::copy_file(kZuld, dir + "/zuld");
    else std::ofstream(dir + "/zuld") << "#!/bin/sh\nexec " << kZuld << "\n";
    executable(dir + "/zuld");
    ZulOptions o;
    o.program = dir + "/zul";
    o.args = {"--trace", dir + "/trace", "sh", "-c",
              "grep -E '^Sig(Blk|Ign)' /proc/$PPID/status;"
              "[ \"$(cut -d' ' -f5 /proc/$PPID/stat)\" = $PPID ] && echo own group;"
              "[ \"$(cut -d' ' -f6 /proc/$PPID/stat)\" = $PPID ] && echo own session;"
              "echo signalfds $(ls -l /proc/$PPID/fd | grep -c signalfd);"
              "echo traces $(ls -l /proc/$PPID/fd | grep -c " + dir + "/trace)"};
    const ZulResult r = run_zul(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "SigBlk:\t0000000000014003\n"
              "SigIgn:\t0000000000001000\n"
              "own group\n"
              "own session\n"
              "signalfds 1\n"
              "traces 0\n");
  }
}

}  // namespace
}  // namespace zul::test
