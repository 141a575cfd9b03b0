// The link between zul and each zuld: one ordered byte stream of frames in the control
// channel's own format (12-byte header: length, type, subtype, third field, reserved; then the
// payload), built and taken apart by the library's header routines. Locally the stream is a
// socketpair; nothing in it assumes that both ends share a machine, a file system or a clock,
// so it can run as well over a remote shell's standard input and output.
//
// The first frame each way is a hello carrying kLinkVersion (link/hello.h); a peer that sees
// another version says so and ends. The version changes with every change that an older
// peer could not read. Task numbers travel in the subtype (the control channel carries them in 16
// bits as well, so a job has at most kMaxTasks tasks).
//
// Pieces. No frame on the stream is longer than kMaxLinkFrame (header included); a reader
// that meets a longer length field takes the peer for broken. A frame longer than kPieceBytes
// (a PMI release, a device reply, a trace of a large control message) goes instead as
// consecutive kPiece frames (subtype 0, third 0) whose payloads, joined, are the whole frame's
// bytes, header first: the first piece begins with the whole frame's 12-byte header, whose
// length says where the last piece ends. Each piece carries kPieceBytes of the whole frame but
// the last. Nothing else comes between the pieces of a frame, and a whole frame is at most
// kMaxWholeFrame long: a reader takes anything else for a broken peer. Senders of frames that
// can pass that bound refuse them, naming what and how much (PMI barrier entries and
// releases). A trace frame is never longer than kMaxLinkFrame: the control message it carries
// is cut there, its header still giving the length it had.
//
// zul -> zuld
//   kHello      payload the hello (link/hello.h): the version, then named fields describing
//               the node's share of the job (its tasks, their environment and working
//               directory, the settings zuld acts on, PMI).
//   kInput      subtype task (kAllTasks: every task with input), payload bytes for its
//               standard input; an empty payload is the end of input. zul sends at most
//               kInputWindow payload bytes beyond the last count the node gave in kInputTaken
//               (0 before the first), so what waits in the daemon for a slow reader is bounded.
//   kSignal     subtype the signal number: send it to every task of the node.
//   kDeliver    subtype task, third the control-message type, payload its payload: zuld
//               writes that control message to the task, behind what is queued for it.
//   kPmiRelease payload an encoded PMI barrier release (pmi/records.h): the round's puts of the
//               whole job; zuld stores them and answers every local task in the barrier.
//   kWritten    subtype task, payload "%llu" (text with NUL): how many of the task's kOutput
//               and kText frames zul has written out (or dropped, where the output mode shows
//               none of them). Sent when zul's streams have nothing left to write, for tasks
//               that have asked for a flush (a daemon whose tasks have ended stops reading).
//   kPmiNameReply subtype task, third 0 for success or 1 for a refusal, payload StringList:
//               the port found (a lookup's success), or the one-word reason of the refusal, or
//               "": zul's answer to the task's kPmiName; zuld replies to the task with it.
//   kFlushHere  third 1 or 0, payload "%llu" (text with NUL): whether zuld may answer a task's
//               flush itself (the output mode is not ordered, where a flush writes what every
//               task holds), as of the node's first N output-mode requests, N the payload.
//               Sent after the hello back and after each output-mode request of the job.
//
// zuld -> zul
//   kHelloBack  payload the hello back (link/hello.h): the version, the node's name and the
//               secret from the hello (zul refuses a daemon that does not present it).
//   kStarted    subtype task, payload "%d" process id (text with NUL).
//   kReported   subtype task: the task sent its start-up report.
//   kOutput     subtype task, third kStdout or kStderr, payload a run of whole lines, or the
//               partial line a task left at a flush point or at its end.
//   kText       subtype task, third the relayed message's own subtype, payload its text.
//   kRequest    subtype task, third the control-message type, payload its payload: a request
//               that needs the whole job (output mode, flush, query, stop-all, exit request,
//               finalize, UDP and device exchanges). It follows every output frame of the task
//               that the task wrote before the request, so the link itself is the flush marker.
//   kEnded      subtype task, payload StringList: "exit" or "signal", the number, "core" or
//               "", the core-file directory or "".
//   kTrouble    subtype task or kNoTask, payload a one-line text for the user.
//   kTrace      subtype task, third kToDaemon or kToTask, payload the whole control frame as
//               it went over the control pipe, header included (only when the hello asked
//               for a trace); cut at kMaxLinkFrame - 12 bytes, the header's length unchanged.
//   kPmiEntry   subtype kNoTask, payload an encoded PMI barrier entry: every local task is in
//               the barrier; it carries their puts since the last one. zul answers with one
//               kPmiRelease to every node once every task of the job has entered.
//   kPmiAbort   subtype task, third the exit status it asked for (0..255), payload its message
//               (may be empty): the task asked to end the job. Its output so far precedes it.
//   kPmiPhase   subtype task, third a pmi::TaskPhase: the task's PMI step changed (for the
//               stuck-job table and for a barrier that a task can no longer join).
//   kPmiName    subtype task, third a pmi::NameOp (1 publish, 2 lookup, 3 unpublish),
//               payload StringList: the service name, the port (empty but for a publish). The
//               task's name request, served job-wide by zul; the task waits for the answer.
//   kPmiTrace   subtype task, third kToDaemon (a request) or kToTask (a reply), payload one
//               line of the task's PMI socket without its newline, at most 1024 bytes (only
//               when the hello asked for a trace).
//   kExiting    subtype task: zuld answered the task's exit request itself (zul had said that
//               every output frame of the task is written and that the mode lets the node
//               answer); the task is ending.
//   kInputTaken subtype the task with the most input still waiting for it, or kNoTask; payload
//               "%llu %llu" (text): how many kInput payload bytes every task of the node has
//               taken (written to its pipe, or dropped when it closed it or ended), and how many
//               wait for that task. Sent when the count has grown by a quarter of kInputWindow
//               or everything is taken, and, while zul must wait for the node, whenever
//               another task becomes the one it waits for.
//   PMI protocol errors travel as kTrouble.
//
// PMIx (Open MPI's start-up). A node whose tasks are served PMIx runs a server program of its
// own (zulpmix, linked with the PMIx server library) beside zuld, on a socketpair that carries
// frames of this format: kPmixJob, kPmixReady and kPmixClientEnv travel only there; kPmixFence,
// kPmixRelease and kPmixClient travel between that server, zuld and zul unchanged; kPmixAbort
// becomes a kPmiAbort on the link. zul asks for PMIx through entries of the hello's
// environment (ZUL_PMIX_NSPACE and the others of launcher/pmix_job.cpp), which zuld takes out
// before the tasks get it.
//   kPmixJob       zuld -> server, payload StringList: the space's name, job size, node index,
//                  the node names (comma-separated, in node order), the task count of each
//                  node (comma-separated), "1" when each task has an appnum of its own (MPMD)
//                  else "0", the directory to make the private rendezvous directory in.
//   kPmixClientEnv server -> zuld, subtype task: StringList of the variables the task gets
//                  ("NAME=value"), one frame per task of the node before kPmixReady.
//   kPmixReady     server -> zuld, subtype kNoTask: every task of the node has its variables;
//                  payload empty, or the reason the server cannot serve (its tasks are then
//                  ended unstarted).
//   kPmixFence     server -> zuld -> zul, subtype kNoTask: every local task is in a fence;
//                  payload the node's contribution (opaque to zuld and zul). zul answers with
//                  one kPmixRelease to every node once every node has entered.
//   kPmixRelease   zul -> zuld -> server: the contributions of every node, joined in node
//                  order; the server releases its tasks' fence with them.
//   kPmixAbort     server -> zuld, subtype task, third the status (0..255), payload message.
//   kPmixClient    server -> zuld -> zul, subtype task, third a kPmixClient* step.
//   kPmixModexAsk  a task asks for what another task (the subtype) put, which no fence brought
//                  (the direct modex): server -> zuld -> zul with payload "<id>" (text, the
//                  server's number for the request); zul -> the node of that task -> its
//                  server with payload "<asking node> <id>".
//   kPmixModexData the answer: that server -> zuld -> zul -> the asking node -> its server,
//                  subtype the task asked about, third 0 (found) or 1 (not), payload
//                  "<asking node> <id>" (text), a newline, then the task's data.
//   kPmixName      a task publishes, looks up or withdraws names (PMIx_Publish and its kin):
//                  server -> zuld -> zul, subtype task, third a pmi::NameOp (1 publish,
//                  2 lookup, 3 unpublish), payload StringList: "<id>" (the server's number for
//                  the request), then the services, each followed by its port for a publish.
//                  zul answers from the job's name store, the one PMI-1's kPmiName uses.
//   kPmixNameReply zul -> zuld -> server, subtype task, third a kPmixName* outcome, payload
//                  StringList: "<id>", then for a lookup each service found and its port.
//
// Either way
//   kPiece      a piece of a frame longer than kPieceBytes (see Pieces above).
//   kHeartbeat  no payload. zul sends one every 2 s to each daemon it started on another
//               machine, from the hello back on; the daemon answers each with one. Any bytes
//               are a sign of life: zul takes a node it has heard nothing from for 10 s,
//               while it was reading the link, for unreachable; a daemon that has had a
//               heartbeat and then hears nothing from zul for kZulSilence takes the link for
//               lost and ends its tasks (a node cut off from zul's machine would otherwise
//               keep them running until TCP gives up, hours later).
//
// Through a tree. In a large job zul starts only the first nodes' daemons; each of those is
// told in its hello (the child fields) which further nodes to start, and relays their links:
//   kRouted     subtype a node the relay carries, payload one whole frame of that node's link,
//               header included (its pieces joined: the routed frame is pieced on the
//               relay's link when it is long). zul -> relay: the relay writes that frame to
//               the node's link; relay -> zul: a frame the node sent.
//   kRoutedBefore relay -> zul, subtype the node, payload what the node's remote shell
//               printed in front of its daemon's stream start (at most kMaxBeforeStart
//               bytes), which zul shows as it shows a direct node's.
//   kRoutedEnd  relay -> zul, subtype the node, payload a one-line text: the node's link
//               ended (its daemon or remote shell ended, or its start failed), and how.
//   kRoutedDrop zul -> relay, subtype the node: give that node up (its remote shell and what
//               it started are killed); a kRoutedEnd follows.
// The relay answers its own heartbeats; a carried node's pass through it both ways.
//
// Before its first frame zuld writes kStreamStart (stream_start.h), which a reader of the
// daemon's stream finds first: a login may have printed in front of it.
//
// Reply records that zul builds (the task hands them to its caller unchanged):
//   SSM_UDP_INFO  "<instance>;<rec 0>;<rec 1>;...;<rec N-1>" and NUL, where rec k is task k's
//                 deposit for that instance exactly as it sent it ("%d:%s:%d", the first number
//                 being the instance).
//   SSM_VO_INFO   "<handle>;" then per task in task order "<length>:" and its length bytes
//                 (binary, no separator after them).
// Adapter information that zuld answers itself:
//   SSM_US_INFO_1 "<node index>;<node name>;<task,task,...>" and NUL (this node's tasks).
//   SSM_US_INFO_2 "<address>;<address>;..." and NUL: the node's IPv4 addresses, loopback last.
//   SSM_US_INFO_3 int32 node index, int32 job size, int32 count T, T int32 task numbers.
//   SSM_US_INFO_4 int32 count A, then A IPv4 addresses of 4 bytes each in network order.
//   (int32 fields in host order, as the frame header.)
#pragma once

#include <stdint.h>

namespace zul::link {

inline constexpr int kLinkVersion = 5;
inline constexpr const char* kLinkName = "zul-link";

inline constexpr int kMaxTasks = 32767;
inline constexpr int kAllTasks = -1;
inline constexpr int kNoTask = -1;

enum Type : int {
  // zul -> zuld
  kHello = 201,
  kInput = 202,
  kSignal = 203,
  kDeliver = 204,
  kPmiRelease = 205,
  kWritten = 206,
  kFlushHere = 207,
  // zuld -> zul
  kHelloBack = 211,
  kStarted = 212,
  kReported = 213,
  kOutput = 214,
  kText = 215,
  kRequest = 216,
  kEnded = 217,
  kTrouble = 218,
  kTrace = 219,
  kPmiEntry = 220,
  kPmiAbort = 221,
  kPmiPhase = 222,
  kExiting = 223,
  kInputTaken = 224,
  // either way
  kPiece = 225,
  // PMI name publishing and the PMI trace
  kPmiName = 230,       // zuld -> zul
  kPmiNameReply = 231,  // zul -> zuld
  kPmiTrace = 232,      // zuld -> zul
  // PMIx, between zul, zuld and the node's PMIx server (see above)
  kPmixJob = 240,
  kPmixClientEnv = 241,
  kPmixReady = 242,
  kPmixFence = 243,
  kPmixRelease = 244,
  kPmixAbort = 245,
  kPmixClient = 246,
  kPmixModexAsk = 247,
  kPmixModexData = 248,
  kPmixName = 249,
  kPmixNameReply = 275,
  // a tree: frames of the nodes a relay carries
  kRouted = 260,
  kRoutedEnd = 261,
  kRoutedDrop = 262,
  kRoutedBefore = 263,
  // either way: a node and zul still hear each other
  kHeartbeat = 255,
};

// How long a daemon that has had heartbeats goes without a byte from zul before it takes the
// link for lost: long against zul's 2 s beat, so that a loaded machine does not end a job.
inline constexpr double kZulSilence = 30;

// kPmixClient's third field: a task's step in PMIx.
inline constexpr int kPmixClientConnected = 1;  // its PMIx client is up (MPI is starting)
inline constexpr int kPmixClientFinalized = 2;  // it finalized: its end breaks no fence

// kPmixNameReply's third field. A publish stores all of its names or none; a lookup is found
// when any of its names is, and an unpublish when all of them were published.
inline constexpr int kPmixNameDone = 0;
inline constexpr int kPmixNameTaken = 1;     // a service already has a port
inline constexpr int kPmixNameNotFound = 2;  // nobody published it (or it was withdrawn)
inline constexpr int kPmixNameFull = 3;      // the job keeps no more names
inline constexpr int kPmixNameRefused = 4;   // a name or port too long, or a malformed request

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

inline constexpr int kToDaemon = 0;
inline constexpr int kToTask = 1;

// Standard input on its way to a node, beyond what the node has said its tasks took.
inline constexpr uint64_t kInputWindow = 256u << 10;

// Longest frame either side accepts on the link, a piece included; longer is a broken peer.
inline constexpr uint32_t kMaxLinkFrame = 64u << 20;
// How much of a longer frame each piece carries, and the longest frame pieces may make
// (header included).
inline constexpr uint32_t kPieceBytes = 1u << 20;
inline constexpr uint32_t kMaxWholeFrame = 1u << 30;
static_assert(kPieceBytes + 12 <= kMaxLinkFrame);

}  // namespace zul::link
