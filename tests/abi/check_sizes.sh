#!/usr/bin/env bash
# Compares the sizes of exported variables in libzul.so's dynamic symbol table with the list.
# Usage: check_sizes.sh LIBRARY POINTER_SIZE SIZES_FILE
set -euo pipefail
lib=$1 pointer=$2 list=$3
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }
have=$(nm -D -S --defined-only "$lib" | awk 'NF == 4 {sub(/@.*/, "", $4); print $4, $2}')
status=0
while read -r name size; do
  case "$name" in ''|'#'*) continue ;; esac
  want=$(( ${size//P/$pointer} ))
  hex=$(echo "$have" | awk -v n="$name" '$1 == n {print $2; exit}')
  if [ -z "$hex" ]; then
    echo "$name: not exported"; status=1
  elif [ $(( 16#$hex )) -ne "$want" ]; then
    echo "$name: $(( 16#$hex )) bytes, want $want"; status=1
  fi
done < "$list"
[ $status -eq 0 ] && echo "variable sizes match the list"
exit $status
