// One Slurm step for the whole job (see engine_slurm_step.h). zul listens on one port of its
// own for this job alone; each zuld of the step connects, and the connection becomes that
// node's link once both sides have proven they hold the job's secret (link/connect_back.h).
// The secret reaches the daemons in the step's environment, which Slurm hands to the job's own
// processes on each node only; it is never on a command line.
#include "engine_slurm_step.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include "connect_back.h"
#include "sealed_relay.h"
#include "engine_spawn.h"

extern char** environ;

namespace zul::launcher {
namespace {

// Each connection has this long to prove itself: a stranger that sends nothing is dropped.
constexpr int kHandshakeMs = 5000;
constexpr int kDefaultConnectSeconds = 30;
// Connections being proven at once; more are refused as they come, so a flood of them costs
// zul no more than this many descriptors.
constexpr size_t kMaxPending = 64;
// After SIGTERM, srun has this long to cancel the step before SIGKILL.
constexpr int kStepEndMs = 5000;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string numeric(const sockaddr* a, socklen_t len, bool with_port) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  getnameinfo(a, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string h = a->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
  return with_port ? h + ":" + port : h;
}

bool is_loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// This machine's address on the route to `host`: a UDP socket "connected" there sends nothing
// but is given the source address the kernel would use.
bool route_address(const std::string& host, sockaddr_storage& out, socklen_t& len) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "9", &hints, &found) != 0) return false;
  bool got = false;
  for (const addrinfo* a = found; a != nullptr && !got; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    len = sizeof out;
    got = connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0 && !is_loopback(out);
    close(fd);
  }
  freeaddrinfo(found);
  // The probe's own port came with its address. It is a UDP port the kernel lent that socket:
  // the same number may be a TCP connection's at this moment, so binding the listener to it
  // fails now and then. The listener's port is the system's choice.
  if (got && out.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(out).sin_port = 0;
  if (got && out.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(out).sin6_port = 0;
  return got;
}

}  // namespace

bool listen_address(const std::vector<std::string>& nodes, sockaddr_storage& out, socklen_t& len,
                    std::string& why) {
  if (const char* given = getenv("ZUL_LISTEN"); given != nullptr && *given != '\0') {
    std::string host, reason;
    uint16_t port = 0;
    if (!link::split_address(given, true, host, port, reason)) {
      why = "zul: ZUL_LISTEN=" + link::printable(given) + " is not ADDR[:PORT]: " + reason;
      return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); r != 0) {
      why = "zul: ZUL_LISTEN=" + link::printable(given) + ": cannot resolve " + link::printable(host) +
            ": " + gai_strerror(r);
      return false;
    }
    memcpy(&out, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
  }
  for (const std::string& n : nodes)
    if (route_address(n, out, len)) return true;
  char self[256] = {};
  gethostname(self, sizeof self - 1);
  if (route_address(self, out, len)) return true;
  why = "zul: no address of this machine reaches the job's nodes; set ZUL_LISTEN=ADDR to the "
        "address they reach zul at (or ZUL_SLURM_STEPS=per-node)";
  return false;
}

namespace {

int listen_on(sockaddr_storage& at, socklen_t& len, size_t nodes, std::string& where, std::string& why) {
  const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
      listen(fd, static_cast<int>(nodes < 64 ? 128 : nodes * 2)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    why = "zul: cannot listen for the nodes' daemons at " +
          numeric(reinterpret_cast<sockaddr*>(&at), len, true) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  where = numeric(reinterpret_cast<sockaddr*>(&at), len, true);
  return fd;
}

bool connect_seconds(int& seconds, std::string& why) {
  seconds = kDefaultConnectSeconds;
  const char* v = getenv("ZUL_CONNECT_TIMEOUT");
  if (v == nullptr || *v == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const long s = strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || s < 1 || s > 3600) {
    why = "zul: ZUL_CONNECT_TIMEOUT is a number of seconds from 1 to 3600, not " + link::printable(v);
    return false;
  }
  seconds = static_cast<int>(s);
  return true;
}

// srun's environment: zul's, with where to connect and the secret.
std::vector<std::string> step_environment(const std::string& where, const std::string& secret) {
  std::vector<std::string> env;
  const std::string connect = std::string(link::kConnectVariable) + "=";
  const std::string key = std::string(link::kSecretVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, connect.c_str(), connect.size()) != 0 && strncmp(*e, key.c_str(), key.size()) != 0)
      env.emplace_back(*e);
  env.push_back(connect + where);
  env.push_back(key + secret);
  return env;
}

// srun as every engine starts a daemon's process, but reading nothing and with its output on
// zul's standard error: the links do not pass through it.
pid_t spawn_step(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& why) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cannot_run = "zul: cannot run Slurm's " + argv[0] + ": ";
  const pid_t pid = fork();
  if (pid < 0) {
    why = std::string("zul: cannot fork: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    start_fresh_in_child();
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(2, 1) < 0) _exit(127);
    // Descriptors zul inherited (salloc's) were never its to pass on, and close-on-exec is not
    // set on them; zul's own are close-on-exec already.
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) close_range(3, ~0u, 0);
    execvpe(args[0], args.data(), envp.data());
    const char* error = strerror(errno);
    (void)!write(2, cannot_run.data(), cannot_run.size());
    (void)!write(2, error, strlen(error));
    (void)!write(2, "\n", 1);
    _exit(127);
  }
  return pid;
}

// Ends the step: srun cancels it on SIGTERM, and SIGKILL if it does not end in time.
void end_step(pid_t pid) {
  kill(-pid, SIGTERM);
  const int64_t until = now_ms() + kStepEndMs;
  while (now_ms() < until) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    usleep(20000);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// No task runs yet: a signal that ends the job ends the wait; the others (srun's SIGCHLD among
// them) are taken off zul's signal descriptor, which would otherwise stay readable.
bool ending_signal() {
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&pending, sig) == 1) return true;
  sigset_t others;
  sigfillset(&others);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&others, sig);
  const timespec now{0, 0};
  while (sigtimedwait(&others, nullptr, &now) > 0) {
  }
  return false;
}

// A connection being proven.
struct Pending {
  int fd;
  std::string peer;
  int64_t deadline;
  uint8_t nonce[link::kNonceBytes];
  std::string got;
};

class Gate {
 public:
  Gate(const std::vector<std::string>& nodes, const std::string& secret, StepLinks& out)
      : nodes_(nodes), secret_(secret), out_(out) {
    out_.fds.assign(nodes.size(), -1);
  }
  ~Gate() {
    for (Pending& p : pending_) close(p.fd);
  }

  size_t missing() const {
    size_t n = 0;
    for (int fd : out_.fds) n += fd < 0 ? 1 : 0;
    return n;
  }

  std::string missing_names() const {
    std::string s;
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (out_.fds[i] < 0) s += (s.empty() ? "" : ", ") + nodes_[i];
    return s;
  }

  void accept_from(int listener) {
    for (;;) {
      sockaddr_storage from;
      socklen_t len = sizeof from;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      Pending p{fd, numeric(reinterpret_cast<sockaddr*>(&from), len, true), now_ms() + kHandshakeMs, {}, {}};
      if (pending_.size() >= kMaxPending) {
        refuse(p, "too many connections are being proven at once");
        continue;
      }
      link::random_nonce(p.nonce);
      const std::string challenge = link::challenge_message(p.nonce);
      if (send(fd, challenge.data(), challenge.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(challenge.size())) {
        refuse(p, "it cannot be written to");
        continue;
      }
      pending_.push_back(std::move(p));
    }
  }

  void add_polls(std::vector<pollfd>& fds) const {
    for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
  }

  int64_t next_deadline(int64_t limit) const {
    for (const Pending& p : pending_) limit = p.deadline < limit ? p.deadline : limit;
    return limit;
  }

  // Reads what has come in, refuses what cannot be a daemon of this job and what took too long.
  void serve(const std::vector<pollfd>& fds, size_t from) {
    const int64_t now = now_ms();
    std::vector<Pending> still;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      const short ready = from + i < fds.size() ? fds[from + i].revents : 0;
      if (ready != 0 && !read_some(p)) continue;
      if (p.fd < 0) continue;
      if (now >= p.deadline) {
        refuse(p, "it did not prove itself within " + std::to_string(kHandshakeMs / 1000) + " s");
        continue;
      }
      still.push_back(std::move(p));
    }
    pending_ = std::move(still);
  }

 private:
  void refuse(Pending& p, const std::string& why) {
    fprintf(stderr, "zul: refused a connection from %s: %s\n", p.peer.c_str(), why.c_str());
    close(p.fd);
    p.fd = -1;
  }

  // false once p is settled (refused, or taken as its node's link).
  bool read_some(Pending& p) {
    char buf[link::kAnswerFixedBytes + link::kMaxNodeNameBytes + 1];
    const size_t room = sizeof buf - p.got.size();
    const ssize_t r = recv(p.fd, buf, room, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (r <= 0) {
      // A peer that closes without reading zul's nonce resets the connection rather than
      // ending it: either way it went before proving itself.
      const bool closed = r == 0 || errno == ECONNRESET;
      refuse(p, closed ? "it closed before proving itself" : std::string(strerror(errno)));
      return false;
    }
    p.got.append(buf, static_cast<size_t>(r));
    uint8_t nonce[link::kNonceBytes], proof[link::kProofBytes];
    std::string node, why;
    switch (link::parse_answer(p.got, nonce, node, proof, why)) {
      case link::Answer::Partial: return true;
      case link::Answer::Bad: refuse(p, why); return false;
      case link::Answer::Complete: break;
    }
    const std::string shown = link::printable(node);
    size_t index = 0;
    while (index < nodes_.size() && nodes_[index] != node) ++index;
    std::string reply;
    if (index == nodes_.size()) {
      refuse(p, "it names node " + shown + ", which is not one of this job's");
    } else if (out_.fds[index] >= 0) {
      refuse(p, "node " + shown + " is in already");
    } else if (!link::answer_proves(secret_, p.nonce, nonce, node, proof, reply)) {
      refuse(p, "its proof for node " + shown + " is not made with this job's secret");
    } else if (send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
      refuse(p, "node " + shown + " cannot be written to");
    } else if (const int link = start_relay(p.fd, p.nonce, nonce, node); link < 0) {
      refuse(p, "the link to node " + shown + " cannot be sealed");
    } else {
      out_.fds[index] = link;
      p.fd = -1;
    }
    return false;
  }

  // The proven connection goes to a thread that seals the link on it; zul's end of the link
  // is a local socket to that thread, returned (or -1).
  int start_relay(int net, const uint8_t (&zul_nonce)[link::kNonceBytes],
                  const uint8_t (&zuld_nonce)[link::kNonceBytes], const std::string& node) {
    link::SealKeys keys;
    int sv[2];
    if (!link::seal_keys(secret_, zul_nonce, zuld_nonce, node, true, keys) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return -1;
    const int one = 1;
    setsockopt(net, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(net, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    auto* relay = new Relay{sv[1], net, keys, link::printable(node)};
    link::wipe_keys(keys);
    // A thread per node, each on a stack of its own size: the default (the stack limit, often
    // 8 MiB or more) would spend a 32-bit zul's address space by a few hundred nodes.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRelayStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int r = pthread_create(&thread, &attr, run_relay, relay);
    pthread_attr_destroy(&attr);
    if (r != 0) {
      link::wipe_keys(relay->keys);
      delete relay;
      close(sv[0]);
      close(sv[1]);
      return -1;
    }
    return sv[0];
  }

  // What a sealing thread owns: its end of the local socket, the connection, the keys.
  struct Relay {
    int plain;
    int net;
    link::SealKeys keys;
    std::string shown;
  };
  // The relay's two records of up to 64 KiB each live on its stack, with room to spare for
  // the cipher and the sanitizers' redzones.
  static constexpr size_t kRelayStack = 1u << 20;

  static void* run_relay(void* arg) {
    Relay* relay = static_cast<Relay*>(arg);
    std::string why;
    if (!link::run_sealed_relay(relay->plain, relay->net, relay->keys, why))
      fprintf(stderr, "zul: the link to node %s: %s\n", relay->shown.c_str(), why.c_str());
    link::wipe_keys(relay->keys);
    delete relay;
    return nullptr;
  }

  const std::vector<std::string>& nodes_;
  const std::string& secret_;
  StepLinks& out_;
  std::vector<Pending> pending_;
};

}  // namespace

bool slurm_one_step(bool& one, std::string& why) {
  const char* v = getenv("ZUL_SLURM_STEPS");
  const std::string value = v != nullptr ? v : "";
  one = value.empty() || value == "one";
  if (one || value == "per-node") return true;
  why = "zul: ZUL_SLURM_STEPS is one or per-node, not " + link::printable(value);
  return false;
}

std::vector<std::string> slurm_step_command(const std::string& zuld_path,
                                            const std::vector<std::string>& nodes) {
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
  const std::string count = std::to_string(nodes.size());
  // One zuld on each of exactly these nodes; sharing the allocation with the steps that may
  // run beside it; no input, no labels, no MPI set-up of srun's own (zuld starts the tasks
  // and serves their PMI); the whole environment, which carries where zul is; a daemon that
  // fails ends the step. No --cpu-bind: where the cluster has no binding srun warns about the
  // option on every job; where it binds steps by default, SLURM_CPU_BIND=none in zul's
  // environment reaches srun.
  return {"srun", "--nodes=" + count, "--ntasks=" + count, "--ntasks-per-node=1", "--nodelist=" + list,
          "--overlap", "--input=none", "--mpi=none", "--export=ALL", "--quiet",
          "--kill-on-bad-exit=1", zuld_path};
}

bool start_slurm_step(const std::string& zuld_path, const std::vector<std::string>& nodes,
                      const std::string& secret, int signal_fd, StepLinks& out, std::string& why) {
  int seconds = 0;
  if (!connect_seconds(seconds, why)) return false;
  if (!link::crypto_ready()) {
    why = "zul: cannot initialise libsodium";
    return false;
  }
  sockaddr_storage at{};
  socklen_t len = 0;
  if (!listen_address(nodes, at, len, why)) return false;
  std::string where;
  const int listener = listen_on(at, len, nodes.size(), where, why);
  if (listener < 0) return false;
  out.pid = spawn_step(slurm_step_command(zuld_path, nodes), step_environment(where, secret), why);
  if (out.pid < 0) {
    close(listener);
    return false;
  }
  const int64_t limit = now_ms() + int64_t{seconds} * 1000;
  bool ok = true;
  {
    Gate gate(nodes, secret, out);
    while (gate.missing() > 0) {
      int status = 0;
      if (waitpid(out.pid, &status, WNOHANG) == out.pid) {
        out.pid = -1;
        why = "zul: srun ended (" + status_text(status) + ") before node(s) " + gate.missing_names() +
              " connected back; the job is ended";
        ok = false;
        break;
      }
      const int64_t now = now_ms();
      if (now >= limit) {
        why = "zul: node(s) " + gate.missing_names() + " did not connect back within " +
              std::to_string(seconds) + " s; the job is ended";
        ok = false;
        break;
      }
      std::vector<pollfd> fds{{listener, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      gate.add_polls(fds);
      // srun's end is looked for every so often; everything else wakes the wait.
      int64_t wait = gate.next_deadline(limit) - now;
      wait = wait < 0 ? 0 : wait > 200 ? 200 : wait;
      if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
        why = std::string("zul: poll: ") + strerror(errno);
        ok = false;
        break;
      }
      if (signal_fd >= 0 && (fds[1].revents & POLLIN) != 0 && ending_signal()) {
        why = "zul: interrupted while the nodes connected back; the job is ended";
        ok = false;
        break;
      }
      gate.serve(fds, 2);
      if ((fds[0].revents & POLLIN) != 0) gate.accept_from(listener);
    }
  }
  // Every node is in (or the job is over): nobody else is listened for.
  close(listener);
  if (ok) return true;
  if (out.pid > 0) end_step(out.pid);
  out.pid = -1;
  for (int& fd : out.fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return false;
}

}  // namespace zul::launcher
