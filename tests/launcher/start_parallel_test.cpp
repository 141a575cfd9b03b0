// How many nodes' daemons zul starts at once (ZUL_START_PARALLEL): a remote shell of the
// test's own records when each node's start begins and when its daemon is run, then hands over
// to the stand-in remote shell, which runs the daemon here. At most the cap are between those
// two at any time, all nodes come up, and a node that waits for a slot ends with the job in
// every way the job can end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bed_files.h"
#include "job_procs.h"
#include "process.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// Each start is logged as "start HOST NS", its daemon's run as "up HOST NS", START_DELAY
// seconds apart (a login's cost). A host named "hang" records its pid and never runs the
// daemon, as a login that hangs.
constexpr const char kTimedShell[] = R"sh(#!/bin/sh
host=
for a; do
  if [ "$prev" = "--" ]; then host=$a; break; fi
  prev=$a
done
echo "start $host $(date +%s%N)" >>"$STARTS"
if [ "$host" = hang ]; then echo $$ >"$PIDS/hang"; exec sleep 60; fi
sleep "$START_DELAY"
echo "up $host $(date +%s%N)" >>"$STARTS"
exec "$FAKE_RSH" "$@"
)sh";

struct Bed {
  std::string dir = scratch_dir();
  std::string mark = job_mark();
  Bed() {
    std::ofstream(dir + "/rsh") << kTimedShell;
    chmod((dir + "/rsh").c_str(), 0755);
  }
  ZulOptions job(const std::vector<std::string>& hosts, const std::string& cap, std::vector<std::string> args) {
    std::ofstream f(dir + "/hosts");
    for (const std::string& h : hosts) f << h << "\n";
    ZulOptions o;
    o.args = {"-procs", std::to_string(hosts.size()), "-hostfile", dir + "/hosts"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZUL_RSH", dir + "/rsh"}, {"FAKE_RSH", FAKE_RSH},     {"STARTS", dir + "/starts"},
             {"PIDS", dir},             {"START_DELAY", "0.4"}};
    if (!cap.empty()) o.env.push_back({"ZUL_START_PARALLEL", cap});
    o.cwd = dir;
    mark_job(o, mark);
    return o;
  }
  // The most starts in flight at once by the log, and how many began.
  void in_flight(int& most, int& begun) {
    struct Event {
      long long at;
      int step;
    };
    std::vector<Event> events;
    std::istringstream log(slurp(dir + "/starts"));
    std::string what, host;
    long long at = 0;
    begun = 0;
    while (log >> what >> host >> at) {
      events.push_back({at, what == "start" ? 1 : -1});
      begun += what == "start" ? 1 : 0;
    }
    // At one instant an end counts before a start.
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.at != b.at ? a.at < b.at : a.step < b.step; });
    int now = 0;
    most = 0;
    for (const Event& e : events) most = std::max(most, now += e.step);
  }
};

// Six nodes under caps of 2, 1 and the default: never more starts in flight than the cap,
// the cap reached (the starts overlap up to it), every node's task run with its output whole.
TEST(StartParallel, AtMostTheCapStartAtOnceAndAllNodesComeUp) {
  struct Case {
    const char* cap;
    int nodes;
    int most;
  } cases[] = {{"2", 6, 2}, {"1", 3, 1}, {"", 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cap '") + c.cap + "'");
    Bed b;
    std::vector<std::string> hosts;
    for (int k = 0; k < c.nodes; ++k) hosts.push_back("node" + std::to_string(k));
    ZulResult r = run_zul(b.job(hosts, c.cap, {"-labelio", "yes", "/bin/echo", "out"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out), want;
    std::sort(lines.begin(), lines.end());
    for (int k = 0; k < c.nodes; ++k) want.push_back(std::to_string(k) + ": out");
    EXPECT_EQ(lines, want) << r.out;
    int most = 0, begun = 0;
    b.in_flight(most, begun);
    EXPECT_EQ(begun, c.nodes) << slurp(b.dir + "/starts");
    EXPECT_EQ(most, c.most) << slurp(b.dir + "/starts");
    EXPECT_TRUE(nothing_left(b.mark));
  }
}

// The first node's login hangs with the only slot, the other two wait for it: the hello's
// limit, one SIGINT, one SIGTERM and --timeout each end the job within seconds, the hung
// node named, the waiting ones said in one line and never started, nothing left.
TEST(StartParallel, NodesWaitingForASlotEndWithTheJob) {
  struct Stop {
    const char* what;
    int signal;
    std::vector<std::string> args;
    int status;
    const char* hung;
  } stops[] = {
      {"the hello's limit", 0, {}, 1, "zul: the daemon of node hang did not start within 2 seconds"},
      {"SIGINT", SIGINT, {}, 130, "zul: the daemon of node hang had not answered when the job was stopped"},
      {"SIGTERM", SIGTERM, {}, 143, "zul: the daemon of node hang had not answered when the job was stopped"},
      {"--timeout", 0, {"--timeout", "2"}, 124, "zul: the daemon of node hang had not answered when the job was stopped"},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.what);
    Bed b;
    std::vector<std::string> args = s.args;
    args.emplace_back("/bin/echo");
    ZulOptions o = b.job({"hang", "wait1", "wait2"}, "1", args);
    o.env.push_back({"ZUL_HELLO_LIMIT", s.signal == 0 && s.args.empty() ? "2" : "30"});
    ZulJob job(o);
    ASSERT_TRUE(job.start());
    for (int i = 0; i < 500 && slurp(b.dir + "/hang").empty(); ++i) usleep(10000);
    const pid_t shell = static_cast<pid_t>(atol(slurp(b.dir + "/hang").c_str()));
    ASSERT_GT(shell, 0);
    if (s.signal != 0) job.signal(s.signal);
    ZulResult r;
    ASSERT_TRUE(job.finish(r));
    EXPECT_EQ(r.code, s.status) << r.err;
    EXPECT_LT(r.seconds, 8) << r.err;
    EXPECT_EQ(count_of(r.err, s.hung), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "zul: 2 nodes waiting for a start slot (ZUL_START_PARALLEL) were not started: "
                              "the job is ending\n"),
              1)
        << r.err;
    EXPECT_EQ(r.out, "");
    // Only the hung node's login was ever started.
    EXPECT_EQ(count_of(slurp(b.dir + "/starts"), "start "), 1) << slurp(b.dir + "/starts");
    EXPECT_FALSE(running(shell));
    EXPECT_TRUE(nothing_left(b.mark));
  }
}

// A cap that is no whole number from 1 up is refused before anything starts.
TEST(StartParallel, ACapThatIsNoCountIsRefused) {
  for (const char* cap : {"0", "-2", "two", "4x", " 4", "+4", "1048577", "99999999999999999999"}) {
    SCOPED_TRACE(cap);
    Bed b;
    ZulResult r = run_zul(b.job({"node0", "node1"}, cap, {"/bin/echo", "out"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("zul: ZUL_START_PARALLEL is '") + cap +
                         "'; it is how many nodes' daemons may be starting at once, a whole number from 1 to "
                         "1048576\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(b.dir + "/starts"), "");
  }
}

}  // namespace
}  // namespace zul::test
