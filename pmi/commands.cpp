// The request table: one handler per command a PMI-1 client sends, and the replies.
#include <charconv>
#include <iterator>
#include <optional>
#include <string>

#include "wire_limits.h"
#include "node_state.h"

namespace zul::pmi {
namespace {

using std::string_view_literals::operator""sv;

// Answers PMI-1 requests: handle_request picks a handler by the command word, and the handler
// checks the request's words, works on the NodeState and TaskState it is given, and answers
// through node.reply, refuse or decline. Puts gather in node.pending until the barrier_in that
// completes the node's count moves them into one entry. Barrier entries, finalize, abort and name
// requests are passed on through node.events. A counted barrier_in and an accepted name request
// get no reply here, so those tasks are left waiting.
bool parse_int(std::string_view text, long long& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // from_chars stops at the first character that does not belong to the number, so ptr must have
  // reached the end. "12x" returns false but leaves 12 in `out`; callers must not use `out` after
  // a false.
  return ec == std::errc() && ptr == end && !text.empty();
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Requests that name the key/value space must name the job's. Refuses and returns false
// otherwise.
bool own_space(NodeState& node, TaskState& task, const Request& req, std::string_view reply_cmd) {
  // On false the task has been refused here under the caller's reply_cmd, so the caller returns
  // without a second answer.
  const auto name = req.find("kvsname");
  if (!name) {
    node.refuse(task, reply_cmd, "missing_kvsname", std::string(req.cmd) + " without a kvsname");
    return false;
  }
  if (*name != node.config.kvsname) {
    node.refuse(task, reply_cmd, "unknown_kvsname",
                std::string(req.cmd) + " of the unknown key/value space " + quoted(*name));
    return false;
  }
  return true;
}

void handle_init(NodeState& node, TaskState& task, const Request& req) {
  // Both words are compared as text, and an absent one equals neither literal, so a missing
  // version is declined like a wrong one.
  const auto version = req.find("pmi_version");
  const auto subversion = req.find("pmi_subversion");
  // Version 1 is served, subversions 0 and 1 alike (1 only added requests this server has).
  // A client of another version breaks nothing: it is told, and so is the user, since the
  // client then aborts.
  if (version != "1"sv || (subversion != "0"sv && subversion != "1"sv)) {
    node.decline(task, "response_to_init pmi_version=1 pmi_subversion=1", "unsupported_version",
                 "init asks for PMI version " + std::string(version.value_or("(none)")) + "." +
                     std::string(subversion.value_or("(none)")) + "; this server speaks 1.1");
    return;
  }
  // Only a task still in the started phase moves on: a repeated init gets the same reply but
  // cannot pull a task back from a later phase.
  if (task.phase == TaskPhase::started) task.phase = TaskPhase::initialised;
  node.reply(task, "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0");
}

void handle_get_maxes(NodeState& node, TaskState& task, const Request&) {
  node.reply(task, "cmd=maxes kvsname_max=" + std::to_string(kKvsnameMax) +
                       " keylen_max=" + std::to_string(kKeylenMax) +
                       " vallen_max=" + std::to_string(kVallenMax) + " rc=0");
}

void handle_get_appnum(NodeState& node, TaskState& task, const Request&) {
  node.reply(task, "cmd=appnum appnum=" + std::to_string(task.appnum) + " rc=0");
}

void handle_get_my_kvsname(NodeState& node, TaskState& task, const Request&) {
  // The same name own_space compares with, so a client that sends it back passes that check.
  node.reply(task, "cmd=my_kvsname kvsname=" + node.config.kvsname + " rc=0");
}

void handle_get_universe_size(NodeState& node, TaskState& task, const Request&) {
  node.reply(task, "cmd=universe_size size=" + std::to_string(node.config.universe_size) + " rc=0");
}

void handle_put(NodeState& node, TaskState& task, const Request& req) {
  if (!own_space(node, task, req, "put_result")) return;
  const auto key = req.find("key");
  const auto value = req.find("value");
  if (!key || !value) {
    node.refuse(task, "put_result", "missing_key_or_value", "put without a key or a value");
    return;
  }
  // key_fault gives null for a good key, otherwise the end of the sentence begun here. All checks
  // come before the first change, so a refused put leaves store and pending as they were.
  if (const char* why = key_fault(*key)) {
    node.refuse(task, "put_result", "bad_key", "put of a key that " + std::string(why));
    return;
  }
  if (const char* why = value_fault(*value)) {
    node.refuse(task, "put_result", "bad_value",
                "put of key " + quoted(*key) + " with a value that " + why);
    return;
  }
  // Visible at once to gets on this node, and to the whole job after the next barrier.
  node.store.insert_or_assign(std::string(*key), std::string(*value));
  // The store holds just the newest value of a key, while pending keeps each put in order: k=1
  // then k=2 leaves one element there and two here, the later one last.
  node.pending.emplace_back(*key, *value);
  node.reply(task, "cmd=put_result rc=0");
}

void handle_get(NodeState& node, TaskState& task, const Request& req) {
  if (!own_space(node, task, req, "get_result")) return;
  const auto key = req.find("key");
  if (!key) {
    node.refuse(task, "get_result", "missing_key", "get without a key");
    return;
  }
  const auto it = node.store.find(*key);
  // Clients ask for keys that may not be there (the process mapping, say): a plain answer.
  if (it == node.store.end()) {
    node.decline(task, "get_result", "key_not_found", {});
    return;
  }
  node.reply(task, "cmd=get_result rc=0 value=" + it->second);
}

void handle_getbyidx(NodeState& node, TaskState& task, const Request& req) {
  if (!own_space(node, task, req, "getbyidx_results")) return;
  long long idx = -1;
  // A missing idx becomes empty text, which parse_int refuses, so it is treated like a malformed
  // or negative one.
  if (!parse_int(req.find("idx").value_or(""), idx) || idx < 0) {
    node.refuse(task, "getbyidx_results", "bad_idx", "getbyidx without a valid idx");
    return;
  }
  // idx is not negative here, so the cast keeps its value. With 3 elements, 0 to 2 are served and
  // 3 ends the walk, which also keeps std::next inside the store.
  if (static_cast<unsigned long long>(idx) >= node.store.size()) {
    // The end of the walk is an answer, not a fault: nothing is reported.
    node.reply(task, "cmd=getbyidx_results rc=-2 reason=no_more_keyvals");
    return;
  }
  // No walk is remembered between requests: idx is a position counted from the beginning each
  // time, and the client carries it on through nextidx.
  const auto it = std::next(node.store.begin(), static_cast<std::ptrdiff_t>(idx));
  node.reply(task, "cmd=getbyidx_results rc=0 nextidx=" + std::to_string(idx + 1) +
                       " key=" + it->first + " value=" + it->second);
}

void handle_barrier_in(NodeState& node, TaskState& task, const Request&) {
  // The phase marks a task as already counted, so one task cannot raise in_barrier twice in a
  // round.
  if (task.phase == TaskPhase::in_barrier) {
    node.refuse(task, "barrier_out", "already_in_barrier", "barrier_in while already in the barrier");
    return;
  }
  task.phase = TaskPhase::in_barrier;
  ++node.in_barrier;
  // With 4 tasks the first three stop here and the fourth goes on to build the entry. entry_sent
  // keeps a second entry from going out while it is set.
  if (node.entry_sent || node.in_barrier < static_cast<int>(node.tasks.size())) return;
  BarrierEntry entry;
  entry.round = node.round;
  entry.tasks = static_cast<std::uint32_t>(node.in_barrier);
  // The swap takes the gathered puts and leaves pending with the new entry's empty list, so no put
  // travels in two entries.
  entry.puts.swap(node.pending);
  // Set before the event call, so whatever runs inside that call already finds the entry marked as
  // sent.
  node.entry_sent = true;
  node.events.barrier_entry(encode_entry(entry));
}

void handle_finalize(NodeState& node, TaskState& task, const Request&) {
  task.phase = TaskPhase::finalized;
  // The acknowledgement is handed over before the event is raised, so whatever the event sets off
  // comes after it.
  node.reply(task, "cmd=finalize_ack rc=0");
  node.events.finalized(task.rank);
}

void handle_abort(NodeState& node, TaskState& task, const Request& req) {
  AbortRequest abort;
  abort.rank = task.rank;
  long long code = 0;
  if (!parse_int(req.find("exitcode").value_or(""), code)) {
    node.report(task, "abort without a valid exitcode; the job ends with status 1");
    // Assigned again because a failed parse may have written to code, as "12x" does.
    code = 1;
  }
  // As exit() would: MPICH's client asks for -1 when its own start-up fails.
  abort.exit_code = static_cast<int>(code & 0xff);
  abort.message = std::string(req.find("error_msg").value_or(""));
  task.phase = TaskPhase::aborted;
  node.events.abort(abort);
}

// The service word of a name request, checked; nullopt once the task was answered.
std::optional<std::string_view> service_of(NodeState& node, TaskState& task, const Request& req,
                                           std::string_view reply_cmd) {
  const auto service = req.find("service");
  if (!service) {
    node.refuse(task, reply_cmd, "missing_service", std::string(req.cmd) + " without a service");
    return std::nullopt;
  }
  // A missing service word is refused above, while one of unserved length is declined; the longest
  // length itself is still served.
  if (service->empty() || service->size() > kServiceLongest) {
    node.decline(task, reply_cmd, "bad_service",
                 std::string(req.cmd) + " of a service name of " + std::to_string(service->size()) +
                     " bytes; names of 1 to " + std::to_string(kServiceLongest) + " bytes are served");
    return std::nullopt;
  }
  return service;
}

// Names are job-wide: the owner answers through NodeServer::answer_name, and the task's
// next request waits for that answer.
void ask_owner(NodeState& node, TaskState& task, NameOp op, std::string_view service, std::string_view port,
               std::string_view reply_cmd) {
  // Marked before the call, so an answer given during name_request finds the request pending. When
  // the call returns false the mark is taken back, or the task would wait for an answer that is
  // not coming.
  task.name_pending = op;
  if (node.events.name_request(task.rank, op, service, port)) return;
  task.name_pending.reset();
  node.decline(task, reply_cmd, "names_not_served", "published names are not served here");
}

void handle_publish_name(NodeState& node, TaskState& task, const Request& req) {
  const auto service = service_of(node, task, req, "publish_result");
  // service_of has already answered the task.
  if (!service) return;
  const auto port = req.find("port");
  if (!port) {
    node.refuse(task, "publish_result", "missing_port", "publish_name without a port");
    return;
  }
  // Checked before ask_owner, so name_pending is not set for a publish that cannot be passed on.
  if (port->empty() || port->size() > kPortLongest) {
    node.decline(task, "publish_result", "bad_port",
                 "publish_name of service " + quoted(*service) + " with a port name of " +
                     std::to_string(port->size()) + " bytes; port names of 1 to " +
                     std::to_string(kPortLongest) + " bytes are served");
    return;
  }
  ask_owner(node, task, NameOp::publish, *service, *port, "publish_result");
}

void handle_lookup_name(NodeState& node, TaskState& task, const Request& req) {
  // No else is needed, since service_of answers on failure. The empty port fills an argument that
  // only publish uses.
  if (const auto service = service_of(node, task, req, "lookup_result"))
    ask_owner(node, task, NameOp::lookup, *service, {}, "lookup_result");
}

void handle_unpublish_name(NodeState& node, TaskState& task, const Request& req) {
  if (const auto service = service_of(node, task, req, "unpublish_result"))
    ask_owner(node, task, NameOp::unpublish, *service, {}, "unpublish_result");
}

// All handlers share one signature, so some take a Request they do not read; what lasts between
// requests lives in the node and the task.
struct Command {
  std::string_view name;
  void (*handle)(NodeState&, TaskState&, const Request&);
};

// A new command needs its handler and a row here; without the row it is answered as unknown.
constexpr Command kCommands[] = {
    {"init", handle_init},
    {"get_maxes", handle_get_maxes},
    {"get_appnum", handle_get_appnum},
    {"get_my_kvsname", handle_get_my_kvsname},
    {"get_universe_size", handle_get_universe_size},
    {"put", handle_put},
    {"get", handle_get},
    {"getbyidx", handle_getbyidx},
    {"barrier_in", handle_barrier_in},
    {"finalize", handle_finalize},
    {"abort", handle_abort},
    {"publish_name", handle_publish_name},
    {"lookup_name", handle_lookup_name},
    {"unpublish_name", handle_unpublish_name},
};

}  // namespace

void handle_request(NodeState& node, TaskState& task, const Request& request) {
  for (const Command& c : kCommands) {
    // The match is exact, upper and lower case included. Returning the handler's void call ends
    // the search, so a handled request never reaches the refusal below.
    if (c.name == request.cmd) return c.handle(node, task, request);
  }
  node.refuse(task, "error", "unknown_command", "unknown command " + quoted(request.cmd));
}

}  // namespace zul::pmi
