// A task program for whole-job tests, linked with the real libzul.so and started by the real
// zul and zuld. The first argument picks what every task does; the task number and job size
// come from the library.
//
//   lines N           N numbered lines on standard output, N/4 on standard error
//   fail T CODE       task T exits with CODE after a line; the others wait to be ended
//   segv T            task T dies of SIGSEGV; the others wait to be ended
//   stopall T CODE    task T prints a line and stops the job with CODE; the others wait
//   finalize GAP_MS   task t waits t*GAP_MS, prints "before t", meets the others at finalize,
//                     prints "after t"
//   early T           task T exits 0 at once; the others ask for finalize
//   udp               deposit "127.0.0.1" and port 1000+t for instance 0, print the reply
//   dev               deposit "dev<t>" for handle 7, print the reply's records
//   modes             ordered mode, lines, a flush in every task, the mode query, unordered
//   stdin             print every line read from standard input, then the count
//   relay             a relayed text, and plain output holding bytes that start like a frame
//   wait              print "ready t" and sleep up to 60 seconds
//   fds               print the descriptors the task has open and those that do not block
//   info              print the adapter text replies
//   info_all          print the addresses text and the two binary adapter replies
//   abrupt HOW        500 lines and a partial one written straight to descriptor 1, finalize,
//                     then _exit(0) (HOW "exit") or SIGKILL (HOW "kill")
//   resend            two threads wait in the UDP exchange at once, for different instances
//   flushwait N [M]   N lines on standard output, a flush, then "flushed t" on standard error;
//                     with M, then M more lines, a flush and "flushed t again"
//   flushes N K [M]   N lines on standard output, then output mode M ("unordered" or
//                     "ordered") when given, then K flushes with nothing written between
//                     them, then "flushed t K" on standard error
//   longline BYTES    one line of BYTES characters
//   diag              a library diagnostic (a flush of descriptor 2), to show the catalog
//   bigdev BYTES      deposit BYTES bytes (a pattern of the task's) for handle 3, then print
//                     "bigdev t ok SIZE" when every task's record in the reply is right
//   bigdeposit BYTES  task 0 deposits BYTES bytes for handle 5 and prints "deposited"; the
//                     others only print "idle t"
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "zul/zul.h"

namespace {

int task = 0;
int size = 0;

[[noreturn]] void wait_to_be_ended() {
  printf("waiting %d\n", task);
  fflush(stdout);
  for (int i = 0; i < 60; ++i) sleep(1);
  exit(0);
}

int lines(int n) {
  for (int i = 0; i < n; ++i) printf("task %d line %d of %d\n", task, i, n);
  for (int i = 0; i < n / 4; ++i) fprintf(stderr, "task %d err %d\n", task, i);
  return 0;
}

int finalize(int gap_ms) {
  usleep(static_cast<useconds_t>(task * gap_ms) * 1000u);
  printf("before %d\n", task);
  if (_mp_finalize_req() != 0) return 5;
  printf("after %d\n", task);
  return 0;
}

int udp() {
  const std::string self = "127.0.0.1";
  _udp_init(0, self.c_str(), 1000 + task);
  char* reply = nullptr;
  _udp_info(0, 0, &reply);
  printf("udp %d %s\n", task, reply);
  free(reply);
  return 0;
}

int dev() {
  const std::string data = "dev" + std::to_string(task);
  _vo_dev_init(7, data.data(), static_cast<int>(data.size()));
  char* reply = nullptr;
  _vo_dev_info(7, 0, &reply);
  // "7;" then "<len>:<bytes>" per task; the records here are text, so it prints as text.
  const char* p = reply + 2;
  std::string out;
  for (int t = 0; t < size; ++t) {
    char* colon = nullptr;
    const long len = strtol(p, &colon, 10);
    out += std::string(colon + 1, static_cast<size_t>(len)) + ",";
    p = colon + 1 + len;
  }
  printf("dev %d %s\n", task, out.c_str());
  free(reply);
  return 0;
}

std::string record_of(int t, size_t bytes) {
  std::string r(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) r[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(t)) % 26);
  return r;
}

int bigdev(size_t bytes) {
  const std::string data = record_of(task, bytes);
  if (_vo_dev_init(3, data.data(), static_cast<int>(data.size())) != 0) return 7;
  char* reply = nullptr;
  if (_vo_dev_info(3, 0, &reply) != 0) return 8;
  if (strncmp(reply, "3;", 2) != 0) return 9;
  const char* p = reply + 2;
  for (int t = 0; t < size; ++t) {
    char* colon = nullptr;
    const long len = strtol(p, &colon, 10);
    if (*colon != ':' || std::string_view(colon + 1, static_cast<size_t>(len)) != record_of(t, bytes)) {
      printf("bigdev %d: the record of task %d is wrong\n", task, t);
      return 10;
    }
    p = colon + 1 + len;
  }
  printf("bigdev %d ok %zu\n", task, static_cast<size_t>(p - reply));
  free(reply);
  return 0;
}

int bigdeposit(size_t bytes) {
  if (task != 0) {
    printf("idle %d\n", task);
    return 0;
  }
  const std::string data = record_of(task, bytes);
  if (_vo_dev_init(5, data.data(), static_cast<int>(data.size())) != 0) return 7;
  printf("deposited\n");
  return 0;
}

int modes() {
  if (task == 0) mpc_stdout_mode(-2);
  _mp_finalize_req();
  for (int i = 0; i < 3; ++i) printf("ordered %d %d\n", task, i);
  _mp_finalize_req();
  if (mpc_flush(1) != 0) return 6;
  // Every flush writes what is held for every task: the mode lines below wait until all the
  // flushes are done, so they are held together and come out in task order at the switch.
  _mp_finalize_req();
  int mode = 0;
  mpc_stdoutmode_query(&mode);
  printf("mode %d %d\n", task, mode);
  // Out before the barrier, so the line is held with the ordered output: left in the stream's
  // buffer it would reach zul only at the end, after the switch back to unordered.
  fflush(stdout);
  _mp_finalize_req();
  if (task == 0) mpc_stdout_mode(-3);
  _mp_finalize_req();
  printf("unordered %d\n", task);
  return 0;
}

int read_stdin() {
  char line[4096];
  int count = 0;
  while (fgets(line, sizeof line, stdin) != nullptr) {
    printf("in %d %s", task, line);
    ++count;
  }
  printf("count %d %d\n", task, count);
  return 0;
}

int relay() {
  saySSMMessage(task, 2, ("relayed from " + std::to_string(task)).c_str());
  // Plain bytes that begin like a relayed-text header but are none: a length, the type byte,
  // then ordinary text. They must come out as they went in.
  const unsigned char fake[] = {0x20, 0, 0, 0, 0x15, 0, 0, 0, 'x', 'y', '\n'};
  fwrite(fake, 1, sizeof fake, stdout);
  printf("plain %d\n", task);
  return 0;
}

int fds() {
  DIR* d = opendir("/proc/self/fd");
  std::string list;
  const int self = dirfd(d);
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
    list += std::string(e->d_name) + " ";
  }
  closedir(d);
  printf("fds %d %s\n", task, list.c_str());
  // The task's own descriptors block, whatever the daemon does with its ends of them.
  std::string nonblocking;
  for (int fd : {0, 1, 2, 5, 6, 7, 8, 9, 10}) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) nonblocking += std::to_string(fd) + " ";
  }
  printf("nonblocking %d %s\n", task, nonblocking.c_str());
  // Standard input without input must be at its end at once.
  char c;
  printf("stdin %d %zd\n", task, read(0, &c, 1));
  return 0;
}

int info() {
  char* text = nullptr;
  _us_info(1, &text);
  printf("info %d %s\n", task, text);
  free(text);
  return 0;
}

// The other three adapter replies: the node's addresses as text, then the two binary layouts
// (int32 fields in host order) printed as numbers.
int info_all() {
  char* text = nullptr;
  _us_info(2, &text);
  printf("addresses %d %s\n", task, text);
  free(text);
  char* raw = nullptr;
  _us_info_binary(1, &raw);
  int32_t head[3];
  memcpy(head, raw, sizeof head);
  std::string tasks;
  for (int32_t k = 0; k < head[2]; ++k) {
    int32_t t = 0;
    memcpy(&t, raw + 12 + 4 * k, 4);
    tasks += (k ? "," : "") + std::to_string(t);
  }
  printf("layout %d node %d size %d tasks %s\n", task, head[0], head[1], tasks.c_str());
  free(raw);
  _us_info_binary(2, &raw);
  int32_t count = 0;
  memcpy(&count, raw, 4);
  std::string addresses;
  for (int32_t k = 0; k < count; ++k) {
    const unsigned char* a = reinterpret_cast<unsigned char*>(raw) + 4 + 4 * k;
    addresses += (k ? ";" : "") + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                 std::to_string(a[2]) + "." + std::to_string(a[3]);
  }
  printf("binary %d %s\n", task, addresses.c_str());
  free(raw);
  return 0;
}

int abrupt(const std::string& how) {
  std::string all;
  for (int i = 0; i < 500; ++i) all += "task " + std::to_string(task) + " line " + std::to_string(i) + " of 500\n";
  all += "tail " + std::to_string(task);
  (void)!write(1, all.data(), all.size());
  // Every task has written before the first one ends (and the others are ended with it).
  _mp_finalize_req();
  if (how == "kill") raise(SIGKILL);
  _exit(0);
}

void* wait_for_instance_1(void* out) {
  _udp_info(1, 0, static_cast<char**>(out));
  return nullptr;
}

int resend() {
  _udp_init(0, "a", task);
  char* one = nullptr;
  pthread_t other;
  pthread_create(&other, nullptr, wait_for_instance_1, &one);
  // Both threads read the control pipe: a reply the wrong one reads goes back to the daemon.
  char* zero = nullptr;
  _udp_info(0, 0, &zero);
  _udp_init(1, "b", task);
  pthread_join(other, nullptr);
  printf("resend %d %s %s\n", task, zero, one);
  free(zero);
  free(one);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _mp_environ(&size, &task);
  const std::string what = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return argc > i ? atoi(argv[i]) : 0; };
  if (what == "lines") return lines(arg(2));
  if (what == "fail" || what == "segv" || what == "stopall") {
    if (task != arg(2)) wait_to_be_ended();
    printf("task %d ends the job\n", task);
    fflush(stdout);
    if (what == "fail") exit(arg(3));
    if (what == "stopall") _mp_stopall(arg(3));
    raise(SIGSEGV);
    return 0;
  }
  if (what == "finalize") return finalize(arg(2));
  if (what == "early") {
    if (task == arg(2)) return 0;
    return finalize(0);
  }
  if (what == "udp") return udp();
  if (what == "dev") return dev();
  if (what == "modes") return modes();
  if (what == "stdin") return read_stdin();
  if (what == "relay") return relay();
  if (what == "wait") {
    printf("ready %d\n", task);
    fflush(stdout);
    for (int i = 0; i < 60; ++i) sleep(1);
    return 0;
  }
  if (what == "fds") return fds();
  if (what == "info") return info();
  if (what == "info_all") return info_all();
  if (what == "flushwait") {
    for (int i = 0; i < arg(2); ++i) printf("task %d line %d of %d\n", task, i, arg(2));
    if (mpc_flush(1) != 0) return 6;
    fprintf(stderr, "flushed %d\n", task);
    if (argc <= 3) return 0;
    for (int i = 0; i < arg(3); ++i) printf("task %d more %d of %d\n", task, i, arg(3));
    if (mpc_flush(1) != 0) return 6;
    fprintf(stderr, "flushed %d again\n", task);
    return 0;
  }
  if (what == "flushes") {
    for (int i = 0; i < arg(2); ++i) printf("task %d line %d of %d\n", task, i, arg(2));
    if (argc > 4) mpc_stdout_mode(strcmp(argv[4], "ordered") == 0 ? -2 : -3);
    for (int k = 0; k < arg(3); ++k)
      if (mpc_flush(1) != 0) return 6;
    fprintf(stderr, "flushed %d %d\n", task, arg(3));
    return 0;
  }
  if (what == "longline") {
    printf("%s\n", std::string(static_cast<size_t>(arg(2)), static_cast<char>('a' + task)).c_str());
    return 0;
  }
  if (what == "abrupt") return abrupt(argc > 2 ? argv[2] : "");
  if (what == "resend") return resend();
  if (what == "diag") return mpc_flush(2) == -1 ? 0 : 1;
  if (what == "bigdev") return bigdev(static_cast<size_t>(atol(argv[2])));
  if (what == "bigdeposit") return bigdeposit(static_cast<size_t>(atol(argv[2])));
  fprintf(stderr, "job_task: unknown action '%s'\n", what.c_str());
  return 2;
}
