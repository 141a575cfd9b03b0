// The start-up limit. A task whose library sent its process id has begun its start-up, and its
// start-up report follows at once; one that has not sent it within the limit is hung in its
// start-up and would hold the whole job forever, so it is named and killed. A program that sent
// nothing at all runs without the library, is never expected to report, and runs as long as it
// runs. The limit is ZUL_STARTUP_LIMIT seconds in the job's environment, 60 by default.
// Only time in which the task could have reported counts: a report that has arrived but is
// not read yet is read first, a task that is stopped (the job suspended) starts its time
// afresh, and time in which the daemon itself did not run (stopped, or not given a processor)
// is not held against the task.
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

bool waits_for_report(const Task& t) {
  return t.pid_message_at >= 0 && !t.reported && !t.finished && !t.startup_expired;
}

// Whether the process is stopped (by a signal, or under a tracer), from its /proc state.
bool is_stopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[512];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* close = strrchr(line, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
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
    const double left = t.pid_message_at + d.startup_limit - now;
    if (next < 0 || left < next) next = left > 0 ? left : 0;
  }
  if (next < 0) return -1;
  d.startup_planned_ms = static_cast<int>(next * 1000) + 1;
  return d.startup_planned_ms;
}

void check_startup_limits(Daemon& d) {
  const double now = monotonic_seconds();
  const double late = d.startup_planned_ms < 0 || d.startup_checked_at < 0
                          ? 0
                          : now - d.startup_checked_at - d.startup_planned_ms / 1000.0;
  d.startup_checked_at = now;
  for (Task& t : d.tasks) {
    if (!waits_for_report(t)) continue;
    if (late > kLateWakeUp) t.pid_message_at = std::min(now, t.pid_message_at + late);
    if (now < t.pid_message_at + d.startup_limit) continue;
    read_requests_now(d, t);
    if (!waits_for_report(t)) continue;
    if (is_stopped(t.pid)) {
      t.pid_message_at = now;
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
