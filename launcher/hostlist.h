// Host lists as users and Slurm write them: hostlist expressions and slot counts.
//
// A list is items separated by commas outside brackets. An item is a host name, or a name
// with bracketed numbers in it: "node[01-16]", "n[1,3-4,9]", "rack[1-2]-node[01-02]". Each
// bracket holds numbers and ranges separated by commas; a range's numbers keep the width of
// its first one ("[08-10]" gives 08 09 10). An item with brackets ends with one, as in Slurm's
// own tools, which are the reference for what a list means and in which order its names come.
// In a host file an item may end in ":N", the number of tasks each of its hosts takes (its
// slots), as Hydra's host files write it.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace zul::launcher {

// The most host names a node list or a host file may expand to.
inline constexpr size_t kMaxNodeNames = 1u << 20;
// The most slots one item may give each host: far more than any node has cores.
inline constexpr int kMaxSlots = 1 << 20;

struct HostSlots {
  std::string host;
  int slots = 0;  // 0: the list does not say
};

// Appends the hosts of list to out, in order. with_slots: items may end in ":N" (1 to
// kMaxSlots). false with a message on a malformed list, or when out would hold more than
// kMaxNodeNames hosts.
bool expand_host_list(std::string_view list, bool with_slots, std::vector<HostSlots>& out,
                      std::string& error);

// The host names of a Slurm node list (SLURM_JOB_NODELIST), which has no slot counts, into
// out (cleared first). false with a message, as expand_host_list; an empty list is refused.
bool expand_node_list(std::string_view list, std::vector<std::string>& out, std::string& error);

// The hosts of a host file's text: the first word of every line is a host list with slots;
// "#" to the end of a line is a comment and blank lines are skipped. false with "line N: ..."
// for a line whose list is malformed, or the bound's message. A text with no host is not an
// error here (out stays empty).
bool parse_host_file(std::string_view text, std::vector<HostSlots>& out, std::string& error);

}  // namespace zul::launcher
