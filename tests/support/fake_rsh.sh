#!/bin/sh
# Stands in for the remote shell, so jobs of several nodes run on one machine: takes the options
# up to "--", then the host, and runs the command here through sh, as a remote shell would:
# in the login's home directory (or / without one), whatever directory it was started in.
# FAKE_RSH_LOG collects the hosts asked for; a host named "unreachable" fails as ssh does;
# FAKE_RSH_RUN, when set, runs in place of the command (a stand-in daemon).
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
host=$1
shift
[ -n "$FAKE_RSH_LOG" ] && echo "$host" >>"$FAKE_RSH_LOG"
if [ "$host" = unreachable ]; then
  echo "ssh: connect to host $host port 22: No route to host" >&2
  exit 255
fi
home=$(getent passwd "$(id -u)" | cut -d: -f6)
cd "${home:-/}" 2>/dev/null || cd /
[ -n "$FAKE_RSH_RUN" ] && exec "$FAKE_RSH_RUN"
exec sh -c "$*"
