// What zul sends to this node: the hello that describes the node's share of the job, input
// for the tasks, signals, and control messages for a task.
#include <stdlib.h>

#include <string>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

int to_int(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }

// Reads the hello's string list; false with a reason when it is not one this daemon speaks.
bool take_hello(Daemon& d, const std::vector<std::string>& s, std::string& why) {
  size_t at = 0;
  auto next = [&](std::string& out) {
    if (at >= s.size()) return false;
    out = s[at++];
    return true;
  };
  std::string v, secret, index, count, size, trace, coredir, stdin_mode, ntasks;
  if (!next(v) || v != std::string(link::kLinkName) + " " + std::to_string(link::kLinkVersion)) {
    why = "zul speaks link version '" + v + "', this zuld " +
          std::to_string(link::kLinkVersion);
    return false;
  }
  if (!next(secret) || !next(index) || !next(count) || !next(size) || !next(trace) ||
      !next(coredir) || !next(stdin_mode) || !next(ntasks)) {
    why = "the job description from zul is cut short";
    return false;
  }
  d.secret = secret;
  d.node_index = to_int(index);
  d.node_count = to_int(count);
  d.job_size = to_int(size);
  d.trace = trace == "1";
  d.coredir_setting = coredir;
  d.stdin_mode = to_int(stdin_mode);
  const int n = to_int(ntasks);
  for (int i = 0; i < n; ++i) {
    std::string number, argc;
    if (!next(number) || !next(argc)) {
      why = "the job description from zul is cut short";
      return false;
    }
    Task t;
    t.number = to_int(number);
    const int a = to_int(argc);
    for (int k = 0; k < a; ++k) {
      std::string arg;
      if (!next(arg)) {
        why = "the job description from zul is cut short";
        return false;
      }
      t.argv.push_back(std::move(arg));
    }
    if (t.argv.empty()) {
      why = "zul sent task " + number + " without a program";
      return false;
    }
    d.tasks.push_back(std::move(t));
  }
  std::string envc;
  if (!next(envc)) {
    why = "the job description from zul is cut short";
    return false;
  }
  const int e = to_int(envc);
  for (int k = 0; k < e; ++k) {
    std::string entry;
    if (!next(entry)) {
      why = "the job description from zul is cut short";
      return false;
    }
    d.env.push_back(std::move(entry));
  }
  return configure_pmi(d, s, at, why) && configure_pmix(d, why);
}

}  // namespace

void on_link_frame(Daemon& d, const Frame& f) {
  if (!d.hello_done) {
    std::string why = "zul's first message is not a hello";
    if (f.type == link::kHello && take_hello(d, link::decode_strings(f.payload), why)) {
      d.hello_done = true;
      read_startup_limit(d);
      d.send(link::kHelloBack, 0, 0,
             link::encode_strings({std::string(link::kLinkName) + " " +
                                       std::to_string(link::kLinkVersion),
                                   d.node_name, d.secret}));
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
      signal_tasks(d, f.subtype);
      break;
    case link::kPmiRelease:
      on_pmi_release(d, f.payload);
      break;
    case link::kPmixRelease:
    case link::kPmixModexAsk:
    case link::kPmixModexData:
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
    default:
      d.trouble(link::kNoTask, "zuld on node " + d.node_name +
                                   ": unknown message type " + std::to_string(f.type) +
                                   " from zul, ignored");
  }
}

}  // namespace zul::zuld
