// Binding and the exported topology in whole jobs: the real zul, zuld and zultopo, and tasks
// (topology_probe) that read their CPUs from the kernel and their topology through hwloc.
// Jobs run inside a confinement of four CPUs (taskset, or a cgroup where one can be made),
// so that what each task gets does not depend on the machine's size.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

// Ascending order comes from the scan over CPU numbers, and list_of relies on it. If the kernel
// call fails the result is empty, which Confined treats as too few CPUs and skips.
std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Writes runs of neighbouring CPUs as ranges: {0,1,2,5} gives "0-2,5" and {4,5} gives "4-5". The
// input must be ascending without duplicates. The tests compare this text directly with what tasks
// and zul print, so its form matters as much as the CPUs it names.
std::string list_of(const std::vector<int>& cpus) {
  std::string s;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    s += (s.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
    // Continue from the end of the run; the loop's own increment then steps to the first CPU after
    // it.
    i = j;
  }
  return s;
}

// The inverse of list_of: "0-2,5" gives {0,1,2,5}, and an empty text gives an empty set. An item
// that does not start with a number makes std::stoi throw, which fails the test.
std::set<int> cpus_of(const std::string& list) {
  std::set<int> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t dash = item.find('-');
    const int a = std::stoi(item.substr(0, dash));
    const int b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1));
    for (int c = a; c <= b; ++c) out.insert(c);
  }
  return out;
}

// The four CPUs the jobs are confined to: the first of the test's own.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int> all = own_cpus();
    // The skip returns from SetUp with cpus_ and confinement_ still empty, so a derived fixture
    // must check IsSkipped() before it uses them.
    if (all.size() < 4) GTEST_SKIP() << "this test needs 4 CPUs, it may use " << all.size();
    cpus_.assign(all.begin(), all.begin() + 4);
    confinement_ = list_of(cpus_);
  }
  ZulOptions job(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    ZulOptions o;
    o.front = {"/usr/bin/taskset", "-c", confinement_};
    o.args = std::move(args);
    o.env = std::move(env);
    return o;
  }
  std::vector<int> cpus_;
  std::string confinement_;
};

// "T: <what the probe printed after its word>" for each task, from a labelled job's output.
std::map<int, std::string> per_task(const std::string& out, const std::string& word) {
  std::map<int, std::string> got;
  // The whole line must match, so other output is passed over. A second line from the same task
  // replaces its first, which means the size of the map counts tasks and not lines.
  const std::regex line("^([0-9]+): " + word + " (.*)$");
  for (const std::string& l : split_lines(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got[std::stoi(m[1])] = m[2];
  }
  return got;
}

// --report-bindings' lines: the CPUs each task was said to get, "" for not bound.
std::map<int, std::string> reported(const std::string& err) {
  std::map<int, std::string> got;
  const std::regex line("^zul: task ([0-9]+) on node [^ ]+: (bound to CPUs ([0-9,-]+)|not bound)$");
  for (const std::string& l : split_lines(err)) {
    std::smatch m;
    // For "not bound" the third group takes no part in the match and converts to an empty string.
    // The task still gets an entry, so "reported as unbound" stays distinct from "not reported".
    if (std::regex_match(l, m, line)) got[std::stoi(m[1])] = m[3];
  }
  return got;
}

struct BindCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int tasks;
  // OneCoreEach: task t runs on exactly the t-th confined CPU. AllUnbound: every task is reported
  // as not bound. WithinEach: each task is bound to something inside the job's CPUs, whatever the
  // machine's sockets and NUMA nodes make of that. FirstBoundSecondNot: for two tasks, task 0 is
  // bound and task 1 is not.
  enum { OneCoreEach, AllUnbound, WithinEach, FirstBoundSecondNot } expect;
  const char* note;  // the one line zuld says, "" for none
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages; without it the parameter would be shown as raw bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

// Task counts are chosen against the four confined CPUs: up to four tasks can have a core each,
// five cannot. Where an option and MP_TASK_AFFINITY are both given, the expectation differs from
// what the variable alone would lead to, so the case shows which one wins. Names become test names
// and must be unique, made of letters, digits and underscores.
const BindCase kBindCases[] = {
    {"core_one_cpu_each", {"--bind-to", "core"}, {}, 4, BindCase::OneCoreEach, ""},
    {"hydra_spelling", {"-bind-to", "core"}, {}, 2, BindCase::OneCoreEach, ""},
    {"environment_switch", {}, {{"ZUL_BIND_TO", "core"}}, 3, BindCase::OneCoreEach, ""},
    {"option_wins_over_affinity", {"--bind-to", "core"}, {{"MP_TASK_AFFINITY", "MCM"}}, 2,
     BindCase::OneCoreEach, ""},
    {"more_tasks_than_cores", {"--bind-to", "core"}, {}, 5, BindCase::AllUnbound,
     "5 tasks and 4 cores in the CPUs the job may use"},
    {"nothing_by_default", {}, {}, 3, BindCase::AllUnbound, ""},
    {"none", {"--bind-to", "none"}, {{"MP_TASK_AFFINITY", "MCM"}}, 2, BindCase::AllUnbound, ""},
    {"socket", {"--bind-to", "socket"}, {}, 4, BindCase::WithinEach, ""},
    {"numa", {"--bind-to", "numa"}, {}, 4, BindCase::WithinEach, ""},
    {"affinity_mcm", {}, {{"MP_TASK_AFFINITY", "MCM"}}, 3, BindCase::WithinEach, ""},
    {"affinity_list_minus_one_unbinds", {"-task_affinity", "0,-1"}, {}, 2,
     BindCase::FirstBoundSecondNot, ""},
    {"affinity_domain_outside_the_job", {}, {{"MP_TASK_AFFINITY", "4095"}}, 2, BindCase::AllUnbound,
     "NUMA domain 4095 of MP_TASK_AFFINITY=4095 holds none of the CPUs the job may use"},
    {"affinity_list_shorter_than_the_tasks", {}, {{"MP_TASK_AFFINITY", "0,0"}}, 3,
     BindCase::AllUnbound, "3 tasks and 2 entries in MP_TASK_AFFINITY=0,0: no task is bound"},
};

class Binding : public Confined, public ::testing::WithParamInterface<BindCase> {};

// What each task runs on is what the report says, and what the policy asks within the job's
// CPUs; a binding that cannot be made leaves every task unbound, with one line, and the job
// succeeds.
TEST_P(Binding, EachTaskRunsWhereTheReportSays) {
  const BindCase& c = GetParam();
  // The case's flags first: a -task_affinity list takes the arguments after it up to a flag.
  std::vector<std::string> args = c.args;
  // The "T: " label in front of each output line is what per_task reads the task number from, and
  // --report-bindings produces the lines that reported() reads.
  args.insert(args.end(), {"-procs", std::to_string(c.tasks), "-labelio", "yes", "--report-bindings",
                           TOPOLOGY_PROBE, "cpus"});
  const ZulResult r = run_zul(job(args, c.env));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::map<int, std::string> cpus = per_task(r.out, "cpus");
  const std::map<int, std::string> said = reported(r.err);
  // Both sizes are checked before the loop because said.at(t) throws for a task that has no
  // report.
  ASSERT_EQ(cpus.size(), static_cast<size_t>(c.tasks)) << r.out;
  ASSERT_EQ(said.size(), static_cast<size_t>(c.tasks)) << r.err;
  const std::set<int> job_cpus(cpus_.begin(), cpus_.end());
  std::set<std::string> distinct;
  for (const auto& [t, list] : cpus) {
    SCOPED_TRACE("task " + std::to_string(t) + " on CPUs " + list);
    const std::set<int> mine = cpus_of(list);
    // An unbound task is expected to run on the whole confinement. With CPUs 0-3, a report of ""
    // must go with "0-3" from the kernel, and a report of "2" with "2".
    EXPECT_EQ(said.at(t).empty() ? confinement_ : said.at(t), list);
    // std::includes needs sorted ranges, which the two sets provide.
    EXPECT_TRUE(std::includes(job_cpus.begin(), job_cpus.end(), mine.begin(), mine.end()));
    distinct.insert(list);
    switch (c.expect) {
      case BindCase::OneCoreEach:
        // With confined CPUs 2-5, task 1 must see exactly "3": tasks take the CPUs in ascending
        // order, one each.
        EXPECT_EQ(list, std::to_string(cpus_[static_cast<size_t>(t)]));
        break;
      case BindCase::AllUnbound:
        EXPECT_EQ(said.at(t), "");
        break;
      case BindCase::WithinEach:
        EXPECT_NE(said.at(t), "");
        break;
      case BindCase::FirstBoundSecondNot:
        // The two sides agree only if task 1 is the unbound one: entry 0 of "0,-1" binds task 0,
        // and -1 leaves task 1 free.
        EXPECT_EQ(said.at(t).empty(), t == 1);
        break;
    }
  }
  if (c.expect == BindCase::OneCoreEach) {
    EXPECT_EQ(distinct.size(), cpus.size());
  }
  // Counts the daemon's notes by their common prefix, so an unexpected second note fails the case
  // even when the expected text is present.
  const int notes = count_of(r.err, "zul: zuld on node ");
  if (*c.note == '\0') {
    EXPECT_EQ(notes, 0) << r.err;
  } else {
    EXPECT_EQ(notes, 1) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Binding, ::testing::ValuesIn(kBindCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Runs without the Confined fixture, since a refused setting never gets as far as placing tasks
// and the number of CPUs does not matter.
TEST(BindingSettings, BadValuesAreRefusedBeforeAnyTaskStarts) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* said;
  } cases[] = {
      {{"--bind-to", "cores"}, {}, "zul: --bind-to is core, socket, numa or none, not 'cores'"},
      {{"-bind-to=hwthread"}, {}, "zul: --bind-to is core, socket, numa or none, not 'hwthread'"},
      {{"--bind-to"}, {}, "zul: --bind-to needs a value"},
      {{}, {{"ZUL_BIND_TO", "sockets"}}, "zul: ZUL_BIND_TO is core, socket, numa or none, not 'sockets'"},
      {{"--topology", "yes"}, {}, "zul: --topology is on, off or auto, not 'yes'"},
      {{}, {{"ZUL_TOPOLOGY", "0"}}, "zul: ZUL_TOPOLOGY is on, off or auto, not '0'"},
  };
  for (const auto& c : cases) {
    ZulOptions o;
    o.args = c.args;
    // A bare "--bind-to" has to stay the last argument; with the probe appended, the probe's path
    // would be taken as its value and a different message would come out.
    if (c.args != std::vector<std::string>{"--bind-to"}) o.args.insert(o.args.end(), {TOPOLOGY_PROBE, "cpus"});
    o.env = c.env;
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 1) << c.said;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// "given ..." and "live ..." of each task: the topology from the exported file must read as
// live discovery does, except for the process that discovered it.
void expect_views_agree(const ZulResult& r, int tasks, bool exported) {
  // A failed ASSERT here returns from this helper only, and the calling test goes on. The size
  // checks come first because live.at(t) below throws for a missing task.
  const std::map<int, std::string> given = per_task(r.out, "given");
  const std::map<int, std::string> live = per_task(r.out, "live");
  ASSERT_EQ(given.size(), static_cast<size_t>(tasks)) << r.out << r.err;
  ASSERT_EQ(live.size(), static_cast<size_t>(tasks)) << r.out;
  const std::regex by(" by=(.*)$");
  for (const auto& [t, g] : given) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g, m, by)) << g;
    EXPECT_EQ(m[1], exported ? "zultopo" : "topology_probe") << "task " << t;
    // The " by=" field stands last on the line, so cutting from it to the end removes just the
    // discoverer's name. All that is left must be equal as text.
    EXPECT_EQ(std::regex_replace(g, by, ""), std::regex_replace(live.at(t), by, "")) << "task " << t;
    EXPECT_NE(g.find(" set=0 "), std::string::npos) << g;
  }
}

TEST(Topology, TheExportReadsAsLiveDiscoveryOnTheWholeMachine) {
  ZulOptions o;
  o.args = {"-procs", "2", "-labelio", "yes", TOPOLOGY_PROBE, "views"};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_views_agree(r, 2, true);
}

TEST_F(Confined, TheExportReadsAsLiveDiscoveryInATasksetAndBound) {
  for (const char* bind : {"none", "core", "numa"}) {
    SCOPED_TRACE(bind);
    const ZulResult r = run_zul(job({"-procs", "3", "-labelio", "yes", "--bind-to", bind, TOPOLOGY_PROBE, "views"}));
    ASSERT_EQ(r.code, 0) << r.err;
    expect_views_agree(r, 3, true);
    // Only binding to cores gives a CPU that can be predicted here; what "numa" yields depends on
    // the machine, so that round stops at the comparison of the two views.
    if (std::string(bind) != "core") continue;
    for (int t = 0; t < 3; ++t) {
      // The spaces on both sides keep CPU 1 from matching "bound=12".
      const std::string bound = " bound=" + std::to_string(cpus_[static_cast<size_t>(t)]) + " ";
      EXPECT_NE(per_task(r.out, "given")[t].find(bound), std::string::npos) << bound;
    }
  }
}

// A cpuset cgroup of four CPUs (version 1's cpuset hierarchy, or version 2 with the cpuset
// controller), the job run inside it; removed at the end.
class CgroupOfFour : public Confined {
 protected:
  void SetUp() override {
    Confined::SetUp();
    // A skip in the base SetUp ends only that function. Without this check the code would go on to
    // make a cgroup with an empty CPU list.
    if (IsSkipped()) return;
    for (const char* root : {"/sys/fs/cgroup/cpuset", "/sys/fs/cgroup"}) {
      // The process number keeps test programs running at the same time from sharing a cgroup.
      const std::string dir = std::string(root) + "/zul_topology_test_" + std::to_string(getpid());
      if (mkdir(dir.c_str(), 0755) != 0) continue;
      // A version 1 cpuset takes no process until both its CPUs and its memory nodes are set, so
      // the nodes are copied from the parent. The effective list is tried first, then the plain
      // one, and "0" stands in if neither can be read or both are empty.
      const std::string mems = read_line(std::string(root) + "/cpuset.mems.effective", read_line(std::string(root) + "/cpuset.mems", "0"));
      if (write_file(dir + "/cpuset.cpus", confinement_) && write_file(dir + "/cpuset.mems", mems)) {
        dir_ = dir;
        return;
      }
      // A directory whose settings were refused is removed before the next root is tried. The
      // kernel's control files inside it do not stop rmdir.
      rmdir(dir.c_str());
    }
    GTEST_SKIP() << "no cpuset cgroup can be made here (needs root and a cpuset controller "
                    "mounted at /sys/fs/cgroup/cpuset or enabled in /sys/fs/cgroup)";
  }
  void TearDown() override {
    // TearDown runs after a skip too, when dir_ is empty. The kernel removes a cgroup only once no
    // process is left in it, so jobs must have ended by now.
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  static std::string read_line(const std::string& path, const std::string& otherwise) {
    std::ifstream in(path);
    std::string s;
    return std::getline(in, s) && !s.empty() ? s : otherwise;
  }
  static bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The text may sit in the stream's buffer until close, so a value the kernel rejects shows up
    // as a failure only afterwards. A file that could not be opened also gives false.
    out.close();
    return !out.fail();
  }
  ZulOptions in_cgroup(std::vector<std::string> args) {
    ZulOptions o;
    // The shell moves itself into the cgroup and then becomes the real program by exec, so the
    // job's processes inherit the membership. The final "sh" fills $0, leaving "$@" to hold the
    // program and its arguments. If joining fails, && keeps the job from running outside the
    // cgroup.
    o.front = {"/bin/sh", "-c", "echo $$ > " + dir_ + "/cgroup.procs && exec \"$@\"", "sh"};
    o.args = std::move(args);
    return o;
  }
  std::string dir_;
};

TEST_F(CgroupOfFour, TheExportHoldsTheCgroupsCpusAndBindingStaysInIt) {
  for (const char* bind : {"none", "core"}) {
    SCOPED_TRACE(bind);
    // No taskset is used here, so the four CPUs can come only from the cgroup.
    const ZulResult r = run_zul(in_cgroup({"-procs", "4", "-labelio", "yes", "--bind-to", bind, TOPOLOGY_PROBE, "views"}));
    ASSERT_EQ(r.code, 0) << r.err;
    expect_views_agree(r, 4, true);
    for (const auto& [t, g] : per_task(r.out, "given")) {
      EXPECT_NE(g.find("pus=4 "), std::string::npos) << g;
      EXPECT_NE(g.find(" allowed=" + confinement_ + " "), std::string::npos) << g;
    }
  }
  // Five tasks cannot have a core each out of four, so all of them run on the full confinement.
  // Without -labelio the probe's lines carry no task number and can be counted as plain text.
  const ZulResult r = run_zul(in_cgroup({"-procs", "5", "--bind-to", "core", TOPOLOGY_PROBE, "cpus"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, "cpus " + confinement_ + "\n"), 5) << r.out;
  EXPECT_EQ(count_of(r.err, "5 tasks and 4 cores"), 1) << r.err;
}

// The file each task is given, or not: on, off, auto, the user's own, and an export that fails.
TEST(Topology, TheFileIsPrivateGoneAfterTheJobAndOnlyWhereItIsWanted) {
  // The variable is expanded by the task's own shell, so the output shows what the task was given
  // and not what this test has in its environment.
  const std::string plain = "echo file ${HWLOC_XMLFILE:-none}";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* file;  // what the task says: "exported", or its exact line
    const char* note;
    // Cases that leave this out run two tasks; the single-task ones set 1, because "auto" treats a
    // lone unbound task differently.
    int tasks = 2;
  } cases[] = {
      {"auto_for_an_hwloc_program", {TOPOLOGY_PROBE, "file"}, {}, "exported", ""},
      {"auto_not_for_a_single_task", {TOPOLOGY_PROBE, "file"}, {}, "file none", "", 1},
      {"auto_for_a_single_bound_task", {"--bind-to", "core", TOPOLOGY_PROBE, "file"}, {}, "exported", "", 1},
      {"auto_not_for_a_plain_program", {"/bin/sh", "-c", plain.c_str()}, {}, "file none", ""},
      {"auto_for_a_bound_plain_program", {"--bind-to", "core", "/bin/sh", "-c", plain.c_str()}, {}, "exported", ""},
      {"on_for_a_plain_program", {"--topology", "on", "/bin/sh", "-c", plain.c_str()}, {}, "exported", ""},
      {"off", {"--topology", "off", TOPOLOGY_PROBE, "file"}, {}, "file none", ""},
      {"off_by_environment", {TOPOLOGY_PROBE, "file"}, {{"ZUL_TOPOLOGY", "off"}}, "file none", ""},
      {"the_users_own_file_stays", {TOPOLOGY_PROBE, "file"}, {{"HWLOC_XMLFILE", "/nonexistent/mine.xml"}},
       "file /nonexistent/mine.xml missing", ""},
      {"no_directory_for_it", {TOPOLOGY_PROBE, "file"}, {{"TMPDIR", "/nonexistent"}}, "file none",
       "the tasks discover the topology themselves: cannot make a directory for it in /nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZulOptions o;
    o.args = {"-procs", std::to_string(c.tasks)};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.env = c.env;
    const ZulResult r = run_zul(o);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.tasks)) << r.out;
    // The tasks of a job must name the same file, which lets the checks below look at the first
    // line alone.
    EXPECT_EQ(lines.front(), lines.back());
    if (std::string(c.file) == "exported") {
      std::smatch m;
      // The tail after the path is printed by the probe but not by the plain shell command, so the
      // pattern makes it optional; the check that follows demands it where the probe ran.
      ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("file (/.*/zuld\\.[^/]+/topology\\.xml)( 600 thissystem=1 allowed=1)?")))
          << lines[0];
      if (c.args.back() == std::string("file")) {
        EXPECT_TRUE(m[2].matched) << lines[0];
      }
      const std::string path = m[1];
      struct stat st;
      // run_zul has returned, so the job is over. Both the file and the directory holding it must
      // be gone: for "/tmp/zuld.x/topology.xml" the second check looks at "/tmp/zuld.x".
      EXPECT_NE(stat(path.c_str(), &st), 0) << path << " outlived its job";
      EXPECT_NE(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0) << "its directory outlived the job";
    } else {
      EXPECT_EQ(lines[0], c.file);
    }
    if (*c.note == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
  }
}

// zul killed while its tasks run: its daemon, left without a link, ends them and takes the
// job's topology file and its directory with it.
TEST(Topology, TheFileGoesWithTheJobWhenZulIsKilled) {
  ZulOptions o;
  // The sleep far outlasts the five seconds allowed for the clean-up below, so the directory
  // cannot vanish merely because the tasks finished by themselves.
  o.args = {"--topology", "on", "-procs", "2", "/bin/sh", "-c", "echo \"file $HWLOC_XMLFILE\"; exec sleep 60"};
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("file ", 2));
  const std::string first = split_lines(j.out()).front();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex("file (/.*/zuld\\.[^/]+)/topology\\.xml"))) << first;
  const std::string dir = m[1];
  struct stat st;
  // Proves the directory existed before the kill; otherwise its absence afterwards would show
  // nothing.
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
  // SIGKILL cannot be caught, so zul gets no chance to clean up and the work falls to the daemon.
  j.signal(SIGKILL);
  ZulResult r;
  EXPECT_TRUE(j.finish(r));
  // Polled, because the daemon notices the loss and cleans up in its own time after zul has gone.
  EXPECT_TRUE(wait_until([&] { return stat(dir.c_str(), &st) != 0; }, Millis(5000))) << dir << " outlived its job";
}

// zul and zuld installed without zultopo: the job runs, unbound and without a file, and the
// user hears why once.
TEST(Topology, WithoutZultopoTheJobRunsAndSaysSoOnce) {
  const std::string bin = scratch_dir() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  for (const std::string name : {"zul", "zuld"})
    std::filesystem::copy_file(std::string(ZUL_BIN_DIR) + "/" + name, bin + "/" + name);
  // copy_file keeps the permission bits, so the copies can be executed. The message expected below
  // names zultopo in this same directory, where it was deliberately not copied.
  ZulOptions o;
  o.program = bin + "/zul";
  o.args = {"-procs", "2", "--bind-to", "core", "--report-bindings", TOPOLOGY_PROBE, "file"};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "file none\nfile none\n");
  EXPECT_EQ(count_of(r.err, "zul: zuld on node "), 1) << r.err;
  // One line has to carry both consequences, the lost binding and the lost file, which is why the
  // count above is 1 although two features are affected.
  EXPECT_NE(r.err.find("cannot run " + bin + "/zultopo: No such file or directory: no task is "
                       "bound; the tasks discover the topology themselves"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, ": not bound\n"), 2) << r.err;
}

}  // namespace
}  // namespace zul::test
