#include "control_text.h"

#include "channel/reply_text.h"
#include "zul/channel.h"

namespace zul::link {

std::vector<int> control_numbers(std::string_view payload) {
  std::vector<int> out;
  const char* p = payload.data();
  const char* end = reply::text_end(payload.data(), static_cast<int>(payload.size()));
  while (p < end) {
    while (p < end && reply::is_blank(*p)) ++p;
    const char* word = p;
    while (p < end && !reply::is_blank(*p)) ++p;
    int v;
    if (p > word && reply::leading_int(word, p, v)) out.push_back(v);
  }
  return out;
}

bool is_output_mode_request(int code) {
  return code == SSM_CTL_STDOUT_TASK || code == SSM_CTL_STDOUT_ORDERED || code == SSM_CTL_STDOUT_UNORDERED;
}

}  // namespace zul::link
