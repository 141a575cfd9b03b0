// What zul sends to this node: the hello that describes the node's share of the job, input
// for the tasks, signals, and control messages for a task.
#include <signal.h>

#include <optional>
#include <string>

#include "daemon.h"
#include "hello.h"
#include "link_protocol.h"
#include "relay.h"

namespace zul::zuld {
namespace {

// Takes the hello, or says why not. The version is looked at first: a zul of another version
// hears which this daemon speaks (in a hello back every version can read) and nothing more.
bool take_hello(Daemon& d, std::string_view payload, std::string& why) {
  link::HelloFault fault;
  std::optional<link::Hello> h = link::decode_hello(payload, &fault);
  if (!h && fault.version != link::kLinkVersion) {
    d.send(link::kHelloBack, 0, 0, link::encode_hello_back({d.node_name, {}}));
    why = fault.version < 0 ? "zul's hello names no link version; zuld speaks " + std::to_string(link::kLinkVersion)
                            : "zul speaks link version " + std::to_string(fault.version) + ", zuld at " +
                                  d.node_name + " speaks " + std::to_string(link::kLinkVersion);
    return false;
  }
  if (!h) {
    why = fault.why;
    return false;
  }
  d.secret = std::move(h->secret);
  d.node_index = h->node_index;
  d.node_count = h->node_count;
  d.job_size = h->job_size;
  d.trace = h->trace;
  d.coredir_setting = std::move(h->coredir);
  d.stdin_mode = h->stdin_mode;
  d.workdir = std::move(h->workdir);
  d.env = std::move(h->env);
  for (link::HelloTask& ht : h->tasks) {
    Task t;
    t.number = ht.number;
    t.argv = std::move(ht.argv);
    t.out.file_name = std::move(ht.stdout_file);
    t.err.file_name = std::move(ht.stderr_file);
    d.tasks.push_back(std::move(t));
  }
  return configure_relay(d, *h, why) && configure_pmi(d, *h, why) && configure_pmix(d, why);
}

}  // namespace

void on_link_frame(Daemon& d, const Frame& f) {
  if (!d.hello_done) {
    std::string why = "zul's first message is not a hello";
    if (f.type == link::kHello && take_hello(d, f.payload, why)) {
      d.hello_done = true;
      read_startup_limit(d);
      d.send(link::kHelloBack, 0, 0, link::encode_hello_back({d.node_name, d.secret}));
      start_carried(d);
      plan_node_resources(d);
      start_tasks(d);
    } else {
      d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": " + why);
      d.link_lost = true;
    }
    return;
  }
  switch (f.type) {
    case link::kInput:
      queue_input(d, f.subtype, f.payload);
      break;
    case link::kSignal:
      if (f.subtype == SIGSTOP) d.paused = true;
      if (f.subtype == SIGCONT) d.paused = false;
      signal_tasks(d, f.subtype);
      break;
    case link::kPmiRelease:
      on_pmi_release(d, f.payload);
      break;
    case link::kPmiNameReply:
      on_pmi_name_reply(d, f.subtype, f.third, f.payload);
      break;
    case link::kPmixRelease:
    case link::kPmixModexAsk:
    case link::kPmixModexData:
    case link::kPmixNameReply:
      to_pmix_server(d, f);
      break;
    case link::kWritten:
      if (Task* t = d.find(f.subtype)) on_written(*t, f.payload);
      break;
    case link::kFlushHere:
      on_flush_here(d, f.third, f.payload);
      break;
    case link::kDeliver:
      if (Task* t = d.find(f.subtype)) deliver(d, *t, f.third, f.payload);
      break;
    case link::kRouted:
      on_routed(d, f);
      break;
    case link::kRoutedDrop:
      on_routed_drop(d, f.subtype);
      break;
    case link::kHeartbeat:
      d.heartbeats = true;
      d.send(link::kHeartbeat, 0, 0);
      break;
    default:
      d.trouble(link::kNoTask, "zuld on node " + d.node_name +
                                   ": unknown message type " + std::to_string(f.type) +
                                   " from zul, ignored");
  }
}

}  // namespace zul::zuld
