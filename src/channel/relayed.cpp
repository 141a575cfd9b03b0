// Relayed texts: another component of the task hands over a text with a severity, and it
// leaves as one SSM_TEXT frame on standard output, where the daemon collects it with the
// program's own output and tells it apart by its header.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "channel/frame.h"
#include "channel/relayed.h"
#include "platform/alloc.h"
#include "common/export.h"
#include "zul/channel.h"
#include "zul/settings.h"

namespace zul::relayed {
namespace {

struct Severity {
  std::string_view prefix;
  int min_infolevel;  // sent when mp_infolevel is at least this
};

constexpr Severity kSeverities[] = {
    {"INFO: ", 2},
    {"WARNING: ", 1},
    {"ERROR: ", 0},
    {"SEVERE: ", 0},
};

// Any other severity goes out unprefixed, at every level.
constexpr Severity severity_of(int severity) {
  if (severity >= 0 && severity < static_cast<int>(std::size(kSeverities))) {
    return kSeverities[severity];
  }
  return {"", 0};
}

}  // namespace
}  // namespace zul::relayed

ZUL_EXPORT int saySSMMessage(int subtype, int severity, const char* text) {
  using namespace zul;
  const relayed::Severity s = relayed::severity_of(severity);
  if (mp_infolevel < s.min_infolevel) return 0;
  // printf shows a null text as "(null)"; so does the frame.
  if (text == nullptr) text = "(null)";
  const size_t length = strlen(text);
  // The daemon relays a frame only once it holds all of it: a text past its bound would reach
  // the job's output as raw frame bytes, so it is refused whole.
  if (length >= relayed::kMaxPayload - s.prefix.size()) return EMSGSIZE;
  // The prefix, the text and its NUL are assembled straight into the frame block: one
  // allocation and one write, as for every frame.
  const frame::Piece pieces[] = {
      {s.prefix.data(), s.prefix.size()},
      {text, length},
      {"", 1},
  };
  const int rc = frame::write_frame(STDOUT_FILENO, pieces, SSM_TEXT, subtype, SSM_THIRD_REQUEST);
  // The text's buffer is the frame block itself, so running out of memory for it is the
  // process's end, as for any buffer the library cannot do without.
  if (rc == frame::kNoMemory) out_of_memory(ZUL_SITE);
  return rc;
}
