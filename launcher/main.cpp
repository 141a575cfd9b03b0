// zul, the launcher: reads the job's settings as a task does, starts one zuld per node
// through an engine, and runs the job from one event loop: output and input, the job-wide
// requests, signals, time limits, and the job's end and exit status.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_spawn.h"
#include "engine_slurm_step.h"
#include "held_writer.h"
#include "hello.h"
#include "job.h"
#include "link_protocol.h"
#include "options.h"
#include "output_files.h"
#include "placement.h"
#include "pmix_detect.h"
#include "std_fds.h"
#include "stream_start.h"
#include "zul/messages.h"
#include "zul/settings.h"

extern char** environ;

namespace zul::launcher {

namespace {

// What the library puts in NLSPATH before it re-executes a program through zul: not the
// user's choice, so zul supplies its own catalog as for an unset NLSPATH.
constexpr const char* kLibraryNlspath = "/usr/share/locale/%L/%N";
// While this much of the job's output or error output waits for a slow reader, zul reads no
// more from the nodes: their daemons then stop reading the tasks, whose writes wait in turn.
constexpr uint64_t kOutputBacklog = 8u << 20;

bool behind(const Sink& s) {
  return !s.broken && s.queue.queued() - s.queue.written() > kOutputBacklog;
}

void set_catalog_path() {
  const char* nls = getenv("NLSPATH");
  if (nls == nullptr || strcmp(nls, kLibraryNlspath) == 0) {
    const std::string dir = locale_directory();
    setenv("NLSPATH", (dir + "/%L/%N:" + dir + "/C/%N").c_str(), 1);
  }
  if (getenv("LANG") == nullptr) setenv("LANG", "C", 1);
}

std::string stdin_mode_text(int mode) {
  if (mode == -1) return "ALL";
  if (mode == -9) return "NONE";
  return std::to_string(mode);
}

// The environment every task gets: zul's own after the settings parse, with the settings
// that the tasks must see as zul resolved them. zul's own environment is left as the parse
// made it: its entries belong to the environment for good.
// After a fence on zul's command line, the tasks' arguments are all behind it: a fence already
// passed (a blank) keeps each task's own start-up scan off them. `added` are the --env entries.
std::vector<std::string> task_environment(const Job& j, bool fenced, const std::vector<std::string>& added) {
  std::vector<std::pair<std::string, std::string>> resolved = {
      {"MP_PROCS", std::to_string(j.size)},
      {"MP_STDINMODE", stdin_mode_text(j.stdin_mode)},
      {"MP_ISATTY_STDIN", isatty(0) ? "1" : "0"},
      {"MP_ISATTY_STDOUT", isatty(1) ? "1" : "0"},
      {"MP_ISATTY_STDERR", isatty(2) ? "1" : "0"},
      // As a shell's cd leaves it: the tasks start there, not where zul's own PWD says.
      {"PWD", j.workdir},
  };
  if (fenced) resolved.emplace_back("MP_FENCE", " ");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : resolved) replaced = replaced || std::string_view(*e).starts_with(name + "=");
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& [name, value] : resolved) env.push_back(name + "=" + value);
  // --env: the last of a name wins, in the place the name had.
  for (const std::string& entry : added) {
    const std::string_view name(entry.data(), entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
  return env;
}

std::string hello_for(const Job& j, const Node& n, const std::vector<std::string>& env) {
  link::Hello h;
  h.secret = j.secret;
  h.node_index = n.index;
  h.node_count = static_cast<int>(j.nodes.size());
  h.job_size = j.size;
  h.trace = j.trace != nullptr;
  h.coredir = j.coredir_setting;
  h.stdin_mode = j.stdin_mode;
  h.workdir = j.workdir;
  h.env = env;
  for (int t : n.tasks) {
    const TaskInfo& info = j.tasks[static_cast<size_t>(t)];
    link::HelloTask& ht = h.tasks.emplace_back();
    ht.number = t;
    ht.argv = info.argv;
    if (!j.output_pattern.empty())
      ht.stdout_file = output_file_name(j.output_pattern, t, n.index, j.job_id, j.workdir);
    if (!j.error_pattern.empty())
      ht.stderr_file = output_file_name(j.error_pattern, t, n.index, j.job_id, j.workdir);
  }
  add_pmi_hello(j, h);
  add_relay_hello(j, n, h);
  return link::encode_hello(h);
}

void read_node(Job& j, Node& n) {
  const bool before_start = n.reader.awaiting_start();
  const link::Drained d = link::drain_frames(n.reader, n.fd, link::kMaxLinkFrame, [&](Frame& f) {
    on_node_frame(j, n, f);
    return !n.closed;  // refused: nothing more is taken from that link
  });
  if (n.closed) return;
  if (d != link::Drained::Idle) n.last_heard = j.now();
  if (before_start && !n.reader.awaiting_start()) show_before_start(j, n);
  if (d == link::Drained::Bad && n.reader.awaiting_start())
    say(j, "zul: node " + node_label(n) + " sent more than " + std::to_string(link::kMaxBeforeStart) +
               " bytes before its daemon started; dropping its link");
  else if (d == link::Drained::Bad)
    say(j, "zul: the link to node " + node_label(n) + " carries a malformed frame; dropping it");
  if (d == link::Drained::Bad || d == link::Drained::Ended) {
    on_node_closed(j, n);
    close(n.fd);
    n.fd = -1;
  }
}

// Writes what is left on zul's own streams for as long as their readers take to read it: a
// slow reader (a pager the user scrolls at leisure) loses nothing. Only the user ends the
// wait early, with SIGINT, SIGTERM or SIGHUP; what was not written is then dropped.
void drain_sinks(Job& j) {
  for (;;) {
    pump_sinks(j);
    pollfd p[3];
    nfds_t n = 0;
    for (Sink* s : {&j.out, &j.err})
      if (!s->broken && !s->queue.empty()) p[n++] = {s->fd, POLLOUT, 0};
    if (n == 0 || (j.stop_waiting && gave_up(j))) return;
    p[n++] = {j.signal_fd, POLLIN, 0};
    if (poll(p, n, -1) < 0 && errno != EINTR) return;
    if ((p[n - 1].revents & POLLIN) && gave_up(j)) return;
  }
}

void run(Job& j) {
  std::vector<pollfd> fds;
  std::vector<int> who;  // -1 signals, -2 stdin, -3 stdout, -4 stderr, else node index
  while (!job_done(j)) {
    // Slots freed by the last round's answers and ends go to the nodes waiting for them.
    start_waiting_nodes(j);
    fds.clear();
    who.clear();
    auto watch = [&](int fd, short ev, int w) {
      if (fd < 0) return;
      fds.push_back({fd, ev, 0});
      who.push_back(w);
    };
    watch(j.signal_fd, POLLIN, -1);
    if (j.stdin_open && !j.ending && input_room(j)) watch(0, POLLIN, -2);
    if (!j.out.broken && !j.out.queue.empty()) watch(j.out.fd, POLLOUT, -3);
    if (!j.err.broken && !j.err.queue.empty()) watch(j.err.fd, POLLOUT, -4);
    // Held output still on its way into its files counts too; the writer thread says nothing
    // when it catches up, so the wait below is short then.
    const bool holding_behind = held_writer::behind();
    // Once the user has asked zul to stop waiting, the links are read to their ends whatever
    // waits for the readers: only the daemons' last words are left on them.
    const bool backlog = !j.stop_waiting && (behind(j.out) || behind(j.err) || holding_behind);
    for (Node& n : j.nodes) {
      if (n.closed) continue;
      // A node is silent only while zul reads it: its time starts afresh when reading does.
      if (backlog) n.last_heard = j.now();
      const short in = backlog ? 0 : POLLIN;
      const short out = n.queue.empty() || n.deaf ? 0 : POLLOUT;
      if (in | out) watch(n.fd, static_cast<short>(in | out), n.index);
    }
    // A timer further off than a day (a time limit of years, say) is waited for a day at a
    // time: poll takes milliseconds in an int.
    constexpr double kLongestWait = 24 * 3600;
    const double next = next_timer(j);
    int ms = next < 0 ? -1 : static_cast<int>(std::min(next, kLongestWait) * 1000) + 1;
    if (holding_behind && (ms < 0 || ms > 1)) ms = 1;
    const int r = poll(fds.data(), fds.size(), ms);
    if (r < 0 && errno != EINTR) {
      perror("zul: poll");
      return;
    }
    for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int w = who[i];
      if (w == -1) {
        on_signals(j);
      } else if (w == -2) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) on_stdin(j);
      } else if (w >= 0) {
        Node& n = j.nodes[static_cast<size_t>(w)];
        if (n.closed) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_node(j, n);
      }
    }
    on_timers(j);
    for (Node& n : j.nodes) {
      if (n.closed || n.fd < 0 || n.queue.empty()) continue;
      // A daemon that no longer reads (it has ended) may still have sent its tasks' last
      // output and ends: those are read to the end of the stream, which closes the link.
      if (n.deaf || !n.queue.write_some(n.fd)) {
        n.deaf = true;
        n.queue.clear();
      }
    }
    pump_sinks(j);
    if (held_writer::out_of_memory()) throw std::bad_alloc();
  }
}

// Heap set aside at the start and given back when an allocation fails: room for zul to say
// so, end the tasks and write out the output it holds.
constexpr size_t kReserve = 4u << 20;
// Allocation failures while the job ends after the first: each one unwinds what it was
// building, so the loop can go on; past this many zul stops waiting for the tasks.
constexpr int kMaxFailures = 64;
const char kOutOfMemory[] =
    "zul: out of memory (an allocation failed; its address space or the machine's memory is "
    "used up): ending the job";

// A heap that runs out (a `ulimit -v`, a full machine) ends the job as a failed task does:
// zul says so, the tasks are ended, what is held is written out at once and the loop goes on
// to the tasks' ends, so nothing already received is lost without a word. A frame whose copy
// failed stays on its link and is read again. The status is 1, zul's own for a job it had to
// end, unless a failure before gave one.
void run_to_end(Job& j) {
  void* reserve = malloc(kReserve);
  bool said = false, ended = false;
  for (int failures = 0;; ++failures) {
    try {
      run(j);
      break;
    } catch (const std::bad_alloc&) {
      free(reserve);
      reserve = nullptr;
    }
    if (!j.have_status) {
      j.have_status = true;
      j.exit_status = 1;
    }
    if (failures == kMaxFailures) break;
    try {
      if (!said) say(j, kOutOfMemory);
      said = true;
      if (!ended) {
        fail_job(j, 1, kOutOfMemory);
        // What is held goes out now, in task order, and gives its memory back as it is
        // written; output still to come is written as it comes rather than held.
        if (j.stdout_mode == -2) {
          write_held(j);
          j.stdout_mode = -3;
        }
      }
      ended = true;
    } catch (const std::bad_alloc&) {
      if (!said) {
        // Not even a line could be queued: it goes straight to zul's standard error.
        const std::string_view line = "zul: out of memory: ending the job\n";
        (void)!write(2, line.data(), line.size());
        said = true;
      }
    }
  }
  free(reserve);
}

// The launcher's own streams are written without blocking the loop, except a terminal, whose
// flags the user's shell shares. The flags are put back at the end: whoever writes to the same
// pipe or file after zul expects them as they were.
int saved_flags[3] = {-1, -1, -1};

void nonblocking_unless_terminal(int fd) {
  if (isatty(fd)) return;
  saved_flags[fd] = fcntl(fd, F_GETFL);
  link::set_nonblocking(fd);
}

void restore_flags() {
  for (int fd = 1; fd <= 2; ++fd)
    if (saved_flags[fd] >= 0) fcntl(fd, F_SETFL, saved_flags[fd]);
}

const char* engine_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::Ssh: return "ssh";
    case EngineKind::Slurm: return "slurm";
    case EngineKind::Local: break;
  }
  return "local";
}

// The nodes of the job from the settings: a host file, else a Slurm allocation, else this
// machine alone.
bool place_job(const Job& j, Placement& out, std::string& error) {
  PlacementInput in;
  in.procs = j.size;
  in.nodes = mp_nodes;
  in.tasks_per_node = mp_tasks_per_node;
  in.hostfile = mp_hostfile;
  in.hostfile_given = getenv("MP_HOSTFILE") != nullptr;
  in.slurm_nodelist = getenv("SLURM_JOB_NODELIST");
  in.slurm_tasks_per_node = getenv("SLURM_TASKS_PER_NODE");
  return place_tasks(in, out, error);
}

// 32 random bytes as hex: the job's secret.
bool make_secret(std::string& out) {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return true;
}

// Where the tasks start: --chdir's directory, one named relative to zul's own, or zul's own.
// Nodes are not asked to share zul's idea of a relative name: each gets the whole path.
bool job_workdir(const std::string& chdir, std::string& out, std::string& error) {
  if (!chdir.empty() && chdir[0] == '/') {
    out = chdir;
    return true;
  }
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) {
    error = std::string("zul: cannot tell its own working directory, where the tasks start: ") +
            strerror(errno) + "; --chdir names another";
    return false;
  }
  out = here;
  if (!chdir.empty()) out += (out == "/" ? "" : "/") + chdir;
  return true;
}

int fail_start(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A task number given as the output or input mode must name a task of the job: any other
// would throw all of the output or input away.
bool check_mode_task(const char* what, int mode, int tasks, std::string& error) {
  if (mode < tasks) return true;
  error = std::string("zul: ") + what + " " + std::to_string(mode) + " names no task of a job of " +
          std::to_string(tasks) + (tasks == 1 ? " task (task 0)" : " tasks (0 to " + std::to_string(tasks - 1) + ")");
  return false;
}

}  // namespace

int launch(int argc, char** argv) {
  link::hold_standard_descriptors();
  raise_descriptor_limit();
  const Front front = read_front(argc, argv);
  if (front.help) {
    print_help();
    return 0;
  }
  if (front.version) return run_version_command();
  // Behind the fence everything is the program's: the settings parse never sees it.
  std::vector<std::string> fenced;
  if (front.fence >= 0) {
    for (int i = front.fence + 1; i < argc; ++i) fenced.emplace_back(argv[i]);
    argv[front.fence] = nullptr;
    argc = front.fence;
  }
  set_catalog_path();
  // zul is never a task: these would make the settings parse act as in one.
  for (const char* v : {"MP_CHILD", "MP_PIPE_IN", "MP_PIPE_OUT", "MP_STDIN_DESC",
                        "MP_STDOUT_DESC", "MP_STDERR_DESC"})
    unsetenv(v);
  // A zuld's connect-back settings are never passed on: not to the tasks, nor to a daemon
  // zul runs on this machine.
  unsetenv("ZUL_CONNECT");
  unsetenv("ZUL_JOB_SECRET");
  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REPLACE);
  const int parsed = pm_parse_args(&argc, argv, 1);
  pm_set_msglevels(mp_infolevel);
  // The library has said what was wrong; a task's parse goes on with what it has, but a job
  // is not started on settings the user did not mean.
  if (parsed == 1) return fail_start("zul: the setting reported above stops the settings parse; no task is started");
  if (parsed != 0) return fail_start("zul: bad settings, reported above; no task is started");

  Options o;
  std::string error;
  if (!read_options(argc, argv, o, error) || !put_node_settings(o, error)) return fail_start(error);
  o.program.insert(o.program.end(), fenced.begin(), fenced.end());

  static Job j;
  clock_gettime(CLOCK_MONOTONIC, &j.started);
  if (mp_procs < 1 || mp_procs > link::kMaxTasks)
    return fail_start("zul: a job has 1 to " + std::to_string(link::kMaxTasks) + " tasks, not " +
                      std::to_string(mp_procs));
  j.size = mp_procs;
  j.stdout_mode = mp_stdoutmode;
  j.stdin_mode = mp_stdinmode;
  j.labels = mp_labelio != 0;
  if (!check_mode_task("-stdoutmode (MP_STDOUTMODE)", j.stdout_mode, j.size, error) ||
      !check_mode_task("-stdinmode (MP_STDINMODE)", j.stdin_mode, j.size, error))
    return fail_start(error);
  if (mp_coredir != nullptr) j.coredir_setting = mp_coredir;
  j.timeout = o.timeout;
  if (!job_workdir(o.chdir, j.workdir, error)) return fail_start(error);
  if ((o.output_given && !check_output_pattern("--output", o.output_pattern, error)) ||
      (o.error_given && !check_output_pattern("--error", o.error_pattern, error)))
    return fail_start(error);
  j.output_pattern = o.output_pattern;
  j.error_pattern = o.error_pattern;
  j.job_id = std::to_string(getpid());
  if (!read_hello_limit(j, error) || !read_start_parallel(j, error) || !read_tree_from(j, error))
    return fail_start(error);

  std::vector<std::vector<std::string>> lines;
  std::vector<int> appnums;
  if (!command_lines(o, j.size, mp_pgmmodel == 0, mp_cmdfile, lines, appnums, error))
    return fail_start(error);
  if (!o.trace_file.empty() && !open_trace(j, o.trace_file, error)) return fail_start(error);

  Placement placement;
  if (!place_job(j, placement, error)) return fail_start(error);
  j.nodes.resize(placement.nodes.size());
  j.tasks.resize(static_cast<size_t>(j.size));
  j.held.resize(static_cast<size_t>(j.size));
  start_output(j);
  for (size_t k = 0; k < placement.nodes.size(); ++k) {
    Node& n = j.nodes[k];
    n.index = static_cast<int>(k);
    n.name = placement.nodes[k].host;
    for (int t : placement.nodes[k].tasks) {
      n.tasks.push_back(t);
      j.tasks[static_cast<size_t>(t)].node = n.index;
    }
  }
  for (int t = 0; t < j.size; ++t) {
    j.tasks[static_cast<size_t>(t)].number = t;
    j.tasks[static_cast<size_t>(t)].argv = lines[static_cast<size_t>(t)];
    // In an MPMD job the applications are the command file's lines, numbered from 0.
    j.tasks[static_cast<size_t>(t)].appnum = appnums[static_cast<size_t>(t)];
  }
  start_pmi(j);
  start_pmix(j, o.mpi == "pmix" || (o.mpi == "auto" && wants_pmix(lines)));
  if (!make_secret(j.secret)) return fail_start("zul: cannot draw the job's secret: " + std::string(strerror(errno)));
  j.stdin_open = j.stdin_mode == -1 || j.stdin_mode >= 0;

  signal(SIGPIPE, SIG_IGN);
  j.signal_fd = make_signal_fd();
  nonblocking_unless_terminal(1);
  nonblocking_unless_terminal(2);

  std::vector<std::string> env = task_environment(j, front.fence >= 0, o.env);
  add_pmix_environment(j, env);
  const Engine* engine = find_engine(engine_name(placement.engine));
  const std::string zuld = own_directory() + "/zuld";
  bool one_step = false;
  if (placement.engine == EngineKind::Slurm && !slurm_one_step(one_step, error)) return fail_start(error);
  if (one_step) {
    std::vector<std::string> names;
    for (const Node& n : j.nodes) names.push_back(n.name);
    StepLinks step;
    if (!start_slurm_step(zuld, names, j.secret, j.signal_fd, step, error)) return fail_start(error);
    // srun stands for every node's daemon: the first node's link waits for it at the end.
    for (Node& n : j.nodes) {
      n.fd = step.fds[static_cast<size_t>(n.index)];
      n.pid = n.index == 0 ? step.pid : -1;
      n.started_at = n.last_heard = j.now();
      // Each daemon marks its stream's start, whatever carries it.
      n.reader.await_start();
      link::set_nonblocking(n.fd);
      n.queue.push_frame(link::kHello, 0, 0, hello_for(j, n, env));
    }
  }
  // One engine start per node, a bounded number at once (node_starts.cpp); each node's hello
  // waits in its queue for its start.
  j.engine = engine;
  j.zuld_path = zuld;
  j.next_start = one_step ? j.nodes.size() : 0;
  plan_tree(j, !one_step && placement.engine == EngineKind::Ssh);
  // In node order: a relay's hello is on its link before those of the nodes it carries.
  for (Node& n : j.nodes) {
    if (one_step) break;
    n.waiting_slot = true;
    n.queue.push_frame(link::kHello, 0, 0, hello_for(j, n, env));
  }
  start_waiting_nodes(j);

  run_to_end(j);

  try {
    end_output(j);
    // Before the streams are drained: a trace that could not be written is said on them.
    close_trace(j);
    write_held(j);
  } catch (const std::bad_alloc&) {
    // What was queued before goes out below, in task order as far as it got.
    const std::string_view line = "zul: out of memory while writing the job's held output; the rest of it is lost\n";
    (void)!write(2, line.data(), line.size());
    if (job_status(j) == 0) {
      j.have_status = true;
      j.exit_status = 1;
    }
  }
  drain_sinks(j);
  restore_flags();
  // Last, so that the daemons' ends overlap the winding up above.
  reap_engines(j);
  return job_status(j);
}

}  // namespace zul::launcher

int main(int argc, char** argv) { return zul::launcher::launch(argc, argv); }
