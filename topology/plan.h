// Where each task of the node goes: from the node's topology as hwloc discovered it, the CPUs
// the job may use and the job's policy (bind_policy.h). Used by zultopo only: the daemon and
// the task child have no hwloc.
#pragma once

#include <hwloc.h>

#include <string>
#include <vector>

#include "bind_policy.h"

namespace zul::topology {

struct Plan {
  std::vector<std::string> cpus;  // per local task: its CPU list, empty when it is not bound
  std::string note;               // why nothing is bound, when the policy asked for binding
  std::string job_cpus;           // the CPUs the job may use, as a list
};

// The CPUs the job may use: the topology's allowed set (the cgroup's or cpuset's) within this
// process's own binding (taskset, a Slurm step's), which the tasks inherit.
hwloc_bitmap_t job_cpuset(hwloc_topology_t topo);

// The plan for `tasks` local tasks. Cores go one per task: more tasks than cores bind
// nothing. Sockets and NUMA domains go round-robin by local task number. A NUMA list binds
// task i to its i-th entry (one entry: every task to it); a list shorter than the tasks, or a
// domain outside the job's CPUs, binds nothing.
Plan plan_binding(hwloc_topology_t topo, const BindPolicy& policy, int tasks);

}  // namespace zul::topology
