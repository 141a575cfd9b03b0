// Ordered output while it waits: runs of bytes added to a task's held output (by the writer
// thread, into memory files, the job's spill file past the memory bound, or the heap), moved
// to a write queue in one piece or dropped, the queue then written to a pipe. Whatever the
// sequence, every byte added and not dropped must come out of the queue once, in the order it
// was added, and nothing else.
//
// Byte 0 sets the memory bound: 0 keeps the default (64 MiB), anything else that many times
// 64 bytes, so that runs go to the spill file. The rest is steps: a byte whose low two bits
// pick the step (0 and 1 add a run of up to 63 bytes, its length in the other bits, 2 moves
// what is held to the queue, 3 drops it), the run's bytes following an add. At the end what
// is held is moved. The spill file is in a directory made at start and removed at the end, and
// it is kept below a size by the file-size limit: past it a run waits in memory instead, which
// the check covers as well.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "frame_stream.h"
#include "held_output.h"
#include "scratch_dir.h"

namespace {

using namespace zul::launcher;
namespace link = zul::link;

std::string g_dir;

void remove_dir() { rmdir(g_dir.c_str()); }

// Writes the queue to a pipe and reads it back, all of it.
std::string drain(link::WriteQueue& q) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  std::string out;
  char buf[65536];
  while (!q.empty()) {
    if (!q.write_some(p[1])) abort();
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  close(p[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = zul_fuzz::make_scratch_dir("zul-fuzz-held");
  // The spill file is made without a name in this directory and goes with the process.
  setenv("TMPDIR", g_dir.c_str(), 1);
  atexit(remove_dir);
  // The spill file only grows while the process lives: a run past this size fails its write
  // (and waits in memory) rather than filling the disk over a long run.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit fsize = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_FSIZE, &fsize);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  set_held_memory_bound(data[0] == 0 ? 64u << 20 : static_cast<uint64_t>(data[0]) * 64);
  HeldOutput h;
  link::WriteQueue q;
  std::string held, expected;
  size_t at = 1;
  while (at < size) {
    const uint8_t step = data[at++];
    switch (step & 3) {
      case 0:
      case 1: {
        const size_t want = step >> 2;
        const size_t n = want < size - at ? want : size - at;
        std::string run(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        held += run;
        h.add(std::move(run));
        break;
      }
      case 2:
        h.move_to(q);
        expected += held;
        held.clear();
        break;
      default:
        h.clear();
        held.clear();
        break;
    }
    if (h.empty() != held.empty()) abort();
  }
  h.move_to(q);
  expected += held;
  if (drain(q) != expected) abort();
  (void)held_output_trouble();
  return 0;
}
