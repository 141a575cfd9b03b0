// The task child's descriptor step: the task's pipes and socket moved to the numbers it sees
// them at, its ends made blocking, nothing else left open but the report pipe, which goes with
// the exec; a descriptor that cannot be placed stops the child with its errno.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup/task_descriptors.h"
#include "setup_child.h"

namespace zul::test {
namespace {

using zuld::kPipeIn;
using zuld::kPipeOut;
using zuld::kPmiFd;

// fd placed at `number`, with close-on-exec or without.
int place(int fd, int number, bool cloexec) {
  if (fd == number) fcntl(fd, F_SETFD, cloexec ? FD_CLOEXEC : 0);
  else if (dup3(fd, number, cloexec ? O_CLOEXEC : 0) == number) close(fd);
  else abort();
  return number;
}

// A pipe with both ends as zuld makes them for a task, out of the way of the low numbers.
void task_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  for (int i = 0; i < 2; ++i) {
    const int high = fcntl(fds[i], F_DUPFD_CLOEXEC, 200);
    close(fds[i]);
    fds[i] = high;
  }
}

struct PlaceCase {
  const char* name;
  bool pmi;
};

class DescriptorsStep : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(DescriptorsStep, LeavesTheTasksDescriptorsAndNothingElse) {
  const bool pmi = GetParam().pmi;
  const ChildResult r = run_child([pmi] {
    // As the daemon does, and so that there is room for the descriptors below.
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    int in[2], out[2], err[2], ctl_in[2], ctl_out[2];
    for (int* p : {in, out, err, ctl_in, ctl_out}) task_pipe(p);
    // Each control end sits where the other one goes: moved without parking them first, the
    // first move would overwrite the second one's source.
    ctl_in[0] = place(ctl_in[0], kPipeOut, true);
    ctl_out[1] = place(ctl_out[1], kPipeIn, true);
    // What the daemon might have open without close-on-exec, at the numbers the step treats
    // apart: 3 and 4, between the task's descriptors and the parking place, the parking place
    // itself, and far above it.
    for (int stray : {3, 4, 20, 100, 1000}) place(open("/dev/null", O_RDONLY), stray, false);
    int socket[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, socket) != 0) return 2;  // the task's end stays open
    std::vector<std::pair<int, int>> moves = {
        {in[0], 0},           {out[1], 1},            {err[1], 2},
        {ctl_in[0], kPipeIn}, {ctl_out[1], kPipeOut}, {in[0], 7},
        {out[1], 8},          {err[1], 9},
    };
    if (pmi) moves.emplace_back(socket[1], kPmiFd);
    TaskExec plan;
    plan.moves = moves.data();
    plan.nmoves = static_cast<int>(moves.size());
    plan.blocking = 1u << 0 | 1u << 1 | 1u << 2 | 1u << kPipeIn | 1u << kPipeOut;
    plan.parent = getpid();
    SetupChild child(plan, steps_through("descriptors", stop_here));
    if (!child.wait_stopped()) return 3;
    const pid_t pid = child.pid();

    std::set<int> expected;
    for (const auto& [from, to] : moves) {
      expected.insert(to);
      EXPECT_EQ(descriptor_target(pid, to), descriptor_target(getpid(), from)) << "at " << to;
      const long flags = descriptor_flags(pid, to);
      EXPECT_EQ(flags & O_CLOEXEC, 0) << "descriptor " << to << " would not survive the exec";
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "descriptor " << to << " is non-blocking";
    }
    std::set<int> fds = open_descriptors(pid);
    if (fds.empty()) return 4;
    const int report = *fds.rbegin();
    EXPECT_GE(report, 100);
    EXPECT_NE(descriptor_flags(pid, report) & O_CLOEXEC, 0) << "the report pipe outlives the exec";
    fds.erase(report);
    EXPECT_EQ(fds, expected);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorsStep,
                         ::testing::Values(PlaceCase{"without_pmi", false}, PlaceCase{"with_pmi", true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FailCase {
  const char* name;
  int source;         // moved to descriptor 1, or none if -1
  unsigned blocking;  // descriptors to make blocking
};

class DescriptorsStepFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(DescriptorsStepFails, StopsTheChildWithItsErrno) {
  const FailCase c = GetParam();
  const ChildResult r = run_child([c] {
    close(30);  // the descriptor the cases take to be closed
    const std::pair<int, int> move{c.source, 1};
    TaskExec plan;
    plan.moves = &move;
    plan.nmoves = c.source >= 0 ? 1 : 0;
    plan.blocking = c.blocking;
    plan.parent = getpid();
    SetupChild child(plan, steps_through("descriptors", stop_here));
    const int status = child.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "status " << status;
    EXPECT_EQ(child.report(), EBADF);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorsStepFails,
                         ::testing::Values(FailCase{"source_not_open", 30, 0},
                                           FailCase{"blocking_not_open", -1, 1u << 30}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
