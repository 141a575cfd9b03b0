/*
 * Works out a CPU list for each local task by intersecting hwloc's objects with the CPUs the job
 * may use. plan_binding gets that set from job_cpuset, has units_within list the usable part of
 * each core, package or NUMA node, and hands those lists out according to the policy. When the
 * policy cannot be met for the tasks, it leaves a note and no task gets a list.
 */
#include "plan.h"

#include <stdlib.h>

namespace zul::topology {
namespace {

// hwloc allocates the text with malloc, so it is copied and freed here. A failure gives an empty
// string.
std::string list_of(hwloc_const_bitmap_t set) {
  char* text = nullptr;
  if (hwloc_bitmap_list_asprintf(&text, set) < 0 || text == nullptr) return {};
  std::string s(text);
  free(text);
  return s;
}

// A set owned here and freed at the end of its scope.
struct Set {
  hwloc_bitmap_t set = hwloc_bitmap_alloc();
  ~Set() { hwloc_bitmap_free(set); }
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
};

hwloc_obj_type_t type_of(Unit u) {
  switch (u) {
    case Unit::Core: return HWLOC_OBJ_CORE;
    case Unit::Socket: return HWLOC_OBJ_PACKAGE;
    default: return HWLOC_OBJ_NUMANODE;
  }
}

// Each unit of the type that holds CPUs of the job, in hwloc's logical order: the part of its
// CPUs that the job may use.
std::vector<std::string> units_within(hwloc_topology_t topo, hwloc_obj_type_t type,
                                      hwloc_const_bitmap_t job, std::vector<unsigned>* os_index) {
  // Entry k here and entry k of os_index describe the same object, so both are appended only after
  // the skips below.
  std::vector<std::string> units;
  Set part;
  for (hwloc_obj_t o = hwloc_get_next_obj_by_type(topo, type, nullptr); o != nullptr;
       o = hwloc_get_next_obj_by_type(topo, type, o)) {
    if (o->cpuset == nullptr) continue;
    // A core with CPUs 0 and 8 in a job limited to 0-3 yields "0"; a core with 8 and 9 is skipped.
    hwloc_bitmap_and(part.set, o->cpuset, job);
    if (hwloc_bitmap_iszero(part.set)) continue;
    units.push_back(list_of(part.set));
    if (os_index != nullptr) os_index->push_back(o->os_index);
  }
  return units;
}

std::string count_of(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The caller owns the returned bitmap and must free it. If the process binding cannot be read, the
// allowed set is returned whole.
hwloc_bitmap_t job_cpuset(hwloc_topology_t topo) {
  hwloc_bitmap_t job = hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(topo));
  Set own;
  if (hwloc_get_cpubind(topo, own.set, HWLOC_CPUBIND_PROCESS) == 0) {
    hwloc_bitmap_and(own.set, own.set, job);
    // A binding outside the allowed set (a cpuset changed since) leaves the allowed set.
    if (!hwloc_bitmap_iszero(own.set)) hwloc_bitmap_copy(job, own.set);
  }
  return job;
}

Plan plan_binding(hwloc_topology_t topo, const BindPolicy& policy, int tasks) {
  Plan plan;
  // tasks must not be negative, since it becomes the vector's size.
  plan.cpus.assign(static_cast<size_t>(tasks), std::string());
  hwloc_bitmap_t job = job_cpuset(topo);
  plan.job_cpus = list_of(job);
  const size_t n = static_cast<size_t>(tasks);
  const std::string within = " in the CPUs the job may use (" + plan.job_cpus + ")";
  switch (policy.unit) {
    case Unit::None: break;
    case Unit::Core: {
      std::vector<std::string> cores = units_within(topo, HWLOC_OBJ_CORE, job, nullptr);
      // Without core objects, each hardware thread (PU) counts as a core.
      if (cores.empty()) cores = units_within(topo, HWLOC_OBJ_PU, job, nullptr);
      if (cores.size() < n) {
        plan.note = count_of(n, "task", "tasks") + " and " + count_of(cores.size(), "core", "cores") + within +
                    ": no task is bound (" + policy.asked + ")";
        break;
      }
      for (size_t i = 0; i < n; ++i) plan.cpus[i] = cores[i];
      break;
    }
    case Unit::Socket:
    case Unit::Numa: {
      std::vector<std::string> units = units_within(topo, type_of(policy.unit), job, nullptr);
      // A machine that shows no such unit is one: the job's CPUs.
      if (units.empty()) units.push_back(plan.job_cpus);
      // With 2 units and 5 tasks, the tasks get units 0, 1, 0, 1, 0.
      for (size_t i = 0; i < n; ++i) plan.cpus[i] = units[i % units.size()];
      break;
    }
    case Unit::NumaList: {
      std::vector<unsigned> os;
      const std::vector<std::string> units = units_within(topo, HWLOC_OBJ_NUMANODE, job, &os);
      const std::vector<int>& want = policy.domains;
      // A single entry serves every task, and entries past the last task are ignored.
      if (want.size() > 1 && want.size() < n) {
        plan.note = count_of(n, "task", "tasks") + " and " + count_of(want.size(), "entry", "entries") + " in " +
                    policy.asked + ": no task is bound";
        break;
      }
      for (size_t i = 0; i < n && plan.note.empty(); ++i) {
        const int d = want.size() == 1 ? want[0] : want[i];
        if (d < 0) continue;
        size_t k = 0;
        while (k < os.size() && os[k] != static_cast<unsigned>(d)) ++k;
        // Domains are matched by operating system number, not by position, and os holds only those
        // that share CPUs with the job.
        if (k == os.size()) {
          plan.note = "NUMA domain " + std::to_string(d) + " of " + policy.asked +
                      " holds none of the CPUs the job may use (" + plan.job_cpus +
                      "): no task is bound";
          break;
        }
        plan.cpus[i] = units[k];
      }
      // Binding is all or nothing: with domains 0 and 5 where 5 is not found, task 0 already has
      // its list, which is cleared here.
      if (!plan.note.empty()) plan.cpus.assign(n, std::string());
      break;
    }
  }
  hwloc_bitmap_free(job);
  return plan;
}

}  // namespace zul::topology
