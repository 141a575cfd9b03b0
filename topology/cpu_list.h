// A CPU list as the kernel and hwloc print it ("0-3,8,10-11") and the affinity mask the
// kernel's sched_setaffinity takes for it.
#pragma once

#include <string_view>
#include <vector>

namespace zul::topology {

// Upper bound on CPU numbers taken from a list: the kernel's largest NR_CPUS.
inline constexpr unsigned kMaxCpu = 8192;

// The mask of the list, in words of the kernel's cpumask (bit n of word n / bits: CPU n),
// exactly as long as the highest CPU needs. false for an empty list, a bad item or a CPU
// at or past kMaxCpu.
bool cpu_mask(std::string_view list, std::vector<unsigned long>& out);

}  // namespace zul::topology
