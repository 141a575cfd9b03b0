// The start-up limit. A task whose library sent its process id has begun its start-up, and its
// start-up report follows at once; one that has not sent it within the limit is hung in its
// start-up and would hold the whole job forever, so it is named and killed. A program that sent
// nothing at all runs without the library, is never expected to report, and runs as long as it
// runs. The limit is ZUL_STARTUP_LIMIT seconds in the job's environment, 60 by default.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "daemon.h"

namespace zul::zuld {
namespace {

constexpr double kDefaultLimit = 60;
constexpr const char kSetting[] = "ZUL_STARTUP_LIMIT=";

bool waits_for_report(const Task& t) {
  return t.pid_message_at >= 0 && !t.reported && !t.finished && !t.startup_expired;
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

int startup_wait_ms(const Daemon& d) {
  double next = -1;
  const double now = monotonic_seconds();
  for (const Task& t : d.tasks) {
    if (!waits_for_report(t)) continue;
    const double left = t.pid_message_at + d.startup_limit - now;
    if (next < 0 || left < next) next = left > 0 ? left : 0;
  }
  return next < 0 ? -1 : static_cast<int>(next * 1000) + 1;
}

void check_startup_limits(Daemon& d) {
  const double now = monotonic_seconds();
  for (Task& t : d.tasks) {
    if (!waits_for_report(t) || now < t.pid_message_at + d.startup_limit) continue;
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
