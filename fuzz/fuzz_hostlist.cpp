// Host files and Slurm node lists, and the placement of a job on what they name.
//
// Byte 0 gives the job size, bytes 1 and 2 MP_NODES and MP_TASKS_PER_NODE (0: not set); the
// rest is taken both as a host file's text and, up to its first NUL, as a node list. Besides
// the sanitizers' own checks: every host a host file gives is a non-empty word free of the list's
// punctuation, with a slot count in bounds, every name a
// node list gives is non-empty and free of the list's own punctuation, and a placement that
// succeeds runs every task once, on distinct nodes, ascending on each, in blocks of consecutive
// numbers unless slot counts place them.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "placement.h"

namespace {

using zul::launcher::EngineKind;
using zul::launcher::Placement;
using zul::launcher::PlacementInput;

void check_placement(const PlacementInput& in, bool slotted, bool ok, const Placement& plan,
                     const std::string& error) {
  if (!ok) {
    if (error.empty()) abort();
    return;
  }
  if (plan.nodes.empty()) abort();
  if (plan.engine == EngineKind::Local && (plan.nodes.size() != 1 || !plan.nodes[0].host.empty()))
    abort();
  std::set<std::string> hosts;
  std::vector<bool> placed(static_cast<size_t>(in.procs), false);
  int next = 0;
  for (const zul::launcher::NodePlan& node : plan.nodes) {
    if (node.tasks.empty()) abort();
    if (plan.engine != EngineKind::Local && (node.host.empty() || !hosts.insert(node.host).second))
      abort();
    // Without slot counts in blocks of consecutive numbers; with them, ascending on each node.
    for (size_t k = 0; k < node.tasks.size(); ++k) {
      const int task = node.tasks[k];
      if (task < 0 || task >= in.procs || placed[static_cast<size_t>(task)]) abort();
      if (k > 0 && task <= node.tasks[k - 1]) abort();
      if (!slotted && task != next) abort();
      placed[static_cast<size_t>(task)] = true;
      ++next;
    }
    if (in.tasks_per_node > 0 && static_cast<int>(node.tasks.size()) > in.tasks_per_node) abort();
  }
  if (next != in.procs) abort();
  if (in.nodes > 0 && plan.engine != EngineKind::Local &&
      static_cast<int>(plan.nodes.size()) > in.nodes)
    abort();
}

bool place(const PlacementInput& in, bool slotted, Placement& plan) {
  std::string error;
  const bool ok = zul::launcher::place_tasks(in, plan, error);
  check_placement(in, slotted && in.nodes <= 0 && in.tasks_per_node <= 0, ok, plan, error);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 20000) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::vector<zul::launcher::HostSlots> file_hosts;
  std::string file_error;
  if (zul::launcher::parse_host_file(text, file_hosts, file_error)) {
    if (file_hosts.size() > zul::launcher::kMaxNodeNames) abort();
    for (const zul::launcher::HostSlots& h : file_hosts) {
      if (h.host.empty() || h.host.find_first_of(" \t\r\n#,[]") != std::string::npos) abort();
      if (h.slots < 0 || h.slots > zul::launcher::kMaxSlots) abort();
    }
  } else if (file_error.empty()) {
    abort();
  }

  const std::string list(text.substr(0, std::min(text.find('\0'), text.size())));
  std::vector<std::string> names;
  std::string error;
  if (zul::launcher::expand_node_list(list, names, error)) {
    if (names.empty() || names.size() > zul::launcher::kMaxNodeNames) abort();
    for (const std::string& name : names) {
      if (name.empty() || name.find_first_of(",[]") != std::string::npos) abort();
    }
  } else if (error.empty()) {
    abort();
  }

  PlacementInput in;
  in.procs = 1 + data[0] % 64;
  in.nodes = data[1] == 0 ? INT_MIN : data[1] % 8;
  in.tasks_per_node = data[2] == 0 ? INT_MIN : data[2] % 8;
  in.slurm_nodelist = list.c_str();
  Placement plan;
  place(in, false, plan);

  // The same text as a host file the user named, read from a file as zul reads it.
  const int fd = memfd_create("host.list", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  in.slurm_nodelist = nullptr;
  in.hostfile = path.c_str();
  in.hostfile_given = true;
  const bool slotted = std::any_of(file_hosts.begin(), file_hosts.end(),
                                   [](const zul::launcher::HostSlots& h) { return h.slots > 0; });
  const bool ok = place(in, slotted, plan);
  close(fd);
  if (ok && plan.engine != EngineKind::Ssh) abort();  // a named host file is used or refused
  return 0;
}
