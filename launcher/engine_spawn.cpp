// Starting a daemon's process with one end of a socketpair as its standard input and output:
// the stream every engine hands back.
#include "engine_spawn.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zul::launcher {
namespace {

// The limit zul was started with; the soft limit is unset (RLIM_INFINITY) until zul raises it.
rlimit given_file_limit{RLIM_INFINITY, RLIM_INFINITY};
bool raised_file_limit = false;

// Forks a child whose standard input and output are one end of a new socketpair, in a process
// group of its own and with the signal state of a new program, and runs `child` in it (which
// does not return). The parent keeps the other end.
template <typename Child>
bool fork_on_stream(EngineStart& out, std::string& why, Child child) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    why = std::string("cannot make a socketpair: ") + strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    why = std::string("cannot fork: ") + strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    start_fresh_in_child();
    if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0) _exit(127);
    child();
  }
  close(sv[1]);
  out.fd = sv[0];
  out.pid = pid;
  return true;
}

}  // namespace

void raise_descriptor_limit() {
  if (getrlimit(RLIMIT_NOFILE, &given_file_limit) != 0 || given_file_limit.rlim_cur >= given_file_limit.rlim_max)
    return;
  rlimit raised = given_file_limit;
  raised.rlim_cur = raised.rlim_max;
  raised_file_limit = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

void start_fresh_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // Its own session, and so its own process group: a SIGINT typed at zul's terminal reaches
  // the tasks through zul, once, not a remote shell that would drop the link, and the
  // daemon is nobody's terminal job.
  setsid();
  // zul's raised descriptor limit is its own: a daemon (and so every task) or a remote
  // shell starts with the limit zul was given.
  if (raised_file_limit) setrlimit(RLIMIT_NOFILE, &given_file_limit);
}

bool spawn_with_stream(const char* what, const std::vector<std::string>& argv, EngineStart& out,
                       std::string& why) {
  if (argv.empty()) {
    why = "no command to run";
    return false;
  }
  // Formatted before the fork: the child only writes it.
  const std::string cannot_run = std::string("zul: cannot run ") + what + " " + argv[0] + ": ";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return fork_on_stream(out, why, [&] {
    // Descriptors zul inherited were never its to pass on, and close-on-exec is not set on
    // them; zul's own are close-on-exec already.
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) close_range(3, ~0u, 0);
    execvp(args[0], args.data());
    const char* error = strerror(errno);
    (void)!write(2, cannot_run.data(), cannot_run.size());
    (void)!write(2, error, strlen(error));
    (void)!write(2, "\n", 1);
    _exit(127);
  });
}

bool fork_with_stream(const char* name, int (*run)(), EngineStart& out, std::string& why) {
  return fork_on_stream(out, why, [&] {
    // zul's other descriptors (its signalfd, a trace file, other links) are not the daemon's:
    // an exec would have closed them, each being close-on-exec. Whatever zul was handed open
    // beyond its standard three is not the daemon's business either.
    close_range(3, ~0u, 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    _exit(run());
  });
}

}  // namespace zul::launcher
