// The launcher's state: the job's tasks and their states, the nodes and their links, the
// output streams, the exchanges in progress and how the job is ending. One event loop
// (main.cpp) owns it; each other file handles one concern.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_stream.h"
#include "held_output.h"
#include "name_store.h"
#include "hello.h"
#include "node_queue.h"
#include "pmi/job_barrier.h"

namespace zul::launcher {

using link::Frame;
using link::FrameReader;
using link::WriteQueue;

struct Exchange;
struct Engine;

// A task's life as the stuck-job table shows it.
enum class State { Starting, Running, InFlush, AtFinalize, InExchange, Exiting, Ended };

struct TaskInfo {
  int number = 0;
  int node = 0;
  std::vector<std::string> argv;
  pid_t pid = -1;
  State state = State::Starting;
  double since = 0;          // when the state began, seconds since the job started
  std::string waiting_for;   // the exchange a task in State::InExchange waits in
  // ... and that exchange itself, whose missing records the table lists when it is printed
  // (kept up to date for every waiting task at every deposit, that list made the exchange
  // cost the cube of the job's size).
  const Exchange* exchange = nullptr;
  bool at_finalize = false;  // asked for the finalize barrier
  bool ended = false;
  int status = 0;            // exit status, or 128 + the signal that ended it
  std::string how;           // "exited with status 3", "ended by signal 11 (...)"
  std::string coredir;
  int appnum = 0;              // its application (command file line) in an MPMD job, else 0
  int pmi_phase = -1;          // its PMI step as its daemon reports it (pmi::TaskPhase)
  double pmi_since = 0;
  bool pmi_entered = false;    // PMI init answered: from then on it must finalize PMI
  bool pmi_finalized = false;  // MPI finalized: ending is no break of a PMI barrier
  int pmix_step = 0;           // 0, or the last link::kPmixClient* step its node reported
  double pmix_since = 0;
  // Its output frames (lines and relayed texts) taken from its node, and how many of them
  // the node has been told are written out (kWritten). Only a task that has asked for a flush
  // is told: a daemon whose tasks have ended stops reading, and some remote shells lose what
  // the daemon still sent when it is written to then.
  uint64_t output_frames = 0;
  uint64_t output_frames_told = 0;
  bool flushes = false;
  // Its protocol errors that zul found (a request it cannot read, an exchange past its bounds):
  // the first few are said, then that the rest are not (exchanges.cpp).
  int complaints = 0;
};

struct Node {
  int index = 0;
  std::string name;  // what its zuld calls its host, once it has said hello
  int fd = -1;
  pid_t pid = -1;    // the process the engine started for it
  bool here = false; // its daemon runs on this machine
  FrameReader reader{link::kLinkReadChunk, link::Framing::Pieced};
  NodeQueue queue;
  // In a tree: the relay that carries it (its fd stays -1 and its frames go through the
  // relay's link), or -1; for a relay, the nodes it carries (relayed_links.cpp).
  int relay = -1;
  std::vector<int> carried;
  bool dropped = false;  // a carried node being given up: its relay is told once
  bool hello = false;
  bool closed = false;
  bool deaf = false;  // writing to it failed: nothing more is sent, what it sent is still read
  // Its daemon is not started yet: it waits for one of the job's start slots (node_starts.cpp).
  // Its hello waits in its queue meanwhile; it has no descriptor and nothing is written.
  bool waiting_slot = false;
  // When its engine started it, when zul last read bytes from it (or began to read it again
  // after holding back), and when it is next sent a heartbeat (node_watch.cpp).
  double started_at = 0;
  double last_heard = 0;
  double next_heartbeat = 0;
  std::vector<int> tasks;
  uint64_t mode_requests = 0;  // output-mode requests taken from its tasks
  // Standard input sent to it, taken by its tasks as it last said, and the task that holds
  // the most of it back with how much waits for it (input.cpp).
  uint64_t input_sent = 0;
  uint64_t input_taken = 0;
  int input_holder = -1;
  uint64_t input_holder_waiting = 0;
};

// One output stream of the launcher, written without blocking the loop, with actions that
// wait until the bytes queued before them are out.
struct Sink {
  int fd = -1;
  WriteQueue queue;
  bool broken = false;  // a write failed; output to it is dropped from then on
  struct Marker {
    uint64_t offset;
    int task;
    int type;
    std::string payload;
  };
  std::vector<Marker> markers;
};

// One of zul's streams as the tasks share it: standard output in unordered mode, standard
// error always. A task's unfinished line waits (pending) for its end, or for kPartialWait,
// and is then written. Once written, that line is open until its end comes; meanwhile another
// task's output is not put in the middle of it: with labels the open line is ended there
// (its continuation gets a label of its own); without them, the output stays exactly as the
// tasks wrote it, so the other tasks' output waits (waiting) until the open line ends, its
// task ends or flushes, or the wait grows past 8 MiB.
struct SharedStream {
  std::vector<std::string> pending;  // per task
  std::vector<double> pending_since;
  size_t pending_count = 0;          // tasks with pending bytes
  int open = -1;                     // the task whose written line has not ended, or -1
  struct Waiting {
    int task;
    std::string bytes;
    bool is_reply = false;  // a reply that waits for the task's output before it (stdout only)
    int type = 0;
    std::string payload;
  };
  std::deque<Waiting> waiting;
  size_t waiting_bytes = 0;
};

// The exchanges: per instance (UDP) or handle (device), every task's deposit, and the requests
// waiting for the missing ones.
struct Exchange {
  std::vector<std::optional<std::string>> records;
  std::vector<int> waiting;  // tasks that asked and have no answer yet
  std::vector<uint8_t> waits_of;  // per task, how many of waiting are its (at most a bound)
  uint64_t bytes = 0;        // of the records
  int deposited = 0;         // tasks whose record is in
};

struct Job {
  // A fresh secret per job, given to every zuld in the hello over its own stream; a daemon
  // that does not present it back is not one this zul started, and is refused.
  std::string secret;
  // settings
  int size = 1;
  int stdout_mode = -3;  // -3 unordered, -2 ordered, 0.. one task
  int stdin_mode = -1;   // -1 all, -9 none, 0.. one task
  bool labels = false;
  std::string coredir_setting = "coredir";
  std::string workdir;   // where every task starts (absolute)
  std::string job_id;    // what %j stands for in an output file's name
  std::string output_pattern, error_pattern;  // "" : the stream goes to zul
  double timeout = 0;    // 0: none
  FILE* trace = nullptr;  // null also once writing it failed
  std::string trace_path;

  std::vector<TaskInfo> tasks;
  std::vector<Node> nodes;

  Sink out{1, {}, false, {}};
  Sink err{2, {}, false, {}};
  // Ordered output per task, as it arrived, until its turn.
  std::vector<HeldOutput> held;
  std::vector<bool> at_line_start[2];     // per task, for labels: stdout, stderr
  SharedStream shared[2];                 // stdout (unordered mode), stderr
  bool written_news = false;  // output frames came that their nodes have not been told of

  std::map<int, Exchange> udp, dev;
  int ended_tasks = 0;   // tasks whose end zul has taken in (their state is Ended)
  int finalize_count = 0;
  pmi::JobBarrier pmi_barrier{1};
  std::string pmi_kvsname;
  NameStore names;  // published names, job-wide
  // PMIx: whether the tasks are served it, and the fence under way: each node's contribution
  // once it has entered (pmix_job.cpp).
  bool pmix = false;
  std::string pmix_nspace;  // PMI's space's name and a random part
  std::vector<std::optional<std::string>> pmix_fence;
  size_t pmix_fence_count = 0;
  size_t pmix_fence_bytes = 0;
  double pmix_fence_since = 0;

  bool stdin_open = false;

  // ending
  bool ending = false;          // the job is being brought down
  bool have_status = false;
  bool output_lost = false;     // a write to zul's own stream failed: the job cannot succeed
  int exit_status = 0;
  double term_sent_at = -1;     // when SIGTERM went to the tasks; SIGKILL follows after grace
  double stopped_for = 0;       // seconds the job spent stopped (Ctrl-Z): not run time
  bool killed = false;
  double kill_sent_at = -1;     // when SIGKILL first went to the tasks
  // How long a node's daemon has to answer the hello, from its engine's start (ZUL_HELLO_LIMIT).
  double hello_limit = 30;
  // How many nodes' daemons may be starting at once (ZUL_START_PARALLEL), the engine that
  // starts them and the daemon it runs, and the first node still waiting for its start.
  int start_parallel = 32;
  // A job of more nodes than tree_from (ZUL_TREE_FROM) over the remote shell is started as a
  // tree: zul starts the first direct_nodes, which carry the rest.
  int tree_from = 64;
  size_t direct_nodes = 0;
  const Engine* engine = nullptr;
  std::string zuld_path;
  size_t next_start = 0;
  // The job's status came from a task's failure: others that fail on their own while the job
  // ends may raise it (the highest wins, whatever order their ends arrive in).
  bool status_from_tasks = false;
  // The highest status of tasks that failed after finalizing PMI: the others were left to
  // finish, and the job's status still shows the failure.
  int finalized_failure = 0;
  uint64_t signals_sent = 0;    // bit N: zul has sent signal N to the tasks
  double last_sigint = -100;
  // A SIGINT, SIGTERM or SIGHUP came when no task was left for it to reach: the user wants zul
  // to stop, so its output is not waited for at the end.
  bool stop_waiting = false;
  int stop_signal = 0;  // the signal of a second request to stop, for the status if none came
  int signal_fd = -1;

  double now() const;
  timespec started{};

  // helpers
  Node& node_of(int task) { return nodes[static_cast<size_t>(tasks[static_cast<size_t>(task)].node)]; }
  void deliver(int task, int type, std::string_view payload);
  // The same reply to several tasks: the node queues hold it once between them.
  void deliver_shared(int task, int type, const std::shared_ptr<const std::string>& payload);
  void set_state(int task, State s, std::string waiting = {}, const Exchange* in = nullptr);
  std::string where(int task) const;  // "task 3 (pid 1234) on node host"
};

// output.cpp
// bytes may be moved from.
void on_output(Job& j, int task, int stream, std::string&& bytes);
void on_text(Job& j, int task, std::string_view text);
void write_held(Job& j);
// Ends a line a task left unfinished at its end.
void end_lines(Job& j, int task);
// Sizes the shared streams for the job's tasks.
void start_output(Job& j);
// Writes every unfinished line and everything that waits for one: the job is over.
void end_output(Job& j);
// When the oldest unfinished line is due to be written (seconds since the start), or -1; and
// writing those that are due.
double partial_due(const Job& j);
void write_due_partials(Job& j);
// Queues the reply behind everything the task has written on standard output; its unfinished
// lines are written first. `urgent` (a flush): the task's output goes out now even into
// another task's open line, so that a task that waits for its flush is never held by one.
void reply_after_output(Job& j, int task, int type, std::string_view payload, bool urgent = false);
void pump_sinks(Job& j);
// Tells every node whether it may answer its tasks' flushes itself, and as of which of its
// output-mode requests: after its hello and after each output-mode request.
void tell_flush_here(Job& j, Node& n);
void tell_flush_here(Job& j);
void say(Job& j, const std::string& line);  // one line of zul's own on standard error
// requests.cpp: a task's request that needs the job
void on_request(Job& j, int task, int type, std::string_view payload);
// exchanges.cpp
// One of the task's protocol errors, on standard error for its first few.
void complain(Job& j, int task, const std::string& line);
void on_finalize(Job& j, int task);
void on_udp_init(Job& j, int task, std::string_view payload);
void on_udp_request(Job& j, int task, std::string_view payload);
void on_dev_init(Job& j, int task, std::string_view payload);
void on_dev_request(Job& j, int task, std::string_view payload);
// After a task ended: a barrier or exchange that now can never complete ends the job.
void check_broken_waits(Job& j);
// The tasks whose record an exchange still lacks, "1,4,5" (for the stuck-job table).
std::string missing_records(const Job& j, const Exchange& e);
// pmi_job.cpp: the PMI barrier and store of the job, aborts, each task's PMI step.
void start_pmi(Job& j);
// The hello's PMI description: the space's name, the process mapping, each task's appnum.
void add_pmi_hello(const Job& j, link::Hello& hello);
void on_pmi_entry(Job& j, Node& n, std::string_view payload);
void on_pmi_abort(Job& j, int task, int code, std::string_view message);
void on_pmi_phase(Job& j, int task, int phase);
// A task's name request (kPmiName): answered from the job's NameStore to its node.
void on_pmi_name(Job& j, Node& n, int task, int op, std::string_view payload);
// Whether the task entered PMI (init answered) and never finalized it.
bool left_pmi_unfinalized(const TaskInfo& t);
// The ended tasks that a PMI barrier some tasks wait in can never get ("" when none).
std::string pmi_barrier_breaker(const Job& j);
// The stuck-job table's text for a task in the middle of PMI, or "".
std::string pmi_state_text(const Job& j, const TaskInfo& t);
// pmix_job.cpp: PMIx for the job: the nodes' servers, the fences, each task's PMIx step.
void start_pmix(Job& j, bool wanted);  // once the nodes are known
// The hello's environment entries that ask each node's zuld for a PMIx server.
void add_pmix_environment(const Job& j, std::vector<std::string>& env);
void on_pmix_fence(Job& j, Node& n, std::string_view payload);
void on_pmix_client(Job& j, int task, int step);
// A direct modex request, to the node of the task asked about, or its answer, to the asker.
void on_pmix_modex(Job& j, Node& n, const Frame& f);
// A task's PMIx_Publish, PMIx_Lookup or PMIx_Unpublish (a kPmixName frame), answered from the
// job's name store.
void on_pmix_name(Job& j, Node& n, int task, int op, std::string_view payload);
// The tasks that started MPI through PMIx and ended without finalizing it ("" when none).
std::string pmix_fence_breaker(const Job& j);
// The stuck-job table's text for a task in MPI through PMIx, or "".
std::string pmix_state_text(const Job& j, const TaskInfo& t);
// ending.cpp
void on_task_ended(Job& j, int task, const std::vector<std::string>& how);
void fail_job(Job& j, int status, const std::string& why);
void signal_all(Job& j, int sig);
// The job was stopped for that long: its timers wait that much longer.
void add_stopped_time(Job& j, double seconds);
void on_timers(Job& j);
double next_timer(const Job& j);  // seconds until the next timer, or -1
bool job_done(const Job& j);
// zul's exit status once the job is done.
int job_status(const Job& j);
// A time as the user gave it: whole seconds without a fraction, any size without overflowing.
std::string seconds_text(double seconds);
// signals.cpp
int make_signal_fd();
void on_signals(Job& j);
// After the job, while its output waits for a reader: whether the user's signal ends the wait
// (zul's status then says so unless a task's end decided it).
bool gave_up(Job& j);
// node_starts.cpp: the nodes' daemons started through the engine, a bounded number at once.
// A count setting from the environment: unset or empty is `fallback`; else a whole number from
// 1 to `most`, or false with a message for the user that says what it is (`meaning`).
bool read_count_setting(const char* name, long fallback, long most, const char* meaning, int& out,
                        std::string& error);
bool read_start_parallel(Job& j, std::string& error);
// Starts the daemons of waiting nodes while fewer than j.start_parallel are starting (started
// and not yet answered the hello). Every node to be started must be waiting_slot, its hello
// queued; one whose start fails is given up, ending the job.
void start_waiting_nodes(Job& j);
// The job is ending: the nodes still waiting are not started, their tasks lost; one line says
// how many (as the job's failure with `status` when it is the first).
void drop_waiting_nodes(Job& j, int status);
// relayed_links.cpp: a tree's relays and the nodes they carry.
bool read_tree_from(Job& j, std::string& error);
// Makes the job a tree when it is large enough: the relays, what each carries, their queues.
void plan_tree(Job& j, bool remote_shell);
// The relay fields of a relay's hello.
void add_relay_hello(const Job& j, const Node& relay, link::Hello& hello);
// A relay answered: its carried nodes' starts (and their hello limits) begin.
void on_relay_hello(Job& j, Node& relay);
// A frame of a relay that is about a node it carries (kRouted, kRoutedEnd); false: not one.
bool on_relay_frame(Job& j, Node& relay, Frame& f);
// A relay's link ended: the nodes it carried are lost with it, said in one line.
void on_relay_closed(Job& j, Node& relay);
// A carried node is given up: its relay is told to drop it.
void drop_carried(Job& j, Node& n);
// stuck.cpp
void print_table(Job& j);
// trace.cpp
// Opens the trace file: created 0600, never through a link another user made. false with a
// message for the user.
bool open_trace(Job& j, const std::string& path, std::string& error);
void trace_frame(Job& j, int task, int direction, std::string_view raw);
// One line of a task's PMI socket (kPmiTrace): its direction, its command and the line.
void trace_pmi(Job& j, int task, int direction, std::string_view line);
// Closes the trace at the end of the job. A write that failed (then or on the way) is said once,
// the trace stops there, and zul's status is 1 unless a task's end decided it.
void close_trace(Job& j);
// input.cpp
void on_stdin(Job& j);
// Whether every node that gets zul's input may be sent more now; zul reads it only then.
bool input_room(const Job& j);
void on_input_taken(Job& j, Node& n, int task, const std::string& payload);
// The stuck-job table's note for a task that holds the job's input back, or "".
std::string input_state_text(const Job& j, const TaskInfo& t);
// node_watch.cpp: nodes that do not answer
// Reads the hello limit from the environment; false with a message for the user.
bool read_hello_limit(Job& j, std::string& error);
// The node's link is given up: its engine's process group is killed, the link closed, its
// tasks lost; `why` is said (as the job's failure with `status` when it is the first).
void give_up_node(Job& j, Node& n, int status, const std::string& why);
// The hello limit, heartbeats to remote nodes, silent nodes, and links that stay open after
// the tasks were killed.
void watch_nodes(Job& j);
double next_node_timer(const Job& j);  // seconds until watch_nodes has work, or -1
// Waits for the process each engine started, at most kReapWait seconds in all; what is left
// then is killed with its process group.
void reap_engines(Job& j);
// The name zul gives a node in its messages: its host name, as zul knows it.
std::string node_label(const Node& n);
// links.cpp
// Its payload may be moved out.
void on_node_frame(Job& j, Node& n, Frame& f);
void on_node_closed(Job& j, Node& n);
// Says what a node's remote shell printed in front of its daemon's start, naming the node, once
// the start is found or the link ends without it.
void show_before_start(Job& j, Node& n);
// The same for bytes taken from elsewhere (a relay sends a carried node's).
void show_printed_before_start(Job& j, const Node& n, const std::string& before);

}  // namespace zul::launcher
