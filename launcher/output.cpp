// The job's output: each task's lines in the mode in force (unordered as they come, ordered
// held and written in task order at flush points and at the end, or one task's only), with
// the task number in front of every line when labels are on; standard error and relayed texts
// as they come. Where tasks share a stream, lines are cut here (SharedStream, job.h). Both
// streams are written without blocking the loop; replies that promise "your output is out"
// wait as markers in the standard-output queue.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "held_writer.h"
#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

// How long a task's unfinished line waits in zul for its end before it is written as it is.
constexpr double kPartialWait = 0.1;
// An unfinished line longer than this is written rather than held without bound.
constexpr size_t kMaxPending = 1024 * 1024;
// Output that waits behind another task's open line, per stream, at most.
constexpr size_t kMaxWaiting = 8u << 20;

// bytes with "N: " at the start of each line, continuing a line the task left unfinished.
// Without labels the bytes pass on as they came, not copied.
std::string labelled(Job& j, int task, int stream, std::string&& bytes) {
  auto& start = j.at_line_start[stream == link::kStdout ? 0 : 1];
  if (!j.labels) {
    if (!bytes.empty()) start[static_cast<size_t>(task)] = bytes.back() == '\n';
    return std::move(bytes);
  }
  if (bytes.empty()) return {};
  const std::string label = std::to_string(task) + ": ";
  const std::string_view in(bytes);
  bool at_start = start[static_cast<size_t>(task)];
  // Sized once: a label before every line that starts in these bytes.
  // memchr, not a byte loop: the i386 build has no vector instructions of its own.
  size_t newlines = 0;
  for (const char *p = in.data(), *end = p + in.size();
       (p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p)
    ++newlines;
  const size_t starts = newlines + (at_start ? 1 : 0) - (in.back() == '\n' ? 1 : 0);
  std::string out(in.size() + starts * label.size(), '\0');
  char* to = out.data();
  size_t from = 0;
  while (from < in.size()) {
    if (at_start) {
      memcpy(to, label.data(), label.size());
      to += label.size();
    }
    const size_t nl = in.find('\n', from);
    const size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    memcpy(to, in.data() + from, end - from);
    to += end - from;
    at_start = nl != std::string_view::npos;
    from = end;
  }
  start[static_cast<size_t>(task)] = at_start;
  return out;
}

Sink& sink_of(Job& j, int i) { return i == 0 ? j.out : j.err; }
int stream_of(int i) { return i == 0 ? link::kStdout : link::kStderr; }

// Writes a task's bytes on the shared stream now; the line stays open when they end inside it.
void write_now(Job& j, int i, int task, std::string&& bytes) {
  if (bytes.empty()) return;
  SharedStream& s = j.shared[i];
  s.open = bytes.back() == '\n' ? -1 : task;
  std::string out = labelled(j, task, stream_of(i), std::move(bytes));
  Sink& sink = sink_of(j, i);
  if (!sink.broken) sink.queue.push(std::move(out));
}

// With labels, the open line ends where another task's line comes; its continuation will
// start with a label of its own.
void end_open_line(Job& j, int i) {
  SharedStream& s = j.shared[i];
  if (s.open < 0 || !j.labels) return;
  j.at_line_start[i][static_cast<size_t>(s.open)] = true;
  Sink& sink = sink_of(j, i);
  if (!sink.broken) sink.queue.push("\n");
  s.open = -1;
}

void take_waiting(Job& j, int i, std::deque<SharedStream::Waiting>::iterator at) {
  SharedStream& s = j.shared[i];
  SharedStream::Waiting w = std::move(*at);
  s.waiting.erase(at);
  if (w.is_reply) {
    j.out.markers.push_back({j.out.queue.queued(), w.task, w.type, std::move(w.payload)});
    return;
  }
  s.waiting_bytes -= w.bytes.size();
  write_now(j, i, w.task, std::move(w.bytes));
}

// Writes what waited, in its order, as far as open lines allow: while a line is open only
// its own task's output goes on. `all`: everything, open lines or not.
void release(Job& j, int i, bool all = false) {
  SharedStream& s = j.shared[i];
  while (!s.waiting.empty()) {
    auto at = s.waiting.begin();
    if (!all && s.open >= 0) {
      while (at != s.waiting.end() && at->task != s.open) ++at;
      if (at == s.waiting.end()) return;
    }
    take_waiting(j, i, at);
  }
}

// A task's bytes for the shared stream, whole lines or an unfinished line that is due.
void emit(Job& j, int i, int task, std::string&& bytes) {
  if (bytes.empty()) return;
  SharedStream& s = j.shared[i];
  if (s.open >= 0 && s.open != task) {
    if (!j.labels) {
      s.waiting_bytes += bytes.size();
      s.waiting.push_back({task, std::move(bytes), false, 0, {}});
      if (s.waiting_bytes > kMaxWaiting) release(j, i, true);
      return;
    }
    end_open_line(j, i);
  }
  write_now(j, i, task, std::move(bytes));
  release(j, i);
}

void emit_pending(Job& j, int i, int task) {
  SharedStream& s = j.shared[i];
  std::string& p = s.pending[static_cast<size_t>(task)];
  if (p.empty()) return;
  --s.pending_count;
  emit(j, i, task, std::move(p));
  p.clear();
}

// New bytes of a task on a shared stream: whole lines go on, the unfinished rest waits.
void share(Job& j, int i, int task, std::string&& bytes) {
  SharedStream& s = j.shared[i];
  std::string& p = s.pending[static_cast<size_t>(task)];
  const size_t last = bytes.rfind('\n');
  if (last == std::string::npos) {
    if (p.empty()) {
      ++s.pending_count;
      s.pending_since[static_cast<size_t>(task)] = j.now();
    }
    p += bytes;
    if (p.size() >= kMaxPending) emit_pending(j, i, task);
    return;
  }
  std::string tail = bytes.substr(last + 1);
  bytes.resize(last + 1);
  if (!p.empty()) {
    --s.pending_count;
    bytes.insert(0, p);
    p.clear();
  }
  emit(j, i, task, std::move(bytes));
  if (!tail.empty()) {
    ++s.pending_count;
    s.pending_since[static_cast<size_t>(task)] = j.now();
    p = std::move(tail);
  }
}

bool waits(const SharedStream& s, int task) {
  if (!s.pending[static_cast<size_t>(task)].empty()) return true;
  for (const SharedStream::Waiting& w : s.waiting)
    if (w.task == task && !w.is_reply) return true;
  return false;
}

void fire_markers(Job& j) {
  Sink& s = j.out;
  while (!s.markers.empty() && (s.broken || s.queue.written() >= s.markers.front().offset)) {
    Sink::Marker m = std::move(s.markers.front());
    s.markers.erase(s.markers.begin());
    j.deliver(m.task, m.type, m.payload);
  }
}

// A stream zul cannot write loses the job's output to it from then on. When its reader went
// away (`zul ... | head -1`) nobody wants the output: the job ends at once, its tasks stopped,
// with 128 + SIGPIPE, what the shell reports for a writer the pipe killed. Any other error (a
// full disk) leaves the job running, its other stream and its other work go on, and zul's
// status at the end is 1 unless a task's end decided it.
void pump(Job& j, Sink& s, const char* name) {
  if (s.broken) return;
  if (!s.queue.write_some(s.fd)) {
    const int e = errno;
    s.broken = true;
    s.queue.clear();
    // Said on standard error unless that is the stream that failed.
    const std::string what = std::string("zul: cannot write ") + name + ": " + strerror(e);
    if (e == EPIPE) {
      if (j.have_status) say(j, what + "; ending the job");
      fail_job(j, 128 + SIGPIPE, what + "; ending the job");
      return;
    }
    j.output_lost = true;
    say(j, what + "; the job's output to it is lost");
  }
}

// Once zul's streams have nothing left to write, every output frame taken so far is out
// (or dropped, where the mode shows none of it), except what ordered mode holds: each node
// hears how many of each task's frames that is, so it can answer a flush with nothing in
// flight without asking zul.
void tell_written(Job& j) {
  // Held output is written at a flush that zul answers: nodes answer none while it is held.
  if (!j.written_news || j.stdout_mode == -2) return;
  if ((!j.out.broken && !j.out.queue.empty()) || (!j.err.broken && !j.err.queue.empty())) return;
  j.written_news = false;
  for (TaskInfo& t : j.tasks) {
    if (t.output_frames == t.output_frames_told || t.ended || !t.flushes) continue;
    if (!j.held[static_cast<size_t>(t.number)].empty() || waits(j.shared[0], t.number) ||
        waits(j.shared[1], t.number)) {
      j.written_news = true;
      continue;
    }
    t.output_frames_told = t.output_frames;
    Node& n = j.node_of(t.number);
    if (!n.closed)
      n.queue.push_frame(link::kWritten, t.number, 0, std::to_string(t.output_frames) + std::string(1, '\0'));
  }
}

void count_frame(Job& j, int task) {
  ++j.tasks[static_cast<size_t>(task)].output_frames;
  j.written_news = true;
}

}  // namespace

void pump_sinks(Job& j) {
  pump(j, j.out, "standard output");
  pump(j, j.err, "standard error");
  // What is written goes before the replies that follow from it: a task that a reply lets go
  // on and flush again finds its daemon told already.
  tell_written(j);
  fire_markers(j);
}

void tell_flush_here(Job& j, Node& n) {
  if (n.closed || !n.hello) return;
  bool running = false;
  for (int t : n.tasks) running = running || !j.tasks[static_cast<size_t>(t)].ended;
  if (!running) return;
  n.queue.push_frame(link::kFlushHere, 0, j.stdout_mode == -2 ? 0 : 1,
                     std::to_string(n.mode_requests) + std::string(1, '\0'));
}

void tell_flush_here(Job& j) {
  for (Node& n : j.nodes) tell_flush_here(j, n);
}

void say(Job& j, const std::string& line) {
  if (j.err.broken) return;
  j.err.queue.push(line + "\n");
}

void on_output(Job& j, int task, int stream, std::string&& bytes) {
  if (task < 0 || task >= j.size) return;
  count_frame(j, task);
  if (bytes.empty()) return;
  if (stream == link::kStderr) {
    share(j, 1, task, std::move(bytes));
  } else if (j.stdout_mode == -2) {
    j.held[static_cast<size_t>(task)].add(labelled(j, task, stream, std::move(bytes)));
    if (std::string trouble = held_output_trouble(); !trouble.empty()) say(j, trouble);
  } else if (j.stdout_mode == -3) {
    share(j, 0, task, std::move(bytes));
  } else if (j.stdout_mode == task && !j.out.broken) {
    // One task's output alone: nothing can come between its bytes.
    j.out.queue.push(labelled(j, task, stream, std::move(bytes)));
  }
}

void on_text(Job& j, int task, std::string_view text) {
  if (task < 0 || task >= j.size) return;
  count_frame(j, task);
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // A relayed text is a line of its own even when it arrived amid a partial line.
  end_open_line(j, 1);
  std::string out = j.labels ? std::to_string(task) + ": " + line : line;
  j.err.queue.push(std::move(out));
}

void start_output(Job& j) {
  for (int i = 0; i < 2; ++i) {
    j.at_line_start[i].assign(static_cast<size_t>(j.size), true);
    j.shared[i].pending.assign(static_cast<size_t>(j.size), {});
    j.shared[i].pending_since.assign(static_cast<size_t>(j.size), 0);
  }
}

void end_lines(Job& j, int task) {
  // A task's unfinished lines are written at its end, and its open line ends with it. With
  // labels, a last line without its newline gets one, so that the next label starts a line;
  // without them the output stays exactly what the task wrote.
  for (int i = 0; i < 2; ++i) {
    emit_pending(j, i, task);
    SharedStream& s = j.shared[i];
    if (s.open == task) {
      s.open = -1;
      release(j, i);
    }
    auto& start = j.at_line_start[i];
    if (start[static_cast<size_t>(task)]) continue;
    start[static_cast<size_t>(task)] = true;
    if (!j.labels) continue;
    if (i == 1) {
      j.err.queue.push("\n");
    } else if (j.stdout_mode == -2) {
      j.held[static_cast<size_t>(task)].add("\n");
    } else if (!j.out.broken && (j.stdout_mode == -3 || j.stdout_mode == task)) {
      j.out.queue.push("\n");
    }
  }
}

void end_output(Job& j) {
  for (int i = 0; i < 2; ++i) {
    for (int t = 0; t < j.size; ++t) emit_pending(j, i, t);
    release(j, i, true);
  }
}

double partial_due(const Job& j) {
  double due = -1;
  for (const SharedStream& s : j.shared) {
    if (s.pending_count == 0) continue;
    for (size_t t = 0; t < s.pending.size(); ++t)
      if (!s.pending[t].empty() && (due < 0 || s.pending_since[t] + kPartialWait < due))
        due = s.pending_since[t] + kPartialWait;
  }
  return due;
}

void write_due_partials(Job& j) {
  const double now = j.now();
  for (int i = 0; i < 2; ++i) {
    SharedStream& s = j.shared[i];
    for (int t = 0; s.pending_count > 0 && t < j.size; ++t)
      if (!s.pending[static_cast<size_t>(t)].empty() &&
          s.pending_since[static_cast<size_t>(t)] + kPartialWait <= now)
        emit_pending(j, i, t);
  }
}

void write_held(Job& j) {
  j.out.queue.set_file_closer(held_writer::close_later);
  for (size_t t = 0; t < j.held.size(); ++t) {
    HeldOutput& h = j.held[t];
    if (j.out.broken) {
      h.clear();
      continue;
    }
    const bool had = !h.empty();
    h.move_to(j.out.queue);
    // With labels, the next task's lines never run into a line this one has not ended.
    if (had && j.labels && !j.at_line_start[0][t]) {
      j.at_line_start[0][t] = true;
      j.out.queue.push("\n");
    }
  }
  if (std::string trouble = held_output_trouble(); !trouble.empty()) say(j, trouble);
}

void reply_after_output(Job& j, int task, int type, std::string_view payload, bool urgent) {
  for (int i = 0; i < 2; ++i) {
    emit_pending(j, i, task);
    if (urgent && waits(j.shared[i], task)) release(j, i, true);
  }
  if (waits(j.shared[0], task)) {
    j.shared[0].waiting.push_back({task, {}, true, type, std::string(payload)});
    return;
  }
  j.out.markers.push_back({j.out.queue.queued(), task, type, std::string(payload)});
  fire_markers(j);
}

}  // namespace zul::launcher
