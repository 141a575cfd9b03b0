// A task that looks at the node through hwloc, linked with the real libzul.so:
//   topology_probe views  one line for the topology its environment gives it (the exported
//                         file, when zuld gave it one) and one for live discovery, each with
//                         its processing units, cores, NUMA domains, allowed set, binding,
//                         what hwloc_get_cpubind reads after a hwloc_set_cpubind, and the
//                         process that discovered it
//   topology_probe cpus   the CPUs the task may run on, as the kernel has them
//   topology_probe file   the topology file's name and mode, or "file none"
#include <hwloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

std::string list(hwloc_const_bitmap_t set) {
  char* text = nullptr;
  hwloc_bitmap_list_asprintf(&text, set);
  std::string s = text != nullptr ? text : "?";
  free(text);
  return s;
}

// Every topology loaded, kept to the exit: destroying the last one would make hwloc unload its
// PCI plugin, whose libpciaccess leaves what it allocated behind when unloaded.
// (A plain array: a container would be destroyed before the leak check looks.)
hwloc_topology_t topologies[2];
int loaded = 0;

// The topology as hwloc loads it with the environment as it is now.
std::string view() {
  hwloc_topology_t topo;
  if (hwloc_topology_init(&topo) != 0 || hwloc_topology_load(topo) != 0) return "cannot load";
  if (loaded < 2) topologies[loaded++] = topo;
  hwloc_bitmap_t bound = hwloc_bitmap_alloc();
  hwloc_bitmap_t after = hwloc_bitmap_alloc();
  hwloc_get_cpubind(topo, bound, HWLOC_CPUBIND_PROCESS);
  // Binding to the last CPU of the current binding works in any confinement; then back.
  hwloc_bitmap_t one = hwloc_bitmap_alloc();
  hwloc_bitmap_only(one, static_cast<unsigned>(hwloc_bitmap_last(bound)));
  const int set = hwloc_set_cpubind(topo, one, HWLOC_CPUBIND_PROCESS);
  hwloc_get_cpubind(topo, after, HWLOC_CPUBIND_PROCESS);
  hwloc_set_cpubind(topo, bound, HWLOC_CPUBIND_PROCESS);
  // Discovery names the process that made it: zultopo for the exported file.
  const char* maker = hwloc_obj_get_info_by_name(hwloc_get_root_obj(topo), "ProcessName");
  std::string s = "pus=" + std::to_string(hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_PU)) +
                  " cores=" + std::to_string(hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_CORE)) +
                  " numa=" + std::to_string(hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_NUMANODE)) +
                  " allowed=" + list(hwloc_topology_get_allowed_cpuset(topo)) +
                  " nodes_allowed=" + list(hwloc_topology_get_allowed_nodeset(topo)) +
                  " bound=" + list(bound) + " set=" + std::to_string(set) + " after=" + list(after) +
                  " thissystem=" + std::to_string(hwloc_topology_is_thissystem(topo)) +
                  " by=" + (maker != nullptr ? maker : "?");
  hwloc_bitmap_free(one);
  hwloc_bitmap_free(after);
  hwloc_bitmap_free(bound);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "views") {
    // The file's view first; then the same process discovers the live system.
    const std::string given = view();
    for (const char* v : {"HWLOC_XMLFILE", "HWLOC_THISSYSTEM", "HWLOC_THISSYSTEM_ALLOWED_RESOURCES"})
      unsetenv(v);
    const std::string live = view();
    printf("given %s\nlive %s\n", given.c_str(), live.c_str());
    return 0;
  }
  if (what == "cpus") {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    std::string s;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &set)) continue;
      int last = c;
      while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
      s += (s.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
      c = last;
    }
    printf("cpus %s\n", s.c_str());
    return 0;
  }
  if (what == "file") {
    const char* path = getenv("HWLOC_XMLFILE");
    struct stat st;
    if (path == nullptr) {
      printf("file none\n");
    } else if (stat(path, &st) != 0) {
      printf("file %s missing\n", path);
    } else {
      printf("file %s %o thissystem=%s allowed=%s\n", path, st.st_mode & 07777,
             getenv("HWLOC_THISSYSTEM") ? getenv("HWLOC_THISSYSTEM") : "-",
             getenv("HWLOC_THISSYSTEM_ALLOWED_RESOURCES") ? getenv("HWLOC_THISSYSTEM_ALLOWED_RESOURCES") : "-");
    }
    return 0;
  }
  fprintf(stderr, "usage: topology_probe views|cpus|file\n");
  return 2;
}
