// The protocol trace: control frames of either direction written as text, one line each.
// Whatever a frame holds, its line must be one line of printable text, and the trace must
// not crash or misread memory, a frame cut below its header size included.
//
// The input is records: a byte whose bit 0 is the direction and whose other bits are the task,
// two bytes with the frame's length (little-endian), then that many bytes of the frame as it
// went over the pipe, header first. The trace goes to a stream in memory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "job.h"
#include "link_protocol.h"
#include "zul/channel.h"

using namespace zul::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  Job j;
  clock_gettime(CLOCK_MONOTONIC, &j.started);
  char* text = nullptr;
  size_t length = 0;
  j.trace = open_memstream(&text, &length);
  if (j.trace == nullptr) abort();
  j.trace_path = "memory";
  size_t at = 0;
  while (at + 3 <= size && j.trace != nullptr) {
    const int direction = (data[at] & 1) != 0 ? zul::link::kToTask : zul::link::kToDaemon;
    const int task = data[at] >> 1;
    const size_t n = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    const size_t take = n < size - at ? n : size - at;
    const size_t had = length;
    trace_frame(j, task, direction, std::string_view(reinterpret_cast<const char*>(data) + at, take));
    at += take;
    if (j.trace == nullptr) abort();
    // One line per whole frame, nothing for a cut header.
    const std::string_view line(text + had, length - had);
    if (take < SSM_HEADER_SIZE) {
      if (!line.empty()) abort();
      continue;
    }
    if (line.empty() || line.back() != '\n') abort();
    for (size_t k = 0; k + 1 < line.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(line[k]);
      if (c < 0x20 || c > 0x7e) abort();
    }
  }
  close_trace(j);
  free(text);
  return 0;
}
