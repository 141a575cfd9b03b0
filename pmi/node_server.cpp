#include "node_server.h"

#include <charconv>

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
  events.traffic(task.rank, true, line);
  task.output.append(line);
  task.output.push_back('\n');
  events.output_ready(task.rank);
}

void NodeState::refuse(TaskState& task, std::string_view reply_cmd, std::string_view msg_word,
                       std::string_view message) {
  reply(task, "cmd=" + std::string(reply_cmd) + " rc=-1 msg=" + std::string(msg_word));
  report(task, message);
}

void NodeState::decline(TaskState& task, std::string_view reply_cmd, std::string_view msg_word,
                        std::string_view notice) {
  reply(task, "cmd=" + std::string(reply_cmd) + " rc=-1 msg=" + std::string(msg_word));
  if (!notice.empty()) events.refused(task.rank, notice);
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

bool parse_count(std::string_view text, long long& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// A spawn is not served. Its one reply comes after its last block: the client sends one
// block per command (each announcing the total) and only then reads.
void refuse_spawn(NodeState& node, TaskState& task) {
  const long long blocks = task.spawn_blocks;
  task.spawn_blocks = task.spawn_ended = task.spawn_block_index = 0;
  node.decline(task, "spawn_result", "spawn_not_supported",
               "asked to start processes (MPI_Comm_spawn" + std::string(blocks > 1 ? "_multiple" : "") +
                   "); zul starts no processes on request, and the task was told so");
}

// One line inside a spawn block: its counts are noted, its end may complete the spawn.
void spawn_line(NodeState& node, TaskState& task, std::string_view line) {
  long long n = 0;
  if (line.starts_with("totspawns=") && parse_count(line.substr(10), n) && task.spawn_blocks == 0) {
    task.spawn_blocks = n < 1 ? 1 : n;
  } else if (line.starts_with("spawnssofar=") && parse_count(line.substr(12), n)) {
    task.spawn_block_index = n;
  } else if (line == "endcmd") {
    task.in_spawn = false;
    ++task.spawn_ended;
    // A block that says it is the last ends the spawn even if the count was lost.
    if (task.spawn_blocks <= 0 || task.spawn_ended >= task.spawn_blocks ||
        task.spawn_block_index >= task.spawn_blocks)
      refuse_spawn(node, task);
  }
}

// One line of a task. Lines inside a multi-line (spawn) request are swallowed up to its
// end, so the client's request and reply stay in step.
void handle_line(NodeState& node, TaskState& task, std::string_view line) {
  if (task.in_spawn) return spawn_line(node, task, line);
  const ParsedLine parsed = parse_request(line);
  // A spawn cut short by another request is answered first: one reply per request, in order.
  if (task.spawn_ended > 0 && (parsed.error || !parsed.request.multi_line)) refuse_spawn(node, task);
  if (parsed.error) {
    node.refuse(task, "error", parsed.error, "malformed request " + std::string(line.substr(0, 80)));
    return;
  }
  if (parsed.request.multi_line) {
    task.in_spawn = true;
    task.spawn_block_index = 0;
    return;
  }
  handle_request(node, task, parsed.request);
}

// Serves the task's whole lines in order, up to one whose answer comes from the owner.
void serve(NodeState& node, TaskState& task) {
  while (!task.name_pending) {
    const LineReader::Next next = task.reader.next();
    if (next.kind == LineReader::Kind::none) break;
    if (next.kind == LineReader::Kind::too_long) {
      node.events.traffic(task.rank, false, "(a request line longer than " + std::to_string(kRequestMax) +
                                                 " bytes, not read)");
      node.refuse(task, "error", "line_too_long",
                  "a request line longer than " + std::to_string(kRequestMax) + " bytes");
    } else {
      node.events.traffic(task.rank, false, next.line);
      handle_line(node, task, next.line);
    }
    // After an abort the task is being ended: what it sent behind it is not served.
    if (task.phase == TaskPhase::aborted) break;
  }
}

const char* name_reply(NameOp op) {
  switch (op) {
    case NameOp::publish: return "publish_result";
    case NameOp::lookup: return "lookup_result";
    case NameOp::unpublish: return "unpublish_result";
  }
  return "error";
}

}  // namespace

void NodeServer::receive(int rank, std::string_view bytes) {
  const auto it = state_->tasks.find(rank);
  if (it == state_->tasks.end()) return;
  TaskState& task = it->second;
  if (task.phase == TaskPhase::aborted || task.phase == TaskPhase::closed) return;
  task.reader.append(bytes);
  serve(*state_, task);
}

bool NodeServer::answer_name(int rank, bool ok, std::string_view port_or_reason) {
  const auto it = state_->tasks.find(rank);
  if (it == state_->tasks.end() || !it->second.name_pending) return false;
  TaskState& task = it->second;
  const NameOp op = *task.name_pending;
  task.name_pending.reset();
  if (task.phase == TaskPhase::aborted || task.phase == TaskPhase::closed) return true;
  std::string line = "cmd=" + std::string(name_reply(op));
  if (!ok) {
    line += " rc=-1 msg=" + std::string(port_or_reason);
  } else {
    line += " rc=0";
    if (op == NameOp::lookup) line += " port=" + std::string(port_or_reason);
  }
  state_->reply(task, line);
  serve(*state_, task);
  return true;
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

bool NodeServer::awaiting_owner(int rank) const {
  const auto it = state_->tasks.find(rank);
  return it != state_->tasks.end() && it->second.name_pending.has_value();
}

TaskPhase NodeServer::phase(int rank) const {
  const auto it = state_->tasks.find(rank);
  return it == state_->tasks.end() ? TaskPhase::closed : it->second.phase;
}

const Store& NodeServer::store() const { return state_->store; }

}  // namespace zul::pmi
