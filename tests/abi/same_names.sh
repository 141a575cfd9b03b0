#!/usr/bin/env bash
# The two export lists name the same symbols (comment lines aside).
set -euo pipefail
diff <(grep -v '^#' "$1") <(grep -v '^#' "$2")
