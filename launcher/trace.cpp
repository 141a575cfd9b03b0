// The protocol trace: every control message of every task, both ways, one line each: time
// since the job started, task, direction, type name, subtype, third field, payload with the
// bytes that are not printable escaped.
#include <stdio.h>
#include <string.h>

#include "channel/reply_text.h"
#include "job.h"
#include "link_protocol.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

struct TypeName {
  int type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {SSM_CONTROL, "SSM_CONTROL"},         {SSM_EXIT_REQ, "SSM_EXIT_REQ"},
    {SSM_TEXT, "SSM_TEXT"},               {SSM_UDP_INIT, "SSM_UDP_INIT"},
    {SSM_PID, "SSM_PID"},                 {SSM_STARTUP, "SSM_STARTUP"},
    {SSM_FINALIZE_REQ, "SSM_FINALIZE_REQ"}, {SSM_FINALIZE_REPLY, "SSM_FINALIZE_REPLY"},
    {SSM_US_INFO_1, "SSM_US_INFO_1"},     {SSM_US_INFO_2, "SSM_US_INFO_2"},
    {SSM_UDP_INFO_REQ, "SSM_UDP_INFO_REQ"}, {SSM_UDP_INFO, "SSM_UDP_INFO"},
    {SSM_RESEND, "SSM_RESEND"},           {SSM_US_INFO_3, "SSM_US_INFO_3"},
    {SSM_US_INFO_4, "SSM_US_INFO_4"},     {SSM_DEV_INIT, "SSM_DEV_INIT"},
    {SSM_DEV_INFO_REQ, "SSM_DEV_INFO_REQ"}, {SSM_VO_INFO, "SSM_VO_INFO"},
};

// The request codes of SSM_CONTROL, as the trace names them behind the type.
constexpr TypeName kControlCodes[] = {
    {SSM_CTL_STDOUT_TASK, "one task's output"}, {SSM_CTL_STDOUT_ORDERED, "ordered output"},
    {SSM_CTL_STDOUT_UNORDERED, "unordered output"}, {SSM_CTL_FLUSH, "flush"},
    {SSM_CTL_STOPALL, "stop-all"}, {SSM_CTL_MODE_QUERY, "mode query"},
};

std::string control_name(std::string_view payload) {
  int code;
  const char* end = reply::text_end(payload.data(), static_cast<int>(payload.size()));
  if (!reply::leading_int(payload.data(), end, code)) return {};
  for (const TypeName& c : kControlCodes)
    if (c.type == code) return std::string(" (") + c.name + ")";
  return {};
}

std::string type_name(int type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);
}

std::string readable(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace

void trace_frame(Job& j, int task, int direction, std::string_view raw) {
  if (j.trace == nullptr || raw.size() < SSM_HEADER_SIZE) return;
  pm_SSM_header h;
  memcpy(&h, raw.data(), sizeof h);
  const std::string line = std::to_string(task) + " " +
                           (direction == link::kToTask ? "daemon->task" : "task->daemon") + " " +
                           type_name(h.type) +
                           (h.type == SSM_CONTROL && direction == link::kToDaemon
                                ? control_name(raw.substr(SSM_HEADER_SIZE))
                                : std::string()) +
                           " subtype " + std::to_string(h.subtype) +
                           " third " + std::to_string(h.third) + " payload " +
                           readable(raw.substr(SSM_HEADER_SIZE));
  fprintf(j.trace, "%.6f task %s\n", j.now(), line.c_str());
  fflush(j.trace);
}

}  // namespace zul::launcher
