// Each task's PMI socket: MPI programs find their launcher through it (PMI_FD). The node's
// PMI server answers what the node knows; barrier entries, aborts and each task's PMI step go
// to zul over the link, and zul's release comes back to answer the barrier on every node.
// Protocol errors are reported to the user through zul and the task goes on.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "link_protocol.h"
#include "pmi/node_server.h"

namespace zul::zuld {

struct PmiNode final : pmi::NodeEvents {
  PmiNode(Daemon& daemon, pmi::NodeConfig config) : d(daemon), server(std::move(config), *this) {}

  void barrier_entry(std::string payload) override {
    if (d.link_queue.push_frame(link::kPmiEntry, link::kNoTask, 0, payload)) return;
    // Past what the link carries the barrier cannot complete, and its tasks would wait in it
    // for ever: they are ended, which ends the barrier for the job's other tasks too.
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": the PMI barrier entry of its tasks holds " +
                                 std::to_string(payload.size()) + " bytes of puts, more than the " +
                                 std::to_string(link::kMaxWholeFrame >> 20) +
                                 " MiB a link message carries; they are ended");
    signal_tasks(d, SIGKILL);
  }
  void abort(const pmi::AbortRequest& request) override {
    // What the task wrote before it asked stays in front of the abort; the task itself waits
    // for its end, which zul brings with the rest of the job.
    if (Task* t = d.find(request.rank)) drain_output(d, *t);
    d.send(link::kPmiAbort, request.rank, request.exit_code, request.message);
  }
  bool name_request(int rank, pmi::NameOp op, std::string_view service, std::string_view port) override {
    d.send(link::kPmiName, rank, static_cast<int>(op),
           link::encode_strings({std::string(service), std::string(port)}));
    return true;
  }
  void protocol_error(int rank, std::string_view message) override {
    if (Task* t = d.find(rank)) zuld::protocol_error(d, *t, "broke the PMI protocol: " + std::string(message));
  }
  // Said as protocol errors are, and counted with them, so a task that asks in a loop cannot
  // flood the user's terminal.
  void refused(int rank, std::string_view message) override {
    if (Task* t = d.find(rank)) zuld::protocol_error(d, *t, "had a PMI request refused: " + std::string(message));
  }
  void traffic(int rank, bool to_task, std::string_view line) override {
    if (d.trace) d.send(link::kPmiTrace, rank, to_task ? link::kToTask : link::kToDaemon, line);
  }

  Daemon& d;
  pmi::NodeServer server;
};

namespace {

constexpr size_t kReadChunk = 4096;

// zul hears of every change of a task's PMI step; the server changes it only inside calls.
void report_phase(Daemon& d, Task& t) {
  const int phase = static_cast<int>(d.pmi->server.phase(t.number));
  if (phase == t.pmi_phase_sent) return;
  t.pmi_phase_sent = phase;
  d.send(link::kPmiPhase, t.number, phase);
}

// Writes what the server holds for the task; a task that went away drops it.
void write_replies(Daemon& d, Task& t) {
  for (;;) {
    const std::string_view out = d.pmi->server.output(t.number);
    if (out.empty() || t.pmi_fd < 0) return;
    const ssize_t n = send(t.pmi_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      d.pmi->server.consume_output(t.number, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    d.pmi->server.consume_output(t.number, out.size());
    return;
  }
}

bool replies_behind(const Daemon& d, const Task& t) {
  return d.pmi->server.output(t.number).size() > kAnswerBacklog;
}

// Reads and serves what the socket holds; at its end the server is told and it is closed.
// While the task's replies are behind it is not read further (but for the task's end, when
// what it sent last is served whatever waits: nobody reads those replies any more).
void read_requests(Daemon& d, Task& t, bool at_end) {
  char buf[kReadChunk];
  while (t.pmi_fd >= 0) {
    if (!at_end && d.pmi->server.awaiting_owner(t.number)) break;
    if (!at_end && (link_behind(d) || replies_behind(d, t))) {
      if (!t.told_pmi && replies_behind(d, t)) {
        t.told_pmi = true;
        d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                                " does not read the replies on its PMI socket; zuld reads no "
                                "more of its requests until it does");
      }
      break;
    }
    const ssize_t n = read(t.pmi_fd, buf, sizeof buf);
    if (n > 0) {
      d.pmi->server.receive(t.number, std::string_view(buf, static_cast<size_t>(n)));
      write_replies(d, t);
      // Each step is told, finalize too before the end of the socket that follows it.
      report_phase(d, t);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    d.pmi->server.closed(t.number);
    close_fd(t.pmi_fd);
  }
  report_phase(d, t);
}

}  // namespace

bool configure_pmi(Daemon& d, const link::Hello& hello, std::string& why) {
  if (!hello.pmi) return true;
  pmi::NodeConfig config;
  config.kvsname = hello.pmi_space;
  config.process_mapping = hello.pmi_mapping;
  config.universe_size = d.job_size;
  d.pmi = new PmiNode(d, std::move(config));
  if (const char* error = d.pmi->server.config_error()) {
    why = std::string("the PMI description from zul is unusable: ") + error;
    return false;
  }
  for (size_t k = 0; k < d.tasks.size(); ++k) {
    if (!d.pmi->server.add_task(d.tasks[k].number, hello.tasks[k].appnum)) {
      why = "zul sent task " + std::to_string(d.tasks[k].number) + " twice";
      return false;
    }
  }
  return true;
}

int open_pmi_socket(Daemon& d, Task& t, std::string& why) {
  if (d.pmi == nullptr) return -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    why = std::string("cannot make its PMI socket: ") + strerror(errno);
    return -1;
  }
  t.pmi_fd = sv[0];
  set_nonblocking(t.pmi_fd);
  return sv[1];
}

void add_pmi_environment(const Daemon& d, const Task& t, int fd, std::vector<std::string>& env) {
  // Variables a launcher around zul gave it would send the tasks to that launcher instead.
  std::erase_if(env, [](const std::string& e) {
    for (const char* name : {"PMI_FD=", "PMI_PORT=", "PMI_ID=", "PMI_RANK=", "PMI_SIZE="})
      if (e.starts_with(name)) return true;
    return false;
  });
  env.push_back("PMI_FD=" + std::to_string(fd));
  env.push_back("PMI_RANK=" + std::to_string(t.number));
  env.push_back("PMI_SIZE=" + std::to_string(d.job_size));
}

bool pmi_takes_requests(const Daemon& d, const Task& t) {
  return d.pmi != nullptr && t.pmi_fd >= 0 && !link_behind(d) && !replies_behind(d, t) &&
         !d.pmi->server.awaiting_owner(t.number);
}

bool pmi_output_waiting(const Daemon& d, const Task& t) {
  return d.pmi != nullptr && t.pmi_fd >= 0 && !d.pmi->server.output(t.number).empty();
}

void on_pmi_ready(Daemon& d, Task& t, bool readable, bool writable) {
  if (writable) write_replies(d, t);
  if (readable) read_requests(d, t, false);
}

void end_pmi(Daemon& d, Task& t) {
  if (d.pmi == nullptr) return;
  read_requests(d, t, true);
  if (t.pmi_fd >= 0) {
    d.pmi->server.closed(t.number);
    close_fd(t.pmi_fd);
    report_phase(d, t);
  }
}

void on_pmi_release(Daemon& d, std::string_view payload) {
  std::string error;
  if (d.pmi == nullptr) {
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": a PMI release for a job without PMI, ignored");
    return;
  }
  if (!d.pmi->server.release_barrier(payload, &error)) {
    // The tasks in the barrier would wait for ever: a zul that sends this is not to be
    // trusted further, and the job ends as with a lost link.
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": a PMI release was refused: " + error);
    d.link_lost = true;
    return;
  }
  for (Task& t : d.tasks) {
    if (t.finished) continue;
    write_replies(d, t);
    report_phase(d, t);
  }
}

void on_pmi_name_reply(Daemon& d, int task, int third, std::string_view payload) {
  Task* t = d.find(task);
  const std::vector<std::string> words = link::decode_strings(payload);
  if (d.pmi == nullptr || t == nullptr || words.size() != 1 ||
      !d.pmi->server.answer_name(task, third == 0, words[0])) {
    // The task would wait for ever for this answer: as with a refused release, the job ends.
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": an answer from zul to a PMI name request of task " +
                                 std::to_string(task) + " that it cannot take");
    d.link_lost = true;
    return;
  }
  if (t->finished) return;
  write_replies(d, *t);
  report_phase(d, *t);
}

}  // namespace zul::zuld
