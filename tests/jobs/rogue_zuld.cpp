// A daemon that answers zul's hello in the right link version but without the job's secret,
// as a stray peer on the link would: zul must refuse it.
#include <unistd.h>

#include <string>

#include "frame_stream.h"
#include "link_protocol.h"
#include "stream_start.h"

int main() {
  using namespace zul::link;
  FrameReader reader;
  Frame f;
  for (;;) {
    const FrameReader::Fill r = reader.fill(0);
    if (r == FrameReader::Fill::Eof || r == FrameReader::Fill::Error) return 1;
    if (reader.next(f, kMaxLinkFrame) == FrameReader::Next::Got) break;
  }
  WriteQueue q;
  q.push(std::string(kStreamStart));
  q.push_frame(kHelloBack, 0, 0,
               encode_strings({std::string(kLinkName) + " " + std::to_string(kLinkVersion),
                               "rogue", "not-the-secret"}));
  while (!q.empty())
    if (!q.write_some(1)) return 1;
  // Stay on the link until zul ends it.
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
