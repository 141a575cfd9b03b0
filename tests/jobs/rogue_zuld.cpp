// A daemon that answers zul's hello as a stray peer on the link would: in the right link version
// but without the job's secret, or, with ROGUE_LINK_VERSION set, naming that link version. zul
// must refuse it either way.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "frame_stream.h"
#include "hello.h"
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
  std::string back = encode_hello_back({"rogue", "not-the-secret"});
  if (const char* v = getenv("ROGUE_LINK_VERSION"))
    back = std::string(kLinkName) + " " + v + back.substr(back.find('\0'));
  WriteQueue q;
  q.push(std::string(kStreamStart));
  q.push_frame(kHelloBack, 0, 0, back);
  while (!q.empty())
    if (!q.write_some(1)) return 1;
  // Stay on the link until zul ends it.
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
