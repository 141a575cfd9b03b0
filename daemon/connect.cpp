// zuld started by one job-wide Slurm step finds zul over TCP instead of on its standard input
// and output: ZUL_CONNECT names where zul listens, ZUL_JOB_SECRET keys the proof both sides
// give. Once both are proven, a child of the daemon seals the link on the connection, and the
// local socket to that child takes descriptors 0 and 1: the daemon runs as if zul had started
// it there.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "child_end.h"
#include "connect_back.h"
#include "daemon_connect.h"
#include "sealed_relay.h"

namespace zul::zuld {
namespace {

// Long enough for a loaded node and a slow network, short enough that a daemon whose zul has
// gone does not sit in the step.
constexpr int kConnectMs = 30000;
// The daemon's last frames pass through the relay: it has this long to pass them on.
constexpr int kRelayEndMs = 5000;

pid_t relay_pid = -1;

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
  uint8_t zul_nonce[link::kNonceBytes], zuld_nonce[link::kNonceBytes];
  int fd = secret.empty() ? -1 : link::connect_to_zul(where, secret, node, kConnectMs, zul_nonce, zuld_nonce, why);
  if (secret.empty()) why = std::string("no job secret in ") + link::kSecretVariable;
  link::SealKeys keys;
  if (fd >= 0 && !link::seal_keys(secret, zul_nonce, zuld_nonce, node, false, keys)) {
    why = "the job's secret cannot key the link";
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fprintf(stderr, "zuld on node %s: %s\n", link::printable(node).c_str(), why.c_str());
    return false;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || (relay_pid = fork()) < 0) {
    perror("zuld: cannot start the link's relay");
    return false;
  }
  if (relay_pid == 0) {
    close(sv[0]);
    prctl(PR_SET_NAME, "zuld-link", 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    std::string lost;
    if (!link::run_sealed_relay(sv[1], fd, keys, lost))
      fprintf(stderr, "zuld on node %s: the link to zul: %s\n", link::printable(node).c_str(), lost.c_str());
    _exit(0);
  }
  link::wipe_keys(keys);
  close(sv[1]);
  close(fd);
  const bool moved = dup2(sv[0], 0) == 0 && dup2(sv[0], 1) == 1;
  close(sv[0]);
  if (!moved) perror("zuld: dup2");
  return moved;
}

void wait_for_link_relay() {
  if (relay_pid <= 0) return;
  // Woken by the relay's end itself: the job's end waits for it.
  link::reap_within(relay_pid, kRelayEndMs);
}

}  // namespace zul::zuld
