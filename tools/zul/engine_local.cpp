// The local engine: zuld on this machine, its standard input and output one end of a
// socketpair.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine.h"

namespace zul::launcher {
namespace {

bool start_local(const std::string& zuld_path, const std::string& /*node*/, EngineStart& out,
                 std::string& why) {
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
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0) _exit(127);
    char* argv[] = {const_cast<char*>(zuld_path.c_str()), nullptr};
    execv(argv[0], argv);
    // zul is single-threaded, so the child may still format its message.
    const std::string msg = "zul: cannot run the node daemon " + zuld_path + ": " + strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    _exit(127);
  }
  close(sv[1]);
  out.fd = sv[0];
  out.pid = pid;
  return true;
}

constexpr Engine kEngines[] = {
    {"local", start_local},
};

}  // namespace

const Engine* find_engine(const std::string& name) {
  for (const Engine& e : kEngines)
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace zul::launcher
