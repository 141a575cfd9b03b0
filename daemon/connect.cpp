// zuld started by one job-wide Slurm step finds zul over TCP instead of on its standard input
// and output: ZUL_CONNECT names where zul listens, ZUL_JOB_SECRET keys the proof both sides
// give. Once both are proven, the socket takes descriptors 0 and 1 and the daemon runs as if
// zul had started it there.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "connect_back.h"
#include "daemon_connect.h"

namespace zul::zuld {
namespace {

// Long enough for a loaded node and a slow network, short enough that a daemon whose zul has
// gone does not sit in the step.
constexpr int kConnectMs = 30000;

std::string taken(const char* name) {
  const char* v = getenv(name);
  std::string value = v != nullptr ? v : "";
  // Nothing the daemon starts may read them, whatever environment it is given.
  unsetenv(name);
  return value;
}

std::string this_node() {
  // Slurm's own name for the node, which zul's node list holds; the host name elsewhere.
  if (const char* n = getenv("SLURMD_NODENAME"); n != nullptr && *n != '\0') return n;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace

bool connect_back_if_asked() {
  if (getenv(link::kConnectVariable) == nullptr) {
    unsetenv(link::kSecretVariable);
    return true;
  }
  const std::string where = taken(link::kConnectVariable);
  const std::string secret = taken(link::kSecretVariable);
  const std::string node = this_node();
  std::string why;
  const int fd = secret.empty() ? -1 : link::connect_to_zul(where, secret, node, kConnectMs, why);
  if (secret.empty()) why = std::string("no job secret in ") + link::kSecretVariable;
  if (fd < 0) {
    fprintf(stderr, "zuld on node %s: %s\n", link::printable(node).c_str(), why.c_str());
    return false;
  }
  const bool moved = dup2(fd, 0) == 0 && dup2(fd, 1) == 1;
  close(fd);
  if (!moved) perror("zuld: dup2");
  return moved;
}

}  // namespace zul::zuld
