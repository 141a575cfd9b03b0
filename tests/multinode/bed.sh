#!/usr/bin/env bash
# A bed of test nodes on this machine: each node is a holder process with its own network, host
# name and mount namespaces, all joined by a bridge that lives in a namespace of its own, so no
# packet leaves the bed. Every node runs an sshd with test-only keys; with "slurm", node1 runs
# slurmctld and every node a slurmd, sharing one munged.
#
#   bed.sh up DIR [NODES] [slurm]   build the bed in DIR (a fresh directory), NODES nodes (3)
#   bed.sh exec DIR NODE CMD...     run CMD inside node NODE (node1, node2, ...)
#   bed.sh down DIR                 end every process of the bed (by the pids it recorded)
#
# Commands inside a node see /etc/hosts with every node, an empty ~/.bashrc (so logins stay
# fast) and ~/.ssh with the bed's client configuration, known host keys and identity. The cgroup
# tree under /sys stays visible (nodes are entered with nsenter, never "ip netns exec", which
# remounts /sys).
set -euo pipefail

readonly SUBNET=10.77.0
usage() { sed -n '2,14p' "$0" >&2; exit 2; }

node_pid() { cat "$1/$2/holder.pid"; }
in_node() { local dir=$1 node=$2; shift 2; nsenter -t "$(node_pid "$dir" "$node")" -n -u -m -- "$@"; }
record() { echo "$2" >>"$1/pids"; }
# True once process $1 is in a network namespace other than ours.
own_netns() { [ "$(readlink /proc/$1/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]; }

# Waits up to $2 seconds for the command after it to succeed.
wait_for() {
  local what=$1 limit=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then echo "bed: $what not ready after ${limit}s" >&2; return 1; fi
    sleep 0.05
  done
}

make_keys() {
  local dir=$1 n=$2 k=$1/keys
  mkdir -p "$k" && chmod 700 "$k"
  ssh-keygen -q -t ed25519 -N '' -f "$k/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$k/id_ed25519"
  cp "$k/id_ed25519.pub" "$k/authorized_keys"
  : >"$k/known_hosts"
  for i in $(seq 1 "$n"); do
    echo "node$i,$SUBNET.$i $(cut -d' ' -f1,2 "$k/host_ed25519.pub")" >>"$k/known_hosts"
  done
  mkdir -p "$dir/dot-ssh" && chmod 700 "$dir/dot-ssh"
  cat >"$dir/dot-ssh/config" <<EOF
Host node*
  User root
  IdentityFile $k/id_ed25519
  UserKnownHostsFile $k/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  KexAlgorithms curve25519-sha256
  Ciphers aes128-gcm@openssh.com
  ConnectTimeout 3
  LogLevel ERROR
EOF
  cp "$k/id_ed25519" "$k/known_hosts" "$dir/dot-ssh/"
  : >"$dir/bashrc"
  { echo "127.0.0.1 localhost"; for i in $(seq 1 "$n"); do echo "$SUBNET.$i node$i"; done; } >"$dir/hosts"
}

start_node() {
  local dir=$1 i=$2 hub=$3 node=node$2
  mkdir -p "$dir/$node"
  unshare --net --uts --mount --propagation private sleep infinity &
  local pid=$!
  echo $pid >"$dir/$node/holder.pid"; record "$dir" $pid; echo $pid >>"$dir/holders"
  wait_for "$node namespace" 5 own_netns $pid
  ip link add "zb$$-$i" type veth peer name "zh$$-$i"
  ip link set "zb$$-$i" netns "$pid"
  ip link set "zh$$-$i" netns "$hub"
  nsenter -t "$hub" -n -- ip link set "zh$$-$i" master zbr0 up
  in_node "$dir" $node sh -ec "
    hostname $node
    ip link set lo up
    ip link set zb$$-$i name eth0
    ip addr add $SUBNET.$i/24 dev eth0
    ip link set eth0 up
    mount --bind '$dir/hosts' /etc/hosts
    mount --bind '$dir/bashrc' /root/.bashrc
    mount --bind '$dir/dot-ssh' /root/.ssh"
  cat >"$dir/$node/sshd_config" <<EOF
ListenAddress $SUBNET.$i
HostKey $dir/keys/host_ed25519
PidFile $dir/$node/sshd.pid
AuthorizedKeysFile $dir/keys/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
EOF
  in_node "$dir" $node /usr/sbin/sshd -D -e -f "$dir/$node/sshd_config" >"$dir/$node/sshd.log" 2>&1 &
  record "$dir" $!
}

start_slurm() {
  local dir=$1 n=$2 s=$1/slurm
  mkdir -p "$s/state" "$s/munge"
  chmod 700 "$s/munge"
  head -c 1024 /dev/urandom >"$s/munge.key" && chmod 600 "$s/munge.key"
  munged --force -F --key-file="$s/munge.key" --socket="$s/munge/munge.socket" \
    --pid-file="$s/munged.pid" --log-file="$s/munged.log" --seed-file="$s/munge.seed" \
    >/dev/null 2>&1 &
  record "$dir" $!
  wait_for munged 5 test -S "$s/munge/munge.socket"
  {
    echo "ClusterName=zulbed"
    echo "SlurmctldHost=node1($SUBNET.1)"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$s/munge/munge.socket"
    echo "MpiDefault=none"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "SlurmdParameters=config_overrides"
    echo "ReturnToService=2"
    echo "SlurmctldPidFile=$s/slurmctld.pid"
    echo "SlurmdPidFile=$s/slurmd-%n.pid"
    echo "SlurmdSpoolDir=$s/spool-%n"
    echo "StateSaveLocation=$s/state"
    echo "SlurmctldLogFile=$s/slurmctld.log"
    echo "SlurmdLogFile=$s/slurmd-%n.log"
    echo "SchedulerType=sched/builtin"
    echo "SelectType=select/linear"
    echo "JobCompType=jobcomp/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "MessageTimeout=5"
    echo "SlurmdTimeout=30"
    echo "InactiveLimit=0"
    echo "KillWait=2"
    for i in $(seq 1 "$n"); do echo "NodeName=node$i NodeAddr=$SUBNET.$i CPUs=8 State=UNKNOWN"; done
    echo "PartitionName=bed Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES"
  } >"$s/slurm.conf"
  echo "SLURM_CONF=$s/slurm.conf" >"$dir/slurm.env"
  in_node "$dir" node1 env SLURM_CONF="$s/slurm.conf" slurmctld -D -i >>"$s/slurmctld.out" 2>&1 &
  record "$dir" $!
  for i in $(seq 1 "$n"); do
    in_node "$dir" node$i env SLURM_CONF="$s/slurm.conf" slurmd -D -N node$i >>"$s/slurmd-node$i.out" 2>&1 &
    record "$dir" $!
  done
}

# The daemons register while the sshds start; the bed is up once every node is idle.
wait_for_slurm() { wait_for "slurm nodes" 20 slurm_idle "$1" "$2"; }

# True once every node reports idle to the controller.
slurm_idle() {
  local dir=$1 n=$2
  local idle
  idle=$(in_node "$dir" node1 env SLURM_CONF="$dir/slurm/slurm.conf" sinfo -h -o '%T %D' 2>/dev/null \
    | awk '$1=="idle"{c+=$2} END{print c+0}')
  [ "$idle" -eq "$n" ]
}

show_logs() {
  local dir=$1
  for f in "$dir"/node*/sshd.log "$dir"/slurm/*.log "$dir"/slurm/*.out; do
    [ -s "$f" ] || continue
    echo "--- $f" >&2; tail -n 20 "$f" >&2
  done
}

up() {
  local dir=$1 n=${2:-3} with=${3:-}
  [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && { echo "bed: $dir is not empty" >&2; exit 2; }
  mkdir -p "$dir" /run/sshd /root/.ssh
  [ -e /root/.bashrc ] || : >/root/.bashrc
  dir=$(cd "$dir" && pwd)
  : >"$dir/pids"; : >"$dir/holders"
  make_keys "$dir" "$n"
  unshare --net sleep infinity &
  local hub=$!
  record "$dir" $hub; echo $hub >>"$dir/holders"
  wait_for "hub namespace" 5 own_netns $hub
  nsenter -t $hub -n -- sh -ec 'ip link set lo up; ip link add zbr0 type bridge; ip link set zbr0 up'
  # Nodes are independent of each other: build them, then wait for their sshds, all at once, so
  # a bed of many nodes starts in about the time of one.
  if ! in_parallel "$n" start_node "$dir" @ "$hub"; then show_logs "$dir"; down "$dir"; exit 1; fi
  if [ "$with" = slurm ]; then
    if ! start_slurm "$dir" "$n"; then show_logs "$dir"; down "$dir"; exit 1; fi
  fi
  if ! in_parallel "$n" wait_for_sshd "$dir" @ || { [ "$with" = slurm ] && ! wait_for_slurm "$dir" "$n"; }; then
    show_logs "$dir"; down "$dir"; exit 1
  fi
  echo "$n" >"$dir/nodes"
}

wait_for_sshd() { wait_for "sshd on node$2" 10 in_node "$1" node1 ssh "node$2" true; }

# Runs CMD once for every node number 1..N, all at once, with "@" in its arguments standing for
# the number; fails if any of them failed.
in_parallel() {
  local n=$1 i a args pids=() failed=0; shift
  for i in $(seq 1 "$n"); do
    args=()
    for a in "$@"; do if [ "$a" = @ ]; then args+=("$i"); else args+=("$a"); fi; done
    "${args[@]}" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  return $failed
}

# Every process whose network namespace is one of the bed's (sshd sessions, slurmstepd, the
# tasks of a job), the holders included. Namespaces are told apart by their inode numbers, read
# for every process by one stat.
bed_processes() {
  local dir=$1 self_ns pid nss=" "
  self_ns=$(stat -L -c %i /proc/self/ns/net)
  for pid in $(cat "$dir/holders"); do
    nss+="$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null) "
  done
  # A holder that died leaves its pid to whatever comes next: never take our own namespace.
  nss=${nss// $self_ns / }
  [ -n "${nss// /}" ] || return 0
  stat -L -c '%n %i' /proc/[0-9]*/ns/net 2>/dev/null |
    awk -v nss="$nss" 'index(nss, " " $2 " ") { split($1, p, "/"); print p[3] }'
}

# True while process $1 exists and has not ended: an ended child whose parent has not reaped it
# yet (a zombie) is ended.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

down() {
  local dir=$1
  [ -f "$dir/pids" ] && [ -f "$dir/holders" ] || return 0
  local victims
  victims=$( { bed_processes "$dir"; cat "$dir/pids"; } | sort -u)
  # munged lives outside the namespaces; everything else dies with them.
  for pid in $victims; do kill "$pid" 2>/dev/null || true; done
  local end=$((SECONDS + 5)) alive
  while [ $SECONDS -lt $end ]; do
    alive=0
    for pid in $victims; do running "$pid" && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.05
  done
  for pid in $victims; do kill -9 "$pid" 2>/dev/null || true; done
  rm -f "$dir/pids" "$dir/holders"
}

case ${1:-} in
  up) [ $# -ge 2 ] || usage; up "$2" "${3:-3}" "${4:-}" ;;
  exec) [ $# -ge 4 ] || usage; dir=$2 node=$3; shift 3
        if [ -f "$dir/slurm.env" ]; then in_node "$dir" "$node" env "$(cat "$dir/slurm.env")" "$@"
        else in_node "$dir" "$node" "$@"; fi ;;
  down) [ $# -ge 2 ] || usage; down "$2" ;;
  *) usage ;;
esac
