// zulpmix: the PMIx server of one node of a job. zuld starts it (with the socket to zuld as
// descriptor 3) when the job's tasks are to be served PMIx, and it lives as long as that
// socket. It is a program of its own so that the PMIx library, which is a shared library with
// threads of its own, stays out of the static zuld. Its loop owns everything; the library's
// callbacks only queue events for it (host_module.cpp).
//
// With zuld it speaks frames (link/link_protocol.h): the job's description comes first; it
// answers with each task's variables, then that it is ready. Fences go to zuld as the node's
// contribution and come back released with every node's; aborts and each client's steps go to
// zuld as they happen. Name requests (publish, lookup, unpublish) go through zuld to the job's
// name store in zul, and the library hears the answer when it comes back.
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <pmix.h>

#include "frame_stream.h"
#include "host_module.h"
#include "job_info.h"
#include "link_protocol.h"

namespace zul::pmixd {
namespace {

constexpr int kZuldFd = 3;
// How long the job's description may take to come, and the library's registration to finish.
constexpr int kSetupWaitMs = 30000;

struct Server {
  link::FrameReader reader{link::kPipeReadChunk};
  link::WriteQueue out;
  HostEvents events;
  JobDesc job;
  // Fences the library waits on, oldest first: zul releases them in the order they entered.
  std::deque<HostEvent> fences;
  // Direct modex requests of this node's tasks that wait for the other node's answer, by number.
  std::map<uint64_t, HostEvent> asks;
  uint64_t next_ask = 1;
  // Name requests of this node's tasks that wait for zul's answer, by number.
  std::map<uint64_t, HostEvent> name_requests;
  uint64_t next_name_request = 1;
  bool zuld_gone = false;
};

void send(Server& s, int type, int subtype, int third, std::string_view payload = {}) {
  s.out.push_frame(type, subtype, third, payload);
}

// Writes what is queued for zuld, waiting as long as zuld takes it.
void flush(Server& s) {
  while (!s.out.empty() && !s.zuld_gone) {
    pollfd p{kZuldFd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (!s.out.write_some(kZuldFd)) s.zuld_gone = true;
  }
}

// Reads the next whole frame within ms milliseconds; false at an end, a bad frame or the time.
bool read_frame(Server& s, link::Frame& f, int ms) {
  for (;;) {
    if (s.reader.next(f, link::kMaxLinkFrame) == link::FrameReader::Next::Got) return true;
    pollfd p{kZuldFd, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const link::FrameReader::Fill fill = s.reader.fill(kZuldFd);
    if (fill == link::FrameReader::Fill::Eof || fill == link::FrameReader::Fill::Error) return false;
  }
}

// One completion of the library's asynchronous registrations, waited for here.
struct Done {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  pmix_status_t status = PMIX_SUCCESS;
  static void callback(pmix_status_t status, void* cbdata) {
    auto* d = static_cast<Done*>(cbdata);
    std::lock_guard<std::mutex> hold(d->lock);
    d->status = status;
    d->done = true;
    d->cv.notify_all();
  }
  pmix_status_t wait() {
    std::unique_lock<std::mutex> hold(lock);
    if (!cv.wait_for(hold, std::chrono::milliseconds(kSetupWaitMs), [&] { return done; })) return PMIX_ERR_TIMEOUT;
    return status;
  }
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void remove_session_dir(const JobDesc& job) {
  if (!job.session_dir.empty()) nftw(job.session_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Open MPI's ranks decide how they were started before they look at PMIx: a launcher they do
// not know makes each a job of one (its fallback component claims the start and chooses the
// singleton start-up), and so does a resource manager's component that finds its allocation in
// the environment (Slurm's, whenever zul runs inside salloc or sbatch: no srun step started
// the task, so it takes it for a singleton of the allocation). Its PMIx start-up is asked for
// by name and only Open MPI's own component decides, unless the job's environment chose
// otherwise.
void add_open_mpi_variables(std::vector<std::string>& vars) {
  constexpr const char* kChoices[][2] = {{"OMPI_MCA_ess", "pmi"}, {"OMPI_MCA_schizo", "ompi"}};
  for (const auto& [name, value] : kChoices)
    if (getenv(name) == nullptr) vars.push_back(std::string(name) + "=" + value);
}

// Sets the library up for the job: its private directory, the namespace, every local client
// and its variables. false with the reason.
bool set_up(Server& s, std::string& why) {
  const JobDesc& job = s.job;
  std::string dir = job.tmp_base + "/zulpmix.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    why = "cannot make its directory in " + job.tmp_base + ": " + strerror(errno);
    return false;
  }
  s.job.session_dir = dir;
  const std::string job_dir = dir + "/job";
  mkdir(job_dir.c_str(), 0700);
  for (int r = job.first_rank(job.node_index); r < job.first_rank(job.node_index) + job.per_node[static_cast<size_t>(job.node_index)]; ++r)
    mkdir((job_dir + "/" + std::to_string(r)).c_str(), 0700);

  pmix_server_module_t module = host_module(s.events, job.nspace.c_str(), job.size);
  pmix_info_t* init;
  constexpr size_t kInit = 5;
  PMIX_INFO_CREATE(init, kInit);
  bool no = false, yes = true;
  PMIX_INFO_LOAD(&init[0], PMIX_SERVER_TMPDIR, dir.c_str(), PMIX_STRING);
  PMIX_INFO_LOAD(&init[1], PMIX_SYSTEM_TMPDIR, dir.c_str(), PMIX_STRING);
  PMIX_INFO_LOAD(&init[2], PMIX_SERVER_TOOL_SUPPORT, &no, PMIX_BOOL);
  PMIX_INFO_LOAD(&init[3], PMIX_SERVER_SYSTEM_SUPPORT, &no, PMIX_BOOL);
  // The library reads the node's topology once here; shared with the tasks, it spares every
  // rank its own reading of it (on a virtual machine mostly the PCI devices' configuration
  // space, which the kernel serialises), the largest part of MPI's start-up.
  PMIX_INFO_LOAD(&init[4], PMIX_SERVER_SHARE_TOPOLOGY, &yes, PMIX_BOOL);
  pmix_status_t rc = PMIx_server_init(&module, init, kInit);
  PMIX_INFO_FREE(init, kInit);
  if (rc != PMIX_SUCCESS) {
    why = std::string("the PMIx server does not start: ") + PMIx_Error_string(rc);
    return false;
  }
  pmix_info_t* info;
  size_t ninfo;
  job_info(job, &info, &ninfo);
  const int local = job.per_node[static_cast<size_t>(job.node_index)];
  Done registered;
  rc = PMIx_server_register_nspace(job.nspace.c_str(), local, info, ninfo, Done::callback, &registered);
  if (rc == PMIX_SUCCESS) rc = registered.wait();
  else if (rc == PMIX_OPERATION_SUCCEEDED) rc = PMIX_SUCCESS;
  PMIX_INFO_FREE(info, ninfo);
  if (rc != PMIX_SUCCESS) {
    why = std::string("the job's namespace is refused: ") + PMIx_Error_string(rc);
    return false;
  }
  const int first = job.first_rank(job.node_index);
  for (int r = first; r < first + local; ++r) {
    pmix_proc_t proc;
    PMIX_LOAD_PROCID(&proc, job.nspace.c_str(), static_cast<pmix_rank_t>(r));
    Done client;
    rc = PMIx_server_register_client(&proc, getuid(), getgid(), nullptr, Done::callback, &client);
    if (rc == PMIX_SUCCESS) rc = client.wait();
    else if (rc == PMIX_OPERATION_SUCCEEDED) rc = PMIX_SUCCESS;
    char** env = nullptr;
    if (rc == PMIX_SUCCESS) rc = PMIx_server_setup_fork(&proc, &env);
    if (rc != PMIX_SUCCESS) {
      why = "task " + std::to_string(r) + " cannot be registered: " + PMIx_Error_string(rc);
      return false;
    }
    std::vector<std::string> vars;
    for (char** e = env; e != nullptr && *e != nullptr; ++e) {
      vars.emplace_back(*e);
      free(*e);
    }
    free(env);
    add_open_mpi_variables(vars);
    send(s, link::kPmixClientEnv, r, 0, link::encode_strings(vars));
  }
  return true;
}

void release_copy(void* cbdata) { delete static_cast<std::string*>(cbdata); }

void on_event(Server& s, HostEvent& e) {
  switch (e.kind) {
    case HostEvent::Connected:
    case HostEvent::Finalized:
      send(s, link::kPmixClient, e.rank,
           e.kind == HostEvent::Connected ? link::kPmixClientConnected : link::kPmixClientFinalized);
      // Out before the client hears back: zuld must know it finalized before it reaps it.
      flush(s);
      if (e.op_done != nullptr) e.op_done(PMIX_SUCCESS, e.cbdata);
      return;
    case HostEvent::Abort:
      // Open MPI's placeholder for an abort without a message.
      send(s, link::kPmixAbort, e.rank, e.status & 255, e.data == "N/A" ? std::string() : e.data);
      // Never answered: the client waits in its abort, as a PMI client does after one, until
      // zul's end of the job reaches it; so the abort is what names the task and sets the
      // job's status, not the task's own end after it.
      return;
    case HostEvent::Fence:
      send(s, link::kPmixFence, link::kNoTask, 0, e.data);
      s.fences.push_back(std::move(e));
      return;
    case HostEvent::ModexAsk: {
      const uint64_t id = s.next_ask++;
      send(s, link::kPmixModexAsk, e.rank, 0, std::to_string(id));
      s.asks.emplace(id, std::move(e));
      return;
    }
    case HostEvent::ModexData:
      send(s, link::kPmixModexData, e.rank, e.status == PMIX_SUCCESS ? 0 : 1, e.route + "\n" + e.data);
      return;
    case HostEvent::Name: {
      const uint64_t id = s.next_name_request++;
      std::vector<std::string> words = {std::to_string(id)};
      words.insert(words.end(), e.names.begin(), e.names.end());
      send(s, link::kPmixName, e.rank, e.status, link::encode_strings(words));
      s.name_requests.emplace(id, std::move(e));
      return;
    }
    case HostEvent::NotSupportedFence:
      // zul gathers every node into each fence: one over a part of the job has no one to wait for.
      if (e.modex_done != nullptr) e.modex_done(PMIX_ERR_NOT_SUPPORTED, nullptr, 0, e.cbdata, nullptr, nullptr);
      return;
  }
}

// Another node's task asks what one of this node's put: the library answers once it has it.
void on_modex_ask(Server& s, const link::Frame& f) {
  pmix_proc_t proc;
  PMIX_LOAD_PROCID(&proc, s.job.nspace.c_str(), static_cast<pmix_rank_t>(f.subtype));
  auto* ask = new HostEvent{HostEvent::ModexData, f.subtype, PMIX_ERR_NOT_FOUND, {}, f.payload, nullptr, nullptr, nullptr};
  if (PMIx_server_dmodex_request(&proc, modex_answered, ask) != PMIX_SUCCESS) {
    HostEvent failed = std::move(*ask);
    delete ask;
    on_event(s, failed);
  }
}

// The answer to one of this node's requests: "<node> <id>", a newline, the data.
void on_modex_data(Server& s, link::Frame& f) {
  const size_t space = f.payload.find(' '), newline = f.payload.find('\n');
  if (space == std::string::npos || newline == std::string::npos || newline < space) return;
  const auto ask = s.asks.find(strtoull(f.payload.c_str() + space + 1, nullptr, 10));
  if (ask == s.asks.end()) return;
  HostEvent e = std::move(ask->second);
  s.asks.erase(ask);
  auto* copy = new std::string(f.payload.substr(newline + 1));
  e.modex_done(f.third == 0 ? PMIX_SUCCESS : PMIX_ERR_NOT_FOUND, copy->data(), copy->size(), e.cbdata, release_copy,
               copy);
}

pmix_status_t name_status(int outcome) {
  switch (outcome) {
    case link::kPmixNameDone: return PMIX_SUCCESS;
    // Open MPI 4.1 makes this MPI_ERR_FILE_EXISTS, a refused publish's class; the newer
    // PMIX_ERR_DUPLICATE_KEY it reports as an internal error.
    case link::kPmixNameTaken: return PMIX_EXISTS;
    case link::kPmixNameNotFound: return PMIX_ERR_NOT_FOUND;
    case link::kPmixNameFull: return PMIX_ERR_OUT_OF_RESOURCE;
    default: return PMIX_ERR_BAD_PARAM;
  }
}

// zul's answer to one of this node's name requests: "<id>", then a lookup's services and ports.
void on_name_reply(Server& s, const link::Frame& f) {
  const std::vector<std::string> words = link::decode_strings(f.payload);
  if (words.empty()) return;
  const auto request = s.name_requests.find(strtoull(words[0].c_str(), nullptr, 10));
  if (request == s.name_requests.end()) return;
  HostEvent e = std::move(request->second);
  s.name_requests.erase(request);
  pmix_status_t status = name_status(f.third);
  if (e.lookup_done == nullptr) {
    if (e.op_done != nullptr) e.op_done(status, e.cbdata);
    return;
  }
  const size_t found = status == PMIX_SUCCESS ? (words.size() - 1) / 2 : 0;
  if (status == PMIX_SUCCESS && found == 0) status = PMIX_ERR_NOT_FOUND;
  pmix_pdata_t* data = nullptr;
  if (found > 0) PMIX_PDATA_CREATE(data, found);
  for (size_t k = 0; k < found; ++k) {
    // The store keeps no publisher: the job's namespace stands for it.
    PMIX_LOAD_PROCID(&data[k].proc, s.job.nspace.c_str(), PMIX_RANK_UNDEF);
    PMIX_LOAD_KEY(data[k].key, words[1 + 2 * k].c_str());
    data[k].value.type = PMIX_STRING;
    data[k].value.data.string = strdup(words[2 + 2 * k].c_str());
  }
  // The library copies what it sends to the client before the callback returns.
  e.lookup_done(status, data, found, e.cbdata);
  if (data != nullptr) PMIX_PDATA_FREE(data, found);
}

void on_zuld_frame(Server& s, link::Frame& f) {
  if (f.type == link::kPmixNameReply) return on_name_reply(s, f);
  if (f.type == link::kPmixModexAsk) return on_modex_ask(s, f);
  if (f.type == link::kPmixModexData) return on_modex_data(s, f);
  if (f.type != link::kPmixRelease || s.fences.empty()) return;
  HostEvent fence = std::move(s.fences.front());
  s.fences.pop_front();
  // The library reads the data until it calls the release function.
  auto* copy = new std::string(std::move(f.payload));
  fence.modex_done(PMIX_SUCCESS, copy->data(), copy->size(), fence.cbdata, release_copy, copy);
}

void run(Server& s) {
  for (;;) {
    pollfd p[2] = {{kZuldFd, POLLIN, 0}, {s.events.fd(), POLLIN, 0}};
    if (!s.out.empty()) p[0].events |= POLLOUT;
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0)
      for (HostEvent& e : s.events.take()) on_event(s, e);
    if ((p[0].revents & POLLOUT) != 0 && !s.out.write_some(kZuldFd)) return;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const link::Drained r = link::drain_frames(s.reader, kZuldFd, link::kMaxLinkFrame, [&](link::Frame& f) {
        on_zuld_frame(s, f);
        return true;
      });
      if (r == link::Drained::Ended || r == link::Drained::Bad) return;
    }
    if (!s.out.empty() && !s.out.write_some(kZuldFd)) return;
  }
}

}  // namespace
}  // namespace zul::pmixd

#if defined(__SANITIZE_ADDRESS__)
// The PMIx library keeps some of what its initialisation and its value copies allocate until
// the process ends; those are its own, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpmix.so\n"; }
#endif
#if defined(__SANITIZE_THREAD__)
// The PMIx library and the event library under it are not built for the thread sanitizer,
// which sees neither their threads' synchronisation nor, so, the order they give to this
// program's callbacks: every report from this process would be about what it cannot see. The
// one hand-over between the threads here is HostEvents (a mutex and an eventfd).
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
#endif

int main() {
  using namespace zul::pmixd;
  // zuld ends the job's processes at its end; should it die first, this one goes too.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  signal(SIGPIPE, SIG_IGN);
  static Server s;
  zul::link::set_nonblocking(kZuldFd);
  zul::link::Frame f;
  std::string why;
  if (!s.events.open()) why = std::string("cannot make its event descriptor: ") + strerror(errno);
  else if (!read_frame(s, f, kSetupWaitMs) || f.type != zul::link::kPmixJob) why = "no job description from zuld";
  else if (parse_job(zul::link::decode_strings(f.payload), s.job, why)) set_up(s, why);
  send(s, zul::link::kPmixReady, zul::link::kNoTask, 0, why);
  flush(s);
  if (why.empty()) {
    run(s);
    // zuld is ending, and waits for this process: the job ends when it has. Everything the
    // library made lives in the private directory (its rendezvous, its data store's segments,
    // the shared topology) or in this process (its listening socket, its threads), so the
    // directory's removal and the process's end leave nothing behind. The library's own
    // finalize is left out: it would only unmake the same, one by one, and while tasks that
    // ended without finalizing are still being let go by its threads it now and then reads
    // through a null pointer and the server dies of SIGSEGV.
    remove_session_dir(s.job);
    _exit(0);
  }
  remove_session_dir(s.job);
  return 1;
}
