// What a job asks of the binding of its tasks, read from the settings zul and zuld share in
// the job's environment: ZUL_BIND_TO (zul's --bind-to) and MP_TASK_AFFINITY. No topology is
// needed to read it; the units are found on the node (plan.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zul::topology {

enum class Unit { None, Core, Socket, Numa, NumaList };

struct BindPolicy {
  Unit unit = Unit::None;
  // Unit::NumaList: the NUMA domain (operating system number) of each local task in turn, -1
  // for a task left unbound. One entry binds every local task to that domain.
  std::vector<int> domains;
  std::string asked;  // how the user asked for it ("--bind-to core", "MP_TASK_AFFINITY=MCM")
};

// A --bind-to / ZUL_BIND_TO value: core, socket, numa or none. false for anything else.
bool read_bind_to(std::string_view text, Unit& out);

// MP_TASK_AFFINITY: "MCM" (and "SNI", which has no adapter of its own here to follow) binds to
// NUMA domains, round-robin; a number from 0 up binds every task to that domain, a list binds
// local task i to its i-th entry, -1 binds nothing. false with the reason when an item is no
// number from -1 up.
bool read_task_affinity(std::string_view text, BindPolicy& out, std::string& why);

// The job's policy: ZUL_BIND_TO when set (not empty), else MP_TASK_AFFINITY, else none. Either
// may be null. false with the reason (for one line to the user) when the value cannot be read;
// out is then none.
bool job_policy(const char* bind_to, const char* task_affinity, BindPolicy& out, std::string& why);

// A unit's name in the user's words: "core", "socket", "NUMA domain".
const char* unit_name(Unit u);

}  // namespace zul::topology
