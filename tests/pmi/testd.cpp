// zul_pmi_testd: a one-host job driver for the tests of the PMI server. It starts N copies
// of a program, each with its end of a socketpair as PMI_FD (and PMI_RANK, PMI_SIZE),
// serves them with the node server (one per simulated node), joins the nodes' barriers with
// the job barrier through the encoded records the launcher link carries, and exits with the
// job's status: the first failure's (the abort code, an exit status, 128 plus a signal), else
// 0. On the first failure every other task is stopped; no task outlives the driver.
//
//   zul_pmi_testd [-n TASKS] [-N NODES] [-t SECONDS] PROGRAM [ARG...]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pmi/job_barrier.h"
#include "pmi/node_server.h"
#include "pmi/process_mapping.h"

namespace {

using zul::pmi::AbortRequest;
using zul::pmi::JobBarrier;
using zul::pmi::NodeConfig;
using zul::pmi::NodeEvents;
using zul::pmi::NodeServer;

// Runs the whole job from one poll loop in Driver::run, without threads. Bytes from a task's
// socket go into its node's NodeServer, and replies wait there until the socket takes them. The
// servers call back through NodeSide, which queues barrier entries for pass_entries and turns an
// abort into Driver::fail. Signals reach the loop as bytes in signal_pipe, so the handler does no
// other work. The first call of fail fixes the job's status and starts the stop; the loop goes on
// until each started task has been reaped.
constexpr long long kGraceMs = 1000;  // SIGTERM, then SIGKILL this much later

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int signal_pipe[2] = {-1, -1};

// Only write is called here, since little else may be used in a signal handler. errno is put back
// because the interrupted code may be about to read it.
void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// The socket and the process end independently: fd goes to -1 at end of file, ended is set when
// the process is reaped, and either can come first. A pid of -1 means the task was not started.
struct Task {
  int rank = 0;
  int node = 0;
  pid_t pid = -1;
  int fd = -1;  // the driver's end of the PMI socket; -1 once it ended
  bool ended = false;
};

class Driver;

// The methods are defined below Driver because they call into it.
struct NodeSide final : NodeEvents {
  NodeSide(Driver& d, int n) : driver(d), node(n) {}
  void barrier_entry(std::string payload) override;
  void abort(const AbortRequest& request) override;
  void protocol_error(int rank, std::string_view message) override;
  Driver& driver;
  int node;
};

class Driver {
 public:
  // tasks_ gets its full size here and does not grow later, so the Task references and pointers
  // used in the loop stay valid.
  Driver(int tasks, int nodes) : tasks_(static_cast<std::size_t>(tasks)), job_(tasks) {
    std::vector<int> node_of_rank;
    // Places ranks in blocks: 5 tasks on 2 nodes give 0, 0, 0, 1, 1. With nodes no larger than
    // tasks, which main checks, every node gets at least one task. The wide type keeps the product
    // from overflowing.
    for (int r = 0; r < tasks; ++r) node_of_rank.push_back(static_cast<int>(static_cast<long long>(r) * nodes / tasks));
    NodeConfig config;
    config.kvsname = "zul_" + std::to_string(getpid());
    config.universe_size = tasks;
    config.process_mapping = zul::pmi::process_mapping(node_of_rank);
    for (int n = 0; n < nodes; ++n) {
      sides_.push_back(std::make_unique<NodeSide>(*this, n));
      servers_.push_back(std::make_unique<NodeServer>(config, *sides_.back()));
    }
    for (int r = 0; r < tasks; ++r) {
      tasks_[static_cast<std::size_t>(r)].rank = r;
      tasks_[static_cast<std::size_t>(r)].node = node_of_rank[static_cast<std::size_t>(r)];
      servers_[static_cast<std::size_t>(node_of_rank[static_cast<std::size_t>(r)])]->add_task(r, 0);
    }
  }

  int run(char** argv, long long timeout_ms);

  // The callback comes from inside a server's receive. Queuing the entry keeps a release from
  // re-entering that server before it has finished with the request.
  void queue_entry(int node, std::string payload) { entries_.push_back({node, std::move(payload)}); }
  // Only the first failure counts. The stop makes other tasks die of SIGTERM, and their 128 + 15 =
  // 143 must not replace the cause.
  void fail(int status, const std::string& why) {
    if (status_decided_) return;
    status_decided_ = true;
    status_ = status;
    fprintf(stderr, "zul_pmi_testd: %s\n", why.c_str());
    stop_all();
  }

 private:
  bool spawn(char** argv, Task& task);
  void serve_readable(Task& task);
  void write_output(Task& task);
  void pass_entries();
  void reap();
  void stop_all() {
    if (stopping_) return;
    stopping_ = true;
    kill_at_ = now_ms() + kGraceMs;
    signal_all(SIGTERM);
  }
  void signal_all(int sig) {
    for (Task& t : tasks_) {
      // Until the task has made its session there is no group, only the task.
      if (!t.ended && t.pid > 0 && kill(-t.pid, sig) != 0 && errno == ESRCH) kill(t.pid, sig);
    }
  }
  NodeServer& server(const Task& t) { return *servers_[static_cast<std::size_t>(t.node)]; }

  std::vector<Task> tasks_;
  // Declared before servers_ and so destroyed after them, because each server is constructed with
  // a reference to its side.
  std::vector<std::unique_ptr<NodeSide>> sides_;
  std::vector<std::unique_ptr<NodeServer>> servers_;
  JobBarrier job_;
  std::deque<std::pair<int, std::string>> entries_;
  bool status_decided_ = false;
  int status_ = 0;
  bool stopping_ = false;
  long long kill_at_ = 0;
};

void NodeSide::barrier_entry(std::string payload) { driver.queue_entry(node, std::move(payload)); }

void NodeSide::abort(const AbortRequest& request) {
  std::string why = "task " + std::to_string(request.rank) + " aborted the job with exit code " +
                    std::to_string(request.exit_code);
  if (!request.message.empty()) why += ": " + request.message;
  driver.fail(request.exit_code, why);
}

// A protocol error is only logged; the job goes on. The view need not end in a zero byte, so its
// length is passed to the format.
void NodeSide::protocol_error(int rank, std::string_view message) {
  fprintf(stderr, "zul_pmi_testd: task %d: %.*s\n", rank, static_cast<int>(message.size()), message.data());
}

bool Driver::spawn(char** argv, Task& task) {
  int sv[2];
  // Close-on-exec on both ends keeps a task from inheriting the sockets of others, which would
  // hide their end of file.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A session of its own, as zuld gives a task: its group, and its own share of the CPUs.
    setsid();
    // The signal mask and ignored signals survive exec, so the program would otherwise start with
    // the driver's blocked signals and its ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int fd = dup(sv[1]);  // the copy is not close-on-exec
    setenv("PMI_FD", std::to_string(fd).c_str(), 1);
    setenv("PMI_RANK", std::to_string(task.rank).c_str(), 1);
    setenv("PMI_SIZE", std::to_string(tasks_.size()).c_str(), 1);
    execvp(argv[0], argv);
    fprintf(stderr, "zul_pmi_testd: cannot run %s: %s\n", argv[0], strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the driver. reap then sees 127
    // as the task's status.
    _exit(127);
  }
  // While the driver held this end open, a read on the other would not report end of file when the
  // task closes its copy.
  close(sv[1]);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  task.pid = pid;
  task.fd = sv[0];
  return true;
}

void Driver::serve_readable(Task& task) {
  char buf[4096];
  const ssize_t n = read(task.fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) {
    server(task).receive(task.rank, std::string_view(buf, static_cast<std::size_t>(n)));
    return;
  }
  // Reached at end of file or on a read error. The server is told first, so it can report a
  // request cut short; fd = -1 then takes the task out of the poll set.
  server(task).closed(task.rank);
  close(task.fd);
  task.fd = -1;
}

void Driver::write_output(Task& task) {
  const std::string_view out = server(task).output(task.rank);
  if (out.empty() || task.fd < 0) return;
  const ssize_t n = send(task.fd, out.data(), out.size(), MSG_NOSIGNAL);
  // Only the bytes the socket took are removed. If it takes 60 of 100, the other 40 stay in the
  // server and run polls for POLLOUT.
  if (n > 0) server(task).consume_output(task.rank, static_cast<std::size_t>(n));
}

void Driver::pass_entries() {
  while (!entries_.empty()) {
    auto [node, payload] = std::move(entries_.front());
    entries_.pop_front();
    std::string error;
    const JobBarrier::Result result = job_.enter(node, payload, &error);
    if (result == JobBarrier::Result::refused) {
      fail(1, "barrier: " + error);
      return;
    }
    if (result != JobBarrier::Result::complete) continue;
    // The last missing entry completes the round, and every node gets the same release, which
    // queues the replies for its waiting tasks.
    const std::string release = job_.release();
    for (auto& s : servers_) {
      if (!s->release_barrier(release, &error)) {
        fail(1, "barrier release: " + error);
        return;
      }
    }
  }
}

void Driver::reap() {
  // One SIGCHLD can stand for several ended children, so this collects until waitpid has no more
  // to give.
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (Task& t : tasks_) {
      if (t.pid != pid) continue;
      t.ended = true;
      kill(-pid, SIGKILL);  // anything the task left behind in its group
      if (WIFSIGNALED(status)) {
        fail(128 + WTERMSIG(status), "task " + std::to_string(t.rank) + " was killed by signal " +
                                         std::to_string(WTERMSIG(status)));
      } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(WEXITSTATUS(status), "task " + std::to_string(t.rank) + " exited with status " +
                                      std::to_string(WEXITSTATUS(status)));
      }
    }
  }
}

int Driver::run(char** argv, long long timeout_ms) {
  for (Task& t : tasks_) {
    if (!spawn(argv, t)) {
      fail(1, std::string("cannot start a task: ") + strerror(errno));
      break;
    }
  }
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    reap();
    bool all_ended = true;
    // Tasks left unstarted after a failed spawn count as ended, or the loop would wait for them.
    for (const Task& t : tasks_) all_ended = all_ended && (t.ended || t.pid < 0);
    if (all_ended) break;
    const long long now = now_ms();
    if (now >= deadline && !status_decided_) fail(124, "time-out: the job did not end in time");
    // Past the grace time this repeats on each pass until the remaining tasks are reaped.
    if (stopping_ && now >= kill_at_) signal_all(SIGKILL);

    std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
    std::vector<Task*> owners{nullptr};
    for (Task& t : tasks_) {
      if (t.fd < 0) continue;
      // POLLOUT is asked for only while output is pending; an idle socket is nearly always
      // writable and would make poll return at once.
      const short events = static_cast<short>(POLLIN | (server(t).output(t.rank).empty() ? 0 : POLLOUT));
      fds.push_back({t.fd, events, 0});
      owners.push_back(&t);
    }
    // The limit of 100 ms lets the loop notice the deadline and the kill time when nothing else
    // happens.
    const int ready = poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      unsigned char sigs[64];
      const ssize_t n = read(signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < n; ++i) {
        // A SIGCHLD byte only wakes the poll, and reap does the work at the top of the loop.
        // SIGINT, signal 2, gives status 130.
        if (sigs[i] != SIGCHLD) fail(128 + sigs[i], "stopped by signal " + std::to_string(sigs[i]));
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Task& t = *owners[i];
      if (fds[i].revents & POLLOUT) write_output(t);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve_readable(t);
      // Answers to requests served just now go out at once; the client is waiting for them.
      if (t.fd >= 0) write_output(t);
    }
    // A completed barrier queues replies for tasks whose sockets were handled earlier or not at
    // all in this pass, hence the second round of writes.
    pass_entries();
    for (Task& t : tasks_) write_output(t);
  }
  for (Task& t : tasks_) {
    if (t.fd >= 0) close(t.fd);
  }
  return status_;
}

int usage() {
  fprintf(stderr, "usage: zul_pmi_testd [-n TASKS] [-N NODES] [-t SECONDS] PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 1;
  int nodes = 1;
  long long timeout_s = 60;
  int opt;
  // The leading + stops option parsing at the program name, so the program's own options are left
  // for it.
  while ((opt = getopt(argc, argv, "+n:N:t:")) != -1) {
    switch (opt) {
      case 'n': tasks = atoi(optarg); break;
      case 'N': nodes = atoi(optarg); break;
      case 't': timeout_s = atoll(optarg); break;
      default: return usage();
    }
  }
  if (optind >= argc || tasks < 1 || nodes < 1 || nodes > tasks || timeout_s < 1) return usage();

  // The pipe must exist before the handlers are installed, and they before the first fork, so that
  // no child's end goes unnoticed. Non-blocking ends keep a full pipe from hanging the handler.
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Driver driver(tasks, nodes);
  return driver.run(argv + optind, timeout_s * 1000);
}
