// The stuck-job table: every task with its number, pid, node and state, how long it has been
// in it, and for a barrier or exchange whom it waits for. Printed on SIGUSR1 and when the
// time limit ends the job.
#include <stdio.h>

#include "job.h"

namespace zul::launcher {
namespace {

std::string state_text(const Job& j, const TaskInfo& t) {
  char since[32];
  snprintf(since, sizeof since, "%.1f s", j.now() - t.since);
  if (std::string pmi = pmi_state_text(j, t); !pmi.empty()) return pmi;
  if (std::string pmix = pmix_state_text(j, t); !pmix.empty()) return pmix;
  switch (t.state) {
    case State::Starting: return std::string("starting, for ") + since;
    case State::Running: return std::string("running, for ") + since;
    case State::InFlush: return std::string("in a flush, for ") + since;
    case State::AtFinalize: {
      std::string missing;
      for (const TaskInfo& o : j.tasks)
        if (!o.at_finalize) missing += (missing.empty() ? "" : ",") + std::to_string(o.number);
      return std::string("waiting at finalize since ") + since + " ago, for tasks " + missing;
    }
    case State::InExchange:
      return std::string("waiting in an exchange since ") + since + " ago: " + t.waiting_for +
             (t.exchange != nullptr ? ", records missing from tasks " + missing_records(j, *t.exchange)
                                    : std::string());
    case State::Exiting: return std::string("exiting, for ") + since;
    case State::Ended: return t.how;
  }
  return {};
}

}  // namespace

void print_table(Job& j) {
  char head[128];
  snprintf(head, sizeof head, "zul: job of %d task(s), %.1f s after its start:", j.size, j.now());
  say(j, head);
  say(j, "  task  pid      node              state");
  for (const TaskInfo& t : j.tasks) {
    const std::string node = node_label(j.nodes[static_cast<size_t>(t.node)]);
    char line[160];
    snprintf(line, sizeof line, "  %-5d %-8s %-17s ", t.number,
             t.pid > 0 ? std::to_string(t.pid).c_str() : "-", node.c_str());
    const std::string input = input_state_text(j, t);
    say(j, line + state_text(j, t) + (input.empty() ? "" : "; " + input));
  }
}

}  // namespace zul::launcher
