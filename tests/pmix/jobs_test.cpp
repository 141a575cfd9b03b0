// Open MPI programs run through the real zul, zuld and the node's PMIx server: the job's
// status, its output, what zul says on standard error, and that no process outlives the job.
// Each case runs at 1, 4 and 16 tasks on one node and at 4 and 16 over two nodes (a stand-in
// remote shell runs the second daemon on this machine). Where this build has no PMIx server
// or Open MPI is missing, those cases say why and skip; that zul says plainly when PMIx is not
// there runs everywhere.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// Expected lines are patterns: %r a rank, %n the job's size, %l the last rank, %t the sum of
// all ranks.
struct MpiCase {
  std::string name;               // the gtest name
  std::vector<std::string> argv;  // a program of the Open MPI directory and its arguments
  int status = 0;
  std::string out;                // a line of standard output ("" for none)
  bool from_every_rank = false;   // once per rank (%r), or once
  std::string err;                // a part of zul's standard error ("" for none)
};

const MpiCase kCases[] = {
    // Not singletons: every rank sees the job's size, and the collectives cross both nodes.
    {"hello", {"hello"}, 0, "hello from %r of %n", true, ""},
    {"ring", {"ring"}, 0, "ring total %t ok", false, ""},
    {"allreduce", {"allreduce"}, 0, "allreduce %r ok", true, ""},
    // The aborting task's last line comes out before the job ends with its code.
    {"abort", {"fail", "abort"}, 7, "rank %l calls MPI_Abort", false, " aborted the job with exit code 7"},
    {"crash", {"fail", "crash"}, 128 + 11, "", false, " ended by signal 11 (Segmentation fault)"},
    {"no_finalize", {"no_finalize"}, 1, "rank %l leaves without MPI_Finalize", false,
     "zul: task(s) %l ended without finalizing MPI; ending the job"},
    // A failure after MPI has finalized is the task's own, as any other.
    {"late_failure", {"late_exit"}, 3, "rank %l fails after MPI_Finalize", false, " exited with status 3"},
    // MPI's name publishing served from the job's name store: Open MPI 4.1 started by a PMIx
    // server that serves publish calls PMIx_Publish and its kin itself (no ompi-server, no MCA
    // variable); the program checks each refusal's error class.
    {"names", {"names"}, 0, "names ok", false, ""},
    // Linked with libzul.so as well: the library's start-up and MPI's in one task.
    {"hello_with_libzul", {"hello_zul"}, 0, "hello from %r of %n", true, ""},
};

struct Size {
  int tasks, nodes;
};
constexpr Size kSizes[] = {{1, 1}, {4, 1}, {16, 1}, {4, 2}, {16, 2}};

std::string expand(std::string pattern, int rank, int n) {
  const std::pair<const char*, int> fields[] = {{"%r", rank}, {"%n", n}, {"%l", n - 1}, {"%t", n * (n - 1) / 2}};
  for (const auto& [field, value] : fields)
    for (size_t at; (at = pattern.find(field)) != std::string::npos;) pattern.replace(at, 2, std::to_string(value));
  return pattern;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : split_lines(text))
    if (l == line) return true;
  return false;
}

// Two nodes through the stand-in remote shell, the host file in a scratch directory.
void over_two_nodes(ZulOptions& o) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/host.list") << "alpha\nbeta\n";
  o.args.insert(o.args.end(), {"-hostfile", dir + "/host.list"});
  o.env.push_back({"ZUL_RSH", FAKE_RSH});
  o.cwd = dir;
  // Both stand-in nodes are this machine under one host name, and Open MPI names its
  // shared-memory segments after the host and a node's local rank: the two nodes' ranks would
  // map each other's. Between nodes the ranks speak TCP, as on real ones.
  o.env.push_back({"OMPI_MCA_btl", "self,tcp"});
}

// The sanitized libzul.so brings the leak checker into an Open MPI program, which then counts
// what Open MPI never frees at its exit; those leaks are not this system's.
void without_leak_checks([[maybe_unused]] ZulOptions& o) {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = getenv("ASAN_OPTIONS");
  o.env.push_back({"ASAN_OPTIONS", std::string(given ? given : "") + ":detect_leaks=0"});
#endif
}

// A temporary directory of the job's own, which shows what its servers leave behind.
std::string private_tmp(ZulOptions& o) {
  const std::string tmp = scratch_dir();
  o.env.push_back({"TMPDIR", tmp});
  return tmp;
}

// What the tasks' PMIx servers leave in the temporary directory: nothing once the job is over.
std::vector<std::string> server_dirs(const std::string& tmp) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("zulpmix.")) found.push_back(e.path());
  return found;
}

class OpenMpiUnderZul : public ::testing::TestWithParam<std::tuple<MpiCase, Size>> {
 protected:
  void SetUp() override {
    if (std::string(OPENMPI_DIR).empty()) GTEST_SKIP() << OPENMPI_MISSING;
  }
};

TEST_P(OpenMpiUnderZul, RunsAsUnderMpirun) {
  const auto& [c, size] = GetParam();
  const int n = size.tasks;
  ZulOptions o;
  o.args = {"-procs", std::to_string(n)};
  if (size.nodes > 1) over_two_nodes(o);
  const std::string tmp = private_tmp(o);
  o.args.push_back(std::string(OPENMPI_DIR) + "/" + c.argv[0]);
  o.args.insert(o.args.end(), c.argv.begin() + 1, c.argv.end());
  if (c.argv[0].ends_with("_zul")) without_leak_checks(o);
  const std::string mark = job_mark();
  mark_job(o, mark);
  o.timeout = Millis(60000);
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, c.status) << r.err;
  for (int rank = 0; !c.out.empty() && rank < (c.from_every_rank ? n : 1); ++rank)
    EXPECT_TRUE(has_line(r.out, expand(c.out, rank, n))) << expand(c.out, rank, n) << "\n" << r.out;
  if (!c.err.empty()) {
    EXPECT_NE(r.err.find(expand(c.err, 0, n)), std::string::npos) << r.err;
  }
  // A failing task is named once; a job that succeeds hears nothing from zul.
  if (c.status > 1) {
    EXPECT_EQ(count_of(r.err, "zul: task " + std::to_string(n - 1) + " (pid "), 1) << r.err;
  }
  if (c.status == 0) {
    EXPECT_EQ(r.err.find("zul:"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(nothing_left(mark));
  EXPECT_TRUE(server_dirs(tmp).empty()) << server_dirs(tmp)[0];
}

using JobParam = ::testing::TestParamInfo<std::tuple<MpiCase, Size>>;
std::string job_name(const JobParam& p) {
  const MpiCase& c = std::get<0>(p.param);
  const Size& size = std::get<1>(p.param);
  return c.name + "_" + std::to_string(size.tasks) + "_tasks_on_" + std::to_string(size.nodes) + "_nodes";
}

INSTANTIATE_TEST_SUITE_P(Jobs, OpenMpiUnderZul, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kSizes)),
                         job_name);

class PmixUnderZul : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(OPENMPI_DIR).empty()) GTEST_SKIP() << OPENMPI_MISSING;
  }
};

TEST_F(PmixUnderZul, ATaskGetsBothPmiAndPmixAndPlainJobsGetNoPmix) {
  // Asked for, PMIx comes beside PMI-1's socket; without it (a program that does not need Open
  // MPI) no server is started. Either way an outer launcher's PMIx variables never reach a task.
  const std::string show = "echo \"$PMI_FD $PMI_RANK ${PMIX_RANK:-none} ${PMIX_NAMESPACE:+named} $PMIX_MCA_x\"";
  for (const bool asked : {true, false}) {
    ZulOptions o;
    o.args = {"-procs", "3"};
    if (asked) o.args.insert(o.args.begin(), {"--mpi", "pmix"});
    o.args.insert(o.args.end(), {"-labelio", "yes", "/bin/sh", "-c", show});
    o.env = {{"PMIX_RANK", "99"}, {"PMIX_NAMESPACE", "outer"}, {"PMIX_MCA_x", "kept"}};
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 0) << r.err;
    for (int t = 0; t < 3; ++t) {
      const std::string n = std::to_string(t);
      const std::string want = asked ? n + ": 10 " + n + " " + n + " named kept" : n + ": 10 " + n + " none  kept";
      EXPECT_TRUE(has_line(r.out, want)) << want << "\n" << r.out;
    }
  }
}

TEST_F(PmixUnderZul, TheServerReadsTheTopologyExportedForTheTasks) {
  // The node's PMIx server reads the topology in its start-up to share it with the tasks: an
  // export made for the job is what it reads (its own discovery would cost the job as much
  // again); without one it discovers the node itself. Each task finds the server by the pid in
  // its address and reads the server's environment.
  const std::string show =
      "pid=${PMIX_SERVER_URI4#pmix-server.}; pid=${pid%%;*}; "
      "echo \"task ${HWLOC_XMLFILE:-none} server $(tr '\\0' '\\n' </proc/$pid/environ | sed -n 's/^HWLOC_XMLFILE=//p')\"";
  for (const char* topology : {"on", "off"}) {
    ZulOptions o;
    o.args = {"--mpi", "pmix", "-procs", "2", "/bin/sh", "-c", show};
    o.env.push_back({"ZUL_TOPOLOGY", topology});
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string& line : lines) {
      if (std::string(topology) == "off") {
        EXPECT_EQ(line, "task none server ") << topology;
        continue;
      }
      const std::string file = line.substr(5, line.find(' ', 5) - 5);
      EXPECT_TRUE(file.ends_with("/topology.xml")) << line;
      EXPECT_EQ(line, "task " + file + " server " + file) << topology;
    }
  }
}

TEST_F(PmixUnderZul, LabelsAndOrderedOutputAsWithAnyJob) {
  ZulOptions o;
  o.args = {"-procs", "4", "-labelio", "yes", "-stdoutmode", "ordered"};
  over_two_nodes(o);
  o.args.push_back(std::string(OPENMPI_DIR) + "/hello");
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0: hello from 0 of 4\n1: hello from 1 of 4\n2: hello from 2 of 4\n3: hello from 3 of 4\n");
}

TEST_F(PmixUnderZul, InsideASlurmAllocationTheRanksAreStillOneJob) {
  // zul inside salloc or sbatch: the tasks see the allocation in their environment, and Open
  // MPI's Slurm component, finding no srun step, made each rank a singleton of it. (The node
  // list zul reads, SLURM_JOB_NODELIST, is left out: with it zul would start its daemons through
  // srun; the bed's tests do that.)
  ZulOptions o;
  o.args = {"-procs", "2", "-labelio", "yes", "-stdoutmode", "ordered", std::string(OPENMPI_DIR) + "/hello"};
  o.env = {{"SLURM_JOBID", "42"}, {"SLURM_JOB_ID", "42"}, {"SLURM_NODELIST", "node1"}, {"SLURM_NNODES", "1"}};
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0: hello from 0 of 2\n1: hello from 1 of 2\n");
}

TEST_F(PmixUnderZul, WhatNoFenceBroughtIsFetchedFromItsNode) {
  // Told to exchange nothing at its start-up fence, Open MPI asks for each peer's data when it
  // first speaks to it: the request goes to the peer's node and the answer comes back. One task
  // a node: a request for a peer on the same node is the PMIx library's own business, and it
  // answers one whose peer has not yet put its data as not found (it does not wait for it).
  for (const char* program : {"ring", "allreduce"}) {
    ZulOptions o;
    o.args = {"-procs", "2"};
    over_two_nodes(o);
    o.args.push_back(std::string(OPENMPI_DIR) + "/" + program);
    o.env.push_back({"OMPI_MCA_pmix_base_async_modex", "1"});
    o.env.push_back({"OMPI_MCA_pmix_base_collect_data", "0"});
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, std::string(program) == "ring" ? "ring total 1 ok" : "allreduce 1 ok")) << r.out;
  }
}

TEST_F(PmixUnderZul, NamesRefusedOrPartlyFoundThroughPmixItself) {
  // A PMIx client's own calls: a value that is not a string, a publish of several names with
  // one taken, a lookup that finds some of its names or asks to wait for one never published.
  for (const Size size : {Size{1, 1}, Size{2, 1}, Size{2, 2}}) {
    ZulOptions o;
    o.args = {"--mpi", "pmix", "-procs", std::to_string(size.tasks)};
    if (size.nodes > 1) over_two_nodes(o);
    o.args.push_back(std::string(OPENMPI_DIR) + "/names_client");
    o.timeout = Millis(30000);
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(has_line(r.out, "client names ok")) << r.out;
  }
}

TEST_F(PmixUnderZul, StandardInputReachesTheTaskItIsFor) {
  std::string input;
  for (int k = 0; k < 5000; ++k) input += "line " + std::to_string(k) + "\n";
  ZulOptions o;
  o.args = {"-procs", "4", "-stdinmode", "0"};
  over_two_nodes(o);
  o.args.push_back(std::string(OPENMPI_DIR) + "/read_input");
  o.input = input;
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rank 0 read " + std::to_string(input.size()) + " bytes in 5000 lines\n");
}

TEST_F(PmixUnderZul, AJobWhosePmixServerDiesEnds) {
  // The server gone, a fence can never complete: the node's tasks are ended and zul says why,
  // instead of the job waiting for ever.
  ZulOptions o;
  o.args = {"-procs", "2"};
  o.args.push_back(std::string(OPENMPI_DIR) + "/late_init");
  o.env.push_back({"ZUL_TEST_SIZE", "2"});
  private_tmp(o);  // a killed server leaves its directory, in the test's own
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob job(o);
  ASSERT_TRUE(job.start());
  pid_t server = -1;
  for (int tries = 0; tries < 200 && server < 0; ++tries) {
    for (pid_t pid : marked_processes(mark)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "zulpmix") server = pid;
    }
    if (server < 0) usleep(50 * 1000);
  }
  ASSERT_GT(server, 0);
  // Rank 0 is in its start-up fence by now, or soon; the server's death ends it either way.
  usleep(500 * 1000);
  kill(server, SIGKILL);
  ZulResult r;
  ASSERT_TRUE(job.finish(r));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("its PMIx server ended while tasks were running; they are ended"), std::string::npos) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

TEST_F(PmixUnderZul, TheStuckJobTableShowsWhomAFenceWaitsFor) {
  // Task 1 sleeps before MPI's start-up; task 0, on the other node, waits for it in a fence.
  ZulOptions o;
  o.args = {"--timeout", "4", "-procs", "2"};
  over_two_nodes(o);
  o.args.push_back(std::string(OPENMPI_DIR) + "/late_init");
  o.env.push_back({"ZUL_TEST_SIZE", "2"});
  const std::string tmp = private_tmp(o);
  const std::string mark = job_mark();
  mark_job(o, mark);
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 124) << r.err;
  // Ended by the time limit, the servers still finish and take their directories with them.
  EXPECT_TRUE(server_dirs(tmp).empty()) << server_dirs(tmp)[0];
  bool found = false;
  for (const std::string& line : split_lines(r.err))
    found = found || (line.starts_with("  0 ") && line.find("waiting in a PMIx fence since ") != std::string::npos &&
                      line.ends_with(" ago, for tasks 1"));
  EXPECT_TRUE(found) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

TEST(PmixMissing, ZulSaysPlainlyThatPmixIsNotAvailable) {
  // zul and zuld without the PMIx server beside them, as in a build without the library: a
  // job that asks for PMIx starts no task and says why.
  const std::string dir = scratch_dir();
  for (const char* from : {ZUL_BIN, ZULD_BIN}) {
    const std::string to = dir + "/" + std::filesystem::path(from).filename().string();
    std::filesystem::copy_file(from, to);
  }
  ZulOptions o;
  o.program = dir + "/zul";
  o.args = {"--mpi", "pmix", "-procs", "2", "/bin/echo", "ran"};
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("PMIx is not available on node "), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "the node's tasks are not started"), 1) << r.err;
}

TEST(PmixOption, BadValuesAreRefused) {
  ZulOptions o;
  o.args = {"--mpi", "pmi2", "/bin/true"};
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("zul: --mpi takes pmix, pmi1 or auto, not 'pmi2'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zul::test
