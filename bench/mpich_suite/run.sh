#!/usr/bin/env bash
# MPICH's own test suite (test/mpi of the distribution's mpich source package, built with the
# installed MPICH) run once under mpiexec.hydra and once under zul, directory by directory in
# turns so that the machine's load falls on both alike. Prints, per launcher, the entries run,
# passed and failed and the whole time, then every entry that fails under zul and passes under
# Hydra (the goal is none) and the ratio of the whole times. Not a test: it takes minutes and
# is run by hand.
#
#   cmake --build --preset x86_64 && cmake --install build/x86_64 --prefix stage/x86_64
#   bench/mpich_suite/run.sh [DIR...]      (default: the subset below, in its order)
#
# Environment:
#   MPICH_SUITE_CACHE   where the source, the built tests and the results go
#                       (default build/mpich-suite)
#   ZUL                 the zul to run (default stage/x86_64/bin/zul, else build/x86_64/bin/zul)
#   MPITEST_TIMEOUT     seconds per entry (default 45: threads/comm/idup_nb takes 19 s on a
#                       busy machine under either launcher); entries whose testlist asks for
#                       more get at most MPICH_SUITE_TIMEOUT_CAP (default 90), so a hang costs
#                       a minute and a half at most, not the three to ten minutes MPICH allows
#   MPICH_SUITE_JOBS    make's parallelism for building the tests (default 3)
#   MPICH_SUITE_LISTS   runtests' -tests (default testlist; MPICH's own `make testing` also
#                       takes testlist.dtp,testlist.cvar: hundreds more datatype and
#                       collective-algorithm runs)
#
# The source: `apt-get source --download-only mpich=<installed version>`. When apt knows no
# source for it and this runs as root, a deb-src entry with the URI and suite of the machine's
# Debian source list is added under /etc/apt/sources.list.d/ first. Only test/mpi is configured
# (C only: --disable-fortran --disable-cxx) and built.
#
# Debian's MPICH (ch4:ucx) can neither spawn nor open ports, so most spawn entries fail under
# both launchers. Under zul MPI_UNIVERSE_SIZE is the job's size (zul starts no further
# processes), and the entries that ask it before spawning (MTestSpawnPossible) spawn nothing and
# pass: they show up as failing under Hydra only.
#
# Both launchers are started through one small wrapper written into the cache: it caps
# MPIEXEC_TIMEOUT (runtests sets it per entry) and execs the launcher with runtests' own
# arguments (`-n N ./program args`), which zul takes as mpiexec does.
set -euo pipefail
# The whole script is one block, read before it runs: editing it during a run cannot change
# what that run does.
{
repo=$(cd "$(dirname "$0")/../.." && pwd)
cache=${MPICH_SUITE_CACHE:-$repo/build/mpich-suite}
jobs=${MPICH_SUITE_JOBS:-3}
export MPITEST_TIMEOUT=${MPITEST_TIMEOUT:-45}
timeout_cap=${MPICH_SUITE_TIMEOUT_CAP:-90}
lists=${MPICH_SUITE_LISTS:-testlist}
subset=(basic init pt2pt coll comm group attr datatype errhan topo info threads spawn)
[ $# -gt 0 ] && subset=("$@")

zul=${ZUL:-}
if [ -z "$zul" ]; then
  for z in "$repo/stage/x86_64/bin/zul" "$repo/build/x86_64/bin/zul"; do
    [ -x "$z" ] && { zul=$z; break; }
  done
fi
[ -n "$zul" ] && [ -x "$zul" ] || { echo "no zul: build and install it first (see the top of $0)" >&2; exit 1; }
hydra=$(command -v mpiexec.hydra) || { echo "mpiexec.hydra is missing (Debian's mpich)" >&2; exit 1; }
mpicc=$(command -v mpicc.mpich) || { echo "mpicc.mpich is missing (Debian's libmpich-dev)" >&2; exit 1; }

# --- the source ---------------------------------------------------------------------------
version=$(dpkg-query -W -f='${source:Version}' libmpich-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "libmpich-dev is not installed" >&2; exit 1; }
upstream=${version%-*}
upstream=${upstream#*:}
mkdir -p "$cache/source"

# add_source_list: a deb-src entry with the URI and suite of the machine's Debian list.
add_source_list() {
  local list=/etc/apt/sources.list.d/debian.sources uri="" suite="" keyring=""
  if [ -f "$list" ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' "$list")
    suite=$(awk '/^Suites:/ {print $2; exit}' "$list")
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$list")
  elif [ -f /etc/apt/sources.list ]; then
    read -r uri suite < <(awk '$1 == "deb" && $2 !~ /^\[/ {print $2, $3; exit}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] && [ -n "$suite" ] || { echo "no Debian source list to copy a deb-src entry from" >&2; return 1; }
  local out=/etc/apt/sources.list.d/zul-mpich-suite-src.sources
  echo "adding $out ($uri $suite)"
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    [ -n "$keyring" ] && echo "Signed-By: $keyring"
  } > "$out"
  apt-get update -qq
}

orig=$cache/source/mpich_${upstream}.orig.tar.xz
if [ ! -f "$orig" ]; then
  fetch() { (cd "$cache/source" && apt-get source --download-only -qq "mpich=$version"); }
  if ! fetch; then
    [ "$(id -u)" -eq 0 ] || { echo "apt-get source found no mpich $version; as root this adds a deb-src entry" >&2; exit 1; }
    add_source_list
    fetch
  fi
fi
[ -f "$orig" ] || { echo "$orig was not fetched" >&2; exit 1; }

tree=$cache/mpich-$upstream
tests=$tree/test/mpi
# Unpacked beside and moved in whole, so an interrupted unpack is never taken for a tree.
if [ ! -d "$tree" ]; then
  echo "unpacking $orig"
  rm -rf "$cache/unpacking"
  mkdir -p "$cache/unpacking"
  tar -C "$cache/unpacking" -xf "$orig" "mpich-$upstream/test/mpi"
  mv "$cache/unpacking/mpich-$upstream" "$tree"
  rmdir "$cache/unpacking"
fi

# --- configure and build test/mpi with the installed MPICH ---------------------------------
# The test suite's configure takes MPICC from the path when not told: on a machine with Open
# MPI too, plain mpicc is Open MPI's, so MPICH's wrapper is named.
if [ ! -f "$cache/configured" ]; then
  echo "configuring test/mpi with $mpicc"
  (cd "$tests" && ./configure CC="$mpicc" MPICC="$mpicc" MPIEXEC="$hydra" \
      --disable-fortran --disable-cxx --disable-romio --enable-threads=multiple \
      > "$cache/configure.log" 2>&1) || { echo "configure failed: $cache/configure.log" >&2; exit 1; }
  touch "$cache/configured"
fi
echo "building the tests of: ${subset[*]} (log: $cache/make.log)"
: > "$cache/make.log"
make -C "$tests/util" -j"$jobs" >> "$cache/make.log" 2>&1
make -C "$tests/dtpools" -j"$jobs" >> "$cache/make.log" 2>&1
for d in "${subset[@]}"; do
  # -k: a program this MPICH cannot build fails as an entry under both launchers alike.
  make -k -C "$tests/$d" -j"$jobs" >> "$cache/make.log" 2>&1 || echo "  (some programs of $d did not build)"
done

# --- run ------------------------------------------------------------------------------------
results=$cache/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$results"
wrapper=$cache/launch_capped.sh
cat > "$wrapper" <<EOF
#!/bin/sh
# launch_capped.sh LAUNCHER ARGS...: LAUNCHER ARGS with MPIEXEC_TIMEOUT at most $timeout_cap s.
launcher=\$1; shift
if [ -n "\${MPIEXEC_TIMEOUT:-}" ] && [ "\$MPIEXEC_TIMEOUT" -gt $timeout_cap ]; then
  MPIEXEC_TIMEOUT=$timeout_cap; export MPIEXEC_TIMEOUT
fi
exec "\$launcher" "\$@"
EOF
chmod +x "$wrapper"
# runtests splits -mpiexec= on blanks into the command line it gives the shell.
for l in hydra zul; do
  launcher=$hydra; [ $l = zul ] && launcher=$zul
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$wrapper" "$launcher" > "$results/mpiexec_$l"
  chmod +x "$results/mpiexec_$l"
done

declare -A seconds=([hydra]=0 [zul]=0)
run_dir() {  # run_dir LAUNCHER DIR
  local l=$1 d=$2 t0 t1
  t0=$(date +%s.%N)
  (cd "$tests" && ./runtests -srcdir=. -tests="$lists" -testdirs="$d" \
      -mpiexec="$results/mpiexec_$l" -tapfile="$results/$l.$d.tap" \
      > "$results/$l.$d.log" 2>&1) || true
  t1=$(date +%s.%N)
  local s; s=$(echo "$t1 - $t0" | bc)
  seconds[$l]=$(echo "${seconds[$l]} + $s" | bc)
  printf '  %-8s %-6s %7.1f s\n' "$d" "$l" "$s"
}
# A directory MPICH's own list leaves out (basic: its programs print no "No Errors") has no
# testlist after configure; it is named and left out here too.
listed=()
for d in "${subset[@]}"; do
  if [ -f "$tests/$d/testlist" ]; then listed+=("$d")
  else echo "  $d: MPICH lists no tests there (no $d/testlist); left out"; fi
done
subset=("${listed[@]}")
echo "running (MPITEST_TIMEOUT=$MPITEST_TIMEOUT, at most ${timeout_cap} s; results: $results)"
i=0
for d in "${subset[@]}"; do
  if [ $((i % 2)) -eq 0 ]; then run_dir hydra "$d"; run_dir zul "$d"
  else run_dir zul "$d"; run_dir hydra "$d"; fi
  i=$((i + 1))
done

# --- report ---------------------------------------------------------------------------------
# Each TAP line is one entry: "ok K - ./dir/prog N # time=..", "not ok K - ..", or
# "ok K - .. # SKIP reason". Entries are matched between the launchers by directory and their
# place in it (a program may be listed more than once, with other settings).
summarise() {  # summarise LAUNCHER: "run passed failed skipped"
  cat "$results/$1".*.tap 2>/dev/null | awk '
    /^ok .*# SKIP/ {skip++; next}
    /^ok / {run++; pass++; next}
    /^not ok / {run++; fail++}
    END {printf "%d %d %d %d\n", run, pass, fail, skip}'
}
entries() {  # entries LAUNCHER DIR: "place result description", one a line
  [ -f "$results/$1.$2.tap" ] || return 0
  awk -v d="$2" '
    /^(not )?ok / && !/# SKIP/ {
      n++; r = ($1 == "ok") ? "pass" : "fail"
      line = $0; sub(/^(not )?ok [0-9]* *- /, "", line); sub(/ # time=.*/, "", line)
      print d "#" n, r, line }' "$results/$1.$2.tap"
}
echo
printf '%-8s %8s %8s %8s %8s %10s\n' launcher run passed failed skipped seconds
for l in hydra zul; do
  read -r run pass fail skip < <(summarise $l)
  printf '%-8s %8d %8d %8d %8d %10.1f\n' "$l" "$run" "$pass" "$fail" "$skip" "${seconds[$l]}"
done
echo
echo "failing under zul, passing under Hydra:"
worse=0
for d in "${subset[@]}"; do
  while read -r place r desc; do
    if [ "$r" = fail ] && grep -q "^$place pass " <(entries hydra "$d"); then
      echo "  $desc   ($results/zul.$d.tap)"
      worse=$((worse + 1))
    fi
  done < <(entries zul "$d")
done
[ $worse -eq 0 ] && echo "  none"
echo "failing under Hydra, passing under zul:"
better=0
for d in "${subset[@]}"; do
  while read -r place r desc; do
    if [ "$r" = fail ] && grep -q "^$place pass " <(entries zul "$d"); then
      echo "  $desc"
      better=$((better + 1))
    fi
  done < <(entries hydra "$d")
done
[ $better -eq 0 ] && echo "  none"
echo
printf 'whole time zul / hydra: %.3f\n' "$(echo "${seconds[zul]} / ${seconds[hydra]}" | bc -l)"
exit 0
}
