/*
 * Starts the probe program on a given environment and argument vector, collects both output
 * streams under one deadline, and turns the text into maps for tests to check. run builds the
 * vectors and spawns; drain then reads the pipes, wait_for reaps the process, and parse splits the
 * text. Draining has to come first, because a child blocked on a full pipe would not exit while
 * its parent merely waited. mismatches looks expectations up through the Run accessors, whose
 * marker texts stand in for absent lines.
 */
#include "probe_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace probe {

namespace {

constexpr int kTimeoutMs = 10000;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads both pipes to their end or until the deadline.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, long long deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) return;
    // A time-out or an interrupted poll gives 0 or -1; the loop then works out the time left
    // again, so an interruption neither ends nor extends the wait.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors, so a finished pipe stops waking the loop. run still
        // closes the real descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

int wait_for(pid_t pid, long long deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (now_ms() > deadline) {
      // SIGKILL cannot be caught, so the blocking waitpid after it collects the child and leaves
      // no zombie.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
}

void parse(Run& r) {
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const bool is_env = line.rfind("env ", 0) == 0;
    // "env A=b=c" becomes env["A"] = "b=c": the prefix goes, and the first '=' divides.
    const std::string body = is_env ? line.substr(4) : line;
    const size_t eq = body.find('=');
    if (eq == std::string::npos) continue;
    (is_env ? r.env : r.vars)[body.substr(0, eq)] = body.substr(eq + 1);
  }
  static const std::regex id("0031-[AB]?[0-9]{3}");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), id), end; it != end; ++it)
    r.ids.push_back(it->str());
}

}  // namespace

std::string Run::operator[](const std::string& key) const {
  const auto it = vars.find(key);
  return it == vars.end() ? "<missing>" : it->second;
}

std::string Run::written(const std::string& name) const {
  const auto it = env.find(name);
  return it == env.end() ? "<unwritten>" : it->second;
}

Run run(const Options& o) {
  std::vector<std::string> env = o.env;
  env.push_back("NLSPATH=" ZUL_CATALOG_DIR "/%N");
  env.push_back("LANG=C");
  if (o.child) env.push_back("MP_CHILD=0");
  if (o.keep) env.push_back("ZUL_PROBE_KEEP=1");
  if (!o.version_script.empty()) env.push_back("ZUL_PROBE_VERSION=" + o.version_script);

  const std::string program = ZUL_PROBE_PATH;
  // The pointers borrow from program, o.args and env, so those strings must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  Run r;
  // Close-on-exec drops the original pipe ends in the probe; its copies on 1 and 2 lack the flag
  // and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept a write end, drain would see no end of file and would run to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    const long long deadline = now_ms() + kTimeoutMs;
    drain(out_pipe[0], err_pipe[0], r.out, r.err, deadline);
    r.status = wait_for(pid, deadline);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  parse(r);
  return r;
}

std::string mismatches(const Run& r, const std::vector<std::string>& expect) {
  std::string bad;
  for (const std::string& e : expect) {
    const size_t eq = e.find('=');
    const std::string key = e.substr(0, eq);
    const std::string want = e.substr(eq + 1);
    const std::string got =
        key.rfind("env ", 0) == 0 ? r.written(key.substr(4)) : r[key];
    if (got != want) bad += "  " + key + ": want '" + want + "', got '" + got + "'\n";
  }
  return bad;
}

}  // namespace probe
