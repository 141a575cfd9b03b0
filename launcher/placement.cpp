// Host lists, Slurm node lists and the block placement of task numbers.
#include "placement.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zul::launcher {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Appends prefix + every number of one bracket's ranges ("1-3,07").
bool expand_ranges(const std::string& prefix, std::string_view ranges,
                   std::vector<std::string>& out, std::string& error) {
  size_t pos = 0;
  while (pos <= ranges.size()) {
    const size_t comma = std::min(ranges.find(',', pos), ranges.size());
    const std::string_view item = ranges.substr(pos, comma - pos);
    const size_t dash = item.find('-');
    const std::string_view lo_text = item.substr(0, dash);
    const std::string_view hi_text = dash == std::string_view::npos ? lo_text : item.substr(dash + 1);
    auto digits = [](std::string_view t) {
      return !t.empty() && t.size() <= 9 &&
             std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(lo_text) || !digits(hi_text)) {
      error = "'" + std::string(item) + "' is not a number or a range of numbers";
      return false;
    }
    const long lo = std::stol(std::string(lo_text));
    const long hi = std::stol(std::string(hi_text));
    if (hi < lo || hi - lo > 65535) {
      error = "the range '" + std::string(item) + "' is empty or too long";
      return false;
    }
    const size_t width = lo_text.size();
    for (long v = lo; v <= hi; ++v) {
      std::string number = std::to_string(v);
      if (number.size() < width) number.insert(0, width - number.size(), '0');
      out.push_back(prefix + number);
    }
    pos = comma + 1;
  }
  return true;
}

// Splits n tasks over m nodes in blocks: the first n % m nodes get one task more.
std::vector<int> even_blocks(int n, int m) {
  std::vector<int> sizes(static_cast<size_t>(m), n / m);
  for (int k = 0; k < n % m; ++k) ++sizes[static_cast<size_t>(k)];
  return sizes;
}

bool read_host_file(const char* path, bool given, std::vector<std::string>& hosts, bool& found,
                    std::string& error) {
  found = false;
  std::ifstream in(path);
  if (!in) {
    if (!given && errno == ENOENT) return true;
    error = std::string("zul: cannot read the host file ") + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  hosts = parse_host_file(text.str());
  if (hosts.empty()) {
    error = std::string("zul: the host file ") + path + " names no host";
    return false;
  }
  found = true;
  return true;
}

}  // namespace

std::vector<std::string> parse_host_file(std::string_view text) {
  std::vector<std::string> hosts;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    line = line.substr(0, std::min(line.find('#'), line.size()));
    size_t a = 0;
    while (a < line.size() && is_space(line[a])) ++a;
    size_t b = a;
    while (b < line.size() && !is_space(line[b])) ++b;
    if (b > a) hosts.emplace_back(line.substr(a, b - a));
    pos = end + 1;
  }
  return hosts;
}

bool expand_node_list(std::string_view list, std::vector<std::string>& out, std::string& error) {
  out.clear();
  size_t pos = 0;
  while (pos < list.size()) {
    // One item runs to the next comma outside brackets.
    size_t end = pos;
    int depth = 0;
    for (; end < list.size(); ++end) {
      if (list[end] == '[') ++depth;
      if (list[end] == ']') --depth;
      if (depth < 0 || depth > 1) break;
      if (list[end] == ',' && depth == 0) break;
    }
    if (depth != 0) {
      error = "unbalanced brackets in the node list '" + std::string(list) + "'";
      return false;
    }
    const std::string_view item = list.substr(pos, end - pos);
    const size_t open = item.find('[');
    if (item.empty()) {
      error = "an empty name in the node list '" + std::string(list) + "'";
      return false;
    }
    if (open == std::string_view::npos) {
      out.emplace_back(item);
    } else {
      const size_t close = item.find(']');
      if (close + 1 != item.size()) {
        error = "'" + std::string(item) + "': only one bracket, at the end, is understood";
        return false;
      }
      if (!expand_ranges(std::string(item.substr(0, open)), item.substr(open + 1, close - open - 1),
                         out, error))
        return false;
    }
    pos = end + 1;
  }
  if (out.empty()) {
    error = "the node list is empty";
    return false;
  }
  return true;
}

bool place_tasks(const PlacementInput& in, Placement& out, std::string& error) {
  out = Placement{};
  const int n = in.procs;
  const bool nodes_set = in.nodes > 0;
  const bool tpn_set = in.tasks_per_node > 0;

  std::vector<std::string> hosts;
  bool from_file = false;
  if (in.hostfile != nullptr && !read_host_file(in.hostfile, in.hostfile_given, hosts, from_file, error))
    return false;
  if (from_file) {
    out.engine = EngineKind::Ssh;
  } else if (in.slurm_nodelist != nullptr && *in.slurm_nodelist != '\0') {
    std::string why;
    if (!expand_node_list(in.slurm_nodelist, hosts, why)) {
      error = "zul: cannot read SLURM_JOB_NODELIST: " + why;
      return false;
    }
    out.engine = EngineKind::Slurm;
  }
  // A host named twice is still one node with one daemon.
  std::vector<std::string> distinct;
  for (const std::string& h : hosts)
    if (std::find(distinct.begin(), distinct.end(), h) == distinct.end()) distinct.push_back(h);

  if (distinct.empty()) {
    // No host list: every task on this machine.
    if (nodes_set && in.nodes > 1) {
      error = "zul: MP_NODES is " + std::to_string(in.nodes) +
              ", but there is no host list (MP_HOSTFILE) and no Slurm allocation to take nodes from";
      return false;
    }
    if (tpn_set && in.tasks_per_node < n) {
      error = "zul: " + std::to_string(n) + " tasks at " + std::to_string(in.tasks_per_node) +
              " per node need a host list (MP_HOSTFILE) or a Slurm allocation";
      return false;
    }
    NodePlan local;
    for (int t = 0; t < n; ++t) local.tasks.push_back(t);
    out.nodes.push_back(std::move(local));
    return true;
  }

  const int available = static_cast<int>(distinct.size());
  std::vector<int> sizes;
  if (tpn_set) {
    const int needed = (n + in.tasks_per_node - 1) / in.tasks_per_node;
    const int m = nodes_set ? in.nodes : needed;
    if (nodes_set && needed > in.nodes) {
      error = "zul: " + std::to_string(n) + " tasks do not fit on " + std::to_string(in.nodes) +
              " nodes at " + std::to_string(in.tasks_per_node) + " per node";
      return false;
    }
    if (m > available) {
      error = "zul: the job needs " + std::to_string(m) + " nodes, the host list has " +
              std::to_string(available);
      return false;
    }
    for (int left = n; left > 0; left -= in.tasks_per_node)
      sizes.push_back(std::min(left, in.tasks_per_node));
  } else {
    const int m = nodes_set ? in.nodes : std::min(available, n);
    if (m > available) {
      error = "zul: MP_NODES is " + std::to_string(m) + ", the host list has " +
              std::to_string(available);
      return false;
    }
    sizes = even_blocks(n, std::min(m, n));
  }
  int next = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    NodePlan node;
    node.host = distinct[k];
    for (int c = 0; c < sizes[k]; ++c) node.tasks.push_back(next++);
    out.nodes.push_back(std::move(node));
  }
  return true;
}

}  // namespace zul::launcher
