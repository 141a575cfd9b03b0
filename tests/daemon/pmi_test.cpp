// zuld's PMI sockets without MPI and without zul: the test speaks the link itself, holds the
// job barrier as zul does, and runs PMI clients (raw_client) as the tasks. Each request of the
// protocol with its reply, the refused ones reported to the user, a barrier of 16 clients
// over two daemons with the store travelling in the barrier, and an abort.
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hello.h"
#include "pmi/job_barrier.h"
#include "pmi/process_mapping.h"
#include "zuld_driver.h"

namespace zul::test {
namespace {

constexpr const char* kSecret = "0123456789abcdef";

// A job of `tasks` tasks in blocks over `nodes` daemons, each task running raw_client with
// the arguments given.
class PmiJob {
 public:
  PmiJob(int tasks, int nodes, const std::vector<std::string>& args, const std::string& kvsname = "kvs_test",
         int appnum = 0)
      : barrier_(tasks) {
    std::vector<int> node_of_rank;
    for (int r = 0; r < tasks; ++r) node_of_rank.push_back(r * nodes / tasks);
    for (int n = 0; n < nodes; ++n) {
      link::Hello h;
      h.secret = kSecret;
      h.node_index = n;
      h.node_count = nodes;
      h.job_size = tasks;
      for (int r = 0; r < tasks; ++r) {
        if (node_of_rank[static_cast<size_t>(r)] != n) continue;
        std::vector<std::string> argv = {PMI_RAW_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        h.tasks.push_back({r, argv, appnum, {}, {}});
      }
      h.env = {"PATH=/usr/bin:/bin"};
      h.pmi = true;
      h.pmi_space = kvsname;
      h.pmi_mapping = pmi::process_mapping(node_of_rank);
      daemons_.push_back(std::make_unique<Daemon>());
      started_ = started_ && daemons_.back()->start() &&
                 daemons_.back()->send(link::kHello, 0, 0, link::encode_hello(h));
    }
  }

  bool started() const { return started_; }
  Daemon& node(int n) { return *daemons_[static_cast<size_t>(n)]; }

  // Plays zul until `count` tasks have ended or 30 s have passed; false on the time-out.
  bool run_until_ended(size_t count) {
    for (int rounds = 0; ended.size() < count; ++rounds) {
      if (rounds > 30000 / 10) return false;
      for (size_t n = 0; n < daemons_.size(); ++n) {
        Frame f;
        while (daemons_[n]->next(f, 10 / static_cast<int>(daemons_.size()))) take(static_cast<int>(n), f);
      }
    }
    return true;
  }
  // Plays zul until a frame of the type arrives (30 s at most).
  bool run_until(int type) {
    for (int rounds = 0; rounds < 3000; ++rounds) {
      for (size_t n = 0; n < daemons_.size(); ++n) {
        Frame f;
        while (daemons_[n]->next(f, 10)) {
          take(static_cast<int>(n), f);
          if (f.type == type) return true;
        }
      }
    }
    return false;
  }

  std::map<int, std::string> out;        // per task, its standard output
  std::vector<std::string> trouble;      // texts for the user
  std::vector<Frame> aborts;
  std::map<int, std::vector<std::string>> ended;
  std::vector<int> sequence;             // the type of every frame, in order
  int entries = 0;
  std::string barrier_error;
  bool answer_barriers = true;  // as zul does; off, the test answers them itself

 private:
  void take(int node, const Frame& f) {
    sequence.push_back(f.type);
    switch (f.type) {
      case link::kOutput:
        if (f.third == link::kStdout) out[f.subtype] += f.payload;
        break;
      case link::kTrouble:
        trouble.push_back(f.payload);
        break;
      case link::kPmiAbort:
        aborts.push_back(f);
        break;
      case link::kEnded:
        ended[f.subtype] = link::decode_strings(f.payload);
        break;
      case link::kPmiEntry: {
        ++entries;
        if (!answer_barriers) break;
        std::string error;
        const pmi::JobBarrier::Result r = barrier_.enter(node, f.payload, &error);
        if (r == pmi::JobBarrier::Result::refused) barrier_error = error;
        if (r != pmi::JobBarrier::Result::complete) break;
        const std::string release = barrier_.release();
        for (auto& d : daemons_) d->send(link::kPmiRelease, 0, 0, release);
        break;
      }
      default:
        break;
    }
  }

  std::vector<std::unique_ptr<Daemon>> daemons_;
  pmi::JobBarrier barrier_;
  bool started_ = true;
};

struct Exchange {
  std::string request;
  std::string reply;
  bool reported;  // refused: the user hears of it
};

TEST(DaemonPmi, EveryRequestGetsItsReplyAndRefusalsAreReported) {
  const std::string mapping = "(vector,(0,1,1))";
  const Exchange table[] = {
      {"cmd=init pmi_version=1 pmi_subversion=1", "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0", false},
      {"cmd=get_maxes", "cmd=maxes kvsname_max=256 keylen_max=64 vallen_max=900 rc=0", false},
      {"cmd=get_appnum", "cmd=appnum appnum=5 rc=0", false},
      {"cmd=get_my_kvsname", "cmd=my_kvsname kvsname=kvs_table rc=0", false},
      {"cmd=get_universe_size", "cmd=universe_size size=1 rc=0", false},
      {"cmd=get kvsname=kvs_table key=PMI_process_mapping", "cmd=get_result rc=0 value=" + mapping, false},
      {"cmd=put kvsname=kvs_table key=k1 value=v1", "cmd=put_result rc=0", false},
      {"cmd=barrier_in", "cmd=barrier_out rc=0", false},
      {"cmd=get kvsname=kvs_table key=k1", "cmd=get_result rc=0 value=v1", false},
      {"cmd=getbyidx kvsname=kvs_table idx=0",
       "cmd=getbyidx_results rc=0 nextidx=1 key=PMI_process_mapping value=" + mapping, false},
      {"cmd=getbyidx kvsname=kvs_table idx=2", "cmd=getbyidx_results rc=-2 reason=no_more_keyvals", false},
      {"cmd=get kvsname=kvs_table key=nobody", "cmd=get_result rc=-1 msg=key_not_found", false},
      {"cmd=put kvsname=other key=a value=b", "cmd=put_result rc=-1 msg=unknown_kvsname", true},
      {"cmd=get kvsname=kvs_table", "cmd=get_result rc=-1 msg=missing_key", true},
      {"cmd=nosuch", "cmd=error rc=-1 msg=unknown_command", true},
      {"key=value", "cmd=error rc=-1 msg=no_command", true},
      {"cmd=get_maxes nonsense", "cmd=error rc=-1 msg=malformed_word", true},
      {std::string(1500, 'x'), "cmd=error rc=-1 msg=line_too_long", true},
      {"cmd=finalize", "cmd=finalize_ack rc=0", false},
  };
  PmiJob job(1, 1, {"echo"}, "kvs_table", 5);
  ASSERT_TRUE(job.started());
  std::string input, want;
  size_t refused = 0;
  for (const Exchange& e : table) {
    input += e.request + "\n";
    want += "reply: " + e.reply + "\n";
    refused += e.reported ? 1 : 0;
  }
  ASSERT_TRUE(job.node(0).send(link::kInput, 0, 0, input));
  ASSERT_TRUE(job.node(0).send(link::kInput, 0, 0, ""));
  ASSERT_TRUE(job.run_until_ended(1));
  EXPECT_EQ(job.out[0], want);
  EXPECT_EQ(job.ended[0], (std::vector<std::string>{"exit", "0", "", ""}));
  EXPECT_EQ(job.entries, 1);
  // One line each for the first five, naming the task, and the number of the rest at its end;
  // the daemon went on serving it.
  ASSERT_EQ(refused, 6u);
  ASSERT_EQ(job.trouble.size(), 6u);
  for (const std::string& t : job.trouble) EXPECT_NE(t.find("task 0 on node "), std::string::npos) << t;
  for (size_t i = 0; i < 5; ++i)
    EXPECT_NE(job.trouble[i].find(" broke the PMI protocol: "), std::string::npos) << job.trouble[i];
  EXPECT_NE(job.trouble[5].find(": ... and 1 more protocol errors"), std::string::npos) << job.trouble[5];
}

TEST(DaemonPmi, SixteenClientsMeetInOneBarrierAcrossTwoDaemons) {
  // Every client puts a key, and after the barrier gets every other's, half of them from the
  // other daemon; refused requests on the way change nothing for the rest.
  PmiJob job(16, 2, {"exchange", "noise"});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.run_until_ended(16));
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(job.ended[r], (std::vector<std::string>{"exit", "0", "", ""})) << "task " << r;
  EXPECT_EQ(job.barrier_error, "");
  EXPECT_EQ(job.entries, 2 * 2);  // two barriers, one entry per daemon each
  EXPECT_EQ(job.trouble.size(), 16u * 4);
}

TEST(DaemonPmi, AnAbortFollowsTheTasksOutputAndTheTaskWaitsForItsEnd) {
  PmiJob job(4, 1, {"abort", "9"});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.run_until(link::kPmiAbort));
  ASSERT_EQ(job.aborts.size(), 1u);
  EXPECT_EQ(job.aborts[0].subtype, 3);
  EXPECT_EQ(job.aborts[0].third, 9);
  EXPECT_EQ(job.out[3], "task 3 aborting\n");
  EXPECT_TRUE(job.ended.empty());
  // The job's end comes from zul, as a signal to every task.
  ASSERT_TRUE(job.node(0).send(link::kSignal, SIGTERM, 0));
  ASSERT_TRUE(job.run_until_ended(4));
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(job.ended[r], (std::vector<std::string>{"signal", std::to_string(SIGTERM), "", ""})) << "task " << r;
}

TEST(DaemonPmi, AReleaseThatDoesNotDecodeEndsTheDaemonAndItsTasks) {
  PmiJob job(2, 1, {"exchange"});
  ASSERT_TRUE(job.started());
  job.answer_barriers = false;
  ASSERT_TRUE(job.run_until(link::kPmiEntry));
  ASSERT_TRUE(job.node(0).send(link::kPmiRelease, 0, 0, "not a release"));
  bool said = false;
  for (const Frame& f : job.node(0).frames_until_end())
    said = said || (f.type == link::kTrouble && f.payload.find("a PMI release was refused") != std::string::npos);
  EXPECT_TRUE(said);
  // It ends as on a lost link, taking down its tasks that wait in the barrier.
  EXPECT_EQ(job.node(0).exit_status(), 1);
}

TEST(DaemonPmi, AHelloWithAHalfPmiDescriptionIsRefused) {
  Daemon d;
  ASSERT_TRUE(d.start());
  link::Hello h;
  h.secret = kSecret;
  h.job_size = 2;
  h.tasks = {{0, {"/bin/true"}, 0, {}, {}}, {1, {"/bin/true"}, 0, {}, {}}};
  h.pmi = true;
  h.pmi_space = "kvs";  // and no process mapping
  ASSERT_TRUE(d.send(link::kHello, 0, 0, link::encode_hello(h)));
  const std::vector<Frame> frames = d.frames_until_end();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, link::kTrouble);
  EXPECT_NE(frames[0].payload.find("needs both the space's name and the process mapping"), std::string::npos)
      << frames[0].payload;
  EXPECT_EQ(d.exit_status(), 1);
}

}  // namespace
}  // namespace zul::test
