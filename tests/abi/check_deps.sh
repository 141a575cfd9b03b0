#!/usr/bin/env bash
# libzul.so must need the C library alone at run time (libpthread and libdl are part of it):
# a task may bring its own C++ runtime.
set -euo pipefail
lib=$1
needed=$(readelf -d "$lib" | awk '/NEEDED/ {gsub(/[\[\]]/, "", $5); print $5}')
echo "NEEDED: $(echo $needed)"
bad=$(echo "$needed" | grep -v -E '^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux.*)$' || true)
if [ -n "$bad" ]; then echo "unexpected run-time dependencies: $bad"; exit 1; fi
