// Shared by the fuzz targets of zuld's own code: a Daemon set up as after zul's hello, whose
// tasks are pipes and sockets held by the target rather than processes. start_tasks is wrapped
// at link time (-Wl,--wrap on its symbol): in its place every task of the hello gets its
// control pipes, output pipes, standard input and PMI socket, and a process id that no process
// can have, so nothing is started and no signal reaches a process (kill is wrapped as well and
// stops the target on any other process id). Everything a Daemon holds is given back when the
// fixture goes, so the targets run for as long as they like at the same size.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "link_protocol.h"
#include "pmi/node_server.h"

namespace zul_fuzz {

namespace zuld = zul::zuld;
namespace link = zul::link;

// Above the largest pid_max the kernel allows, so kill finds no such process or group.
inline constexpr pid_t kNoProcess = 0x3fffffff;
// Tasks past this many get no descriptors: the hello may name thousands.
inline constexpr size_t kTasksWithPipes = 8;

// The task's ends of what the daemon reads and writes.
struct TaskEnds {
  int ctl_read = -1;    // what the daemon sends the task
  int ctl_write = -1;   // what the task sends the daemon
  int out_write = -1, err_write = -1;
  int stdin_read = -1;
  int pmi = -1;
};

struct DaemonFixture;
inline DaemonFixture* g_fixture = nullptr;

struct DaemonFixture {
  zuld::Daemon d;
  std::vector<TaskEnds> ends;

  DaemonFixture() {
    d.link_in = -1;
    d.link_out = -1;
    d.node_name = "fuzzhost";
    g_fixture = this;
  }
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;
  ~DaemonFixture() {
    for (zuld::Task& t : d.tasks) {
      for (int* fd : {&t.ctl_to_task, &t.ctl_from_task, &t.out.fd, &t.err.fd, &t.stdin_fd, &t.pmi_fd})
        zuld::close_fd(*fd);
    }
    zuld::close_fd(zul_link[0]);
    zuld::close_fd(zul_link[1]);
    for (TaskEnds& e : ends)
      for (int* fd : {&e.ctl_read, &e.ctl_write, &e.out_write, &e.err_write, &e.stdin_read, &e.pmi})
        zuld::close_fd(*fd);
    // The daemon keeps its PMI server for its whole life and has no way to drop it; its one
    // base, at offset 0, has a virtual destructor, which ends the whole server.
    if (d.pmi != nullptr) delete reinterpret_cast<zul::pmi::NodeEvents*>(d.pmi);
    g_fixture = nullptr;
  }

  // Sends the hello for `tasks` tasks numbered from 0 (a job of job_size), with PMI when asked.
  bool hello(int tasks, int job_size, bool trace, bool pmi, int stdin_mode = -1) {
    link::Hello h;
    h.secret = "0123456789abcdef";
    h.job_size = job_size;
    h.trace = trace;
    h.stdin_mode = stdin_mode;
    for (int k = 0; k < tasks; ++k) h.tasks.push_back({k, {"prog"}, 0, {}, {}});
    h.env = {"HOME=/nonexistent"};
    if (pmi) {
      h.pmi = true;
      h.pmi_space = "kvs_fuzz_0";
      h.pmi_mapping = "(vector,(0,1," + std::to_string(tasks) + "))";
    }
    link::Frame f;
    f.type = link::kHello;
    f.payload = link::encode_hello(h);
    zuld::on_link_frame(d, f);
    return d.hello_done && !d.link_lost;
  }

  // What zul would take off the link: the daemon's queue for it is emptied.
  void zul_reads() { d.link_queue.clear(); }

  // The same, with every frame the daemon sent taken off a pipe and handed to on_frame.
  template <typename OnFrame>
  void zul_reads(OnFrame&& on_frame) {
    if (zul_link[0] < 0 && pipe2(zul_link, O_NONBLOCK | O_CLOEXEC) != 0) abort();
    while (!d.link_queue.empty()) {
      if (!d.link_queue.write_some(zul_link[1])) abort();
      if (link::drain_frames(zul_reader, zul_link[0], link::kMaxLinkFrame, [&](link::Frame& f) {
            on_frame(f);
            return true;
          }) == link::Drained::Bad)
        abort();
    }
  }
  int zul_link[2] = {-1, -1};
  link::FrameReader zul_reader;

  // The tasks read what the daemon wrote to them, and what waits in its queues goes on.
  void tasks_read() {
    char buf[65536];
    for (size_t k = 0; k < d.tasks.size() && k < ends.size(); ++k) {
      zuld::Task& t = d.tasks[k];
      for (int fd : {ends[k].ctl_read, ends[k].stdin_read}) {
        if (fd < 0) continue;
        while (read(fd, buf, sizeof buf) > 0) {
        }
      }
      if (t.ctl_to_task >= 0) t.ctl_queue.write_some(t.ctl_to_task);
    }
  }

  void give_pipes(zuld::Task& t, TaskEnds& e) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      e.ctl_read = p[0];
      t.ctl_to_task = p[1];
    }
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      t.ctl_from_task = p[0];
      e.ctl_write = p[1];
    }
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      t.out.fd = p[0];
      e.out_write = p[1];
    }
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      t.err.fd = p[0];
      e.err_write = p[1];
    }
    if ((d.stdin_mode == -1 || d.stdin_mode == t.number) && pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      e.stdin_read = p[0];
      t.stdin_fd = p[1];
    }
    std::string why;
    e.pmi = zuld::open_pmi_socket(d, t, why);
    if (e.pmi >= 0) {
      fcntl(e.pmi, F_SETFD, FD_CLOEXEC);
      zuld::set_nonblocking(e.pmi);
    }
  }

  // In place of start_tasks.
  void start() {
    for (zuld::Task& t : d.tasks) {
      t.pid = kNoProcess;
      if (ends.size() >= kTasksWithPipes) continue;
      ends.emplace_back();
      give_pipes(t, ends.back());
    }
  }
};

}  // namespace zul_fuzz

// Defined once, in the target that includes this with ZUL_FUZZ_DAEMON_WRAPS.
#ifdef ZUL_FUZZ_DAEMON_WRAPS
// The mangled name of zul::zuld::start_tasks(zul::zuld::Daemon&), wrapped in fuzz/CMakeLists.txt.
extern "C" void __wrap__ZN3zul4zuld11start_tasksERNS0_6DaemonE(zul::zuld::Daemon& d) {
  if (zul_fuzz::g_fixture == nullptr || &zul_fuzz::g_fixture->d != &d) abort();
  zul_fuzz::g_fixture->start();
}
// zul::zuld::start_carried(zul::zuld::Daemon&): a hello that names nodes to carry starts no
// remote shell; what zul routes to them waits in their queues.
extern "C" void __wrap__ZN3zul4zuld13start_carriedERNS0_6DaemonE(zul::zuld::Daemon&) {}
extern "C" int __real_kill(pid_t pid, int sig);
extern "C" int __wrap_kill(pid_t pid, int sig) {
  if (zul_fuzz::g_fixture == nullptr) return __real_kill(pid, sig);
  if (pid != zul_fuzz::kNoProcess && pid != -zul_fuzz::kNoProcess) abort();
  errno = ESRCH;
  return -1;
}
#endif
