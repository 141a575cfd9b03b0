// Where a job's tasks run: the nodes, from a host list or a Slurm allocation, and which task
// numbers each node runs. Tasks are placed in blocks: the first node runs tasks 0 to T-1, the
// next T to 2T-1, and so on. T is MP_TASKS_PER_NODE, or follows from MP_NODES; without either,
// nodes with slot counts (host:N, SLURM_TASKS_PER_NODE) are filled up to their slots in
// order, and again round the nodes while tasks remain; with neither, the tasks are spread
// evenly over the nodes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "hostlist.h"

namespace zul::launcher {

// How the nodes' daemons are started.
enum class EngineKind { Local, Ssh, Slurm };

struct NodePlan {
  std::string host;        // empty for the local node
  std::vector<int> tasks;  // ascending task numbers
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
  const char* slurm_tasks_per_node = nullptr;  // SLURM_TASKS_PER_NODE ("2(x3),1"), or null
};

// The largest host or command file zul reads: far more than any real one, small enough that
// reading it whole is harmless.
inline constexpr size_t kMaxInputFile = 16u << 20;

// "user bob (uid 1234)", or "uid 1234" for a user /etc/passwd does not name: who owns a file,
// for a message.
std::string owner_name(uid_t uid);

// How read_input_file went.
enum class InputFile { Read, Absent, Refused };

// Reads a file zul takes its instructions from (what names it in messages: "host file",
// "command file") into text: a regular file of at most kMaxInputFile bytes, opened so that a
// FIFO or a device neither blocks nor streams for ever. A file the user named is read as it is.
// A file taken by default (default_reason says why such a file needs care and how to take it
// anyway; null for a named file) that does not exist is Absent; one that exists must be the
// user's own (or root's), reached through no link of anyone else's, and writable by nobody
// else: whoever can write it decides what the job does. Refused with a message otherwise.
InputFile read_input_file(const char* path, const char* what, const char* default_reason,
                          std::string& text, std::string& error);

// Places the job, in time linear in tasks plus hosts. false with a message for the user (a host
// file that cannot be read, more tasks than the nodes may run at MP_TASKS_PER_NODE, a node
// count the host list cannot give, Slurm's counts that do not fit its node list).
bool place_tasks(const PlacementInput& in, Placement& out, std::string& error);

}  // namespace zul::launcher
