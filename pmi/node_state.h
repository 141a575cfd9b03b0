// The node server's state, shared by its request handlers (commands.cpp) and the code that
// feeds them (node_server.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "line_reader.h"
#include "node_server.h"
#include "records.h"
#include "request.h"

namespace zul::pmi {

struct TaskState {
  explicit TaskState(int r, int a);
  int rank;
  int appnum;
  LineReader reader;
  std::string output;
  TaskPhase phase = TaskPhase::started;
  bool in_spawn = false;  // inside a multi-line request, swallowing lines to its end
  // A spawn of several commands comes as one block per command and gets one reply after
  // the last: the block count announced and how many blocks have ended.
  long long spawn_blocks = 0;
  long long spawn_ended = 0;
  long long spawn_block_index = 0;  // this block's spawnssofar (0 when not given)
  // The name request sent to the owner, whose reply is still to come; the task's lines
  // behind it wait in the reader meanwhile.
  std::optional<NameOp> name_pending;
};

struct NodeState {
  NodeState(NodeConfig c, NodeEvents& e);

  NodeConfig config;
  NodeEvents& events;
  // Looked up for every task in every round of the daemon's loop: a hash, not a tree.
  std::unordered_map<int, TaskState> tasks;
  Store store;         // the job store as this node last heard it, plus local puts since
  KeyValues pending;   // local puts not yet sent with a barrier entry
  std::uint32_t round = 0;
  int in_barrier = 0;  // local tasks in the current barrier
  bool entry_sent = false;

  // Appends one reply line (the newline is added) to the task's output.
  void reply(TaskState& task, std::string_view line);
  // A reply with a non-zero rc and the protocol error reported with the same cause.
  void refuse(TaskState& task, std::string_view reply_cmd, std::string_view msg_word,
              std::string_view message);
  // A reply with a non-zero rc to a request that broke nothing; a non-empty notice is told
  // to the owner as a refusal, an empty one (a key nobody put, a name nobody published: plain
  // answers) is not told at all.
  void decline(TaskState& task, std::string_view reply_cmd, std::string_view msg_word,
               std::string_view notice);
  void report(const TaskState& task, std::string_view message);
};

// Answers one parsed request of the task (commands.cpp).
void handle_request(NodeState& node, TaskState& task, const Request& request);

}  // namespace zul::pmi
