// Where a job's tasks run: the nodes, from a host list or a Slurm allocation, and which task
// numbers each node runs. Tasks are placed in blocks: the first node runs tasks 0 to T-1, the
// next T to 2T-1, and so on, so a node's tasks are consecutive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zul::launcher {

// How the nodes' daemons are started.
enum class EngineKind { Local, Ssh, Slurm };

struct NodePlan {
  std::string host;        // empty for the local node
  std::vector<int> tasks;  // consecutive task numbers
};

struct Placement {
  EngineKind engine = EngineKind::Local;
  std::vector<NodePlan> nodes;
};

// What placement reads. Integers are INT_MIN when not set, as the settings hold them.
struct PlacementInput {
  int procs = 1;
  int nodes = 0;           // MP_NODES
  int tasks_per_node = 0;  // MP_TASKS_PER_NODE
  // MP_HOSTFILE as the settings hold it (null: none); whether the user set it, or it is the
  // default "./host.list", which may be absent.
  const char* hostfile = nullptr;
  bool hostfile_given = false;
  const char* slurm_nodelist = nullptr;  // SLURM_JOB_NODELIST, null outside an allocation
};

// The hosts of a host file's text: the first word of every line, "#" to the end of a line a
// comment, blank lines skipped.
std::vector<std::string> parse_host_file(std::string_view text);

// Expands a Slurm node list ("node[1-3,07-08],login") into its host names, in order; leading
// zeros keep their width. false with a message on a malformed list.
bool expand_node_list(std::string_view list, std::vector<std::string>& out, std::string& error);

// Places the job. false with a message for the user (a host file that cannot be read, more
// tasks than the nodes may run, a node count the host list cannot give).
bool place_tasks(const PlacementInput& in, Placement& out, std::string& error);

}  // namespace zul::launcher
