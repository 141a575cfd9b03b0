// The job's output: each task's lines in the mode in force (unordered as they come, ordered
// held and written in task order at flush points and at the end, or one task's only), with
// the task number in front of every line when labels are on; standard error and relayed texts
// at once. Both streams are written without blocking the loop; replies that promise "your
// output is out" wait as markers in the standard-output queue.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "held_writer.h"
#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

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
    if (!j.held[static_cast<size_t>(t.number)].empty()) {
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
  if (stream == link::kStderr) {
    j.err.queue.push(labelled(j, task, stream, std::move(bytes)));
    return;
  }
  if (j.stdout_mode == -2) {
    j.held[static_cast<size_t>(task)].add(labelled(j, task, stream, std::move(bytes)));
  } else if (j.stdout_mode == -3 || j.stdout_mode == task) {
    if (!j.out.broken) j.out.queue.push(labelled(j, task, stream, std::move(bytes)));
  }
}

void on_text(Job& j, int task, std::string_view text) {
  if (task < 0 || task >= j.size) return;
  count_frame(j, task);
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // A relayed text is a line of its own even when it arrived amid a partial line.
  std::string out = j.labels ? std::to_string(task) + ": " + line : line;
  j.err.queue.push(std::move(out));
}

void end_lines(Job& j, int task) {
  // With labels, a task's last line without its newline gets one, so that the next label
  // starts a line. Without labels the output stays exactly what the task wrote.
  for (int i = 0; i < 2; ++i) {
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

void write_held(Job& j) {
  j.out.queue.set_file_closer(held_writer::close_later);
  for (HeldOutput& h : j.held) {
    if (j.out.broken) h.clear();
    else h.move_to(j.out.queue);
  }
}

void reply_after_output(Job& j, int task, int type, std::string_view payload) {
  j.out.markers.push_back({j.out.queue.queued(), task, type, std::string(payload)});
  fire_markers(j);
}

}  // namespace zul::launcher
