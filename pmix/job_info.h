// What the node's PMIx server tells its tasks about the job: the description zuld sends
// (kPmixJob), and the information registered for the namespace from it.
#pragma once

#include <pmix_server.h>

#include <string>
#include <vector>

namespace zul::pmixd {

struct JobDesc {
  std::string nspace;
  int size = 0;
  int node_index = 0;
  std::vector<std::string> nodes;  // every node's name, in node order
  std::vector<int> per_node;       // every node's task count; tasks are placed in blocks
  bool mpmd = false;               // each task's appnum is its own number
  std::string tmp_base;            // where the private directory is made
  std::string session_dir;         // that directory, once made

  int first_rank(int node) const;
  int node_of(int rank) const;
  int appnum(int rank) const { return mpmd ? rank : 0; }
};

// From kPmixJob's strings; false with a reason when they do not describe a job.
bool parse_job(const std::vector<std::string>& s, JobDesc& out, std::string& why);

// The namespace's information: the job's sizes and maps, this node's peers, each task's ranks,
// node and app, and the temporary directories. Owned by the caller (PMIX_INFO_FREE).
void job_info(const JobDesc& job, pmix_info_t** info, size_t* ninfo);

}  // namespace zul::pmixd
