// The task's environment: the job's own, byte for byte and in its order, then what zuld sets
// for each task (its number and descriptors, its PMI socket, the node's exported topology, its
// PMIx variables), with any earlier entry of those names taken out so that each is there once
// and a launcher around zul cannot send the task elsewhere. Built in the daemon
// (task_environment), then seen by a real task of a whole job.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"
#include "setup/environment.h"
#include "setup/task_descriptors.h"
#include "zul_run.h"

namespace zul::test {
namespace {

using Env = std::vector<std::string>;

std::string var(const char* name, int value) { return std::string(name) + "=" + std::to_string(value); }

// What zuld adds to every task, whatever the job: the library's descriptors.
Env own_variables(int task) {
  return {var("MP_CHILD", task),          var("MP_PIPE_IN", zuld::kPipeIn),
          var("MP_PIPE_OUT", zuld::kPipeOut), var("MP_STDIN_DESC", zuld::kStdinCopy),
          var("MP_STDOUT_DESC", zuld::kStdoutCopy), var("MP_STDERR_DESC", zuld::kStderrCopy)};
}

Env operator+(Env a, const Env& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Env job;                      // the job's environment, as zul's hello gave it
  int task;
  bool with_pmi;
  const char* topology_file;    // "" when zultopo exported none
  Env pmix;                     // the task's PMIx variables from the node's server
  Env expected;
};

class TaskEnvironment : public ::testing::TestWithParam<Case> {};

TEST_P(TaskEnvironment, IsTheJobsThenTheTasksOwnEachOnce) {
  const Case& c = GetParam();
  zuld::Daemon d;
  d.env = c.job;
  d.job_size = 4;
  d.topology_file = c.topology_file;
  zuld::Task t;
  t.number = c.task;
  t.pmix_env = c.pmix;
  EXPECT_EQ(zuld::task_environment(d, t, c.with_pmi), c.expected);
  EXPECT_EQ(d.env, c.job);  // the job's own is the next task's too
}

const Env kUsers = {"PATH=/opt/bin:/usr/bin", "VALUE=a=b c", "EMPTY=", "BYTES=\xff\x01\t;", "HWLOC_COMPONENTS=-gl",
                    "PMIX_MCA_ptl=tcp"};

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskEnvironment,
    ::testing::Values(
        // The job's entries untouched (values with "=", empty, any bytes), then the task's own.
        Case{"job_then_own", kUsers, 3, false, "", {}, kUsers + own_variables(3)},
        Case{"empty_job", {}, 0, false, "", {}, own_variables(0)},
        // A launcher around zul left its PMI variables: they would send the task's PMI client to
        // that launcher; the task gets its own socket, rank and the job's size instead.
        Case{"pmi_replaces_an_outer_launchers",
             {"PMI_FD=3", "A=1", "PMI_PORT=host:4000", "PMI_ID=9", "PMI_RANK=7", "PMI_SIZE=16", "PMI_DEBUG=1"},
             2, true, "", {},
             Env{"A=1", "PMI_DEBUG=1"} + own_variables(2) +
                 Env{var("PMI_FD", zuld::kPmiFd), "PMI_RANK=2", "PMI_SIZE=4"}},
        // The exported topology replaces a file the user named, once per name; the user's other
        // hwloc settings stay.
        Case{"exported_topology",
             {"HWLOC_XMLFILE=/home/u/mine.xml", "HWLOC_THISSYSTEM=0", "HWLOC_COMPONENTS=-gl",
              "HWLOC_THISSYSTEM_ALLOWED_RESOURCES=0"},
             1, false, "/tmp/zul-topo/node.xml", {},
             Env{"HWLOC_COMPONENTS=-gl"} + own_variables(1) +
                 Env{"HWLOC_XMLFILE=/tmp/zul-topo/node.xml", "HWLOC_THISSYSTEM=1",
                     "HWLOC_THISSYSTEM_ALLOWED_RESOURCES=1"}},
        Case{"no_topology_keeps_the_users", {"HWLOC_XMLFILE=/home/u/mine.xml"}, 0, false, "", {},
             Env{"HWLOC_XMLFILE=/home/u/mine.xml"} + own_variables(0)},
        // An outer PMIx server's variables never reach a task (its client would join that job);
        // MCA settings are the user's and stay; the task's own come from the node's server.
        Case{"pmix_replaces_an_outer_servers",
             {"PMIX_NAMESPACE=outer", "PMIX_RANK=5", "PMIX_SERVER_URI41=outer:1", "PMIX_MCA_ptl=tcp", "B=2"},
             1, false, "", {"PMIX_NAMESPACE=zul.1", "PMIX_RANK=1"},
             Env{"PMIX_MCA_ptl=tcp", "B=2"} + own_variables(1) + Env{"PMIX_NAMESPACE=zul.1", "PMIX_RANK=1"}},
        // Everything at once: PMI's and the topology's before the PMIx variables, at the end.
        Case{"all_together", {"PMI_RANK=9", "HWLOC_XMLFILE=x", "PMIX_RANK=9", "C=3"}, 0, true, "/t.xml",
             {"PMIX_RANK=0"},
             Env{"C=3"} + own_variables(0) +
                 Env{var("PMI_FD", zuld::kPmiFd), "PMI_RANK=0", "PMI_SIZE=4", "HWLOC_XMLFILE=/t.xml",
                     "HWLOC_THISSYSTEM=1", "HWLOC_THISSYSTEM_ALLOWED_RESOURCES=1", "PMIX_RANK=0"}}),
    [](const auto& p) { return std::string(p.param.name); });

Env lines_of(const std::string& path) {
  std::ifstream in(path);
  Env out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int count_named(const Env& env, const std::string& name) {
  int n = 0;
  for (const std::string& e : env) n += e.starts_with(name + "=");
  return n;
}

std::string value_of(const Env& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "(unset)";
}

// What a real task of a job finds: zul's environment less what only zul and zuld may read
// (a daemon's connect-back address and the job's secret, a task's own variables that zul
// inherited from a job around it), the user's --env entries, and its own number and
// descriptors, each once.
TEST(JobEnvironment, ATaskSeesTheJobsWithItsOwnAndNothingOfTheLinks) {
  const std::string dir = scratch_dir();
  ZulOptions o;
  o.cwd = dir;
  o.env = {{"ZUL_CONNECT", "127.0.0.1:1"}, {"ZUL_JOB_SECRET", "not-for-tasks"},
           {"MP_CHILD", "7"},              {"MP_PIPE_IN", "3"},
           {"KEPT", "k=v w"},              {"REPLACED", "old"}};
  o.args = {"-procs", "2", "--env", "REPLACED=new", "--env", "ADDED=", "--output", "env.%t", "/usr/bin/env"};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (int task = 0; task < 2; ++task) {
    SCOPED_TRACE("task " + std::to_string(task));
    const Env env = lines_of(dir + "/env." + std::to_string(task));
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(count_named(env, "ZUL_CONNECT"), 0);
    EXPECT_EQ(count_named(env, "ZUL_JOB_SECRET"), 0);
    for (const std::string& e : env) EXPECT_EQ(e.find("not-for-tasks"), std::string::npos) << e;
    for (const std::string& own : own_variables(task)) {
      const std::string name = own.substr(0, own.find('='));
      EXPECT_EQ(count_named(env, name), 1) << name;
      EXPECT_EQ(value_of(env, name), own.substr(own.find('=') + 1)) << name;
    }
    EXPECT_EQ(value_of(env, "KEPT"), "k=v w");
    EXPECT_EQ(count_named(env, "REPLACED"), 1);
    EXPECT_EQ(value_of(env, "REPLACED"), "new");
    EXPECT_EQ(value_of(env, "ADDED"), "");
    EXPECT_EQ(value_of(env, "MP_PROCS"), "2");
  }
}

}  // namespace
}  // namespace zul::test
