// zuld's PMI socket layer: bytes a task writes on its PMI socket, read off the real socket and
// served by the node's PMI server as the daemon's loop serves them, with the replies written
// back to the socket. Every barrier entry the node sends zul goes through a job barrier, and
// its release comes back over the link, so what follows a barrier is reached too. Whatever a
// task sends, the daemon may report it and go on, but must not crash or misread memory, and
// what the task reads back is whole reply lines.
//
// Byte 0: bit 0 sends every piece to the other task in turn (else all to task 0); bit 1 ends
// the tasks' sockets at the end (as when the tasks end), else only the input stops. The rest is
// pieces: a byte with the piece's length less one (the low six bits), then its bytes.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#define ZUL_FUZZ_DAEMON_WRAPS
#include "daemon_fixture.h"
#include "pmi/job_barrier.h"
#include "pmi/wire_limits.h"

namespace {

using namespace zul_fuzz;

constexpr int kTasks = 2;

// What a task reads back, checked at the end: whole lines, none longer than a reply may be.
void take_replies(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

void check_lines(const std::string& out) {
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    if (nl == std::string::npos || nl + 1 - start > zul::pmi::kReplyMax) abort();
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  const uint8_t flags = data[0];
  DaemonFixture fx;
  if (!fx.hello(kTasks, kTasks, false, true)) abort();
  zuld::Daemon& d = fx.d;
  zul::pmi::JobBarrier barrier(kTasks);
  std::string replies[kTasks];

  // zul's part: entries into the job's barrier, its release back to the node.
  auto zul = [&] {
    std::vector<std::string> releases;
    fx.zul_reads([&](const link::Frame& f) {
      if (f.type != link::kPmiEntry) return;
      std::string error;
      if (barrier.enter(0, f.payload, &error) == zul::pmi::JobBarrier::Result::complete)
        releases.push_back(barrier.release());
    });
    for (const std::string& r : releases) zuld::on_pmi_release(d, r);
    if (d.link_lost) abort();
  };

  size_t at = 1;
  size_t k = 0;
  while (at < size) {
    const size_t piece = 1 + (data[at++] & 63);
    const size_t n = piece < size - at ? piece : size - at;
    zuld::Task& t = d.tasks[k];
    if (fx.ends[k].pmi >= 0 && n > 0 &&
        send(fx.ends[k].pmi, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
      break;
    at += n;
    zuld::on_pmi_ready(d, t, true, true);
    zul();
    take_replies(fx.ends[k].pmi, replies[k]);
    if ((flags & 1) != 0) k ^= 1;
  }
  for (size_t j = 0; j < kTasks; ++j) {
    if ((flags & 2) != 0) {
      zuld::close_fd(fx.ends[j].pmi);
      zuld::end_pmi(d, d.tasks[j]);
      zul();
    } else {
      take_replies(fx.ends[j].pmi, replies[j]);
    }
    check_lines(replies[j]);
  }
  return 0;
}
