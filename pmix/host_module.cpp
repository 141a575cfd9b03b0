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
  // Every function left out is answered by the library as not supported: spawn, publish and
  // lookup among them.
  pmix_server_module_t m{};
  m.client_connected = client_connected;
  m.client_finalized = client_finalized;
  m.abort = abort_job;
  m.fence_nb = fence_nb;
  m.direct_modex = direct_modex;
  return m;
}

}  // namespace zul::pmixd
