// A task program for the hostile-task table, linked with the real libzul.so. The last task of
// the job is the hostile one: it does what the first argument says, as fast as it can, never
// reading what comes back, and ends with _exit(0) after SECONDS (the second argument). Every
// other task writes LINES numbered lines (the third argument) over about a second and a half,
// reads its standard input to its end when asked, and exits normally.
//
//   adapter    adapter-information requests (88) on the control pipe
//   query      output-mode queries
//   exit       exit requests
//   badtype    control messages of a type that means nothing (150)
//   udp        UDP deposits, each for a new instance
//   udp_ask    requests for UDP instance 0, which never completes
//   dev_big    device deposits of 1 MiB each, each for a new handle
//   dev_many   device deposits of a few bytes each, each for a new handle
//   pmi_maxes  PMI get_maxes requests on the PMI socket
//   pmi_bad    PMI lines that are no request
//   stdin      nothing; it never reads its standard input (the others read all of theirs and
//              print how many bytes that was)
//   stdin_one  the same, where it is the only task that gets the input
//   stdin_remote  the same, on a node reached through the remote shell
//
// Or, not hostile for good: "slow_adapter" or "slow_pmi" with a count N for SECONDS: the last
// task sends N adapter requests (or PMI get_maxes) from a thread, reads nothing for a second,
// then reads every answer, checks each, and prints "task T answers N" with the number it got.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zul/zul.h"

namespace {

int task = 0;
int size = 0;

void* end_after(void* seconds) {
  const double s = *static_cast<double*>(seconds);
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
  while (nanosleep(&ts, &ts) != 0) {
  }
  _exit(0);
}

// Writes all of bytes, however long the descriptor makes the writer wait.
void write_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) at += static_cast<size_t>(n);
  }
}

std::string frame(int type, const std::string& payload) {
  pm_SSM_header h{};
  h.length = static_cast<uint32_t>(sizeof h + payload.size());
  h.type = static_cast<int16_t>(type);
  h.subtype = static_cast<int16_t>(task);
  h.third = SSM_THIRD_REQUEST;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

// The same frame or line, many times over, written for ever.
[[noreturn]] void flood(int fd, const std::string& one) {
  std::string many;
  while (many.size() < 64 * 1024) many += one;
  for (;;) write_all(fd, many);
}

int env_fd(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? atoi(v) : -1;
}

[[noreturn]] void hostile(const std::string& what) {
  const int ctl = env_fd("MP_PIPE_OUT");
  const int pmi = env_fd("PMI_FD");
  if (what == "adapter") flood(ctl, frame(SSM_US_INFO_1, ""));
  if (what == "query") flood(ctl, frame(SSM_CONTROL, std::string("12\n1") + '\0'));
  if (what == "exit") flood(ctl, frame(SSM_EXIT_REQ, std::string("0") + '\0'));
  if (what == "badtype") flood(ctl, frame(150, "x"));
  if (what == "pmi_maxes") flood(pmi, "cmd=get_maxes\n");
  if (what == "pmi_bad") flood(pmi, "cmd=nosuch\n");
  if (what == "udp_ask") flood(ctl, frame(SSM_UDP_INFO_REQ, std::string("0:0") + '\0'));
  if (what == "dev_big") {
    const std::string data(1 << 20, 'd');
    for (int handle = 0;; ++handle)
      write_all(ctl, frame(SSM_DEV_INIT, std::to_string(handle) + ":" + std::to_string(data.size()) + ":" + data));
  }
  if (what == "dev_many") {
    for (int handle = 0;; ++handle)
      write_all(ctl, frame(SSM_DEV_INIT, std::to_string(handle) + ":4:dev" + std::to_string(task % 10)));
  }
  if (what == "udp") {
    for (int instance = 0;; ++instance) _udp_init(instance, "127.0.0.1", 1000 + task);
  }
  for (;;) pause();  // stdin: reads nothing
}

struct Slow {
  bool pmi;
  long count;
};

void* send_requests(void* arg) {
  const Slow& s = *static_cast<Slow*>(arg);
  const std::string one = s.pmi ? "cmd=get_maxes\n" : frame(SSM_US_INFO_1, "");
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += one;
  for (long sent = 0; sent < s.count; sent += 1000) write_all(s.pmi ? env_fd("PMI_FD") : env_fd("MP_PIPE_OUT"), batch);
  return nullptr;
}

// Reads exactly n bytes.
bool read_all(int fd, char* out, size_t n) {
  size_t at = 0;
  while (at < n) {
    const ssize_t r = read(fd, out + at, n - at);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

int slow(bool pmi, long count) {
  static Slow s;
  s = {pmi, count};
  pthread_t writer;
  pthread_create(&writer, nullptr, send_requests, &s);
  sleep(1);
  long answers = 0;
  if (pmi) {
    const std::string want = "cmd=maxes ";
    std::string lines;
    char buf[1 << 16];
    for (ssize_t n; answers < count && (n = read(env_fd("PMI_FD"), buf, sizeof buf)) > 0;) {
      lines.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      for (size_t nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
        if (lines.compare(at, want.size(), want) == 0) ++answers;
      lines.erase(0, at);
    }
  } else {
    static char payload[1 << 16];
    pm_SSM_header h;
    while (answers < count && read_all(env_fd("MP_PIPE_IN"), reinterpret_cast<char*>(&h), sizeof h) &&
           h.length >= sizeof h && h.length - sizeof h <= sizeof payload &&
           read_all(env_fd("MP_PIPE_IN"), payload, h.length - sizeof h)) {
      if (h.type == SSM_US_INFO_1) ++answers;
    }
  }
  pthread_join(writer, nullptr);
  printf("task %d answers %ld\n", task, answers);
  return 0;
}

int well_behaved(int lines, bool reads_input) {
  for (int i = 0; i < lines; ++i) {
    printf("task %d line %d\n", task, i);
    if (i % 50 == 49) {
      fflush(stdout);
      usleep(1500000 / (lines / 50 + 1));
    }
  }
  if (reads_input) {
    static char buf[1 << 16];
    long total = 0;
    for (ssize_t n; (n = read(0, buf, sizeof buf)) != 0;)
      if (n > 0) total += n;
    printf("task %d read %ld bytes\n", task, total);
  }
  printf("task %d done\n", task);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _mp_environ(&size, &task);
  if (argc < 4) {
    fprintf(stderr, "hostile_task: ACTION SECONDS LINES\n");
    return 2;
  }
  const std::string what = argv[1];
  static double seconds = atof(argv[2]);
  if (what == "slow_adapter" || what == "slow_pmi") {
    if (task == size - 1) return slow(what == "slow_pmi", atol(argv[2]));
    return well_behaved(atoi(argv[3]), false);
  }
  if (task != size - 1) return well_behaved(atoi(argv[3]), what == "stdin");
  pthread_t timer;
  pthread_create(&timer, nullptr, end_after, &seconds);
  hostile(what);
}
