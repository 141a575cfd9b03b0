#include "node_server.h"

#include "wire_limits.h"
#include "node_state.h"

namespace zul::pmi {

const char* phase_name(TaskPhase phase) {
  switch (phase) {
    case TaskPhase::started: return "started";
    case TaskPhase::initialised: return "initialised";
    case TaskPhase::in_barrier: return "in barrier";
    case TaskPhase::finalized: return "finalized";
    case TaskPhase::aborted: return "aborted";
    case TaskPhase::closed: return "closed";
  }
  return "?";
}

TaskState::TaskState(int r, int a) : rank(r), appnum(a), reader(kRequestMax) {}

NodeState::NodeState(NodeConfig c, NodeEvents& e) : config(std::move(c)), events(e) {
  if (!config.process_mapping.empty()) store.emplace("PMI_process_mapping", config.process_mapping);
}

void NodeState::reply(TaskState& task, std::string_view line) {
  // The inputs are checked against the maxima, so every reply fits; a reply that did not
  // would be cut by the client and its tail taken for the next reply.
  if (line.size() + 1 > kReplyMax) {
    report(task, "a reply longer than the client takes was refused");
    line = "cmd=error rc=-1 msg=reply_too_long";
  }
  task.output.append(line);
  task.output.push_back('\n');
  events.output_ready(task.rank);
}

void NodeState::refuse(TaskState& task, std::string_view reply_cmd, std::string_view msg_word,
                       std::string_view message) {
  reply(task, "cmd=" + std::string(reply_cmd) + " rc=-1 msg=" + std::string(msg_word));
  report(task, message);
}

void NodeState::report(const TaskState& task, std::string_view message) {
  events.protocol_error(task.rank, message);
}

NodeServer::NodeServer(NodeConfig config, NodeEvents& events)
    : state_(std::make_unique<NodeState>(std::move(config), events)) {}

NodeServer::~NodeServer() = default;

const char* NodeServer::config_error() const {
  const std::string& name = state_->config.kvsname;
  if (name.empty() || name.size() > kKvsnameLongest) return "the key/value space name must be 1 to 31 bytes";
  if (name.find_first_of(" \n=") != std::string::npos || name.find('\0') != std::string::npos)
    return "the key/value space name must be a single word without '='";
  if (state_->config.universe_size < 1) return "the universe size must be at least 1";
  return nullptr;
}

bool NodeServer::add_task(int rank, int appnum) {
  return state_->tasks.try_emplace(rank, rank, appnum).second;
}

namespace {

// One line of a task. Lines inside a multi-line (spawn) request are swallowed up to its
// end, which is answered once, so the client's request and reply stay in step.
void handle_line(NodeState& node, TaskState& task, std::string_view line) {
  if (task.in_spawn) {
    if (line == "endcmd") {
      task.in_spawn = false;
      node.refuse(task, "spawn_result", "spawn_not_supported", "spawn requests are not served");
    }
    return;
  }
  const ParsedLine parsed = parse_request(line);
  if (parsed.error) {
    node.refuse(task, "error", parsed.error, "malformed request " + std::string(line.substr(0, 80)));
    return;
  }
  if (parsed.request.multi_line) {
    task.in_spawn = true;
    return;
  }
  handle_request(node, task, parsed.request);
}

}  // namespace

void NodeServer::receive(int rank, std::string_view bytes) {
  const auto it = state_->tasks.find(rank);
  if (it == state_->tasks.end()) return;
  TaskState& task = it->second;
  if (task.phase == TaskPhase::aborted || task.phase == TaskPhase::closed) return;
  task.reader.append(bytes);
  for (;;) {
    const LineReader::Next next = task.reader.next();
    if (next.kind == LineReader::Kind::none) break;
    if (next.kind == LineReader::Kind::too_long) {
      state_->refuse(task, "error", "line_too_long",
                     "a request line longer than " + std::to_string(kRequestMax) + " bytes");
    } else {
      handle_line(*state_, task, next.line);
    }
    // After an abort the task is being ended: what it sent behind it is not served.
    if (task.phase == TaskPhase::aborted) break;
  }
}

void NodeServer::closed(int rank) {
  const auto it = state_->tasks.find(rank);
  if (it == state_->tasks.end()) return;
  TaskState& task = it->second;
  if (task.phase == TaskPhase::aborted || task.phase == TaskPhase::closed) return;
  if (task.reader.has_partial()) state_->report(task, "the socket closed in the middle of a request");
  if (task.phase == TaskPhase::in_barrier) --state_->in_barrier;
  task.phase = TaskPhase::closed;
  task.output.clear();
}

bool NodeServer::release_barrier(std::string_view payload, std::string* error) {
  NodeState& node = *state_;
  const auto release = decode_release(payload, error);
  if (!release) return false;
  if (!node.entry_sent) {
    if (error) *error = "a barrier release arrived with no barrier entry outstanding";
    return false;
  }
  if (release->round != node.round) {
    if (error) *error = "a barrier release for round " + std::to_string(release->round) +
                        " arrived in round " + std::to_string(node.round);
    return false;
  }
  for (auto& [key, value] : release->puts) node.store.insert_or_assign(std::move(key), std::move(value));
  ++node.round;
  node.entry_sent = false;
  node.in_barrier = 0;
  for (auto& [rank, task] : node.tasks) {
    if (task.phase != TaskPhase::in_barrier) continue;
    task.phase = TaskPhase::initialised;
    node.reply(task, "cmd=barrier_out rc=0");
  }
  return true;
}

std::string_view NodeServer::output(int rank) const {
  const auto it = state_->tasks.find(rank);
  return it == state_->tasks.end() ? std::string_view() : std::string_view(it->second.output);
}

void NodeServer::consume_output(int rank, std::size_t written) {
  const auto it = state_->tasks.find(rank);
  if (it != state_->tasks.end()) it->second.output.erase(0, written);
}

TaskPhase NodeServer::phase(int rank) const {
  const auto it = state_->tasks.find(rank);
  return it == state_->tasks.end() ? TaskPhase::closed : it->second.phase;
}

const Store& NodeServer::store() const { return state_->store; }

}  // namespace zul::pmi
