#!/usr/bin/env bash
# Compares the dynamic symbols that libzul.so defines with the published export list.
# Usage: check_exports.sh LIBRARY EXPORTS_FILE [complete]
# Fails on any defined name outside the list and on a name exported as the wrong kind
# (function or variable); with "complete", also on any listed name that is missing.
set -euo pipefail
lib=$1 list=$2 complete=${3:-}
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }

want=$(awk '/^[FV] /{print $2, $1}' "$list" | sort)
# nm -D --defined-only: T/W are functions, D/B/R/V variables.
have=$(nm -D --defined-only "$lib" | awk '
  $2 ~ /^[TtWi]$/ {print $3, "F"; next}
  $2 ~ /^[DdBbRrVvGgSs]$/ {print $3, "V"}' | sed 's/@.*//' | sort -u)

status=0
extra=$(join -v1 <(echo "$have" | awk '{print $1}' | sort -u) <(echo "$want" | awk '{print $1}' | sort -u) || true)
if [ -n "$extra" ]; then
  echo "exported but not in the list:"; echo "$extra" | sed 's/^/  /'; status=1
fi
wrong=$(join <(echo "$have") <(echo "$want") | awk '$2 != $3 {print $1, "is", $2, "but listed as", $3}')
if [ -n "$wrong" ]; then
  echo "exported as the wrong kind:"; echo "$wrong" | sed 's/^/  /'; status=1
fi
missing=$(join -v2 <(echo "$have" | awk '{print $1}' | sort -u) <(echo "$want" | awk '{print $1}' | sort -u) || true)
count=$(echo "$missing" | grep -c . || true)
if [ "$complete" = complete ] && [ -n "$missing" ]; then
  echo "listed but not exported:"; echo "$missing" | sed 's/^/  /'; status=1
else
  echo "$count listed names not exported yet"
fi
[ $status -eq 0 ] && echo "exports match the list"
exit $status
