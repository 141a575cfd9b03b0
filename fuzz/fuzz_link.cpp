// The launcher's side of the link: what a node's daemon sends, cut into frames by the link
// reader and handed to what zul does with each frame, for a job of three tasks on two nodes.
// Whatever a daemon sends (a malformed frame, a foreign task number, a request of any type, a
// PMI record), zul may refuse the node or end the job, but must not crash or misread memory.
//
// Byte 0: bit 0 set puts a valid hello back (with the job's secret) in front of the rest, so
// the fuzzer reaches what follows the hello; bit 1 sends the input as node 1's instead of node
// 0's. The rest is the daemon's byte stream, after which its end closes.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "job.h"
#include "hello.h"
#include "link_protocol.h"

namespace {

using namespace zul::launcher;
namespace link = zul::link;

void make_job(Job& j) {
  j.size = 3;
  j.secret = "0123456789abcdef";
  j.tasks.resize(3);
  j.held.resize(3);
  start_output(j);
  j.nodes.resize(2);
  for (int t = 0; t < 3; ++t) {
    j.tasks[static_cast<size_t>(t)].number = t;
    j.tasks[static_cast<size_t>(t)].node = t < 2 ? 0 : 1;
    j.tasks[static_cast<size_t>(t)].argv = {"prog"};
    j.nodes[t < 2 ? 0 : 1].tasks.push_back(t);
  }
  for (int k = 0; k < 2; ++k) j.nodes[static_cast<size_t>(k)].index = k;
  clock_gettime(CLOCK_MONOTONIC, &j.started);
}

// Feeds the stream to zul the way its loop reads a node: through a non-blocking pipe, one
// fill at a time, every whole frame handled, a malformed one dropping the link.
void feed(Job& j, Node& n, std::string_view stream) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
  size_t at = 0;
  bool open = true;
  while (open && !n.closed) {
    if (at < stream.size()) {
      const ssize_t w = write(p[1], stream.data() + at, stream.size() - at);
      if (w > 0) at += static_cast<size_t>(w);
    }
    if (at == stream.size() && p[1] >= 0) {
      close(p[1]);
      p[1] = -1;
    }
    const link::Drained d = link::drain_frames(n.reader, p[0], link::kMaxLinkFrame,
                                               [&](link::Frame& f) {
                                                 on_node_frame(j, n, f);
                                                 return !n.closed;
                                               });
    if (d == link::Drained::Bad || d == link::Drained::Ended) {
      if (!n.closed) on_node_closed(j, n);
      open = false;
    }
  }
  if (p[1] >= 0) close(p[1]);
  close(p[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Job j;
  make_job(j);
  Node& n = j.nodes[(data[0] & 2) != 0 ? 1 : 0];
  std::string stream;
  if ((data[0] & 1) != 0) {
    stream = link::encode(link::kHelloBack, 0, 0, link::encode_hello_back({"fuzzhost", j.secret}));
  }
  stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  feed(j, n, stream);
  return 0;
}
