#!/usr/bin/env bash
# Whether the test bed can be built here: root, network namespaces and the daemons it runs.
# Says why not on standard output and fails when it cannot.
for tool in unshare nsenter ssh sshd slurmd slurmctld munged srun salloc; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "skip: no $tool"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "skip: the bed needs root"; exit 1; }
unshare --net true 2>/dev/null || { echo "skip: no network namespaces here"; exit 1; }
exit 0
