// A PMI-1 client without MPI, for the process-level tests of the server on every build.
//   raw_client exchange [noise]   put a key, barrier, get every task's key and walk the
//                                 store with getbyidx, barrier, finalize; with "noise" each
//                                 task first sends requests the server must refuse
//   raw_client abort CODE         the last task says so on standard output and aborts
//   raw_client bulk BYTES         puts about BYTES of values (keys of 63 bytes, values of
//                                 899), barrier, checks a few keys of every task, finalize
//   raw_client echo               sends each line of standard input as a request and prints
//                                 "reply: " and the reply it gets (the protocol table); the
//                                 two characters \n in a line are sent as a newline
// Exits 0 when every reply was as expected, else 1 with the reason on standard error.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

int fd = -1;
int rank = -1;
int size = 0;
std::string inbuf;

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "raw_client %d: %s\n", rank, why.c_str());
  exit(1);
}

std::string read_line() {
  for (;;) {
    const std::size_t nl = inbuf.find('\n');
    if (nl != std::string::npos) {
      std::string line = inbuf.substr(0, nl);
      inbuf.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) die("no reply within 20 s");
    char buf[2048];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) die("the server closed the socket");
    inbuf.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ask(const std::string& request) {
  const std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write failed");
  return read_line();
}

// The value of key=... in a reply line ("" when absent).
std::string field(const std::string& reply, const std::string& key) {
  const std::string k = " " + key + "=";
  const std::size_t at = (" " + reply).find(k);
  if (at == std::string::npos) return "";
  const std::size_t start = at + k.size() - 1;
  const std::size_t end = reply.find(' ', start);
  return reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string expect(const std::string& request, const std::string& cmd, const std::string& rc) {
  const std::string reply = ask(request);
  if (field(reply, "cmd") != cmd || field(reply, "rc") != rc)
    die("'" + request.substr(0, 60) + "' got '" + reply + "', wanted cmd=" + cmd + " rc=" + rc);
  return reply;
}

void noise(const std::string& kvs) {
  expect("cmd=nosuch", "error", "-1");
  expect("key=value", "error", "-1");
  expect(std::string(1500, 'x'), "error", "-1");
  expect("cmd=put kvsname=other key=a value=b", "put_result", "-1");
  // Refused too, but a plain answer: nothing to report.
  expect("cmd=get kvsname=" + kvs + " key=nobody-put-this", "get_result", "-1");
}

int exchange(bool with_noise) {
  expect("cmd=init pmi_version=1 pmi_subversion=1", "response_to_init", "0");
  expect("cmd=get_maxes", "maxes", "0");
  const std::string kvs = field(expect("cmd=get_my_kvsname", "my_kvsname", "0"), "kvsname");
  if (with_noise) noise(kvs);
  // Values long enough that the whole store is far larger than one request line.
  const std::string value = "v" + std::to_string(rank) + "-" + std::string(800, 'a' + static_cast<char>(rank % 26));
  expect("cmd=put kvsname=" + kvs + " key=k" + std::to_string(rank) + " value=" + value, "put_result", "0");
  expect("cmd=barrier_in", "barrier_out", "0");
  for (int r = 0; r < size; ++r) {
    const std::string want = "v" + std::to_string(r) + "-" + std::string(800, 'a' + static_cast<char>(r % 26));
    const std::string got = field(expect("cmd=get kvsname=" + kvs + " key=k" + std::to_string(r), "get_result", "0"), "value");
    if (got != want) die("k" + std::to_string(r) + " has the wrong value");
  }
  int keys = 0;
  for (int idx = 0;; ++idx) {
    const std::string reply = ask("cmd=getbyidx kvsname=" + kvs + " idx=" + std::to_string(idx));
    if (field(reply, "rc") == "-2") break;
    if (field(reply, "rc") != "0" || field(reply, "nextidx") != std::to_string(idx + 1)) die("getbyidx: " + reply);
    if (field(reply, "key")[0] == 'k') ++keys;
  }
  if (keys != size) die("getbyidx walked " + std::to_string(keys) + " task keys");
  expect("cmd=barrier_in", "barrier_out", "0");
  expect("cmd=finalize", "finalize_ack", "0");
  return 0;
}

std::string bulk_key(int r, int k) {
  std::string key = "b" + std::to_string(r) + "_" + std::to_string(k) + "_";
  return key + std::string(63 - key.size(), 'k');
}

std::string bulk_value(int r, int k) {
  std::string v = std::to_string(r * 1000003 + k) + "-";
  return v + std::string(899 - v.size(), static_cast<char>('a' + (r + k) % 26));
}

int bulk(long bytes) {
  expect("cmd=init pmi_version=1 pmi_subversion=1", "response_to_init", "0");
  const std::string kvs = field(expect("cmd=get_my_kvsname", "my_kvsname", "0"), "kvsname");
  const int count = static_cast<int>(bytes / 899 + 1);
  // Many puts at a time, then their answers: one round trip per put would take a while.
  constexpr int kBatch = 200;
  for (int k = 0; k < count; k += kBatch) {
    std::string lines;
    const int n = std::min(kBatch, count - k);
    for (int i = 0; i < n; ++i)
      lines += "cmd=put kvsname=" + kvs + " key=" + bulk_key(rank, k + i) + " value=" + bulk_value(rank, k + i) + "\n";
    for (size_t at = 0; at < lines.size();) {
      const ssize_t w = write(fd, lines.data() + at, lines.size() - at);
      if (w <= 0) die("write failed");
      at += static_cast<size_t>(w);
    }
    for (int i = 0; i < n; ++i)
      if (field(read_line(), "rc") != "0") die("a put was refused");
  }
  expect("cmd=barrier_in", "barrier_out", "0");
  for (int r = 0; r < size; ++r) {
    for (int k : {0, count / 2, count - 1}) {
      const std::string got = field(expect("cmd=get kvsname=" + kvs + " key=" + bulk_key(r, k), "get_result", "0"), "value");
      if (got != bulk_value(r, k)) die(bulk_key(r, k) + " has the wrong value");
    }
  }
  expect("cmd=finalize", "finalize_ack", "0");
  printf("bulk %d ok\n", rank);
  return 0;
}

int abort_job(int code) {
  expect("cmd=init pmi_version=1 pmi_subversion=1", "response_to_init", "0");
  if (rank == size - 1) {
    printf("task %d aborting\n", rank);
    fflush(stdout);
    ask("cmd=abort exitcode=" + std::to_string(code));
    die("abort was answered");
  }
  expect("cmd=barrier_in", "barrier_out", "0");
  die("the barrier ended although a task aborted");
}

int echo() {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    std::string request(line, static_cast<std::size_t>(n));
    if (request.back() == '\n') request.pop_back();
    // A request of several lines (a spawn) is written "\n" between them.
    for (std::size_t at; (at = request.find("\\n")) != std::string::npos;) request.replace(at, 2, "\n");
    printf("reply: %s\n", ask(request).c_str());
    fflush(stdout);
  }
  free(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fd_text = getenv("PMI_FD");
  if (!fd_text || !getenv("PMI_RANK") || !getenv("PMI_SIZE")) die("PMI_FD, PMI_RANK or PMI_SIZE unset");
  fd = atoi(fd_text);
  rank = atoi(getenv("PMI_RANK"));
  size = atoi(getenv("PMI_SIZE"));
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exchange") return exchange(argc > 2 && strcmp(argv[2], "noise") == 0);
  if (mode == "abort" && argc > 2) return abort_job(atoi(argv[2]));
  if (mode == "echo") return echo();
  if (mode == "bulk" && argc > 2) return bulk(atol(argv[2]));
  die("usage: raw_client exchange [noise] | abort CODE | bulk BYTES | echo");
}
