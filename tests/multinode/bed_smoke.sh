#!/usr/bin/env bash
# The test bed itself: it comes up, every node answers over ssh under its own name, Slurm runs a
# step on every node, and tearing down leaves no process and no link behind.
# Exit 77 (skipped) where namespaces or the daemons are not available.
set -uo pipefail
bed=$(dirname "$0")/bed.sh
"$(dirname "$0")/bed_available.sh" || exit 77

dir=$(mktemp -d /tmp/zulbed.XXXXXX)
fail() { echo "FAIL: $*"; "$bed" down "$dir"; exit 1; }
trap '"$bed" down "$dir"; rm -rf "$dir"' EXIT

timeout 60 "$bed" up "$dir" 3 slurm || fail "bed did not come up"
for i in 1 2 3; do
  got=$(timeout 10 "$bed" exec "$dir" node1 ssh "node$i" hostname) || fail "ssh node$i"
  [ "$got" = "node$i" ] || fail "ssh node$i answered '$got'"
done
got=$(timeout 20 "$bed" exec "$dir" node2 srun -N3 hostname | sort | tr '\n' ' ')
[ "$got" = "node1 node2 node3 " ] || fail "srun -N3 hostname gave '$got'"

holders=$(cat "$dir/holders")
timeout 30 "$bed" down "$dir" || fail "down failed"
# An ended holder its parent has not reaped yet (a zombie) counts as ended.
for pid in $holders; do
  [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)" = Z ] || [ ! -e "/proc/$pid" ] ||
    fail "holder $pid still alive"
done
pgrep -f "$dir" >/dev/null && fail "processes of the bed left: $(pgrep -af "$dir")"
echo "bed smoke: passed"
