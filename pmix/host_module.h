// The host functions the PMIx server library calls. They come on the library's own thread:
// each one only queues an event for the server's loop (server_main.cpp) and wakes it, and the
// loop answers the library from there. Nothing of the loop's state is touched on that thread.
#pragma once

#include <pmix_server.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zul::pmixd {

struct HostEvent {
  enum Kind { Connected, Finalized, Abort, Fence, NotSupportedFence, ModexAsk, ModexData, Name } kind;
  int rank = -1;
  int status = 0;     // Name: the request (a pmi::NameOp, 1 publish, 2 lookup, 3 unpublish)
  std::string data;   // the fence's contribution, the abort's message, a task's data (ModexData)
  std::string route;  // ModexData: "<asking node> <id>", as the request came
  pmix_op_cbfunc_t op_done = nullptr;  // also Name's answer to a publish or an unpublish
  pmix_modex_cbfunc_t modex_done = nullptr;
  void* cbdata = nullptr;
  pmix_lookup_cbfunc_t lookup_done = nullptr;  // Name's answer to a lookup
  // Name: the services (a publish's with their ports after each) that go to zul's name store.
  std::vector<std::string> names = {};
};

// What the library's thread hands the loop: events in order, and an eventfd that is readable
// while any wait.
class HostEvents {
 public:
  bool open();
  int fd() const { return fd_; }
  void push(HostEvent e);
  // Everything queued so far, in order; clears the eventfd's count.
  std::deque<HostEvent> take();

 private:
  std::mutex lock_;
  std::deque<HostEvent> queue_;
  int fd_ = -1;
};

// PMIx_server_dmodex_request's callback: cbdata a HostEvent (new, ModexData's route set) that it
// queues with the answer and deletes.
void modex_answered(pmix_status_t status, char* data, size_t size, void* cbdata);

// The module handed to PMIx_server_init, feeding `events` (set before the init, kept for the
// process's life). `job_size` tells a fence of the whole job from one over a part of it.
pmix_server_module_t host_module(HostEvents& events, const char* nspace, int job_size);

}  // namespace zul::pmixd
