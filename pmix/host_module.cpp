#include "host_module.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace zul::pmixd {
namespace {

// Set once before PMIx_server_init, read only after: the library's thread starts in the init.
HostEvents* g_events = nullptr;
char g_nspace[PMIX_MAX_NSLEN + 1];
int g_job_size = 0;

pmix_status_t client_connected(const pmix_proc_t* proc, void*, pmix_op_cbfunc_t cbfunc, void* cbdata) {
  g_events->push({HostEvent::Connected, static_cast<int>(proc->rank), 0, {}, {}, cbfunc, nullptr, cbdata});
  return PMIX_SUCCESS;
}

pmix_status_t client_finalized(const pmix_proc_t* proc, void*, pmix_op_cbfunc_t cbfunc, void* cbdata) {
  g_events->push({HostEvent::Finalized, static_cast<int>(proc->rank), 0, {}, {}, cbfunc, nullptr, cbdata});
  return PMIX_SUCCESS;
}

pmix_status_t abort_job(const pmix_proc_t* proc, void*, int status, const char msg[], pmix_proc_t[], size_t,
                        pmix_op_cbfunc_t cbfunc, void* cbdata) {
  // Whatever the procs named, the job ends: zul has no way to end part of a job.
  g_events->push({HostEvent::Abort, static_cast<int>(proc->rank), status, msg != nullptr ? msg : "", {}, cbfunc,
                  nullptr, cbdata});
  return PMIX_SUCCESS;
}

// A fence over every task of the job: the namespace's wildcard, or each of its ranks.
bool whole_job(const pmix_proc_t procs[], size_t nprocs) {
  size_t ranks = 0;
  for (size_t k = 0; k < nprocs; ++k) {
    if (strncmp(procs[k].nspace, g_nspace, PMIX_MAX_NSLEN) != 0) return false;
    if (procs[k].rank == PMIX_RANK_WILDCARD) return true;
    ++ranks;
  }
  return ranks == static_cast<size_t>(g_job_size);
}

pmix_status_t fence_nb(const pmix_proc_t procs[], size_t nprocs, const pmix_info_t[], size_t, char* data,
                       size_t ndata, pmix_modex_cbfunc_t cbfunc, void* cbdata) {
  const HostEvent::Kind kind = whole_job(procs, nprocs) ? HostEvent::Fence : HostEvent::NotSupportedFence;
  g_events->push({kind, -1, 0, std::string(data != nullptr ? data : "", data != nullptr ? ndata : 0), {},
                  nullptr, cbfunc, cbdata});
  return PMIX_SUCCESS;
}

pmix_status_t direct_modex(const pmix_proc_t* proc, const pmix_info_t[], size_t, pmix_modex_cbfunc_t cbfunc,
                           void* cbdata) {
  if (strncmp(proc->nspace, g_nspace, PMIX_MAX_NSLEN) != 0 || proc->rank >= static_cast<pmix_rank_t>(g_job_size))
    return PMIX_ERR_NOT_FOUND;
  g_events->push({HostEvent::ModexAsk, static_cast<int>(proc->rank), 0, {}, {}, nullptr, cbfunc, cbdata});
  return PMIX_SUCCESS;
}

// Name publishing: the requests go to the job's name store in zul, which PMI-1's publish_name
// and its kin use too, so one name space serves the whole job whichever interface a task
// speaks. The answer comes back to the loop, which calls the library's callback.
constexpr int kPublish = 1, kLookup = 2, kUnpublish = 3;

// The library passes its directives (range, persistence, the caller's user and group ids, a
// lookup's wait) among the data: keys of the reserved "pmix" prefix. zul keeps one name space
// per job whatever range is asked for, and a lookup is answered at once, found or not.
bool directive(const char* key) { return strncmp(key, "pmix", 4) == 0; }

pmix_status_t publish(const pmix_proc_t* proc, const pmix_info_t info[], size_t ninfo, pmix_op_cbfunc_t cbfunc,
                      void* cbdata) {
  std::vector<std::string> names;
  for (size_t k = 0; k < ninfo; ++k) {
    if (directive(info[k].key)) continue;
    // MPI's ports are strings, and a PMI-1 task can read no other kind.
    if (info[k].value.type != PMIX_STRING || info[k].value.data.string == nullptr) return PMIX_ERR_TYPE_MISMATCH;
    names.emplace_back(info[k].key);
    names.emplace_back(info[k].value.data.string);
  }
  if (names.empty()) return PMIX_ERR_BAD_PARAM;
  HostEvent e{HostEvent::Name, static_cast<int>(proc->rank), kPublish, {}, {}, cbfunc, nullptr, cbdata};
  e.names = std::move(names);
  g_events->push(std::move(e));
  return PMIX_SUCCESS;
}

std::vector<std::string> key_list(char** keys) {
  std::vector<std::string> names;
  for (char** k = keys; k != nullptr && *k != nullptr; ++k) names.emplace_back(*k);
  return names;
}

pmix_status_t lookup(const pmix_proc_t* proc, char** keys, const pmix_info_t[], size_t, pmix_lookup_cbfunc_t cbfunc,
                     void* cbdata) {
  HostEvent e{HostEvent::Name, static_cast<int>(proc->rank), kLookup, {}, {}, nullptr, nullptr, cbdata};
  e.lookup_done = cbfunc;
  e.names = key_list(keys);
  if (e.names.empty()) return PMIX_ERR_BAD_PARAM;
  g_events->push(std::move(e));
  return PMIX_SUCCESS;
}

pmix_status_t unpublish(const pmix_proc_t* proc, char** keys, const pmix_info_t[], size_t, pmix_op_cbfunc_t cbfunc,
                        void* cbdata) {
  HostEvent e{HostEvent::Name, static_cast<int>(proc->rank), kUnpublish, {}, {}, cbfunc, nullptr, cbdata};
  e.names = key_list(keys);
  // No keys asks for everything the caller published; the store does not keep who published
  // a name (PMI-1's does not either), so that is refused rather than guessed at.
  if (e.names.empty()) return PMIX_ERR_NOT_SUPPORTED;
  g_events->push(std::move(e));
  return PMIX_SUCCESS;
}

}  // namespace

void modex_answered(pmix_status_t status, char* data, size_t size, void* cbdata) {
  auto* ask = static_cast<HostEvent*>(cbdata);
  ask->kind = HostEvent::ModexData;
  ask->status = status;
  if (status == PMIX_SUCCESS && data != nullptr) ask->data.assign(data, size);
  g_events->push(std::move(*ask));
  delete ask;
}

bool HostEvents::open() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void HostEvents::push(HostEvent e) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(e));
  }
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

std::deque<HostEvent> HostEvents::take() {
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(queue_, {});
}

pmix_server_module_t host_module(HostEvents& events, const char* nspace, int job_size) {
  g_events = &events;
  strncpy(g_nspace, nspace, PMIX_MAX_NSLEN);
  g_job_size = job_size;
  // Every function left out is answered by the library as not supported: spawn among them.
  pmix_server_module_t m{};
  m.client_connected = client_connected;
  m.client_finalized = client_finalized;
  m.abort = abort_job;
  m.fence_nb = fence_nb;
  m.direct_modex = direct_modex;
  m.publish = publish;
  m.lookup = lookup;
  m.unpublish = unpublish;
  return m;
}

}  // namespace zul::pmixd
