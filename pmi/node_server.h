// The PMI-1 server of one node: the protocol state of each local task's PMI socket. It
// answers locally what the node knows (init, maxes, appnum, the space's name, the universe
// size, puts, and gets from the node's copy of the job store) and hands the job-wide steps
// (barriers, aborts, published names) to its owner through NodeEvents. Every request gets
// exactly one reply, in the order the requests came. It does no I/O: the owner passes in what it read from a
// task's socket and writes out what output() holds, so it fits any event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zul::pmi {

struct NodeConfig {
  std::string kvsname;          // the job's key/value space: at most 31 bytes, a single word
  int universe_size = 1;        // the job's task count
  std::string process_mapping;  // served as PMI_process_mapping; "" serves nothing
};

// The step a task is at, for the owner's task table.
enum class TaskPhase : std::uint8_t {
  started,      // nothing asked yet
  initialised,  // init answered
  in_barrier,   // entered the current barrier, not yet released
  finalized,    // finalize answered
  aborted,      // asked to abort the job; nothing more is read from it
  closed,       // its socket ended
};

const char* phase_name(TaskPhase phase);

// The name-publishing requests, served job-wide by the owner.
enum class NameOp : std::uint8_t { publish = 1, lookup = 2, unpublish = 3 };

struct AbortRequest {
  int rank = 0;
  int exit_code = 0;  // what the task asked for, as a process exit status (0..255)
  std::string message;
};

// What the server needs from its owner. Each call is made from inside a NodeServer call.
class NodeEvents {
 public:
  virtual ~NodeEvents() = default;
  // Every local task is in the barrier: send this encoded BarrierEntry (the round, the task
  // count and their puts since the last barrier) to the launcher, and pass its release to
  // NodeServer::release_barrier.
  virtual void barrier_entry(std::string payload) = 0;
  // A task asked to end the job; it gets no reply.
  virtual void abort(const AbortRequest& request) = 0;
  // A task has been answered finalize.
  virtual void finalized(int rank) { (void)rank; }
  // A task asks for a published name's job-wide step (port is empty but for publish). An
  // owner that takes it (true) answers later with NodeServer::answer_name, and until then the
  // task's later requests wait; one that serves no names returns false, and the task is
  // answered with a refusal at once.
  virtual bool name_request(int rank, NameOp op, std::string_view service, std::string_view port) {
    (void)rank, (void)op, (void)service, (void)port;
    return false;
  }
  // A task broke the protocol; message is a sentence for the user. The task was answered
  // with a non-zero rc where the protocol has a reply, and goes on.
  virtual void protocol_error(int rank, std::string_view message) = 0;
  // A well-formed request was refused for a reason the user should hear of (a spawn, a
  // version not served, a bound reached); message is a sentence. The task was answered with
  // a non-zero rc and goes on.
  virtual void refused(int rank, std::string_view message) { (void)rank, (void)message; }
  // One line of the task's socket, without its newline: a request as it came (to_task false)
  // or a reply as it leaves (to_task true). An over-long request comes as its first
  // kRequestMax bytes. For a trace; most owners ignore it.
  virtual void traffic(int rank, bool to_task, std::string_view line) { (void)rank, (void)to_task, (void)line; }
  // output(rank) has new bytes to write to the task's socket.
  virtual void output_ready(int rank) { (void)rank; }
};

struct NodeState;

class NodeServer {
 public:
  // An unusable config is reported by config_error().
  NodeServer(NodeConfig config, NodeEvents& events);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Why the config cannot be served (the space's name too long or not a single word, a
  // universe size below 1), or nullptr.
  const char* config_error() const;

  // A local task; rank is its rank in the job, appnum the index of its command line in the
  // job. A rank added twice is refused (false).
  bool add_task(int rank, int appnum);

  // Bytes read from the task's socket. Every whole request in them is answered.
  void receive(int rank, std::string_view bytes);
  // The task's socket ended. A request cut short is reported.
  void closed(int rank);

  // The launcher's answer to this node's barrier entry: an encoded BarrierRelease. Its puts
  // go into the node's copy of the store and every local task in the barrier is released.
  // A payload that does not decode, or is for another round, changes nothing and returns
  // false with *error set.
  bool release_barrier(std::string_view payload, std::string* error);

  // The owner's answer to the task's name request: ok, with the port for a lookup, or a
  // refusal with a single word saying why (name_not_found, name_taken, ...). The task's
  // requests that came behind it are served next. False (nothing changes) when the task has
  // no name request outstanding.
  bool answer_name(int rank, bool ok, std::string_view port_or_reason);

  // What is waiting to be written to the task's socket, and dropping what was written.
  std::string_view output(int rank) const;
  void consume_output(int rank, std::size_t written);

  // The task waits for the owner's answer to a name request: its socket need not be read
  // meanwhile (what it sends is held until the answer).
  bool awaiting_owner(int rank) const;

  TaskPhase phase(int rank) const;
  // The node's copy of the job store.
  const std::map<std::string, std::string, std::less<>>& store() const;

 private:
  std::unique_ptr<NodeState> state_;
};

}  // namespace zul::pmi
