// PMIx for the node's tasks (Open MPI's start-up): the node's PMIx server is a program of its
// own, zulpmix, beside zuld (a shared library with threads of its own stays out of this static
// process). zuld starts it before the tasks, gives it the job's description and takes each
// task's variables from it; from then on it relays: a fence's contribution to zul and the
// release back, an abort as the PMI abort it is, each client's steps to zul, name requests
// to zul's name store and the answers back.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_end.h"
#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {

struct PmixNode {
  // What zul asked for, from the hello's environment.
  std::string nspace, nodes, per_node, mpmd;
  pid_t pid = -1;
  int fd = -1;
  FrameReader reader{link::kPipeReadChunk};
  WriteQueue queue;
  std::string failed;  // why the node cannot serve PMIx, once it is known
};

namespace {

// How long the server may take from its start to every task's variables.
constexpr int kReadyWaitMs = 30000;
constexpr const char* kServerName = "zulpmix";
// How long the server may take to finish at the daemon's end.
constexpr int kFinishWaitMs = 2000;

// The directory of the running program: zulpmix is installed beside zul and zuld.
std::string own_directory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

bool take_var(std::vector<std::string>& env, const char* name, std::string& out) {
  const std::string prefix = std::string(name) + "=";
  bool found = false;
  std::erase_if(env, [&](const std::string& e) {
    if (!e.starts_with(prefix)) return false;
    out = e.substr(prefix.size());
    found = true;
    return true;
  });
  return found;
}

// A variable of an outer PMIx job (zul started inside one): its server's address and its
// task's identity. The PMIx library's own settings (PMIX_MCA_) are the user's and pass.
bool outer_pmix_variable(const std::string& e) { return e.starts_with("PMIX_") && !e.starts_with("PMIX_MCA_"); }

const char* tmp_base(const Daemon& d) {
  for (const std::string& e : d.env)
    if (e.starts_with("TMPDIR=/")) return e.c_str() + 7;
  return "/tmp";
}

// Reads frames from the server until kPmixReady, within kReadyWaitMs; each task's variables on
// the way. false with the reason.
bool wait_ready(Daemon& d, PmixNode& p, std::string& why) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    Frame f;
    switch (p.reader.next(f, link::kMaxLinkFrame)) {
      case FrameReader::Next::Bad:
        why = "its PMIx server sent a malformed message";
        return false;
      case FrameReader::Next::Got:
        if (f.type == link::kPmixReady) {
          why = f.payload;
          return why.empty();
        }
        if (f.type == link::kPmixClientEnv)
          if (Task* t = d.find(f.subtype)) t->pmix_env = link::decode_strings(f.payload);
        continue;
      case FrameReader::Next::Partial:
        break;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd q{p.fd, POLLIN, 0};
    const int r = waited >= kReadyWaitMs ? 0 : poll(&q, 1, static_cast<int>(kReadyWaitMs - waited));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      why = "its PMIx server did not start within " + std::to_string(kReadyWaitMs / 1000) + " s";
      return false;
    }
    const FrameReader::Fill fill = p.reader.fill(p.fd);
    if (fill == FrameReader::Fill::Eof || fill == FrameReader::Fill::Error) {
      why = "its PMIx server ended before it was ready";
      return false;
    }
  }
}

// Writes what waits for the server, as far as it takes it now.
void write_to_server(Daemon& d) {
  PmixNode& p = *d.pmix;
  if (p.fd >= 0 && !p.queue.empty() && !p.queue.write_some(p.fd)) p.queue.clear();
}

void on_server_frame(Daemon& d, Frame& f) {
  switch (f.type) {
    case link::kPmixFence:
      if (!d.link_queue.push_frame(link::kPmixFence, link::kNoTask, 0, f.payload)) {
        d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": the PMIx fence contribution of its tasks holds " +
                                     std::to_string(f.payload.size()) + " bytes, more than a link message carries; they are ended");
        signal_tasks(d, SIGKILL);
      }
      return;
    case link::kPmixAbort:
      // What the task wrote before it asked stays in front of the abort, as with PMI's.
      if (Task* t = d.find(f.subtype)) {
        drain_output(d, *t);
        d.send(link::kPmiAbort, t->number, f.third, f.payload);
      }
      return;
    case link::kPmixClient:
      if (d.find(f.subtype) != nullptr) d.send(link::kPmixClient, f.subtype, f.third);
      return;
    case link::kPmixModexAsk:
    case link::kPmixModexData:
      d.send(f.type, f.subtype, f.third, f.payload);
      return;
    case link::kPmixName:
      if (d.find(f.subtype) != nullptr) d.send(f.type, f.subtype, f.third, f.payload);
      return;
    default:
      d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": its PMIx server sent message type " +
                                   std::to_string(f.type) + ", ignored");
  }
}

}  // namespace

bool configure_pmix(Daemon& d, std::string& why) {
  std::string nspace, nodes, per_node, mpmd;
  // Taken out whether or not they are used: they are zul's words to zuld, not the tasks'.
  const bool asked = take_var(d.env, "ZUL_PMIX_NSPACE", nspace);
  take_var(d.env, "ZUL_PMIX_NODES", nodes);
  take_var(d.env, "ZUL_PMIX_PPN", per_node);
  take_var(d.env, "ZUL_PMIX_MPMD", mpmd);
  if (!asked) return true;
  if (nspace.empty() || nodes.empty() || per_node.empty()) {
    why = "the PMIx description from zul is cut short";
    return false;
  }
  d.pmix = new PmixNode;
  d.pmix->nspace = nspace;
  d.pmix->nodes = nodes;
  d.pmix->per_node = per_node;
  d.pmix->mpmd = mpmd;
  return true;
}

bool start_pmix(Daemon& d, std::string& why) {
  if (d.pmix == nullptr) return true;
  PmixNode& p = *d.pmix;
  const std::string program = own_directory() + "/" + kServerName;
  if (access(program.c_str(), X_OK) != 0) {
    why = "PMIx is not available on node " + d.node_name + " (this zul was built without the PMIx server library: no " +
          program + ")";
    p.failed = why;
    return false;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    why = std::string("cannot make the PMIx server's socket: ") + strerror(errno);
    p.failed = why;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its standard input and output are not the link's: zul must see the link end with zuld.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = {const_cast<char*>(kServerName), nullptr};
  // A server that finds an outer server's address takes it for its own parent and speaks to it.
  std::vector<std::string> env;
  for (const std::string& e : d.env)
    if (!outer_pmix_variable(e)) env.push_back(e);
  // The server reads the node's topology in its start-up to share it with the tasks: where
  // zultopo has just exported it, the server reads that file rather than discover it all again
  // (most of a discovery's 0.1 s is the PCI devices' configuration space and a walk over every
  // processor, which the export has made already).
  add_topology_environment(d, env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&p.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  p.fd = sv[0];
  if (rc != 0) {
    why = "cannot start " + program + ": " + strerror(rc);
    close_fd(p.fd);
    p.failed = why;
    return false;
  }
  std::vector<std::string> job = {p.nspace, std::to_string(d.job_size), std::to_string(d.node_index), p.nodes,
                                  p.per_node, p.mpmd == "1" ? "1" : "0", tmp_base(d)};
  p.queue.push_frame(link::kPmixJob, 0, 0, link::encode_strings(job));
  while (!p.queue.empty()) {
    if (!p.queue.write_some(p.fd)) break;
    if (!p.queue.empty()) {
      pollfd q{p.fd, POLLOUT, 0};
      poll(&q, 1, 1000);
    }
  }
  set_nonblocking(p.fd);
  if (!wait_ready(d, p, why)) {
    why = "PMIx is not available on node " + d.node_name + ": " + why;
    p.failed = why;
    close_fd(p.fd);
    return false;
  }
  return true;
}

void add_pmix_environment(const Task& t, std::vector<std::string>& env) {
  // An outer launcher's PMIx variables (zul run inside another job) would send the task's
  // client to that launcher's server, as one of its tasks: they never reach a task.
  std::erase_if(env, outer_pmix_variable);
  env.insert(env.end(), t.pmix_env.begin(), t.pmix_env.end());
}

int pmix_fd(const Daemon& d) { return d.pmix != nullptr ? d.pmix->fd : -1; }

bool pmix_output_waiting(const Daemon& d) { return d.pmix != nullptr && d.pmix->fd >= 0 && !d.pmix->queue.empty(); }

void on_pmix_ready(Daemon& d, bool readable, bool writable) {
  PmixNode& p = *d.pmix;
  if (writable) write_to_server(d);
  if (!readable || p.fd < 0) return;
  const link::Drained r = link::drain_frames(p.reader, p.fd, link::kMaxLinkFrame, [&](Frame& f) {
    on_server_frame(d, f);
    return true;
  });
  if (r == link::Drained::Ended || r == link::Drained::Bad) {
    close_fd(p.fd);
    p.queue.clear();
    // Its tasks' fences and aborts have nobody to take them: they would hang in MPI.
    bool running = false;
    for (const Task& t : d.tasks) running = running || !t.finished;
    if (running) {
      d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": its PMIx server ended while tasks were running; they are ended");
      signal_tasks(d, SIGKILL);
    }
  }
}

void take_pmix_now(Daemon& d) {
  if (d.pmix != nullptr && d.pmix->fd >= 0) on_pmix_ready(d, true, false);
}

void to_pmix_server(Daemon& d, const Frame& f) {
  if (d.pmix == nullptr || d.pmix->fd < 0) {
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": a PMIx message for a node without PMIx, ignored");
    return;
  }
  d.pmix->queue.push_frame(f.type, f.subtype, f.third, f.payload);
  write_to_server(d);
}

void end_pmix(Daemon& d) {
  if (d.pmix == nullptr || d.pmix->pid <= 0) return;
  PmixNode& p = *d.pmix;
  // The end of its socket is its sign to finalize and remove its directory; it gets a
  // moment for that before it is killed with the rest.
  close_fd(p.fd);
  // zul waits for this daemon's end, so the server's is waited for as it comes, not by ticks.
  if (!link::reap_within(p.pid, kFinishWaitMs)) kill(p.pid, SIGKILL);
}

}  // namespace zul::zuld
