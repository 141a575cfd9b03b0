// Inside a Slurm allocation zul starts every node's zuld with one step: a single srun, one task
// per node, and each zuld connects back to zul over TCP and proves it belongs to the job.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zul::launcher {

// How the Slurm engine starts the daemons, from ZUL_SLURM_STEPS: "one" (the default, a single
// step for the job) or "per-node" (a step per node with the link on srun's standard streams,
// for where the nodes cannot reach zul over TCP). false with the message for any other value.
bool slurm_one_step(bool& one, std::string& why);

// srun's command line for the job-wide step running zuld on each of `nodes`.
std::vector<std::string> slurm_step_command(const std::string& zuld_path,
                                            const std::vector<std::string>& nodes);

// Where zul listens for the step's daemons: ZUL_LISTEN, else this machine's address towards the
// first node that is reached through the network, else its host name's address; the port is
// ZUL_LISTEN's, else 0 (the system's choice). A loopback address reaches no other node, so it is
// only taken when the user names it. false with the message when none is found.
bool listen_address(const std::vector<std::string>& nodes, sockaddr_storage& out, socklen_t& len,
                    std::string& why);

struct StepLinks {
  std::vector<int> fds;  // per node, in the order of `nodes`: the proven connection
  pid_t pid = -1;        // srun, which ends when every daemon has
};

// Listens for the job's daemons (on ZUL_LISTEN=ADDR[:PORT], else on the address of this
// machine that routes to the nodes, port chosen by the system), starts the step with the
// address and the secret in its environment, and takes connections until every node is in,
// then stops listening. Anything that connects and does not prove itself as a node of the job
// not yet in is refused and named on standard error; each connection has a few seconds. A
// node that is not in within ZUL_CONNECT_TIMEOUT seconds (30 by default), srun's end, or a
// signal on signal_fd ends the step (srun and with it its tasks) and gives false with the
// message to print.
bool start_slurm_step(const std::string& zuld_path, const std::vector<std::string>& nodes,
                      const std::string& secret, int signal_fd, StepLinks& out, std::string& why);

}  // namespace zul::launcher
