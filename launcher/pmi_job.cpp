// The job's side of PMI: zul holds the job barrier and the job's key/value store. Each node's
// zuld sends one entry per barrier (its tasks' puts with it) and gets one release back once
// every task of the job has entered, so a barrier costs one message per node each way. A
// task's abort ends the job with its code; its PMI step shows in the stuck-job table. Names
// the tasks publish are kept here too, for the whole job.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "job.h"
#include "link_protocol.h"
#include "pmi/node_server.h"
#include "pmi/process_mapping.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

using pmi::TaskPhase;

bool in_barrier(const TaskInfo& t) {
  return !t.ended && t.pmi_phase == static_cast<int>(TaskPhase::in_barrier);
}

}  // namespace

void start_pmi(Job& j) {
  j.pmi_barrier = pmi::JobBarrier(j.size);
  // One name per job: MPI names its shared-memory segments after it.
  j.pmi_kvsname = "zul_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
}

void add_pmi_hello(const Job& j, link::Hello& hello) {
  std::vector<int> node_of_rank;
  for (const TaskInfo& t : j.tasks) node_of_rank.push_back(t.node);
  hello.pmi = true;
  hello.pmi_space = j.pmi_kvsname;
  hello.pmi_mapping = pmi::process_mapping(node_of_rank);
  for (link::HelloTask& t : hello.tasks) t.appnum = j.tasks[static_cast<size_t>(t.number)].appnum;
}

void on_pmi_entry(Job& j, Node& n, std::string_view payload) {
  std::string error;
  const pmi::JobBarrier::Result r = j.pmi_barrier.enter(n.index, payload, &error);
  if (r == pmi::JobBarrier::Result::refused) {
    fail_job(j, 1, "zul: the PMI barrier entry of node " + node_label(n) +
                       " was refused: " + error);
    return;
  }
  if (r != pmi::JobBarrier::Result::complete) return;
  // One copy for all the nodes, however many they are.
  const auto release = std::make_shared<const std::string>(j.pmi_barrier.release());
  if (release->size() + SSM_HEADER_SIZE > link::kMaxWholeFrame) {
    fail_job(j, 1, "zul: the PMI barrier release holds " + std::to_string(release->size()) +
                       " bytes of the job's puts, more than the " + std::to_string(link::kMaxWholeFrame >> 20) +
                       " MiB a link message carries; ending the job");
    return;
  }
  for (Node& each : j.nodes)
    if (!each.closed) each.queue.push_shared_frame(link::kPmiRelease, 0, 0, release);
}

void on_pmi_abort(Job& j, int task, int code, std::string_view message) {
  std::string why = "zul: " + j.where(task) + " aborted the job with exit code " + std::to_string(code);
  if (!message.empty()) why += ": " + std::string(message);
  fail_job(j, code, why);
}

void on_pmi_phase(Job& j, int task, int phase) {
  TaskInfo& t = j.tasks[static_cast<size_t>(task)];
  if (t.pmi_phase == phase) return;
  t.pmi_phase = phase;
  t.pmi_since = j.now();
  if (phase == static_cast<int>(TaskPhase::initialised) || phase == static_cast<int>(TaskPhase::in_barrier))
    t.pmi_entered = true;
  if (phase == static_cast<int>(TaskPhase::finalized)) t.pmi_finalized = true;
  if (phase == static_cast<int>(TaskPhase::in_barrier)) check_broken_waits(j);
}

bool left_pmi_unfinalized(const TaskInfo& t) {
  // An abort has ended the job already, with the code the task asked for.
  return t.pmi_entered && !t.pmi_finalized && t.pmi_phase != static_cast<int>(TaskPhase::aborted);
}

void on_pmi_name(Job& j, Node& n, int task, int op, std::string_view payload) {
  const std::vector<std::string> words = link::decode_strings(payload);
  NameStore::Result r = NameStore::Result::not_found;
  std::string port;
  if (words.size() != 2) {
    say(j, "zul: node " + n.name + " sent a malformed PMI name request of task " + std::to_string(task) +
               "; it is refused");
  } else if (op == static_cast<int>(pmi::NameOp::publish)) {
    r = j.names.publish(words[0], words[1]);
    if (r == NameStore::Result::full)
      say(j, "zul: " + j.where(task) + " published a name past the " + std::to_string(NameStore::kMaxNames) +
                 " names a job keeps; it is refused");
  } else if (op == static_cast<int>(pmi::NameOp::lookup)) {
    r = j.names.lookup(words[0], port);
  } else if (op == static_cast<int>(pmi::NameOp::unpublish)) {
    r = j.names.unpublish(words[0]);
  }
  // Every request is answered, a malformed one too: the task waits for it.
  const bool ok = r == NameStore::Result::ok;
  n.queue.push_frame(link::kPmiNameReply, task, ok ? 0 : 1,
                     link::encode_strings({ok ? port : std::string(result_word(r))}));
}

std::string pmi_barrier_breaker(const Job& j) {
  bool waiting = false;
  for (const TaskInfo& t : j.tasks) waiting = waiting || in_barrier(t);
  if (!waiting) return {};
  std::string gone;
  for (const TaskInfo& t : j.tasks)
    if (t.ended && left_pmi_unfinalized(t))
      gone += (gone.empty() ? "" : ",") + std::to_string(t.number);
  return gone;
}

std::string pmi_state_text(const Job& j, const TaskInfo& t) {
  if (t.pmi_phase <= static_cast<int>(TaskPhase::started) ||
      (t.state != State::Starting && t.state != State::Running))
    return {};
  char since[32];
  snprintf(since, sizeof since, "%.1f s", j.now() - t.pmi_since);
  if (in_barrier(t)) {
    std::string missing;
    for (const TaskInfo& o : j.tasks)
      if (!in_barrier(o)) missing += (missing.empty() ? "" : ",") + std::to_string(o.number);
    return "waiting in a PMI barrier since " + std::string(since) + " ago, for tasks " + missing;
  }
  return std::string("running, PMI ") + pmi::phase_name(static_cast<TaskPhase>(t.pmi_phase)) +
         ", for " + since;
}

}  // namespace zul::launcher
