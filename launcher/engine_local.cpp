// The engines by name. "local" runs the daemon on this machine; the remote ones are in
// engine_remote.cpp. All of them hand back the daemon's standard input and output as the link.
//
// zul carries the daemon's code: when the zuld beside it is of the same build (its note holds
// the same stamp), the local daemon is a forked child of zul that runs that code, sparing an
// exec and the daemon's program start on every job. Any other zuld there, another build or a
// wrapper of the user's, is executed as before, and a missing one is reported as before.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "daemon_main.h"
#include "daemon_stamp.h"
#include "engine.h"
#include "engine_remote.h"
#include "engine_spawn.h"

namespace zul::launcher {
namespace {

bool is_this_builds_daemon(const std::string& zuld_path) {
  const int fd = open(zuld_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[zuld::kDaemonStampWithin];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  // The program must also be one this user may run, as the exec would require.
  return n > 0 &&
         memmem(head, static_cast<size_t>(n), zuld::kDaemonStamp, sizeof zuld::kDaemonStamp) != nullptr &&
         access(zuld_path.c_str(), X_OK) == 0;
}

bool start_local(const std::string& zuld_path, const std::string& /*node*/, EngineStart& out,
                 std::string& why) {
  out.here = true;
  if (is_this_builds_daemon(zuld_path)) return fork_with_stream("zuld", zuld::daemon_main, out, why);
  return spawn_with_stream("the node daemon", {zuld_path}, out, why);
}

constexpr Engine kLocalEngine{"local", start_local};

}  // namespace

const Engine* find_engine(const std::string& name) {
  for (const Engine* e : {&kLocalEngine, &kSshEngine, &kSlurmEngine})
    if (name == e->name) return e;
  return nullptr;
}

}  // namespace zul::launcher
