// Placing a small job on a large allocation: 2 tasks on a Slurm node list of 196608 names
// (three ranges of 65536), and on a host file naming as many hosts, one per line. The time per
// name is compared with that of a smaller list (a quarter, a third): the ratio is about 1 when
// finding the distinct hosts grows with the list, the ratio of the sizes when it grows with its
// square. Then the time of one placement on the full list.
// Then placement by slot counts (SLURM_TASKS_PER_NODE="2(xN)") of three tasks per node, so
// every node is filled and the tasks go round once more (the first half of the nodes take two
// more), on 1,000 and on 100,000 nodes: the
// time per task plus node is about the same for both when placement is linear in them.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "placement.h"
#include "timing.h"

namespace {

using zul::launcher::Placement;
using zul::launcher::PlacementInput;

// prefixes ranges of 65536 names each ("p0[00000-65535],p1[00000-65535],...").
std::string node_list(int prefixes) {
  std::string list;
  for (int p = 0; p < prefixes; ++p)
    list += (p ? ",p" : "p") + std::to_string(p) + "[00000-65535]";
  return list;
}

std::string host_file(int prefixes, const std::string& dir) {
  const std::string path = dir + "/host.list." + std::to_string(prefixes);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  for (int p = 0; p < prefixes; ++p)
    for (int n = 0; n < 65536; ++n) fprintf(f, "p%d-%05d\n", p, n);
  fclose(f);
  return path;
}

// Nanoseconds per name for one placement of 2 tasks.
double place_ns_per_name(const std::string& list, const std::string& file, size_t names) {
  PlacementInput in;
  in.procs = 2;
  in.nodes = INT_MIN;
  in.tasks_per_node = INT_MIN;
  if (file.empty()) {
    in.slurm_nodelist = list.c_str();
  } else {
    in.hostfile = file.c_str();
    in.hostfile_given = true;
  }
  Placement plan;
  std::string error;
  const double start = zul_bench::now_ns();
  if (!zul::launcher::place_tasks(in, plan, error) || plan.nodes.size() != 2) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  return (zul_bench::now_ns() - start) / static_cast<double>(names);
}

// "a[00000-00999]" for 1,000 nodes; ranges of at most 50,000 names each.
std::string numbered_nodes(int nodes) {
  std::string list;
  for (int first = 0, part = 0; first < nodes; first += 50000, ++part) {
    char range[64];
    snprintf(range, sizeof range, "%s%c[%05d-%05d]", part ? "," : "", 'a' + part, 0,
             std::min(nodes - first, 50000) - 1);
    list += range;
  }
  return list;
}

// Nanoseconds per task plus node for one placement of 3 tasks a node on nodes of 2 slots.
double slots_ns_per_unit(const std::string& list, const std::string& counts, int nodes) {
  PlacementInput in;
  in.procs = 3 * nodes;
  in.nodes = INT_MIN;
  in.tasks_per_node = INT_MIN;
  in.slurm_nodelist = list.c_str();
  in.slurm_tasks_per_node = counts.c_str();
  Placement plan;
  std::string error;
  const double start = zul_bench::now_ns();
  if (!zul::launcher::place_tasks(in, plan, error) || plan.nodes.size() != static_cast<size_t>(nodes) ||
      plan.nodes[0].tasks.size() != 4 || plan.nodes.back().tasks.size() != 2) {
    fprintf(stderr, "slot placement: %s\n", error.c_str());
    abort();
  }
  return (zul_bench::now_ns() - start) / (4.0 * nodes);
}

}  // namespace

int main() {
  char dir[] = "/tmp/zul-bench-hosts-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  constexpr int kRounds = 15;
  const std::string full_list = node_list(3), quarter_list = std::string("p0[00000-49151]");
  const std::string full_file = host_file(3, dir), third_file = host_file(1, dir);
  constexpr size_t kFull = 3 * 65536, kQuarter = kFull / 4;
  const auto lists = zul_bench::interleave(
      kRounds, {[&] { return place_ns_per_name(full_list, {}, kFull); },
                [&] { return place_ns_per_name(quarter_list, {}, kQuarter); },
                [&] { return place_ns_per_name({}, full_file, kFull); },
                [&] { return place_ns_per_name({}, third_file, 65536); }});
  zul_bench::report_ratio("node list, 196608 names, per name", lists[0], "49152 names",
                          lists[1]);
  zul_bench::report_ratio("host file, 196608 names, per name", lists[2], "65536 names",
                          lists[3]);
  printf("%-44s %9.1f ms\n", "node list of 196608 names, 2 tasks",
         zul_bench::spread(lists[0]).median * kFull / 1e6);
  printf("%-44s %9.1f ms\n", "host file of 196608 names, 2 tasks",
         zul_bench::spread(lists[2]).median * kFull / 1e6);
  const std::string small = numbered_nodes(1000), large = numbered_nodes(100000);
  const std::string small_counts = "2(x1000)", large_counts = "2(x100000)";
  const auto slots = zul_bench::interleave(
      kRounds, {[&] { return slots_ns_per_unit(large, large_counts, 100000); },
                [&] { return slots_ns_per_unit(small, small_counts, 1000); }});
  zul_bench::report_ratio("slots, 100000 nodes, per task+node", slots[0], "1000 nodes", slots[1]);
  printf("%-44s %9.1f ms\n", "300000 tasks on 100000 nodes by slots",
         zul_bench::spread(slots[0]).median * 4 * 100000 / 1e6);
  printf("%-44s %9.3f ms\n", "3000 tasks on 1000 nodes by slots",
         zul_bench::spread(slots[1]).median * 4 * 1000 / 1e6);
  for (const std::string& f : {full_file, third_file}) unlink(f.c_str());
  rmdir(dir);
  return 0;
}
