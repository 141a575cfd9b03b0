// Host files, Slurm allocations and the placement of task numbers on their nodes.
#include "placement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace zul::launcher {
namespace {

// Calls f with the ":"-separated fields of every line of a user or group database file. zul is
// linked statically, where the C library's lookups would need their shared modules; users and
// groups known only to a directory service are not found here.
template <class F>
void for_each_entry(const char* path, F f) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return;
  // Whole lines however long: a group's member list may be.
  char* line = nullptr;
  size_t capacity = 0;
  std::vector<std::string_view> fields;
  for (ssize_t length; (length = getline(&line, &capacity, file)) >= 0;) {
    std::string_view rest(line, static_cast<size_t>(length));
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    fields.clear();
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
      fields.push_back(rest.substr(0, colon));
    fields.push_back(rest);
    f(fields);
  }
  free(line);
  fclose(file);
}

bool number_is(std::string_view text, unsigned long value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number == value;
}

// A group of the user's alone: it names no other member, and nobody else has it as their own.
// Many systems give each user such a group and a umask that lets it write, so a file it may
// write is still the user's alone.
bool group_is_users_own(gid_t gid, uid_t uid) {
  bool known = false, others = false;
  std::string user;
  for_each_entry("/etc/passwd", [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return;
    if (number_is(f[2], uid)) user = f[0];
    if (number_is(f[3], gid) && !number_is(f[2], uid)) others = true;
  });
  for_each_entry("/etc/group", [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4 || !number_is(f[2], gid)) return;
    known = true;
    std::string_view members = f[3];
    while (!members.empty()) {
      const size_t comma = std::min(members.find(','), members.size());
      if (members.substr(0, comma) != user) others = true;
      members.remove_prefix(std::min(comma + 1, members.size()));
    }
  });
  return known && !user.empty() && !others;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Splits n tasks over m nodes in blocks: the first n % m nodes get one task more.
std::vector<int> even_blocks(int n, int m) {
  std::vector<int> sizes(static_cast<size_t>(m), n / m);
  for (int k = 0; k < n % m; ++k) ++sizes[static_cast<size_t>(k)];
  return sizes;
}

bool read_host_file(const char* path, bool given, std::vector<HostSlots>& hosts, bool& found,
                    std::string& error) {
  found = false;
  std::string text;
  const char* why_not_default =
      "a host file decides where the job's remote shells run. Name it with MP_HOSTFILE or "
      "-hostfile to use it anyway, or set MP_HOSTFILE=NULL to run without a host file";
  switch (read_input_file(path, "host file", given ? nullptr : why_not_default, text, error)) {
    case InputFile::Absent: return true;
    case InputFile::Refused: return false;
    case InputFile::Read: break;
  }
  if (!parse_host_file(text, hosts, error)) {
    error = std::string("zul: the host file ") + path + ", " + error;
    return false;
  }
  if (hosts.empty()) {
    error = std::string("zul: the host file ") + path + " names no host";
    return false;
  }
  found = true;
  return true;
}

// Gives each host of a Slurm node list its slots from SLURM_TASKS_PER_NODE ("2(x3),1": two
// on each of the first three nodes, one on the fourth), Slurm's own count of the tasks each
// node of the allocation runs. false when it is malformed or does not give one count per node.
bool slurm_slots(std::string_view counts, std::vector<HostSlots>& hosts, std::string& error) {
  const std::string bad = "'" + std::string(counts.substr(0, 80)) + "' is not a list of counts such as 2(x3),1";
  auto number = [](std::string_view t, long limit) {
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1L;
    const long v = std::stol(std::string(t));
    return v >= 1 && v <= limit ? v : -1L;
  };
  size_t node = 0;
  for (size_t pos = 0; pos <= counts.size();) {
    const size_t comma = std::min(counts.find(',', pos), counts.size());
    std::string_view item = counts.substr(pos, comma - pos);
    pos = comma + 1;
    long times = 1;
    const size_t paren = item.find('(');
    if (paren != std::string_view::npos) {
      const std::string_view repeat = item.substr(paren);
      if (repeat.size() < 4 || repeat.substr(0, 2) != "(x" || repeat.back() != ')') {
        error = bad;
        return false;
      }
      times = number(repeat.substr(2, repeat.size() - 3), static_cast<long>(kMaxNodeNames));
      item = item.substr(0, paren);
    }
    const long each = number(item, kMaxSlots);
    if (each < 0 || times < 0) {
      error = bad;
      return false;
    }
    if (static_cast<size_t>(times) > hosts.size() - node) {
      error = "it counts more nodes than SLURM_JOB_NODELIST names (" + std::to_string(hosts.size()) + ")";
      return false;
    }
    for (long k = 0; k < times; ++k) hosts[node++].slots = static_cast<int>(each);
  }
  if (node != hosts.size()) {
    error = "it counts " + std::to_string(node) + " nodes, SLURM_JOB_NODELIST names " +
            std::to_string(hosts.size());
    return false;
  }
  return true;
}

// Fills each node up to its slots, in order. Tasks left once every slot is taken go round the
// nodes again, each taking as many more as it has slots, as Hydra places them: a node's tasks
// are then consecutive within each round, not across rounds. Nodes left without a task are not
// part of the job. Time linear in tasks plus nodes: every round but the last gives each node
// at least one task.
void fill_slots(int n, const std::vector<std::string_view>& hosts, const std::vector<long long>& slots,
                Placement& out) {
  std::vector<int> plan_of(hosts.size(), -1);
  int next = 0;
  while (next < n) {
    for (size_t k = 0; k < hosts.size() && next < n; ++k) {
      if (plan_of[k] < 0) {
        plan_of[k] = static_cast<int>(out.nodes.size());
        out.nodes.push_back(NodePlan{std::string(hosts[k]), {}});
      }
      std::vector<int>& tasks = out.nodes[static_cast<size_t>(plan_of[k])].tasks;
      const int take = static_cast<int>(std::min<long long>(slots[k], n - next));
      for (int c = 0; c < take; ++c) tasks.push_back(next++);
    }
  }
}

}  // namespace

std::string owner_name(uid_t uid) {
  std::string name;
  for_each_entry("/etc/passwd", [&](const std::vector<std::string_view>& f) {
    if (f.size() > 2 && name.empty() && number_is(f[2], uid)) name = f[0];
  });
  const std::string number = "uid " + std::to_string(uid);
  return name.empty() ? number : "user " + name + " (" + number + ")";
}

InputFile read_input_file(const char* path, const char* what, const char* default_reason,
                          std::string& text, std::string& error) {
  text.clear();
  const std::string name = std::string("the ") + what + " " + path;
  auto refuse = [&](const std::string& why) {
    error = "zul: " + why;
    return InputFile::Refused;
  };
  auto cannot_read = [&] {
    const int e = errno;
    return refuse("cannot read " + name + ": " + strerror(e));
  };
  auto not_by_default = [&](const std::string& why) {
    return refuse(std::string(path) + " is not taken as the " + what + " by default: " + why +
                  ", and " + default_reason + ".");
  };
  const uid_t me = geteuid();
  auto trusted = [me](uid_t owner) { return owner == me || owner == 0; };
  // The 64-bit calls: on i386 the plain ones fail for a large inode number.
  struct stat64 st {};
  if (default_reason != nullptr) {
    if (lstat64(path, &st) != 0) return errno == ENOENT ? InputFile::Absent : cannot_read();
    if (S_ISLNK(st.st_mode) && !trusted(st.st_uid))
      return not_by_default("it is a link made by " + owner_name(st.st_uid));
  }
  // Not blocking: opening a FIFO would wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return default_reason != nullptr && errno == ENOENT ? InputFile::Absent : cannot_read();
  const FdCloser closer(fd);
  if (fstat64(fd, &st) != 0) return cannot_read();
  if (!S_ISREG(st.st_mode)) return refuse(name + " is not a regular file");
  const std::string too_large =
      name + " is larger than " + std::to_string(kMaxInputFile >> 20) + " MiB";
  if (static_cast<unsigned long long>(st.st_size) > kMaxInputFile) return refuse(too_large);
  if (default_reason != nullptr) {
    if (!trusted(st.st_uid)) return not_by_default("it belongs to " + owner_name(st.st_uid));
    if ((st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 && !group_is_users_own(st.st_gid, me)))
      return not_by_default("users other than its owner can write to it");
  }
  // It may grow while it is read: the bound holds for what is read, not just the size seen.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxInputFile) return refuse(too_large);
      text.resize(std::min(text.size() * 2, kMaxInputFile + 1));
    }
    const ssize_t r = read(fd, text.data() + got, text.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return cannot_read();
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  return InputFile::Read;
}

bool place_tasks(const PlacementInput& in, Placement& out, std::string& error) {
  out = Placement{};
  const int n = in.procs;
  const bool nodes_set = in.nodes > 0;
  const bool tpn_set = in.tasks_per_node > 0;

  std::vector<HostSlots> hosts;
  bool from_file = false;
  if (in.hostfile != nullptr && !read_host_file(in.hostfile, in.hostfile_given, hosts, from_file, error))
    return false;
  if (from_file) {
    out.engine = EngineKind::Ssh;
  } else if (in.slurm_nodelist != nullptr && *in.slurm_nodelist != '\0') {
    std::string why;
    if (!expand_host_list(in.slurm_nodelist, false, hosts, why)) {
      error = "zul: cannot read SLURM_JOB_NODELIST: " + why;
      return false;
    }
    if (in.slurm_tasks_per_node != nullptr && *in.slurm_tasks_per_node != '\0' &&
        !slurm_slots(in.slurm_tasks_per_node, hosts, why)) {
      error = "zul: cannot read SLURM_TASKS_PER_NODE: " + why;
      return false;
    }
    out.engine = EngineKind::Slurm;
  }
  // A host named twice is still one node with one daemon, with the slots of every mention
  // (one for a mention without a count).
  std::vector<std::string_view> distinct;
  std::vector<long long> slots;
  bool slots_given = false;
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(hosts.size());
  for (const HostSlots& h : hosts) {
    const auto [at, fresh] = index.try_emplace(h.host, distinct.size());
    if (fresh) {
      distinct.push_back(h.host);
      slots.push_back(0);
    }
    slots[at->second] += h.slots > 0 ? h.slots : 1;
    slots_given = slots_given || h.slots > 0;
  }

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

  // MP_TASKS_PER_NODE and MP_NODES say how the tasks go, whatever the slots.
  if (slots_given && !tpn_set && !nodes_set) {
    fill_slots(n, distinct, slots, out);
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
    node.host = std::string(distinct[k]);
    for (int c = 0; c < sizes[k]; ++c) node.tasks.push_back(next++);
    out.nodes.push_back(std::move(node));
  }
  return true;
}

}  // namespace zul::launcher
