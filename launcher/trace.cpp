// The protocol trace: every control message of every task, both ways, one line each: time
// since the job started, task, direction, type name, subtype, third field, payload with the
// bytes that are not printable escaped. Each line of a task's PMI socket is traced as well:
// time, task, direction, "PMI", the command and the line as it went.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/reply_text.h"
#include "job.h"
#include "link_protocol.h"
#include "placement.h"
#include "pmi/wire_limits.h"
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

// A message too long for one link frame reaches the trace cut; its header still has its length.
std::string cut_note(const pm_SSM_header& h, size_t carried) {
  if (h.length <= carried) return {};
  return " (cut: the first " + std::to_string(carried - SSM_HEADER_SIZE) + " of " +
         std::to_string(h.length - SSM_HEADER_SIZE) + " payload bytes)";
}

// Says once that the trace could not be written and stops it.
void trace_failed(Job& j, int error) {
  fclose(j.trace);
  j.trace = nullptr;
  j.output_lost = true;
  say(j, "zul: cannot write the trace file " + j.trace_path + ": " + strerror(error) +
             "; the trace stops here");
}

// The trace holds what the tasks exchange: a fresh file is the user's alone, and a file that
// exists is truncated only when reached without a link another user could have planted (in a
// shared directory, where the user's own run would write through it into whatever it names).
// A link of the user's own or of root's, such as /dev/stderr, is followed.
int open_trace_fd(const std::string& path, std::string& error) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  const int fd = open(path.c_str(), kFlags | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd >= 0) return fd;
  // A link is refused with ELOOP, or, in a sticky directory, with EACCES by some kernels.
  const int refused = errno;
  struct stat64 link {};
  if (lstat64(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    errno = refused;
    return -1;
  }
  if (link.st_uid != geteuid() && link.st_uid != 0) {
    error = "zul: the trace file " + path + " is a symbolic link made by " +
            owner_name(link.st_uid) + "; it is not followed";
    return -1;
  }
  const int through = open(path.c_str(), kFlags, 0600);
  if (through < 0) return -1;
  // Still the link that was looked at, not one put in its place meanwhile: only then is what
  // it leads to emptied.
  struct stat64 again {}, target {};
  if (lstat64(path.c_str(), &again) != 0 || again.st_ino != link.st_ino ||
      again.st_dev != link.st_dev) {
    close(through);
    error = "zul: the trace file " + path + " changed while it was opened";
    return -1;
  }
  if (fstat64(through, &target) == 0 && S_ISREG(target.st_mode) && ftruncate(through, 0) != 0) {
    const int e = errno;
    close(through);
    errno = e;
    return -1;
  }
  return through;
}

}  // namespace

bool open_trace(Job& j, const std::string& path, std::string& error) {
  error.clear();
  const int fd = open_trace_fd(path, error);
  if (fd >= 0) j.trace = fdopen(fd, "w");
  if (j.trace == nullptr) {
    if (error.empty()) error = "zul: cannot write the trace file " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  j.trace_path = path;
  return true;
}

void close_trace(Job& j) {
  if (j.trace == nullptr) return;
  if (fflush(j.trace) != 0) {
    trace_failed(j, errno);
    return;
  }
  FILE* f = j.trace;
  j.trace = nullptr;
  if (fclose(f) != 0) {
    j.output_lost = true;
    say(j, "zul: cannot write the trace file " + j.trace_path + ": " + strerror(errno));
  }
}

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
                           readable(raw.substr(SSM_HEADER_SIZE)) + cut_note(h, raw.size());
  if (fprintf(j.trace, "%.6f task %s\n", j.now(), line.c_str()) < 0 || fflush(j.trace) != 0)
    trace_failed(j, errno);
}

namespace {

// The command of a PMI line: the value of its leading cmd= or mcmd= word; the other lines of
// a spawn's block have none.
std::string_view pmi_command(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return "-";
  line.remove_prefix(start);
  for (std::string_view lead : {"cmd=", "mcmd="}) {
    if (!line.starts_with(lead)) continue;
    std::string_view cmd = line.substr(lead.size());
    cmd = cmd.substr(0, cmd.find(' '));
    return cmd.empty() ? "-" : cmd;
  }
  return "-";
}

}  // namespace

void trace_pmi(Job& j, int task, int direction, std::string_view line) {
  if (j.trace == nullptr) return;
  // zuld sends at most a request line's worth; a longer frame from a confused daemon is cut
  // to it here too.
  constexpr size_t kLongest = pmi::kRequestMax;
  const std::string_view shown = line.substr(0, kLongest);
  const std::string cmd = readable(pmi_command(shown));
  const std::string text = std::to_string(task) + " " +
                           (direction == link::kToTask ? "daemon->task" : "task->daemon") + " PMI " +
                           cmd.substr(1, cmd.size() - 2) + " " + readable(shown) +
                           (line.size() > kLongest ? " (cut)" : "");
  if (fprintf(j.trace, "%.6f task %s\n", j.now(), text.c_str()) < 0 || fflush(j.trace) != 0)
    trace_failed(j, errno);
}

}  // namespace zul::launcher
