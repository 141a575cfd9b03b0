// zultopo: the node's topology for one job, discovered once by hwloc inside the job's
// confinement (this process inherits zuld's cpuset, cgroup and binding). zuld runs it before
// the job's tasks, since zuld itself is a static program and hwloc's static library needs
// libraries that have none:
//   zultopo [--export FILE] [--tasks N] [--bind-to UNIT] [--task-affinity VALUE]
// --export writes the topology as XML to FILE, made new and private (0600), for the tasks'
// HWLOC_XMLFILE; --tasks with a policy plans each local task's CPUs. Standard output has one
// line per finding:
//   cpus I LIST    local task I is bound to the CPUs of LIST
//   note TEXT      one line for the user (nothing bound, or no export)
//   exported       FILE holds the whole topology
// and the status is 0 unless the arguments are wrong (2) or hwloc found no topology (1).
#include <errno.h>
#include <fcntl.h>
#include <hwloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bind_policy.h"
#include "plan.h"

namespace {

using zul::topology::BindPolicy;

// The process ends right after its one discovery: the topology is left to the exit, held here.
// Taking it apart would also make hwloc unload its PCI plugin, whose libpciaccess leaves what
// it allocated behind when unloaded.
hwloc_topology_t the_topology = nullptr;

// The node's topology as the tasks' own live discovery would find it, with every kind of
// object kept: a task's own filters then take from the file what its discovery would keep.
hwloc_topology_t discover() {
  // Live discovery, whatever the environment says: the file is made from it.
  for (const char* v : {"HWLOC_XMLFILE", "HWLOC_SYNTHETIC", "HWLOC_FSROOT", "HWLOC_ALLOW",
                        "HWLOC_THISSYSTEM", "HWLOC_THISSYSTEM_ALLOWED_RESOURCES", "HWLOC_COMPONENTS"})
    unsetenv(v);
  hwloc_topology_t topo = nullptr;
  if (hwloc_topology_init(&topo) != 0) return nullptr;
  hwloc_topology_set_all_types_filter(topo, HWLOC_TYPE_FILTER_KEEP_ALL);
  // Without moving this process from CPU to CPU: the x86 backend runs cpuid on every CPU in
  // turn, and on a busy node each move waits for that CPU's turn (5 to 80 ms a move measured
  // at 15 CPUs, most of the export's time under load). Where the kernel reports the topology
  // (Linux) that backend only annotates what was found: whether each cache is inclusive
  // (the caches' "Inclusive" info), which neither MPI libraries nor binding read.
  hwloc_topology_set_flags(topo, HWLOC_TOPOLOGY_FLAG_DONT_CHANGE_BINDING);
  if (hwloc_topology_load(topo) != 0) {
    hwloc_topology_destroy(topo);
    return nullptr;
  }
  return topo;
}

// false with the reason.
bool export_to(hwloc_topology_t topo, const char* path, std::string& why) {
  char* xml = nullptr;
  int length = 0;
  if (hwloc_topology_export_xmlbuffer(topo, &xml, &length, 0) != 0 || xml == nullptr) {
    why = std::string("hwloc cannot write it: ") + strerror(errno);
    return false;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (!ok) why = std::string("cannot make ") + path + ": " + strerror(errno);
  // The buffer's length counts its closing NUL, which is not part of the document.
  const size_t size = length > 0 ? static_cast<size_t>(length) - 1 : 0;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, xml + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::string("cannot write ") + path + ": " + strerror(errno);
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (fd >= 0 && close(fd) != 0 && ok) {
    why = std::string("cannot write ") + path + ": " + strerror(errno);
    ok = false;
  }
  if (!ok && fd >= 0) unlink(path);
  hwloc_free_xmlbuffer(topo, xml);
  return ok;
}

int usage() {
  fprintf(stderr, "usage: zultopo [--export FILE] [--tasks N] [--bind-to UNIT] [--task-affinity VALUE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* export_path = nullptr;
  const char* bind_to = nullptr;
  const char* affinity = nullptr;
  long tasks = 0;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage();
    const std::string a = argv[i];
    const char* v = argv[++i];
    if (a == "--export") {
      export_path = v;
    } else if (a == "--bind-to") {
      bind_to = v;
    } else if (a == "--task-affinity") {
      affinity = v;
    } else if (a == "--tasks") {
      char* end = nullptr;
      tasks = strtol(v, &end, 10);
      if (*end != '\0' || tasks < 0 || tasks > 1 << 20) return usage();
    } else {
      return usage();
    }
  }
  BindPolicy policy;
  std::string why;
  const bool policy_ok = zul::topology::job_policy(bind_to, affinity, policy, why);
  hwloc_topology_t topo = discover();
  if (topo == nullptr) {
    printf("note hwloc cannot discover this node's topology: %s\n", strerror(errno));
    return 1;
  }
  if (export_path != nullptr) {
    if (export_to(topo, export_path, why))
      printf("exported\n");
    else
      printf("note the tasks discover the topology themselves: %s\n", why.c_str());
  }
  if (!policy_ok) {
    printf("note %s: no task is bound\n", why.c_str());
  } else if (tasks > 0 && policy.unit != zul::topology::Unit::None) {
    const zul::topology::Plan plan = zul::topology::plan_binding(topo, policy, static_cast<int>(tasks));
    if (!plan.note.empty()) printf("note %s\n", plan.note.c_str());
    for (size_t i = 0; i < plan.cpus.size(); ++i)
      if (!plan.cpus[i].empty()) printf("cpus %zu %s\n", i, plan.cpus[i].c_str());
  }
  the_topology = topo;
  return fflush(stdout) == 0 ? 0 : 1;
}
