// Hostile tasks under the real zul and zuld: one task of four floods one kind of request as
// fast as it can and never reads what comes back (or never reads its input), while zul's
// standard error goes unread. For each kind: zul's and zuld's peak memory stays bounded, the
// hostile task is named, the other tasks' output is complete and the job ends well.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

constexpr int kTasks = 4;
constexpr int kLines = 400;            // per well-behaved task
constexpr const char kSeconds[] = "2.5";  // the hostile task's life
constexpr long kInputBytes = 100000000;

// Under ASan, freed blocks wait in a quarantine of 256 MiB before they are reused: a flood
// that allocates and frees fast fills it, whatever is kept. A small one shows what is kept.
void small_quarantine(ZulOptions& o) {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = getenv("ASAN_OPTIONS");
  o.env.push_back({"ASAN_OPTIONS", std::string(given != nullptr ? given : "") + ":quarantine_size_mb=8"});
#else
  (void)o;
#endif
}

std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string comm_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// The first process named `name` at or below root.
pid_t find_process(pid_t root, const std::string& name) {
  if (comm_of(root) == name) return root;
  for (pid_t child : children_of(root))
    if (const pid_t found = find_process(child, name); found > 0) return found;
  return -1;
}

long peak_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

struct Hostile {
  const char* action;
  // Lines on zul's standard error that name the hostile task, each with how often it must
  // appear ("<host>" stands for the node's name, "<pid>" for the hostile task's process id).
  std::vector<std::pair<std::string, int>> named;
  int code = 0;  // zul's status
  bool remote = false;  // the job runs on a node of its own, through the stand-in remote shell
};

std::ostream& operator<<(std::ostream& os, const Hostile& h) { return os << h.action; }

const std::string kNotReading =
    "zul: task 3 on node <host> does not read the answers to its requests; zuld reads no more of "
    "them until it does\n";
const std::string kNotReadingPmi =
    "zul: task 3 on node <host> does not read the replies on its PMI socket; zuld reads no more of "
    "its requests until it does\n";

const Hostile kHostile[] = {
    {"adapter", {{kNotReading, 1}}},
    {"query", {{kNotReading, 1}}},
    {"exit", {{kNotReading, 1}}},
    {"badtype",
     {{"zul: task 3 on node <host> sent control message type 150, which has no meaning here; ignored\n", 5},
      {"zul: task 3 on node <host>: ... and ", 1}}},
    {"udp",
     {{"used more than 256 UDP instances; refused UDP instance ", 5},
      {"zul: task 3 (pid <pid>) on node <host>: its further protocol errors are not shown\n", 1}}},
    // Nobody deposits for that instance: once a task ends (a well-behaved one, or under a
    // sanitizer's slowness the hostile one first), the job does, as it must.
    {"udp_ask",
     {{"asked more than 64 times for UDP instance 0 before its answer; refused\n", 5},
      {"zul: task 3 (pid <pid>) on node <host>: its further protocol errors are not shown\n", 1},
      {" ended without depositing its UDP address for instance 0, which other tasks wait for; "
       "ending the job\n", 1}},
     1},
    {"dev_big",
     {{"deposited more than the job's 32 MiB of device records; refused its deposit of 1048576 bytes for "
       "device handle ", 5},
      {"zul: task 3 (pid <pid>) on node <host>: its further protocol errors are not shown\n", 1}}},
    // Small records: the bound on handles comes before the one on bytes.
    {"dev_many",
     {{"used more than 256 device handles; refused device handle ", 5},
      {"zul: task 3 (pid <pid>) on node <host>: its further protocol errors are not shown\n", 1}}},
    {"pmi_maxes", {{kNotReadingPmi, 1}}},
    {"pmi_bad",
     {{"zul: task 3 on node <host> broke the PMI protocol: ", 5},
      {"zul: task 3 on node <host>: ... and ", 1},
      {kNotReadingPmi, 1}}},
    {"stdin", {{"; not reading its input (", 1}}},
    // Only the hostile task gets the input (MP_STDINMODE=3); what it leaves at its end is dropped.
    {"stdin_one", {{"; not reading its input (", 1}}},
    // The same with the job on a node reached through the remote shell: the input crosses zul's
    // link to that node's zuld, which must hold back as the local one does.
    {"stdin_remote", {{"; not reading its input (", 1}}, 0, true},
};

class HostileTask : public ::testing::TestWithParam<Hostile> {};

std::string filled(std::string text, const std::string& host, pid_t pid) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"<host>", host}, {"<pid>", std::to_string(pid)}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST_P(HostileTask, HurtsOnlyItself) {
  const Hostile& h = GetParam();
  const bool input = std::string(h.action).rfind("stdin", 0) == 0;
  const bool all_read = std::string(h.action) == "stdin";
  ZulOptions o;
  std::string nodes;
  const std::string rsh_log = h.remote ? scratch_dir() + "/rsh.log" : "";
  if (h.remote) {
    const std::string hostfile = scratch_dir() + "/host.list";
    std::ofstream(hostfile) << "remote-node\n";
    nodes = " -hostfile " + hostfile;
    o.env.push_back({"ZUL_RSH", FAKE_RSH});
    o.env.push_back({"FAKE_RSH_LOG", rsh_log});
  }
  const std::string command = std::string(ZUL_BIN) + " -procs " + std::to_string(kTasks) + nodes +
                              (input && !all_read ? " -stdinmode 3 " : " ") +
                              HOSTILE_TASK + " " + h.action + " " + kSeconds + " " +
                              std::to_string(kLines);
  // Twice as much for the remote node: what zul, its link and the remote zuld could hold.
  const long input_bytes = h.remote ? 2 * kInputBytes : kInputBytes;
  o.program = "/bin/sh";
  o.args = {"-c", input ? "head -c " + std::to_string(input_bytes) + " /dev/zero | " + command
                        : "exec " + command + " </dev/null"};
  small_quarantine(o);
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob j(o);
  // Lines for the user wait unread while the flood goes on: they must wait in bounded room.
  if (!input) j.read_stderr(false);
  ASSERT_TRUE(j.start());

  pid_t zul = -1, zuld = -1;
  long zul_peak = 0, zuld_peak = 0;
  bool table_asked = false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    (void)j.wait_stdout(std::string(1, '\x01'), 1, Millis(100));  // reads on while it waits
    if (zul < 0) zul = find_process(j.pid(), "zul");
    if (zuld < 0 && zul > 0) zuld = find_process(zul, "zuld");
    if (zul > 0 && running(zul)) zul_peak = std::max(zul_peak, peak_kib(zul));
    if (zuld > 0 && running(zuld)) zuld_peak = std::max(zuld_peak, peak_kib(zuld));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (input && !table_asked && s > 1.8 && zul > 0) {
      kill(zul, SIGUSR1);  // the stuck-job table, while the hostile task holds the input back
      table_asked = true;
    }
    if (s > 2.0 && (zul < 0 || !running(zul))) break;
    if (s > 15) break;
  }
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  printf("[ figures  ] %s: zul peak %ld KiB, zuld peak %ld KiB, %.1f s\n", h.action, zul_peak,
         zuld_peak, r.seconds);

  EXPECT_EQ(r.code, h.code) << r.err.substr(0, 4000);
  if (h.remote) {
    std::ifstream log(rsh_log);
    std::string asked;
    std::getline(log, asked);
    EXPECT_EQ(asked, "remote-node") << "the job did not go through the remote shell";
  }
  EXPECT_GT(zul_peak, 0);
  EXPECT_GT(zuld_peak, 0);
  EXPECT_LT(zul_peak, kResidentBoundKib) << "zul";
  EXPECT_LT(zuld_peak, kResidentBoundKib) << "zuld";
  const std::string host = host_name();
  for (const auto& [text, times] : h.named) {
    // The hostile task's pid is in the lines zul writes itself.
    std::string want = filled(text, host, -1);
    if (text.find("<pid>") != std::string::npos) {
      const size_t at = r.err.find("zul: task 3 (pid ");
      ASSERT_NE(at, std::string::npos) << r.err.substr(0, 4000);
      want = filled(text, host, atoi(r.err.c_str() + at + 17));
    }
    EXPECT_EQ(count_of(r.err, want), times) << want << "\n" << r.err.substr(0, 4000);
  }
  for (int t = 0; t < kTasks - 1; ++t) {
    for (int i = 0; i < kLines; ++i)
      ASSERT_EQ(count_of(r.out, "task " + std::to_string(t) + " line " + std::to_string(i) + "\n"), 1)
          << "task " << t << " line " << i;
    EXPECT_EQ(count_of(r.out, "task " + std::to_string(t) + " done\n"), 1);
    if (all_read) {
      EXPECT_EQ(count_of(r.out, "task " + std::to_string(t) + " read " + std::to_string(kInputBytes) +
                                    " bytes\n"), 1);
    }
  }
  EXPECT_TRUE(nothing_left(mark));
}

// A task that reads its answers late is held back while they wait, then gets every one of them,
// once each, and the requests read meanwhile are not lost.
class SlowReader : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowReader, GetsEveryAnswerOnce) {
  constexpr long kRequests = 100000;  // answers of some 3 MB (adapter) and 6 MB (PMI): past the bound
  ZulOptions o;
  o.args = {"-procs", std::to_string(kTasks), HOSTILE_TASK, GetParam(), std::to_string(kRequests),
            std::to_string(kLines)};
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "task 3 answers " + std::to_string(kRequests) + "\n"), 1) << r.err;
  for (int t = 0; t < kTasks - 1; ++t)
    EXPECT_EQ(count_of(r.out, "task " + std::to_string(t) + " done\n"), 1);
  EXPECT_TRUE(nothing_left(mark));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowReader, ::testing::Values("slow_adapter", "slow_pmi"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, HostileTask, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.action); });

}  // namespace
}  // namespace zul::test
