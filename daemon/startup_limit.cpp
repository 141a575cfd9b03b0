// The start-up limit. A task whose library sent its process id has begun its start-up, and its
// start-up report follows at once; one that has not sent it within the limit is hung in its
// start-up and would hold the whole job forever, so it is named and killed. A program that sent
// nothing at all runs without the library, is never expected to report, and runs as long as it
// runs. The limit is ZUL_STARTUP_LIMIT seconds in the job's environment, 60 by default.
// Only time in which the task could have reported counts: a report that has arrived but is
// not read yet is read first, a task that is stopped (the job suspended) starts its time
// afresh, and time in which the daemon itself did not run (stopped, or not given a processor)
// is not held against the task.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "daemon.h"

namespace zul::zuld {
namespace {

constexpr double kDefaultLimit = 60;
constexpr const char kSetting[] = "ZUL_STARTUP_LIMIT=";

// A wake-up this much later than the loop asked for means the daemon did not run meanwhile.
constexpr double kLateWakeUp = 0.5;
// How often a task that was stopped at its limit is looked at again.
constexpr double kStoppedLook = 0.2;

bool waits_for_report(const Task& t) {
  return t.pid_message_at >= 0 && !t.reported && !t.finished && !t.startup_expired;
}

// The state letter and process group of a process, from /proc; false when it is gone.
bool process_state(const char* pid, char& state, long& group) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[512];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* close = strrchr(line, ')');
  long parent = 0;
  return close != nullptr && sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

bool stopped_state(char state) { return state == 'T' || state == 't'; }

// Whether the task is stopped (by a signal, or under a tracer): the task itself, or, since a
// process waiting for a child it has just made cannot stop until that child runs, any process
// of its group. Looked at only when a limit runs out.
bool is_stopped(pid_t pid) {
  char self[16];
  snprintf(self, sizeof self, "%d", static_cast<int>(pid));
  char state = 0;
  long group = 0;
  if (!process_state(self, state, group)) return false;
  if (stopped_state(state)) return true;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool stopped = false;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (process_state(e->d_name, state, group) && group == pid && stopped_state(state)) {
      stopped = true;
      break;
    }
  }
  closedir(proc);
  return stopped;
}

}  // namespace

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void read_startup_limit(Daemon& d) {
  d.startup_limit = kDefaultLimit;
  for (const std::string& e : d.env) {
    if (e.rfind(kSetting, 0) != 0) continue;
    char* end = nullptr;
    const double v = strtod(e.c_str() + strlen(kSetting), &end);
    if (end != e.c_str() + strlen(kSetting) && *end == '\0' && v > 0) d.startup_limit = v;
  }
}

int startup_wait_ms(Daemon& d) {
  double next = -1;
  const double now = monotonic_seconds();
  d.startup_planned_ms = -1;
  for (const Task& t : d.tasks) {
    if (!waits_for_report(t)) continue;
    const double left = t.startup_stopped ? kStoppedLook : t.pid_message_at + d.startup_limit - now;
    if (next < 0 || left < next) next = left > 0 ? left : 0;
  }
  if (next < 0) return -1;
  d.startup_planned_ms = static_cast<int>(next * 1000) + 1;
  return d.startup_planned_ms;
}

void check_startup_limits(Daemon& d) {
  const double now = monotonic_seconds();
  // Woken much later than asked: the daemon did not run for a while, and when in the wait it
  // stopped is not known, so none of the time since the last look counts.
  const double since = d.startup_checked_at < 0 ? 0 : now - d.startup_checked_at;
  const bool lost = d.startup_planned_ms >= 0 && since - d.startup_planned_ms / 1000.0 > kLateWakeUp;
  d.startup_checked_at = now;
  for (Task& t : d.tasks) {
    if (!waits_for_report(t)) continue;
    if (lost) t.pid_message_at = std::min(now, t.pid_message_at + since);
    if (t.startup_stopped) {
      // Running again: its whole time starts now.
      if (is_stopped(t.pid)) continue;
      t.startup_stopped = false;
      t.pid_message_at = now;
    }
    if (now < t.pid_message_at + d.startup_limit) continue;
    read_requests_now(d, t);
    if (!waits_for_report(t)) continue;
    if (is_stopped(t.pid)) {
      t.startup_stopped = true;
      continue;
    }
    t.startup_expired = true;
    char limit[32];
    snprintf(limit, sizeof limit, "%g", d.startup_limit);
    d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                            " sent no start-up report within " + limit +
                            " seconds of its process id; it is killed");
    signal_task(t, SIGKILL);
  }
}

}  // namespace zul::zuld
