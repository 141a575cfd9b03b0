// The job's side of PMIx: whether the tasks are served it, what the nodes' servers are told of
// the job (through the hello's environment), and the job's fences. Each node's server sends one
// contribution per fence when all of its tasks are in it; once every node's has come, every
// node gets all of them, joined in node order, in one release: the same shared-release design
// as PMI's barrier, one message per node each way. A task that started MPI and ends without
// finalizing it ends the job: the fences of the others can never complete. Names the tasks
// publish through PMIx go to the job's name store, the one PMI-1's publish_name uses.
#include <errno.h>
#include <stdio.h>
#include <sys/random.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "job.h"
#include "link_protocol.h"
#include "pmi/node_server.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

std::string node_name(const Node& n) {
  if (!n.name.empty()) return n.name;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

bool in_fence(const Job& j, const TaskInfo& t) {
  return !t.ended && !j.pmix_fence.empty() && j.pmix_fence[static_cast<size_t>(t.node)].has_value();
}

}  // namespace

void start_pmix(Job& j, bool wanted) {
  j.pmix = wanted;
  j.pmix_fence.clear();
  j.pmix_fence.resize(j.nodes.size());
  // The servers listen on the loopback interface, where any local user may connect, and a
  // client names its namespace and rank there: a namespace nobody can guess keeps other users'
  // processes out of the job (the tasks' environment, where it is, only the user can read).
  j.pmix_nspace = j.pmi_kvsname;
  if (!wanted) return;
  unsigned char bytes[12] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
    else if (errno != EINTR) break;
  }
  static const char kHex[] = "0123456789abcdef";
  j.pmix_nspace += '.';
  for (unsigned char b : bytes) j.pmix_nspace.append({kHex[b >> 4], kHex[b & 15]});
}

void add_pmix_environment(const Job& j, std::vector<std::string>& env) {
  if (!j.pmix) return;
  std::string names, per_node;
  for (const Node& n : j.nodes) {
    names += (names.empty() ? "" : ",") + node_name(n);
    per_node += (per_node.empty() ? "" : ",") + std::to_string(n.tasks.size());
  }
  env.push_back("ZUL_PMIX_NSPACE=" + j.pmix_nspace);
  env.push_back("ZUL_PMIX_NODES=" + names);
  env.push_back("ZUL_PMIX_PPN=" + per_node);
  bool mpmd = false;
  for (const TaskInfo& t : j.tasks) mpmd = mpmd || t.appnum != 0;
  env.push_back(std::string("ZUL_PMIX_MPMD=") + (mpmd ? "1" : "0"));
}

void on_pmix_fence(Job& j, Node& n, std::string_view payload) {
  if (!j.pmix || static_cast<size_t>(n.index) >= j.pmix_fence.size()) {
    fail_job(j, 1, "zul: node " + node_name(n) + " entered a PMIx fence in a job without PMIx");
    return;
  }
  auto& mine = j.pmix_fence[static_cast<size_t>(n.index)];
  if (mine.has_value()) {
    fail_job(j, 1, "zul: node " + node_name(n) + " entered a PMIx fence twice");
    return;
  }
  mine = std::string(payload);
  j.pmix_fence_bytes += payload.size();
  if (++j.pmix_fence_count == 1) j.pmix_fence_since = j.now();
  if (j.pmix_fence_count < j.nodes.size()) return;
  if (j.pmix_fence_bytes + SSM_HEADER_SIZE > link::kMaxWholeFrame) {
    fail_job(j, 1, "zul: the PMIx fence's data holds " + std::to_string(j.pmix_fence_bytes) + " bytes, more than the " +
                       std::to_string(link::kMaxWholeFrame >> 20) + " MiB a link message carries; ending the job");
    return;
  }
  auto joined = std::make_shared<std::string>();
  joined->reserve(j.pmix_fence_bytes);
  for (auto& each : j.pmix_fence) {
    *joined += *each;
    each.reset();
  }
  j.pmix_fence_count = 0;
  j.pmix_fence_bytes = 0;
  const std::shared_ptr<const std::string> release = std::move(joined);
  for (Node& each : j.nodes)
    if (!each.closed) each.queue.push_shared_frame(link::kPmixRelease, 0, 0, release);
}

void on_pmix_client(Job& j, int task, int step) {
  TaskInfo& t = j.tasks[static_cast<size_t>(task)];
  if (step == link::kPmixClientConnected && t.pmix_step == 0) t.pmix_since = j.now();
  if (step == link::kPmixClientFinalized) t.pmix_since = j.now();
  if (step > t.pmix_step) t.pmix_step = step;
}

void on_pmix_modex(Job& j, Node& n, const Frame& f) {
  if (f.type == link::kPmixModexAsk) {
    const std::string route = std::to_string(n.index) + " " + f.payload;
    if (f.subtype < 0 || f.subtype >= j.size) {
      n.queue.push_frame(link::kPmixModexData, f.subtype, 1, route + "\n");
      return;
    }
    Node& holder = j.node_of(f.subtype);
    // A node that is gone answers for it: what its task put is not to be had.
    if (holder.closed) n.queue.push_frame(link::kPmixModexData, f.subtype, 1, route + "\n");
    else holder.queue.push_frame(link::kPmixModexAsk, f.subtype, 0, route);
    return;
  }
  const long asker = strtol(f.payload.c_str(), nullptr, 10);
  if (asker < 0 || asker >= static_cast<long>(j.nodes.size())) {
    say(j, "zul: node " + node_name(n) + " answered a PMIx request of no node; ignored");
    return;
  }
  Node& to = j.nodes[static_cast<size_t>(asker)];
  if (!to.closed) to.queue.push_frame(f.type, f.subtype, f.third, f.payload);
}

namespace {

int outcome(NameStore::Result r) {
  switch (r) {
    case NameStore::Result::ok: return link::kPmixNameDone;
    case NameStore::Result::taken: return link::kPmixNameTaken;
    case NameStore::Result::not_found: return link::kPmixNameNotFound;
    case NameStore::Result::full: return link::kPmixNameFull;
    case NameStore::Result::too_long: return link::kPmixNameRefused;
  }
  return link::kPmixNameRefused;
}

// Stores every service of words (service, port, service, port ...) or, when one is refused,
// none of them: a task must not be left with half its names published.
NameStore::Result publish_all(NameStore& names, const std::vector<std::string>& words) {
  for (size_t k = 0; k + 1 < words.size(); k += 2) {
    const NameStore::Result r = names.publish(words[k], words[k + 1]);
    if (r == NameStore::Result::ok) continue;
    for (size_t back = 0; back < k; back += 2) names.unpublish(words[back]);
    return r;
  }
  return NameStore::Result::ok;
}

}  // namespace

void on_pmix_name(Job& j, Node& n, int task, int op, std::string_view payload) {
  std::vector<std::string> words = link::decode_strings(payload);
  if (words.empty()) {
    say(j, "zul: node " + node_label(n) + " sent a PMIx name request of task " + std::to_string(task) +
               " without its number; ignored");
    return;
  }
  std::vector<std::string> reply = {words[0]};
  words.erase(words.begin());
  int result = link::kPmixNameRefused;
  if (words.empty() || (op == static_cast<int>(pmi::NameOp::publish) && words.size() % 2 != 0)) {
    say(j, "zul: node " + node_label(n) + " sent a malformed PMIx name request of task " + std::to_string(task) +
               "; it is refused");
  } else if (op == static_cast<int>(pmi::NameOp::publish)) {
    const NameStore::Result r = publish_all(j.names, words);
    if (r == NameStore::Result::full)
      say(j, "zul: " + j.where(task) + " published a name past the " + std::to_string(NameStore::kMaxNames) +
                 " names a job keeps; it is refused");
    result = outcome(r);
  } else if (op == static_cast<int>(pmi::NameOp::lookup)) {
    for (const std::string& service : words) {
      std::string port;
      if (j.names.lookup(service, port) != NameStore::Result::ok) continue;
      reply.push_back(service);
      reply.push_back(std::move(port));
    }
    result = reply.size() > 1 ? link::kPmixNameDone : link::kPmixNameNotFound;
  } else if (op == static_cast<int>(pmi::NameOp::unpublish)) {
    result = link::kPmixNameDone;
    for (const std::string& service : words)
      if (j.names.unpublish(service) != NameStore::Result::ok) result = link::kPmixNameNotFound;
  }
  // Every request is answered, a refused one too: the task waits for it.
  n.queue.push_frame(link::kPmixNameReply, task, result, link::encode_strings(reply));
}

std::string pmix_fence_breaker(const Job& j) {
  std::string gone;
  for (const TaskInfo& t : j.tasks)
    if (t.ended && t.pmix_step == link::kPmixClientConnected)
      gone += (gone.empty() ? "" : ",") + std::to_string(t.number);
  return gone;
}

std::string pmix_state_text(const Job& j, const TaskInfo& t) {
  if (t.pmix_step != link::kPmixClientConnected || (t.state != State::Starting && t.state != State::Running))
    return {};
  char since[32];
  if (in_fence(j, t)) {
    snprintf(since, sizeof since, "%.1f s", j.now() - j.pmix_fence_since);
    std::string missing;
    for (const TaskInfo& o : j.tasks)
      if (!in_fence(j, o)) missing += (missing.empty() ? "" : ",") + std::to_string(o.number);
    return "waiting in a PMIx fence since " + std::string(since) + " ago, for tasks " + missing;
  }
  snprintf(since, sizeof since, "%.1f s", j.now() - t.pmix_since);
  return "running, MPI started through PMIx, for " + std::string(since);
}

}  // namespace zul::launcher
