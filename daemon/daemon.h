// The node daemon's state: the link to zul, the tasks of this node and what each has in
// flight. One event loop (main.cpp) owns all of it; every other file handles one concern.
#pragma once

#include <sys/resource.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame_stream.h"
#include "hello.h"
#include "relayed_scan.h"

namespace zul::zuld {

using link::encode;
using link::Frame;
using link::FrameReader;
using link::set_nonblocking;
using link::WriteQueue;

// A file that tasks' output goes to (--output, --error), opened once per node for every task
// and stream that names it.
struct OutputFile {
  std::string name;
  int fd = -1;
  int users = 0;        // streams writing to it: past one, only whole lines go in at a time
  bool failed = false;  // a write failed: said once, the rest is dropped
};

// One standard output or error stream of a task, passed on to zul as it is read, or written
// to its file.
struct OutStream {
  int fd = -1;
  std::string file_name;       // from the hello, "" : to zul
  OutputFile* file = nullptr;  // once opened
  std::string held;            // the unfinished line of a stream that shares its file
  // The unfinished line of a stream to zul, held a moment for its end (output.cpp), and since
  // when (monotonic seconds).
  std::string partial;
  double partial_since = 0;
};

struct Task {
  int number = 0;
  std::vector<std::string> argv;
  pid_t pid = -1;

  int ctl_to_task = -1;    // the daemon writes control messages here
  int ctl_from_task = -1;  // and reads the task's here
  // Small enough to come from the heap: a buffer the size of the link's would be a mapping of
  // its own, made and faulted in for every task.
  FrameReader ctl_reader{link::kPipeReadChunk};
  WriteQueue ctl_queue;

  int stdin_fd = -1;  // write end of the task's standard input, -1 when it has none
  WriteQueue stdin_queue;
  bool stdin_ending = false;  // close stdin_fd once stdin_queue is out

  // Messages the task handed back (SSM_RESEND): they wait here, not in ctl_queue, until the
  // next message for the task goes out or they have waited kReturnedHold (control.cpp).
  struct Returned {
    int type;
    std::string payload;
  };
  std::vector<Returned> returned;
  double returned_since = -1;  // when the first of them came back (monotonic seconds)

  OutStream out, err;
  RelayedScan relayed;  // separates relayed-text frames from plain standard output
  // Output frames (lines and relayed texts) sent to zul, and how many of them zul has said
  // are written out: when the two agree, the task has no output on its way.
  uint64_t output_frames_sent = 0;
  uint64_t output_frames_written = 0;

  int pmi_fd = -1;         // zuld's end of the task's PMI socket, -1 when it has none

  // The CPUs it is bound to before its exec (binding.cpp): the kernel's mask and the list
  // the user reads; both empty when it is not bound.
  std::vector<unsigned long> cpu_mask;
  std::string cpu_list;
  int pmi_phase_sent = 0;  // the PMI step zul last heard of (pmi::TaskPhase)
  std::vector<std::string> pmix_env;  // its PMIx variables, from the node's PMIx server

  bool sent_anything = false;  // a control message arrived: the library's start-up began
  bool reported = false;       // the start-up report arrived
  double pid_message_at = -1;  // when the process-id message came (monotonic seconds)
  bool startup_expired = false;  // killed for sending no start-up report in time
  bool startup_stopped = false;  // found stopped at its limit: its time starts when it runs
  bool reaped = false;
  int wait_status = 0;
  bool finished = false;       // its end went to zul

  // What the task may leave waiting in the daemon (main.cpp, pmi_tasks.cpp, control.cpp).
  bool requests_held = false;  // ctl_reader holds frames not taken yet: its answers were behind
  bool told_answers = false;   // the user heard that it does not read its answers
  bool told_pmi = false;       // ... nor its PMI replies
  uint64_t protocol_errors = 0;  // bad frames and PMI lines, the first few of them said
};

struct PmiNode;
struct PmixNode;
struct Relay;

struct Daemon {
  int link_in = 0;
  int link_out = 1;
  FrameReader link_reader{link::kLinkReadChunk, link::Framing::Pieced};
  WriteQueue link_queue{link::Framing::Pieced};
  bool hello_done = false;
  bool link_lost = false;
  // zul's heartbeats (link_protocol.h): once one came, a zul silent for kZulSilence is gone.
  bool heartbeats = false;
  double zul_heard_at = 0;  // monotonic seconds
  // zul stopped the job (Ctrl-Z) and stops itself: its silence until it continues the job is
  // the user's pause, not a lost link.
  bool paused = false;
  // Streams whose unfinished line waits in OutStream::partial.
  int partials_held = 0;

  int node_index = 0;
  int node_count = 1;
  int job_size = 0;
  bool trace = false;
  std::string coredir_setting = "coredir";
  int stdin_mode = -1;  // -1 every task reads zul's input, -9 none, N task N only
  std::string workdir = "/";  // where every task starts
  std::string node_name;
  std::string secret;  // the job's, from the hello; presented back so zul knows its own daemon
  std::vector<std::string> env;  // every task's environment before its own variables
  std::vector<Task> tasks;
  std::map<std::string, OutputFile> output_files;  // by name
  // Whether a flush may be answered here (zul's output mode is not ordered), as zul last said
  // it after taking this node's first flush_here_as_of output-mode requests; it holds only
  // while that is all of them.
  bool flush_here = false;
  uint64_t flush_here_as_of = 0;
  uint64_t mode_requests_sent = 0;
  double startup_limit = 60;  // seconds from a task's process id to its start-up report
  double startup_checked_at = -1;  // the last look at the limits (monotonic seconds)
  int startup_planned_ms = -1;     // how long the loop meant to wait after it
  // Standard input: bytes zul sent, and how many of them zul last heard were taken by every
  // task of the node (kInputTaken), which is how much more zul may send.
  uint64_t input_received = 0;
  uint64_t input_taken_said = 0;
  int input_holder_said = -1;  // the task zul last heard holds the most input back
  // The job's topology as exported for its tasks, in a private directory of the job's;
  // empty when the tasks discover it themselves.
  std::string topology_file;
  std::string topology_dir;
  PmiNode* pmi = nullptr;  // the node's PMI server, when the tasks get PMI sockets; lives as
                           // long as the daemon
  PmixNode* pmix = nullptr;  // the node's PMIx server, when zul asked for one
  Relay* relay = nullptr;    // the nodes it carries in a tree (relay.cpp), when it has any

  int signal_fd = -1;
  bool signalled = false;  // the tasks were sent a signal: an end during start-up is no news

  Task* find(int number);
  void send(int type, int subtype, int third, std::string_view payload = {}) {
    link_queue.push_frame(type, subtype, third, payload);
  }
  // An output frame of task t: counted, so that zul's kWritten can tell when all are out.
  void send_output(Task& t, int type, int third, std::string_view payload) {
    ++t.output_frames_sent;
    send(type, t.number, third, payload);
  }
  // A one-line report for the user, through zul.
  void trouble(int task, const std::string& text);
};

// link.cpp
void on_link_frame(Daemon& d, const Frame& f);
// spawn.cpp: starts every task of the hello; a task that cannot start is reported and ended.
void start_tasks(Daemon& d);
// control.cpp
void on_control_frame(Daemon& d, Task& t, const Frame& f);
// What zul says of the job's output: frames written (kWritten), where flushes are answered.
void on_written(Task& t, std::string_view payload);
void on_flush_here(Daemon& d, int allowed, std::string_view payload);
void deliver(Daemon& d, Task& t, int type, std::string_view payload);
// Returned messages whose wait is over go to their tasks again; the milliseconds until the
// next such wait is over, or -1.
void deliver_returned_in_time(Daemon& d);
int returned_wait_ms(const Daemon& d);
// output.cpp: reads what the task's stream holds now; at_end drains it to its end.
void read_output(Daemon& d, Task& t, OutStream& s, bool at_end);
// Everything the task has written so far, on its way to zul: before a request that the job
// answers in order with the output (flush, exit, mode), and at the task's end.
void drain_output(Daemon& d, Task& t);
void flush_partial_lines(Daemon& d, Task& t);
// Opens the file a stream names (once per node for all that name it); false with the reason.
bool open_output_file(Daemon& d, OutStream& s, std::string& why);
// A protocol error of the task, said to the user for its first few; the rest are counted
// and their number said once at its end (report_unsaid_errors).
void protocol_error(Daemon& d, Task& t, const std::string& what);
void report_unsaid_errors(Daemon& d, Task& t);
// input.cpp
void queue_input(Daemon& d, int task, std::string_view bytes);
void write_input(Daemon& d, Task& t);
// Tells zul how much of its input every task has taken, when that changed enough.
void report_input_taken(Daemon& d);
// main.cpp: bounds on what waits. While the link holds more than its backlog, nothing of the
// tasks is read (output, requests, PMI lines): zul takes it at its own pace. While a task's
// answers waiting for it pass a bound, its requests are not read: it blocks on its own writes.
bool link_behind(const Daemon& d);
inline constexpr uint64_t kAnswerBacklog = 1u << 20;
bool answers_behind(const Task& t);
// Takes what has arrived on the task's control pipe now, within the bounds.
void read_requests_now(Daemon& d, Task& t);
// main.cpp: answers the requests that have come in since the round began, so that a task
// waiting for an answer does not wait while the daemon winds up the tasks that ended before it.
void answer_waiting_requests(Daemon& d);
// tasks_end.cpp: reaping and reporting ends; killing on a lost link.
void reap_children(Daemon& d);
void finish_task(Daemon& d, Task& t);
// Signals go to each task's process group: the task and what it started.
void signal_tasks(Daemon& d, int sig);
// Signals the task's group: the task and what it started.
void signal_task(const Task& t, int sig);
// At the job's end: processes the tasks left behind, in their groups or in sessions of their
// own, do not outlive it. Every descendant of the daemon is killed and reaped.
void kill_leftovers(Daemon& d);
// pmi_tasks.cpp: each task's PMI socket, served by the node's PMI server.
// From the hello's PMI description (space name, mapping, each task's appnum); without one the
// tasks get no PMI socket. false with a reason when it does not fit.
bool configure_pmi(Daemon& d, const link::Hello& hello, std::string& why);
// The task's end of a new PMI socket (not close-on-exec), zuld's kept in t.pmi_fd; -1 with
// the reason in why when there is no PMI server or no socket.
int open_pmi_socket(Daemon& d, Task& t, std::string& why);
// The PMI_ variables a task with a PMI socket at fd gets.
void add_pmi_environment(const Daemon& d, const Task& t, int fd, std::vector<std::string>& env);
bool pmi_output_waiting(const Daemon& d, const Task& t);
// Whether the task's PMI socket is read now: not while its replies waiting for it, or the
// link, are behind.
bool pmi_takes_requests(const Daemon& d, const Task& t);
void on_pmi_ready(Daemon& d, Task& t, bool readable, bool writable);
// The task has ended: what it still sent is served, its socket closed.
void end_pmi(Daemon& d, Task& t);
void on_pmi_release(Daemon& d, std::string_view payload);
// zul's answer to a task's name request (kPmiNameReply).
void on_pmi_name_reply(Daemon& d, int task, int third, std::string_view payload);
// binding.cpp: before the tasks start, the node's topology for them and each one's CPUs, as
// the job's settings ask; what cannot be done is said in one line and the tasks start anyway.
void plan_node_resources(Daemon& d);
// The variables that point the task's hwloc to the exported topology.
void add_topology_environment(const Daemon& d, std::vector<std::string>& env);
// At the daemon's end.
void remove_topology_file(Daemon& d);
// pmix_tasks.cpp: the node's PMIx server (zulpmix) and what it relays.
// From the hello's environment: whether zul asked for PMIx (its variables are taken out of
// the tasks' environment either way). false with a reason when the request is unusable.
bool configure_pmix(Daemon& d, std::string& why);
// Starts the server and takes every task's variables from it, before the tasks start; true
// when no PMIx was asked for. false with the reason for the user (PMIx not available).
bool start_pmix(Daemon& d, std::string& why);
// The task's PMIx variables, in place of any PMIX_ variable of the job's environment (but the
// PMIx library's own settings, PMIX_MCA_).
void add_pmix_environment(const Task& t, std::vector<std::string>& env);
int pmix_fd(const Daemon& d);  // -1 when there is no server
bool pmix_output_waiting(const Daemon& d);
void on_pmix_ready(Daemon& d, bool readable, bool writable);
// What the server has sent by now (an abort before its task's end is reported).
void take_pmix_now(Daemon& d);
// What zul sends the node's PMIx server (a fence's release, direct modex traffic).
void to_pmix_server(Daemon& d, const Frame& f);
// At the daemon's end: the server is told to finish and given a moment for it.
void end_pmix(Daemon& d);
// signals.cpp
int make_signal_fd();
void on_signals(Daemon& d);
// adapter.cpp: this node's adapter information replies.
std::string adapter_info(const Daemon& d, int type);
// startup_limit.cpp: a task that began its start-up and does not finish it is ended.
double monotonic_seconds();
// Unfinished lines held for their end: milliseconds until the first is due (-1: none), and
// passing on those that are due.
int partial_wait_ms(const Daemon& d);
void pass_due_partials(Daemon& d);
void read_startup_limit(Daemon& d);  // from the job's environment
int startup_wait_ms(Daemon& d);  // until the next limit runs out, or -1
void check_startup_limits(Daemon& d);
// The descriptor limit zuld was started with; its tasks get it back.
extern rlimit task_file_limit;

// Closes fd if open and sets it to -1.
void close_fd(int& fd);

}  // namespace zul::zuld
