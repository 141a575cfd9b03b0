/*
 * Turns the strings of a job description into a JobDesc, and a JobDesc into the array of PMIx
 * infos for the namespace. Ranks run in node order, so per_node alone gives each node's first rank
 * and each rank's node. job_info gathers the job-wide values, then one nested array per app, node
 * and task, and copies them out to the caller. It indexes without checking, so it needs a JobDesc
 * that parse_job accepted, with session_dir set afterwards.
 */
#include "job_info.h"

#include <stdlib.h>
#include <string.h>

namespace zul::pmixd {
namespace {

// Empty pieces are kept: "a,,b" gives three and "" gives one. An empty count therefore reaches
// to_int, which refuses it, instead of shifting later counts to the wrong node.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    out.push_back(s.substr(at, end - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

bool to_int(const std::string& s, int& out) {
  char* end = nullptr;
  const long v = strtol(s.c_str(), &end, 10);
  // The range test also catches overflow, where strtol returns LONG_MAX or LONG_MIN, and makes the
  // narrowing to int lossless.
  if (s.empty() || *end != '\0' || v < 0 || v > 1 << 20) return false;
  out = static_cast<int>(v);
  return true;
}

std::string ranks_text(int first, int count) {
  std::string s;
  for (int r = first; r < first + count; ++r) s += (s.empty() ? "" : ",") + std::to_string(r);
  return s;
}

// Appends items to a growing list of infos; PMIx copies what the loads point at.
struct InfoList {
  // pmix_info_t is a plain C struct: the vector copies its pointers when it grows and does not
  // free what they point at. Whoever empties the list must destruct the items, as add_array and
  // job_info do.
  std::vector<pmix_info_t> items;
  void add(const char* key, const void* value, pmix_data_type_t type) {
    items.emplace_back();
    PMIX_INFO_LOAD(&items.back(), key, value, type);
  }
  void add_u32(const char* key, int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    add(key, &u, PMIX_UINT32);
  }
  void add_u16(const char* key, int v) {
    const uint16_t u = static_cast<uint16_t>(v);
    add(key, &u, PMIX_UINT16);
  }
  void add_rank(const char* key, int v) {
    const pmix_rank_t r = static_cast<pmix_rank_t>(v);
    add(key, &r, PMIX_PROC_RANK);
  }
  void add_text(const char* key, const std::string& v) { add(key, v.c_str(), PMIX_STRING); }
  // The list as a data array of infos under key, moved into it.
  void add_array(const char* key, InfoList& inner) {
    pmix_data_array_t* array;
    PMIX_DATA_ARRAY_CREATE(array, inner.items.size(), PMIX_INFO);
    auto* to = static_cast<pmix_info_t*>(array->array);
    // The values are copied into the array here and again by the load below, so both the inner
    // items and the temporary array have to be released.
    for (size_t k = 0; k < inner.items.size(); ++k) PMIX_INFO_XFER(&to[k], &inner.items[k]);
    for (pmix_info_t& i : inner.items) PMIX_INFO_DESTRUCT(&i);
    inner.items.clear();
    items.emplace_back();
    PMIX_INFO_LOAD(&items.back(), key, array, PMIX_DATA_ARRAY);
    PMIX_DATA_ARRAY_FREE(array);
  }
};

}  // namespace

// With per_node {4, 4, 2}, node 2 starts at rank 8.
int JobDesc::first_rank(int node) const {
  int r = 0;
  for (int k = 0; k < node; ++k) r += per_node[static_cast<size_t>(k)];
  return r;
}

int JobDesc::node_of(int rank) const {
  // Takes each node's count off the rank until the rest fits: with {4, 4, 2}, rank 5 becomes 1 and
  // lands on node 1. Nodes without tasks are passed over, and a rank past the last task gives -1.
  for (size_t k = 0; k < per_node.size(); ++k) {
    if (rank < per_node[k]) return static_cast<int>(k);
    rank -= per_node[k];
  }
  return -1;
}

bool parse_job(const std::vector<std::string>& s, JobDesc& out, std::string& why) {
  // Set first so that each early return carries a reason; success clears it.
  why = "the job description from zuld is unusable";
  if (s.size() != 7) return false;
  out.nspace = s[0];
  if (out.nspace.empty() || out.nspace.size() > PMIX_MAX_NSLEN) return false;
  if (!to_int(s[1], out.size) || out.size < 1 || !to_int(s[2], out.node_index)) return false;
  out.nodes = split(s[3]);
  int total = 0;
  for (const std::string& c : split(s[4])) {
    int n;
    if (!to_int(c, n)) return false;
    // Appends, so out must come in with an empty per_node.
    out.per_node.push_back(n);
    total += n;
  }
  // Equal totals guarantee that node_of finds a node for each rank below size, which job_info
  // relies on when it indexes nodes by the result.
  if (out.nodes.size() != out.per_node.size() || total != out.size ||
      out.node_index >= static_cast<int>(out.nodes.size()))
    return false;
  out.mpmd = s[5] == "1";
  out.tmp_base = s[6];
  why.clear();
  return true;
}

void job_info(const JobDesc& job, pmix_info_t** info, size_t* ninfo) {
  InfoList list;
  const int me = job.node_index;
  const int local = job.per_node[static_cast<size_t>(me)];
  const int first = job.first_rank(me);
  std::string node_list, ppn_list;
  for (size_t k = 0; k < job.nodes.size(); ++k) {
    node_list += (k == 0 ? "" : ",") + job.nodes[k];
    // Commas part the ranks of a node and semicolons the nodes: two nodes of two tasks give
    // "0,1;2,3".
    ppn_list += (k == 0 ? "" : ";") + ranks_text(job.first_rank(static_cast<int>(k)), job.per_node[k]);
  }
  char* node_regex = nullptr;
  char* ppn_regex = nullptr;
  // Both strings are allocated by the library and stay ours to free, which happens once the list
  // holds its copies.
  PMIx_generate_regex(node_list.c_str(), &node_regex);
  PMIx_generate_ppn(ppn_list.c_str(), &ppn_regex);

  list.add_text(PMIX_JOBID, job.nspace);
  list.add_u32(PMIX_UNIV_SIZE, job.size);
  list.add_u32(PMIX_JOB_SIZE, job.size);
  list.add_u32(PMIX_MAX_PROCS, job.size);
  list.add_u32(PMIX_NUM_NODES, static_cast<int>(job.nodes.size()));
  list.add(PMIX_NODE_MAP, node_regex, PMIX_REGEX);
  list.add(PMIX_PROC_MAP, ppn_regex, PMIX_REGEX);
  // This node: its peers, their leader, its name and number.
  list.add_u32(PMIX_LOCAL_SIZE, local);
  list.add_u32(PMIX_NODE_SIZE, local);
  list.add_text(PMIX_LOCAL_PEERS, ranks_text(first, local));
  list.add_rank(PMIX_LOCALLDR, first);
  list.add_text(PMIX_HOSTNAME, job.nodes[static_cast<size_t>(me)]);
  list.add_u32(PMIX_NODEID, me);
  // The temporary directories: all under the private one, which goes with the server.
  list.add_text(PMIX_TMPDIR, job.session_dir);
  list.add_text(PMIX_NSDIR, job.session_dir + "/job");
  bool yes = true;
  list.add(PMIX_TDIR_RMCLEAN, &yes, PMIX_BOOL);

  // Each app: its number, size and leader.
  const int apps = job.mpmd ? job.size : 1;
  for (int a = 0; a < apps; ++a) {
    InfoList app;
    app.add_u32(PMIX_APPNUM, a);
    app.add_u32(PMIX_APP_SIZE, job.mpmd ? 1 : job.size);
    app.add_rank(PMIX_APPLDR, job.mpmd ? a : 0);
    list.add_array(PMIX_APP_INFO, app);
  }
  // Each node: its name, number, peers and leader.
  for (size_t k = 0; k < job.nodes.size(); ++k) {
    InfoList node;
    const int f = job.first_rank(static_cast<int>(k));
    node.add_text(PMIX_HOSTNAME, job.nodes[k]);
    node.add_u32(PMIX_NODEID, static_cast<int>(k));
    node.add_u32(PMIX_LOCAL_SIZE, job.per_node[k]);
    node.add_u32(PMIX_NODE_SIZE, job.per_node[k]);
    node.add_text(PMIX_LOCAL_PEERS, ranks_text(f, job.per_node[k]));
    node.add_rank(PMIX_LOCALLDR, f);
    list.add_array(PMIX_NODE_INFO, node);
  }
  // Each task of the job: its ranks, node and app. A node's tasks are consecutive, so its
  // local rank and node rank are its place among them.
  for (int r = 0; r < job.size; ++r) {
    InfoList proc;
    const int node = job.node_of(r);
    // With four tasks on node 0, rank 5 on node 1 has place 5 - 4 = 1.
    const int on_node = r - job.first_rank(node);
    proc.add_rank(PMIX_RANK, r);
    proc.add_u32(PMIX_APPNUM, job.appnum(r));
    proc.add_rank(PMIX_APPLDR, job.mpmd ? r : 0);
    proc.add_rank(PMIX_GLOBAL_RANK, r);
    proc.add_rank(PMIX_APP_RANK, job.mpmd ? 0 : r);
    proc.add_u16(PMIX_LOCAL_RANK, on_node);
    proc.add_u16(PMIX_NODE_RANK, on_node);
    proc.add_text(PMIX_HOSTNAME, job.nodes[static_cast<size_t>(node)]);
    proc.add_u32(PMIX_NODEID, node);
    // Only this node's tasks get a directory: set_up has made one per local rank under session_dir
    // before it calls here.
    if (node == me) proc.add_text(PMIX_PROCDIR, job.session_dir + "/job/" + std::to_string(r));
    list.add_array(PMIX_PROC_DATA, proc);
  }
  free(node_regex);
  free(ppn_regex);

  *ninfo = list.items.size();
  PMIX_INFO_CREATE(*info, *ninfo);
  for (size_t k = 0; k < *ninfo; ++k) {
    // The transfer copies the value, so the list's own item is destructed right after and the
    // caller's array stands alone.
    PMIX_INFO_XFER(&(*info)[k], &list.items[k]);
    PMIX_INFO_DESTRUCT(&list.items[k]);
  }
}

}  // namespace zul::pmixd
